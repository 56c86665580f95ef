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
    lines <- capture.output(f <- do.call(zaltruvmix_fit, c(args, trace = TRUE)))
    trace <- if (length(lines)) paste0(paste(lines, collapse = "\n"), "\n") else ""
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
    if (is.null(args$starts)) {
      expect_identical(trace, want$trace)
    } else {  # the console shows every start in order; the C host prints the kept one's
      expect_true(grepl(paste0("\n", want$trace), paste0("\n", trace), fixed = TRUE))
    }
  })
}

test_that("default start on a hand-computed fixture", {
  # Sorted 1 2 3 4 10: quantile indices 1 and 3; mean 4, mean squared deviation 10, over 4.
  f <- zaltruvmix_fit(c(4, 10, 1, 3, 2), 2, max_iter = 0L)
  expect_identical(unname(f$mu), matrix(c(2, 4), 1))
  expect_identical(unname(f$sigma2), matrix(c(2.5, 2.5), 1))
  expect_identical(f$pi, c(0.5, 0.5))
  expect_identical(f$iterations, 0L)
  expect_false(f$converged)
})

test_that("reported quantities", {
  f <- zaltruvmix_fit(BI, 2, mean_sign = SIGNS, max_iter = 50L)
  expect_identical(f$n_parameters, (2 + 1 - 1) + 2 * 2 * 2 - 2)
  expect_identical(f$bic, -2 * f$loglik + f$n_parameters * log(80))
  expect_identical(f$weights, c(f$pi[1], f$alpha, f$alpha, f$pi[2]))
  expect_identical(f$iterations, nrow(f$history))
  p <- predict(f)
  expect_identical(p$code, apply(f$z, 1, which.max) - 1L)
  expect_identical(p$probability, apply(f$z, 1, max))
  expect_identical(as.integer(p$level_x1), p$code %/% 2L)
  expect_identical(as.integer(p$level_x2), p$code %% 2L)
})

test_that("history holds every iteration", {
  f <- zaltruvmix_fit(BI, 2, max_iter = 25L, tol = 0)
  h <- f$history
  expect_identical(h$iteration, 0:24)
  expect_true(all(abs(h$total - 80) < 1e-9 & abs(h$weight_sum - 1) < 1e-12))
  expect_identical(bits(h$loglik[25]), bits(f$loglik))
  expect_true(all(diff(h$loglik) > -1e-9))
})

test_that("classification rule", {
  z <- rbind(c(0.2, 0.5, 0.3), c(0.4, 0.2, 0.4), c(NaN, 0.1, 0.3), c(NaN, NaN, NaN), c(NaN, -Inf, -Inf))
  expect_warning(cl <- zaltruvmix:::classify_rows(z), "row 4 of z has no number", class = "zaltruvmix_degenerate")
  expect_identical(cl$code, c(1L, 0L, 2L, 0L, 1L))
  expect_identical(bits(cl$probability), bits(c(0.5, 0.4, 0.3, NaN, -Inf)))
})

test_that("the trace shows on R's console only when asked for", {
  expect_identical(capture.output(f <- zaltruvmix_fit(UNI, 3, max_iter = 5L)), character())
  out <- capture.output(f <- zaltruvmix_fit(UNI, 3, max_iter = 5L, tol = 0, trace = TRUE))
  expect_match(out[1], "^1 [0-9.]+ -[0-9.]+ $")
  # Detailed trace of 150 observations, 3 levels, 1 variable, 5 iterations.
  expect_length(out, 150 + 5 * (3 + 3 + 0 + 150 + 2 * 1 * 3 * (150 + 1)) + 3 + 1 + 3)
})

CONSTANT <- cbind(0:9, rep(3, 10))
HUGE <- c(1e307, -1e307, 5e306, 1.2e307, -3e306)
degenerate <- list(iris_3_levels = list(iris[, 1:4], 3, "level 0 of variable 2 collapsed onto 4 observations"),
                   constant_column = list(CONSTANT, 2, "level 0 of variable 2 collapsed onto 10 observations"),
                   near_1e307 = list(HUGE, 2, "variance of variable 1"))
for (name in names(degenerate)) {
  test_that(paste("a degenerate fit warns and says why:", name), {
    case <- degenerate[[name]]
    expect_warning(f <- zaltruvmix_fit(case[[1]], case[[2]]), "degenerated at iteration",
                   class = "zaltruvmix_degenerate")
    expect_match(f$message, case[[3]], fixed = TRUE)
    expect_match(f$message, "ewer levels", fixed = TRUE)
    expect_identical(f$status, "degenerate")
    expect_false(f$converged)
    expect_identical(f$iterations, f$degenerate_iteration + 1L)
    expect_warning(predict(f), class = "zaltruvmix_degenerate")
    expect_output(print(f), "degenerated")
    for (what in c("density", "classification", "uncertainty", "BIC", "loglik")) expect_plot_renders(f, what)
  })
}

