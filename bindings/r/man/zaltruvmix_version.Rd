\name{zaltruvmix_version}
\alias{zaltruvmix_version}
\title{Version of the compiled library}
\description{The version of the zaltruvmix library inside the package, \code{"MAJOR.MINOR.PATCH"}; it equals
the package's own version.}
\usage{zaltruvmix_version()}
\value{A character string.}
\examples{zaltruvmix_version()}
