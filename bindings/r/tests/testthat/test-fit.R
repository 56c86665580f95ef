cases <- list(
  univariate = list(UNI, 3),
  univariate_short_trace = list(UNI, 3, mean_sign = matrix(2, 1, 3), max_iter = 20L, tol = 0),
  bivariate_m_first = list(BI, 2, driver = "m-first"),
  constrained = list(BI, 2, mean_sign = SIGNS, max_iter = 50L),
  constrained_m_first = list(BI, 2, driver = "m-first", mean_sign = SIGNS, max_iter = 50L),
  multi_start = list(TRI, 3, starts = 4L, seed = 7, max_iter = 40L),
  multi_start_large_seed = list(BI, 3, starts = 3L, seed = "18446744073709551615", driver = "m-first",
                                max_iter = 30L),
  one_level = list(TRI, 1),
  no_iteration = list(BI, 2, max_iter = 0L)
)

for (name in names(cases)) {
  test_that(paste("fit equals the fit from C:", name), {
    args <- cases[[name]]
    f <- do.call(zaltruvmix_fit, args)
    names(args)[1:2] <- c("x", "n_level")
    want <- do.call(c_fit, args)
    expect_identical(f$n_pattern, want$out$n_pattern)
    expect_identical(as.integer(f$converged), want$out$converged)
    expect_identical(bits(f$loglik), want$out$loglik)
    expect_identical(bits(f$pi), want$out$pi)
    expect_identical(bits(f$alpha), want$out$alpha)
    expect_identical(bits(t(f$mu)), want$out$mu)
    expect_identical(bits(t(f$sigma2)), want$out$sigma2)
    expect_identical(bits(t(f$z)), want$out$z)
    expect_identical(f$trace_text, want$trace)
  })
}

test_that("default start on a hand-computed fixture", {
  # Sorted 1 2 3 4 10: quantile indices 1 and 3; mean 4, mean squared deviation 10, over 4.
  f <- zaltruvmix_fit(c(4, 10, 1, 3, 2), 2, max_iter = 0L)
  expect_identical(f$mu, matrix(c(2, 4), 1))
  expect_identical(f$sigma2, matrix(c(2.5, 2.5), 1))
  expect_identical(f$pi, c(0.5, 0.5))
  expect_identical(f$iterations, 0L)
  expect_false(f$converged)
})

test_that("splitmix64 stream from seed 0", {
  # First outputs 0xe220a8397b1dcdaf and 0x6e789e6aa1b965f4, reduced mod 1000.
  expect_identical(zaltruvmix:::start_draws(0, 2, 1000L), c(535L, 700L))
})

test_that("reported quantities", {
  f <- zaltruvmix_fit(BI, 2, mean_sign = SIGNS, max_iter = 50L)
  expect_identical(f$n_parameters, (2 + 1 - 1) + 2 * 2 * 2 - 2)
  expect_identical(f$bic, -2 * f$loglik + f$n_parameters * log(80))
  expect_identical(f$weights, c(f$pi[1], f$alpha, f$alpha, f$pi[2]))
  expect_identical(f$iterations, nrow(f$trace$iterations))
  p <- predict(f)
  expect_identical(p$code, apply(f$z, 1, which.max) - 1L)
  expect_identical(p$probability, apply(f$z, 1, max))
  expect_identical(as.integer(p$level_1), p$code %/% 2L)
})

test_that("trace is parsed per iteration", {
  f <- zaltruvmix_fit(BI, 2, max_iter = 25L, tol = 0)
  it <- f$trace$iterations
  expect_identical(it$iteration, 0:24)
  expect_true(all(abs(it$total_responsibility - 80) < 1e-5 & abs(it$weight_sum - 1) < 1e-5))
  expect_lte(abs(it$loglik[25] - f$loglik), 80 * 5e-7)
  expect_lte(max(abs(f$trace$pi[25, ] - f$pi)), 5e-7)
  expect_true(all(diff(c(f$trace$start_loglik, it$loglik)) > -1e-4))
  short <- zaltruvmix_fit(BI, 2, mean_sign = matrix(2, 2, 2), max_iter = 25L, tol = 0)
  expect_true(all(is.na(short$trace$iterations$loglik)))
  expect_identical(short$trace$final_alpha, round(short$alpha, 6))
  for (bad in list(sub("\n$", "", f$trace_text), sub("sumpialpha 1.0", "sumpialpha x.0", f$trace_text),
                   sub("\n1 \n", "\n7 \n", f$trace_text)))
    expect_error(parse_trace(bad, 80, 2, 2, 1, FALSE))
})

test_that("classification rule", {
  z <- rbind(c(0.2, 0.5, 0.3), c(0.4, 0.2, 0.4), c(NaN, 0.1, 0.3), c(NaN, NaN, NaN), c(NaN, -Inf, -Inf))
  cl <- zaltruvmix:::classify_rows(z)
  expect_identical(cl$code, c(1L, 0L, 2L, 0L, 1L))
  expect_identical(bits(cl$probability), bits(c(0.5, 0.4, 0.3, NaN, -Inf)))
})

test_that("trace stays off R's output", {
  out <- capture.output(f <- zaltruvmix_fit(UNI, 3, max_iter = 5L))
  expect_identical(out, character())
  expect_match(f$trace_text, "^1 ")
})

test_that("print, summary and plot work", {
  for (f in list(zaltruvmix_fit(BI, 2), zaltruvmix_fit(BI, 2, mean_sign = matrix(2, 2, 2), max_iter = 10L))) {
    expect_output(print(f), "log-likelihood")
    expect_output(print(summary(f)), "Pattern weights")
    path <- tempfile(fileext = ".png")
    png(path)
    plot(f)
    dev.off()
    expect_identical(readBin(path, "raw", 4), as.raw(c(0x89, 0x50, 0x4e, 0x47)))
  }
})

test_that("explicit start", {
  init <- list(pi = c(0.2, 0.3, 0.5), alpha = numeric(), mu = c(-3, 0, 4), sigma2 = c(1, 1, 1))
  f <- zaltruvmix_fit(UNI, 3, init = init, max_iter = 0L)
  expect_identical(f$pi, init$pi)
  expect_identical(f$mu, matrix(init$mu, 1))
  expect_gt(zaltruvmix_fit(UNI, 3, init = init)$loglik, f$loglik)
})

test_that("the bundled example matches the command-line fitter", {
  cli <- program("ZALTRUVMIX_FIT_CLI")
  example <- file.path(Sys.getenv("ZALTRUVMIX_SOURCE_DIR"), "examples", "faithful.csv")
  if (!file.exists(example)) skip("no bundled example")
  json <- tempfile(fileext = ".json")
  status <- system2(cli, c(example, "--levels", "2", "--json", json), stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  text <- paste(readLines(json), collapse = "\n")
  number <- function(key) as.numeric(sub(sprintf('.*"%s": *([-0-9.eE+]+).*', key), "\\1", text))
  f <- zaltruvmix_fit(read.csv(example), 2)
  expect_identical(sprintf("%.17g", number("loglik")), sprintf("%.17g", f$loglik))
})
