\name{zaltruvmix_fit}
\alias{zaltruvmix_fit}
\title{Fit a mixture with pattern-tied weights by EM}
\description{
Fits the finite mixture model of the zaltruvmix library to multivariate
continuous data: every variable has \code{levels} latent levels, a
configuration gives each variable one level, and configurations are weighted
by pattern. Several level counts are each fitted and the lowest BIC is kept.
The library checks every input and its messages are passed on as errors.
}
\usage{
zaltruvmix_fit(x, levels = 2L, driver = c("e-first", "m-first"), mean_sign = NULL,
               tol = 1e-6, max_iter = 1000L, init = NULL, starts = 1L, seed = 0, threads = 0L,
               trace = FALSE, na.action = NULL, numerics = c("exact", "stable"),
               variance_floor = NULL, accelerate = FALSE)
}
\arguments{
  \item{x}{a numeric vector, matrix or data frame of numeric columns (rows are observations).}
  \item{levels}{levels per variable; a vector of level counts fits each and selects the lowest BIC.}
  \item{driver}{\code{"e-first"} (expectation step first) or \code{"m-first"} (from the responsibilities of the starting point).}
  \item{mean_sign}{\code{NULL} for the unconstrained fit, or an \code{ncol(x)} by \code{levels} matrix of codes:
    -1 mean at most 0, 0 mean 0 and variance 1, 1 mean at least 0, any other value free.}
  \item{tol}{stop when the log-likelihood changes by less than this.}
  \item{max_iter}{the most iterations per start.}
  \item{init}{\code{NULL}, or explicit starting values for start 0: a list of \code{pi}, \code{alpha},
    \code{mu} and \code{sigma2} (the last two \code{ncol(x)} by \code{levels} matrices; a vector only for one
    variable).}
  \item{starts}{starting points; starts after the first draw their means from the data.}
  \item{seed}{seed of those starts: a whole number, or a decimal string up to 2^64 - 1.}
  \item{threads}{threads a fit may run on; 0 (the default): the CPUs this process may use. Every count
    gives the same bits; \code{threads} in the result tells how many ran (small fits run on one).}
  \item{trace}{\code{TRUE} prints the library's fit trace on R's console, line by line: bare numbers, line
    for line the reference algorithm's, for comparing fits rather than watching one. Without sign
    constraints it has about \code{(2 * n_var * levels + 1) * n_obs} lines per iteration (some 30,000 for
    \code{faithful} with 2 levels); the log-likelihood path is in \code{history} without it.}
  \item{na.action}{\code{NULL} (the default) lets the library refuse a missing or infinite value, naming
    its row and column; a function such as \code{na.omit} is applied to \code{x} first.}
  \item{numerics}{\code{"exact"} (the default): the library's drivers, bit for bit; \code{"stable"}: the same
    model and updates with the densities in the log domain, so that no row underflows (deterministic, one
    thread, no trace lines, not the drivers' bits).}
  \item{variance_floor}{added at every M-step to each variance, as a multiple of its variable's variance;
    \code{NULL}: the mode's default (0 exact, 1e-6 stable). The exact mode takes only 0.}
  \item{accelerate}{\code{TRUE}: SQUAREM extrapolation over the EM steps, falling back to the plain step where
    it would leave the parameter space or lower the log-likelihood (stable numerics only).}
}
\value{
An object of class \code{"zaltruvmix_fit"}: a list with \code{pi}, \code{alpha}, \code{weights} (of every
configuration), \code{mu} and \code{sigma2} (variable by level, named after the columns), \code{z} (the
responsibilities), \code{loglik}, \code{status} (\code{"converged"}, \code{"iteration cap"},
\code{"degenerate"} or \code{"stopped"}), \code{message}, \code{converged}, \code{iterations}, \code{threads},
\code{numerics}, \code{accelerated} and \code{variance_floor} (as they ran),
\code{vector_width} (bits of the lane vectors the fit ran on: the widest the processor has of 512, 256 and 128),
\code{n_parameters}, \code{bic}, \code{history} (one row per iteration) and, for several level counts,
\code{selection} (the table of every level count). Levels are numbered from 0 (\code{level_0}, ...).
\code{bic} is \code{-2 * loglik + n_parameters * log(n_obs)}, lower is better: mclust's BIC has the
opposite sign, and counts no pattern weights.

A fit whose log-likelihood becomes non-finite or whose variance reaches 0 stops there and warns with a
condition of class \code{"zaltruvmix_degenerate"} saying which iteration and component, and the cause where
it is known (a row of density 0, a level collapsed onto few observations); a fit that reaches \code{max_iter}
warns with a condition of class \code{"zaltruvmix_iteration_cap"}; storage that
cannot be had is an error of class \code{"zaltruvmix_out_of_memory"} saying what the fit needs. An interrupt
(Ctrl-C) stops the fit at the end of its iteration and signals R's \code{interrupt} condition.
}
\seealso{\code{\link{predict.zaltruvmix_fit}}, \code{\link{plot.zaltruvmix_fit}}}
\examples{
f <- zaltruvmix_fit(faithful, 2)
f
summary(f)
BIC(f)
s <- zaltruvmix_fit(faithful, 1:3)
s$selection
}
