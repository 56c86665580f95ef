# The stable numerics, scoring far rows, and the warnings that name why a fit
# is not one.

with_outlier <- rbind(as.matrix(faithful), c(40, 900))

test_that("an outlying row is named in the exact mode and fitted in the stable one", {
  expect_warning(exact <- zaltruvmix_fit(with_outlier, 2),
                 "row 273 \\(40, 900\\) has density 0 at every configuration.*numerics stable",
                 class = "zaltruvmix_degenerate")
  expect_identical(exact$numerics, "exact")
  stable <- expect_silent(zaltruvmix_fit(with_outlier, 2, numerics = "stable"))
  expect_true(stable$converged)
  expect_identical(stable$numerics, "stable")
  expect_identical(stable$variance_floor, 1e-6)
  expect_true(all(stable$sigma2 > 0))
  expect_output(print(stable), "stable numerics")
})

for (numerics in c("exact", "stable")) {
  test_that(paste("a far row scores finite:", numerics), {
    f <- zaltruvmix_fit(faithful, 2, numerics = numerics)
    far <- data.frame(eruptions = 20, waiting = 300)
    d <- predict(f, far, type = "density")
    expect_true(is.finite(d) && d > -1500 && d < -1300)
    expect_equal(sum(predict(f, far, type = "prob")), 1, tolerance = 1e-12)
    # The training rows sum, left to right, to the fit's log-likelihood.
    expect_identical(Reduce(`+`, predict(f, type = "density"), accumulate = FALSE), f$loglik)
  })
}

test_that("iris at three levels converges in the stable mode", {
  f <- zaltruvmix_fit(iris[, 1:4], 3, numerics = "stable")
  expect_true(f$converged)
  expect_true(all(f$sigma2 > 0))
})

test_that("a capped fit warns with a class of its own", {
  for (numerics in c("exact", "stable"))
    expect_warning(f <- zaltruvmix_fit(faithful, 2, max_iter = 3L, tol = 0, numerics = numerics),
                   "reached the iteration cap \\(3 iterations\\)", class = "zaltruvmix_iteration_cap")
  expect_identical(f$status, "iteration cap")
})

test_that("accelerated EM reaches the plain fit in fewer iterations", {
  plain <- zaltruvmix_fit(iris[, 1:4], 2, numerics = "stable", tol = 1e-10)
  fast <- zaltruvmix_fit(iris[, 1:4], 2, numerics = "stable", tol = 1e-10, accelerate = TRUE)
  expect_true(fast$accelerated && fast$converged)
  expect_lt(fast$iterations * 2, plain$iterations)
  expect_equal(fast$loglik, plain$loglik, tolerance = 1e-8)
})

test_that("settings that do not go together are refused", {
  expect_error(zaltruvmix_fit(faithful, 2, variance_floor = 1e-3), "must be 0 in the exact mode")
  expect_error(zaltruvmix_fit(faithful, 2, accelerate = TRUE), "stable mode only")
  expect_error(zaltruvmix_fit(faithful, 2, numerics = "fast"), "should be one of")
  expect_error(zaltruvmix_fit(faithful, 2, numerics = "stable", accelerate = NA), "TRUE or FALSE")
  expect_error(zaltruvmix_fit(faithful, 2, numerics = "stable", trace = TRUE), "the stable mode writes none")
})
