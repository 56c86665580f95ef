\name{plot.zaltruvmix_fit}
\alias{plot.zaltruvmix_fit}
\title{Pictures of a zaltruvmix fit}
\description{
\code{"density"}: per variable the histogram with each level's fitted component (scaled by its weight) and
the mixture; \code{"classification"}: a scatter-plot matrix (at most six variables) coloured by each row's
most probable configuration, component means marked, with a legend of the configurations in use (each
written as the levels of its variables); \code{"uncertainty"}: 1 minus the largest posterior of each row, as
point size and colour over two variables; \code{"BIC"}: BIC against the level count, the selected one
circled (a fit of one level count shows its one point); \code{"loglik"}: the log-likelihood path. A
degenerate fit draws what it has and says why.
}
\usage{
\method{plot}{zaltruvmix_fit}(x, what = c("density", "classification", "uncertainty", "BIC", "loglik"),
     dimens = NULL, ...)
}
\arguments{
  \item{x}{a fit of \code{\link{zaltruvmix_fit}}.}
  \item{what}{which picture.}
  \item{dimens}{the variables of the classification (one to six) and uncertainty (one or two) pictures, as
    column numbers or names; by default the first ones.}
  \item{...}{unused.}
}
\value{\code{x}, invisibly.}
\examples{
s <- zaltruvmix_fit(faithful, 1:3)
plot(s, "classification")
plot(s, "uncertainty", dimens = c("waiting", "eruptions"))
plot(s, "BIC")
plot(s)
}
