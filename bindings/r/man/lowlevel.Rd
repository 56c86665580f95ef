\name{lowlevel}
\alias{index_of}
\alias{fact}
\alias{linking_matrix}
\alias{prod_of}
\alias{fruvpart1_k}
\alias{nest_of_fruvpart2_k}
\alias{nest_ez_k}
\alias{nest_of_mu_jj_num_k}
\alias{nest_of_mu_jj_den_k}
\alias{nest_of_sigma_jj_num_k}
\alias{em_zalt_ruv_new}
\alias{em_zalt_ruv_new_me}
\alias{pattern_room}
\alias{zaltruvmix_lowlevel}
\title{The library's twelve functions, one by one}
\description{
Checked wrappers of the twelve functions of the library's C header, arguments in header order. They are
reached through the exported list \code{zaltruvmix_lowlevel} (\code{zaltruvmix_lowlevel$fact(5)}), so that
attaching the package puts none of their generic names on the search path; \code{with(zaltruvmix_lowlevel,
...)} calls several under their own names. The library
trusts every size, so each wrapper checks its arguments first (whole numbers for the integer arguments,
plain vectors in row-major order of exactly the length the sizes call for, indices in range) and stops
naming the one at fault. Arrays the library writes come back in the returned list. The two drivers print
their trace on the process's standard output, as the C functions do; \code{\link{zaltruvmix_fit}} is the fit
whose trace reaches R's console. \code{pattern_room} is the number of rows the pattern tables need.
}
\usage{
zaltruvmix_lowlevel

index_of(n_level, upto, config)
fact(n)
linking_matrix(n_obs, n_level, n_var, pos, n_pattern, multiplicity, config, pattern_table,
               pattern_of, diag_mark)
prod_of(n_obs, n_level, n_var, obs, upto, config, x, mu, sigma2)
fruvpart1_k(n_obs, n_level, n_var, obs, pi, x, mu, sigma2)
nest_of_fruvpart2_k(n_obs, n_level, n_var, obs, pos, n_pattern, config, pattern_of, alpha,
                    x, mu, sigma2)
nest_ez_k(n_obs, n_level, n_var, obs, pos, n_pattern, config, pattern_of, z, pi, alpha,
          x, mu, sigma2)
nest_of_mu_jj_num_k(n_obs, n_level, n_var, obs, pos, var, level, config, z, pi, x, mu, sigma2)
nest_of_mu_jj_den_k(n_obs, n_level, n_var, obs, pos, var, level, config, z, pi, x, mu, sigma2)
nest_of_sigma_jj_num_k(n_obs, n_level, n_var, obs, pos, var, level, config, z, pi, x, mu, sigma2)
em_zalt_ruv_new(n_obs, n_level, n_var, pos, n_pattern, config, pattern_of, multiplicity, z, pi,
                alpha, x, mu, sigma2, tol, constrain, mean_sign, max_iter)
em_zalt_ruv_new_me(n_obs, n_level, n_var, pos, n_pattern, config, pattern_of, multiplicity, z,
                   pi, alpha, x, mu, sigma2, tol, constrain, mean_sign, max_iter)
pattern_room(n_level, n_var)
}
\arguments{
  \item{n_obs, n_level, n_var}{observations, levels per variable, variables.}
  \item{obs, var, level}{an observation and a variable (from 1), a level (from 0).}
  \item{pos, upto}{the position a walk over configurations starts from; the variables a code covers.}
  \item{n, n_pattern}{a factorial's argument; the number of patterns.}
  \item{config}{a work configuration of \code{n_var} levels.}
  \item{multiplicity, pattern_table, pattern_of, diag_mark}{the linking tables.}
  \item{x, z}{data (row-major) and responsibilities.}
  \item{pi, alpha, mu, sigma2}{weights, means and variances (row-major, variable by level).}
  \item{tol, constrain, mean_sign, max_iter}{the drivers' tolerance, mode, sign codes and iteration cap.}
}
\value{The C function's result, or a list of the arrays it writes.}
\examples{
zaltruvmix_lowlevel$fact(5)
with(zaltruvmix_lowlevel, {
  print(index_of(2, 3, c(1, 0, 1)))
  room <- pattern_room(2, 2)
  t <- linking_matrix(0, 2, 2, 1, 0, integer(room), integer(2), integer(room * 2), integer(4), integer(4))
  t$n_pattern
})
}