test_that("selection skips degenerate level counts and keeps the table", {
  expect_warning(s <- zaltruvmix_fit(iris[, 1:4], 1:3), class = "zaltruvmix_degenerate")
  expect_identical(s$selection$status[3], "degenerate")
  expect_identical(s$bic, min(s$selection$bic[s$selection$status != "degenerate"]))
  alone <- zaltruvmix_fit(iris[, 1:4], s$n_level)
  expect_identical(bits(s$z), bits(alone$z))
  expect_identical(bits(s$mu), bits(alone$mu))
  expect_identical(rownames(s$mu), names(iris)[1:4])
})

# n_obs, level count, starts, what the message names.
for (case in list(list(2000, 2, 1, "responsibilities 62.5 MiB"), list(200000, 1, 1, "working storage"),
                  list(100, 2, 2147483647, "about 32.0 GiB (start records 32.0 GiB"))) {
  test_that(paste("storage that cannot be had is an error of its own:", case[[4]]), {
    rscript <- file.path(R.home("bin"), "Rscript")
    data <- sprintf("library(zaltruvmix); x <- matrix(seq_len(%d * 12) %%%% 7, %d);", case[[1]], case[[1]])
    # The address space is capped 40 MiB above what R holds with the data and
    # the fit's row-major copy of it: the caller's responsibilities of 2000 x
    # 4096 (64 MiB), the working storage of the detailed trace (which the fit
    # asks for) of 200000 rows (76 MiB), or
    # 2^31 - 1 start records (32 GiB), cannot be had.
    probe <- system2(rscript, c("-e", shQuote(paste(data, 'xt <- t(x); storage.mode(xt) <- "double"; gc();',
                                                    'cat(strsplit(readLines("/proc/self/statm"), " ")[[1]][1])'))),
                     stdout = TRUE)
    limit_kib <- as.numeric(probe[length(probe)]) * 4 + 40 * 1024
    code <- paste(data, sprintf("r <- tryCatch(zaltruvmix_fit(x, %d, max_iter = 1, starts = %d, trace = TRUE),", case[[2]],
                                case[[3]]),
                  'zaltruvmix_out_of_memory = function(e) paste("out of memory:", conditionMessage(e)));',
                  'cat(if (is.character(r)) r else "fitted")')
    out <- system2("sh", c("-c", shQuote(sprintf("ulimit -v %.0f; %s -e %s", limit_kib, rscript, shQuote(code)))),
                   stdout = TRUE, stderr = TRUE)
    out <- paste(out, collapse = "\n")
    expect_match(out, "out of memory:", fixed = TRUE)
    expect_match(out, case[[4]], fixed = TRUE)
  })
}

test_that("print, summary and every picture work", {
  for (f in list(zaltruvmix_fit(BI, 2), zaltruvmix_fit(BI, 2, mean_sign = matrix(2, 2, 2), max_iter = 10L),
                 zaltruvmix_fit(faithful, 1:3), zaltruvmix_fit(UNI, 3))) {
    expect_output(print(f), "log-likelihood")
    expect_output(print(summary(f)), "Components")
    for (what in c("density", "classification", "uncertainty", "BIC", "loglik")) expect_plot_renders(f, what)
  }
})

test_that("BIC of one fit is its one point", {
  f <- zaltruvmix_fit(faithful, 2)
  points <- ops_named(drawn(f, "BIC"), "C_plotXY")
  expect_equal(points[[1]]$at$x, 2)
  expect_identical(points[[1]]$at$y, f$bic)
})

test_that("the classification matrix has a legend of the configurations in use", {
  f <- zaltruvmix_fit(TRI, 2)
  used <- sort(unique(predict(f)$code))
  shown <- texts_drawn(drawn(f, "classification"))
  expect_true(all(apply(f$configuration_levels[used + 1L, ], 1, paste, collapse = " ") %in% shown))
  expect_true("configuration: the level of x1, x2, x3" %in% shown)
})

test_that("dimens chooses the variables drawn", {
  f <- zaltruvmix_fit(iris[, 1:4], 2)
  xy <- ops_named(drawn(f, "uncertainty", dimens = c("Petal.Length", "Petal.Width")), "C_plotXY")[[1]]$at
  o <- order(xy$x, xy$y)
  expect_identical(cbind(xy$x, xy$y)[o, ], unname(as.matrix(iris[order(iris[, 3], iris[, 4]), 3:4])))
  ops <- drawn(f, "classification", dimens = c(3, 2))
  expect_identical(texts_drawn(ops)[1:2], c("Petal.Length", "Sepal.Width"))
  expect_identical(ops_named(ops, "C_plotXY")[[1]]$at$x, iris[, 2])  # row 1, column 2: Sepal.Width across
  expect_identical(ops_named(drawn(f, "uncertainty", dimens = 4), "C_plotXY")[[1]]$at$x, iris[, 4])
  for (case in list(list("uncertainty", "Petal.Size", "no variable named 'Petal.Size'"),
                    list("classification", 5, "column numbers in 1..4"),
                    list("uncertainty", 1:3, "1 to 2 different variables"),
                    list("classification", c(1, 1), "1 to 6 different variables"),
                    list("density", 1, "not \"density\"")))
    expect_error(drawn(f, case[[1]], dimens = case[[2]]), case[[3]], fixed = TRUE)
})

