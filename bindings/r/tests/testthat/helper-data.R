# Shared fixtures. CTest sets ZALTRUVMIX_C_HOST (the fit called from C) and,
# when the command-line fitter is built, ZALTRUVMIX_FIT_CLI.

program <- function(var) {
  path <- Sys.getenv(var)
  if (!nzchar(path) || !file.exists(path)) skip(paste(var, "does not name a program"))
  path
}

mixture_data <- function(seed, n_obs, centres, scale = 1) {
  set.seed(seed)
  sapply(centres, function(cs) sample(cs, n_obs, replace = TRUE) + scale * rnorm(n_obs))
}

# Bit pattern of every double, as 16 hex digits.
bits <- function(v) {
  v <- as.double(v)
  if (!length(v)) return(character())
  raw <- writeBin(v, raw(), endian = "big")
  apply(matrix(as.character(raw), nrow = 8), 2, paste, collapse = "")
}

# The fit from C: list of bit patterns per output, and the trace.
c_fit <- function(x, n_level, driver = "e-first", mean_sign = NULL, tol = 1e-6, max_iter = 1000L, starts = 1L,
                  seed = 0) {
  host <- program("ZALTRUVMIX_C_HOST")
  x <- as.matrix(x)
  input <- tempfile()
  output <- tempfile()
  head <- c(nrow(x), ncol(x), n_level, as.integer(driver == "m-first"), as.integer(!is.null(mean_sign)),
            sprintf("%a", tol), max_iter, starts, format(seed, scientific = FALSE))
  body <- c(paste(head, collapse = " "),
            if (!is.null(mean_sign)) paste(as.integer(t(mean_sign)), collapse = " "),
            paste(sprintf("%a", as.vector(t(x))), collapse = " "))
  writeLines(body, input)
  trace <- system2(host, c(input, output), stdout = TRUE)
  fields <- strsplit(readLines(output), " ", fixed = TRUE)
  out <- setNames(lapply(fields, `[`, -1), vapply(fields, `[`, "", 1))
  out$n_pattern <- as.integer(out$n_pattern)
  out$converged <- as.integer(out$converged)
  list(out = out, trace = paste0(paste(trace, collapse = "\n"), if (length(trace)) "\n" else ""))
}

UNI <- mixture_data(1, 150, list(c(-3, 0, 4)))
BI <- mixture_data(2, 80, list(c(0, 3), c(-1, 2)))
TRI <- mixture_data(3, 40, list(c(0, 2.5, 5), c(0, 3, 6), c(1, 4, 7)), scale = 0.7)
SIGNS <- matrix(c(-1, 2, 0, 1), 2, 2, byrow = TRUE)

# plot(f, what) draws into a PNG file without an error.
expect_plot_renders <- function(f, what = "density") {
  path <- tempfile(fileext = ".png")
  png(path, width = 800, height = 600)
  plot(f, what)
  dev.off()
  expect_identical(readBin(path, "raw", 4), as.raw(c(0x89, 0x50, 0x4e, 0x47)))
}

# What plot(f, what, ...) draws: per graphics operation the name of its C
# routine and its first two arguments (for points the coordinates and the
# type, for text the position and the labels).
drawn <- function(f, what, ...) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  plot(f, what, ...)
  lapply(grDevices::recordPlot()[[1]], function(op) {
    a <- c(as.list(op[[2]]), list(NULL, NULL))
    list(name = a[[1]]$name, at = a[[2]], what = a[[3]])
  })
}

ops_named <- function(ops, name) Filter(function(op) identical(op$name, name), ops)
texts_drawn <- function(ops) unlist(lapply(ops_named(ops, "C_text"), `[[`, "what"))
