# One fit of a CSV file from R: read it (scan, or read.csv when asked), fit,
# print the result. read.csv holds the whole file as text columns for a while,
# which costs more memory than the fit itself; scan reads numbers straight.
args <- commandArgs(trailingOnly = TRUE)
x <- if (identical(args[3], "read.csv")) {
  read.csv(args[1])
} else {
  n_var <- length(strsplit(readLines(args[1], n = 1L), ",", fixed = TRUE)[[1]])
  matrix(scan(args[1], sep = ",", skip = 1L, quiet = TRUE), ncol = n_var, byrow = TRUE)
}
print(zaltruvmix::zaltruvmix_fit(x, 2, max_iter = as.integer(args[2])))