test_that("the modelling generics", {
  f <- zaltruvmix_fit(faithful, 2)
  ll <- logLik(f)
  expect_identical(as.numeric(ll), f$loglik)
  expect_identical(attr(ll, "df"), f$n_parameters)
  expect_identical(nobs(f), 272L)
  expect_identical(BIC(f), f$bic)
  expect_identical(AIC(f), -2 * f$loglik + 2 * f$n_parameters)
  expect_identical(unname(coef(f)), c(f$pi, f$alpha, as.vector(t(f$mu)), as.vector(t(f$sigma2))))
  expect_identical(names(coef(f))[c(1, 4, 8)], c("pi[0]", "mu[eruptions:level_0]", "sigma2[eruptions:level_0]"))
  expect_identical(fitted(f), f$z)
  expect_output(print(f), "272 observations of eruptions, waiting")
  expect_identical(summary(f)$components$variable, rep(c("eruptions", "waiting"), each = 2))
})

test_that("predict on new rows agrees with the library's responsibilities of those rows", {
  f <- zaltruvmix_fit(faithful[1:200, ], 2)
  held_out <- faithful[201:272, ]
  # The library's own responsibilities of those rows: an M-first fit of them
  # alone, started from the fitted parameters, begins with exactly these.
  start <- list(pi = f$pi, alpha = f$alpha, mu = f$mu, sigma2 = f$sigma2)
  alone <- zaltruvmix_fit(held_out, 2, driver = "m-first", init = start, max_iter = 0L)
  z <- predict(f, held_out, type = "prob")
  expect_identical(dim(z), c(72L, 4L))
  expect_identical(bits(z), bits(alone$z))
  expect_identical(predict(f, held_out)$code, apply(z, 1, which.max) - 1L)
  d <- predict(f, held_out, type = "density")
  expect_length(d, 72L)
  expect_equal(sum(predict(f, type = "density")), f$loglik, tolerance = 1e-12)
  expect_error(predict(f, unname(as.matrix(faithful[, 1, drop = FALSE]))), "1 columns")
  expect_error(predict(f, cbind(c(1, NA), c(2, 3)), type = "density"), "row 2, column 1 is NA;")
  expect_error(predict(f, cbind(c(1, NaN), c(2, 3))), "row 2, column 1 is nan;")
  expect_error(predict(f, held_out, type = "odds"), "should be one of")
})

test_that("predict takes newdata's columns by name", {
  f <- zaltruvmix_fit(faithful, 2)
  want <- predict(f, faithful, type = "density")
  swapped <- faithful[, c("waiting", "eruptions")]
  for (type in c("density", "prob", "class"))
    expect_identical(predict(f, swapped, type = type), predict(f, faithful, type = type))
  expect_identical(predict(f, cbind(extra = 1, as.matrix(swapped)), type = "density"), want)
  expect_identical(predict(f, unname(as.matrix(faithful)), type = "density"), want)  # no names: by position
  expect_error(predict(f, data.frame(eruptions = 1, duration = 2)), "no column 'waiting'")
  expect_error(predict(f, swapped[, "waiting", drop = FALSE]), "no column 'eruptions'")
  unnamed <- zaltruvmix_fit(unname(as.matrix(faithful)), 2)
  expect_identical(predict(unnamed, faithful, type = "density"), want)  # a fit without names: by position
})

test_that("na.action drops rows before the fit", {
  x <- faithful
  x[3, 1] <- NA
  expect_error(zaltruvmix_fit(x, 2), "row 3, column 1 is NA")
  expect_identical(bits(zaltruvmix_fit(x, 2, na.action = na.omit)$mu), bits(zaltruvmix_fit(faithful[-3, ], 2)$mu))
})

