\name{zaltruvmix_methods}
\alias{predict.zaltruvmix_fit}
\alias{print.zaltruvmix_fit}
\alias{summary.zaltruvmix_fit}
\alias{print.summary.zaltruvmix_fit}
\alias{logLik.zaltruvmix_fit}
\alias{nobs.zaltruvmix_fit}
\alias{coef.zaltruvmix_fit}
\alias{fitted.zaltruvmix_fit}
\title{Methods for zaltruvmix fits}
\description{
The usual modelling generics for a fit of \code{\link{zaltruvmix_fit}}. \code{logLik} carries the number of
parameters and observations, so \code{AIC} and \code{BIC} work.
}
\usage{
\method{predict}{zaltruvmix_fit}(object, newdata = NULL, type = c("class", "prob", "density"), ...)
\method{print}{zaltruvmix_fit}(x, ...)
\method{summary}{zaltruvmix_fit}(object, ...)
\method{print}{summary.zaltruvmix_fit}(x, ...)
\method{logLik}{zaltruvmix_fit}(object, ...)
\method{nobs}{zaltruvmix_fit}(object, ...)
\method{coef}{zaltruvmix_fit}(object, ...)
\method{fitted}{zaltruvmix_fit}(object, ...)
}
\arguments{
  \item{object, x}{a fit of \code{\link{zaltruvmix_fit}} (or its summary).}
  \item{newdata}{rows to predict, \code{NULL} for the training rows. When both the fit's data and
    \code{newdata} have column names, the columns are taken by name (in any order; other columns are left
    out) and a missing one is an error; otherwise by position.}
  \item{type}{\code{"class"}: a data frame of the most probable configuration's code, its posterior and the
    level (from 0) of every variable. The code is the configuration read as a number in base
    \code{n_level}, first variable most significant: on \code{faithful} with 2 levels the codes seen are 0
    and 3, the configurations (0, 0) and (1, 1); \code{"prob"}: the responsibilities (rows by configurations); \code{"density"}:
    the log of the mixture density of every row.}
  \item{...}{unused.}
}
\value{
\code{predict} as given by \code{type}; \code{logLik} an object of class \code{"logLik"}; \code{nobs} the
number of observations; \code{coef} the named vector of \code{pi}, \code{alpha}, \code{mu} and
\code{sigma2}; \code{fitted} the responsibilities of the training rows.
}
\examples{
f <- zaltruvmix_fit(faithful[1:200, ], 2)
head(predict(f))
predict(f, newdata = faithful[201:205, ], type = "prob")
predict(f, newdata = faithful[201:205, ], type = "density")
logLik(f)
AIC(f)
nobs(f)
coef(f)
dim(fitted(f))
}