test_that("explicit start", {
  init <- list(pi = c(0.2, 0.3, 0.5), alpha = numeric(), mu = c(-3, 0, 4), sigma2 = c(1, 1, 1))
  f <- zaltruvmix_fit(UNI, 3, init = init, max_iter = 0L)
  expect_identical(f$pi, init$pi)
  expect_identical(unname(f$mu), matrix(init$mu, 1))
  expect_gt(zaltruvmix_fit(UNI, 3, init = init)$loglik, f$loglik)
  # Means and variances variable by level, as the fit returns them.
  init <- list(pi = rep(0.2, 3), alpha = rep(0.4 / 6, 3), mu = rbind(c(-1, 1, 3), c(0, 1, 2)),
               sigma2 = rbind(c(1, 2, 3), c(4, 5, 6)))
  f <- zaltruvmix_fit(BI, 3, init = init, max_iter = 0L)
  expect_identical(unname(f$mu), init$mu)
  expect_identical(unname(f$sigma2), init$sigma2)
})

test_that("the bundled example matches the command-line fitter", {
  cli <- program("ZALTRUVMIX_FIT_CLI")
  example <- file.path(Sys.getenv("ZALTRUVMIX_SOURCE_DIR"), "examples", "faithful.csv")
  if (!file.exists(example)) skip("no bundled example")
  json <- tempfile(fileext = ".json")
  status <- system2(cli, c(example, "--levels", "2", "--json", json), stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  skip_if_not_installed("jsonlite")
  doc <- jsonlite::fromJSON(json, simplifyVector = FALSE)
  cli_fit <- doc$fits[[doc$selected + 1]]
  p <- cli_fit$parameters
  f <- zaltruvmix_fit(read.csv(example), 2)
  expect_identical(bits(cli_fit$loglik), bits(f$loglik))
  expect_identical(cli_fit$iterations, f$iterations)
  expect_identical(bits(unlist(p$pi)), bits(f$pi))
  expect_identical(bits(unlist(p$alpha)), bits(f$alpha))
  expect_identical(bits(unlist(p$mu)), bits(t(f$mu)))
  expect_identical(bits(unlist(p$sigma2)), bits(t(f$sigma2)))
})

test_that("package and its compiled library share a version", {
  expect_identical(as.character(utils::packageVersion("zaltruvmix")), zaltruvmix_version())
})

test_that("a univariate fit matches mclust's model V from the same start", {
  skip_if_not_installed("mclust")
  suppressPackageStartupMessages(library(mclust))  # me() calls its model functions unqualified
  set.seed(5)
  x <- sample(c(-2, 1, 5), 400, TRUE) + rnorm(400)
  start <- zaltruvmix_fit(x, 3, max_iter = 0L)
  ours <- zaltruvmix_fit(x, 3, driver = "m-first", max_iter = 25L, tol = 0)
  # me() runs M-step first from the responsibilities of the same start; a
  # vanishing tolerance keeps it to its 25 iterations.
  peer <- me(data = x, modelName = "V", z = predict(start, newdata = x, type = "prob"),
                     control = emControl(tol = c(1e-300, sqrt(.Machine$double.eps)), itmax = c(25, Inf)))
  expect_equal(ours$pi, peer$parameters$pro, tolerance = 1e-8)
  expect_equal(unname(ours$mu[1, ]), unname(peer$parameters$mean), tolerance = 1e-8)
  expect_equal(unname(ours$sigma2[1, ]), peer$parameters$variance$sigmasq, tolerance = 1e-8)
  expect_equal(ours$loglik, peer$loglik, tolerance = 1e-8)
  expect_equal(sum(predict(ours, type = "density")), ours$loglik, tolerance = 1e-12)
})

test_that("every thread count gives the one-thread fit, trace included", {
  # 30,000 rows of 3 columns at 2 levels: enough cells for the fit to split.
  # Free mean signs give the short trace (the detailed one has a million lines).
  set.seed(5)
  x <- matrix(3 * sample(0:1, 90000, TRUE) + rnorm(90000), ncol = 3)
  run <- function(threads) {
    trace <- capture.output(f <- zaltruvmix_fit(x, 2, mean_sign = matrix(2L, 3, 2), max_iter = 3L, tol = 0,
                                                threads = threads, trace = TRUE))
    list(fit = f, trace = trace)
  }
  one <- run(1L)
  expect_equal(one$fit$threads, 1L)
  expect_true(one$fit$vector_width %in% c(128L, 256L, 512L))
  keys <- c("pi", "alpha", "mu", "sigma2", "z", "loglik")
  want <- lapply(keys, function(k) bits(one$fit[[k]]))
  for (threads in c(0L, 3L, 7L)) {
    other <- run(threads)
    # 0 takes the CPUs this process may use, and this many cells use at most three.
    if (threads == 0L) expect_true(other$fit$threads %in% 1:3) else expect_equal(other$fit$threads, 3L)
    for (i in seq_along(keys)) expect_identical(bits(other$fit[[keys[i]]]), want[[i]], info = keys[i])
    expect_identical(other$trace, one$trace)
  }
  expect_error(zaltruvmix_fit(x, 2, threads = -1L), "threads")
})
