N_OBS <- 3L; L <- 2L; V <- 2L; N_CONFIG <- 4L  # one pattern of multiplicity 2

valid_args <- function(name) {
  x <- c(0.1, -0.4, 1.2, 0.9, 2.0, 1.7)
  mu <- c(0, 1.5, -0.5, 1); sigma2 <- c(1, 0.8, 1.2, 0.6)
  pi <- c(0.3, 0.3); alpha <- 0.2
  pattern_of <- c(-1L, 1L, 1L, -2L)
  z <- rep(0.25, N_OBS * N_CONFIG)
  common <- list(n_obs = N_OBS, n_level = L, n_var = V)
  walk <- c(common, list(obs = 2L, pos = 1L, config = c(0L, 0L), x = x, mu = mu, sigma2 = sigma2))
  driver <- c(common, list(pos = 1L, n_pattern = 1L, config = c(0L, 0L), pattern_of = pattern_of, multiplicity = 2L,
                           z = z, pi = pi, alpha = alpha, x = x, mu = mu, sigma2 = sigma2, tol = 1e-8, constrain = 0L,
                           mean_sign = rep(2L, 4), max_iter = 3L))
  switch(name,
    index_of = list(n_level = L, upto = 2L, config = c(1L, 0L)),
    fact = list(n = 5L),
    linking_matrix = c(common, list(pos = 1L, n_pattern = 0L, multiplicity = 0L, config = c(0L, 0L),
                                    pattern_table = c(0L, 0L), pattern_of = integer(4), diag_mark = integer(4))),
    prod_of = c(common, list(obs = 2L, upto = 2L, config = c(1L, 0L), x = x, mu = mu, sigma2 = sigma2)),
    fruvpart1_k = c(common, list(obs = 2L, pi = pi, x = x, mu = mu, sigma2 = sigma2)),
    nest_of_fruvpart2_k = c(walk, list(n_pattern = 1L, pattern_of = pattern_of, alpha = alpha)),
    nest_ez_k = c(walk, list(n_pattern = 1L, pattern_of = pattern_of, z = z, pi = pi, alpha = alpha)),
    nest_of_mu_jj_num_k = , nest_of_mu_jj_den_k = , nest_of_sigma_jj_num_k =
      c(walk, list(var = 2L, level = 1L, z = z, pi = pi)),
    em_zalt_ruv_new = , em_zalt_ruv_new_me = driver)
}

call_fn <- function(name, args) {
  fn <- zaltruvmix_lowlevel[[name]]
  args <- args[names(formals(fn))]  # header order
  do.call(fn, args)
}

test_that("the package attaches only names of its own; the twelve are one list away, and documented", {
  exports <- getNamespaceExports("zaltruvmix")
  expect_true(all(startsWith(exports, "zaltruvmix_")), info = paste(exports, collapse = ", "))
  expect_identical(length(zaltruvmix_lowlevel), 13L)
  for (name in names(zaltruvmix_lowlevel))
    expect_length(help(name, package = "zaltruvmix", help_type = "text"), 1L)
})

test_that("valid calls give the library's results", {
  expect_identical(call_fn("index_of", valid_args("index_of")), 2L)
  expect_identical(call_fn("fact", valid_args("fact")), 120L)
  t <- call_fn("linking_matrix", valid_args("linking_matrix"))
  expect_identical(t$n_pattern, 1L)
  expect_identical(t$multiplicity, 2L)
  expect_identical(t$pattern_of, c(-1L, 1L, 1L, -2L))
  expect_identical(t$diag_mark, c(-1L, 0L, 0L, -2L))
  d1 <- 1.2 - 1.5; d2 <- 0.9 - (-0.5)
  p1 <- exp(0 - ((d1 * 0.5) * d1) / 0.8) / sqrt(0.8 * 6.2831853)
  expect_identical(call_fn("prod_of", valid_args("prod_of")),
                   (p1 * exp(0 - ((d2 * 0.5) * d2) / 1.2)) / sqrt(1.2 * 6.2831853))
  expect_identical(call_fn("nest_of_mu_jj_den_k", valid_args("nest_of_mu_jj_den_k")), 0.5)
  expect_identical(call_fn("nest_of_mu_jj_num_k", valid_args("nest_of_mu_jj_num_k")), 0.25 * 0.9 + 0.25 * 0.9)
  z <- call_fn("nest_ez_k", valid_args("nest_ez_k"))
  expect_identical(z[1:4], rep(0.25, 4))  # only row 2 is written
  expect_false(identical(z[5:8], rep(0.25, 4)))
  r <- call_fn("em_zalt_ruv_new", valid_args("em_zalt_ruv_new"))
  expect_true(is.finite(r$loglik))
  expect_false(identical(r$mu, valid_args("em_zalt_ruv_new")$mu))
})

# function, argument, bad value, words of the message
bad <- list(
  list("fact", "n", 13, "n must be in 0..12"),
  list("fact", "n", 2.5, "n must be one whole number"),
  list("fact", "n", "3", "n must be one whole number"),
  list("fact", "n", NA, "n must be one whole number"),
  list("index_of", "upto", 0, "upto"),
  list("index_of", "config", c(1L, 0L, 1L), "config must hold upto = 2"),
  list("index_of", "config", c(TRUE, FALSE), "config must be a vector of whole numbers"),
  list("index_of", "config", c(1.5, 0), "config must be a vector of whole numbers"),
  list("index_of", "n_level", 2^31, "n_level"),
  list("linking_matrix", "n_var", 13, "n_var must be in 1..12"),
  list("linking_matrix", "n_level", 0, "n_level"),
  list("linking_matrix", "pos", 0, "pos"),
  list("linking_matrix", "pos", 4, "pos"),
  list("linking_matrix", "n_pattern", 2, "n_pattern"),
  list("linking_matrix", "n_pattern", 1, "pattern_table row 0"),
  list("linking_matrix", "multiplicity", c(0L, 0L), "multiplicity must hold"),
  list("linking_matrix", "diag_mark", integer(5), "diag_mark must hold"),
  list("prod_of", "obs", 0, "obs must be in 1..3"),
  list("prod_of", "obs", 4, "obs must be in 1..3"),
  list("prod_of", "upto", 3, "upto"),
  list("prod_of", "config", c(2L, 0L), "config[0] = 2 is not a level"),
  list("prod_of", "x", numeric(5), "x must hold n_obs*n_var = 6"),
  list("prod_of", "x", as.character(1:6), "x must be a numeric vector"),
  list("prod_of", "mu", matrix(0, 2, 2), "mu must be a plain vector in row-major order"),
  list("fruvpart1_k", "pi", numeric(3), "pi must hold n_level = 2"),
  list("fruvpart1_k", "n_obs", 0, "n_obs"),
  list("nest_of_fruvpart2_k", "alpha", numeric(2), "alpha must hold"),
  list("nest_of_fruvpart2_k", "pattern_of", integer(3), "pattern_of must hold"),
  list("nest_of_fruvpart2_k", "n_level", 50000, "exceeds"),
  list("nest_ez_k", "z", numeric(11), "z must hold"),
  list("nest_ez_k", "n_pattern", -1, "n_pattern"),
  list("nest_of_mu_jj_num_k", "var", 0, "var must be in 1..2"),
  list("nest_of_mu_jj_den_k", "level", 2, "level must be in 0..1"),
  list("nest_of_sigma_jj_num_k", "z", rep("a", 12), "z must be a numeric vector"),
  list("em_zalt_ruv_new", "pos", 2, "pos must be in 1..1"),
  list("em_zalt_ruv_new", "n_obs", -1, "n_obs"),
  list("em_zalt_ruv_new", "x", numeric(8), "x must hold"),
  list("em_zalt_ruv_new", "mean_sign", integer(3), "mean_sign must hold"),
  list("em_zalt_ruv_new", "tol", "1e-8", "tol must be one real number"),
  list("em_zalt_ruv_new", "max_iter", 1.5, "max_iter"),
  list("em_zalt_ruv_new_me", "multiplicity", integer(3), "multiplicity must hold"),
  list("em_zalt_ruv_new_me", "z", matrix(0, 3, 4), "z must be a plain vector")
)

for (case in bad) {
  test_that(sprintf("%s stops bad %s", case[[1]], case[[2]]), {
    args <- valid_args(case[[1]])
    if (case[[2]] == "n_pattern" && identical(case[[3]], 1)) args$pattern_table <- c(0L, 0L)
    args[case[[2]]] <- list(case[[3]])
    expect_error(call_fn(case[[1]], args), case[[4]], fixed = TRUE)
  })
}

test_that("fit passes the library's messages on", {
  good <- list(pi = c(0.5, 0.5), alpha = numeric(), mu = c(0, 1), sigma2 = c(1, 1))
  good3 <- list(pi = rep(0.2, 3), alpha = rep(0.4 / 6, 3), mu = rbind(c(-1, 1, 3), c(0, 1, 2)),
                sigma2 = matrix(1, 2, 3))
  cases <- list(
    list(list(1, 2), "x: 1 observation; at least 2 are needed"),
    list(list(c(1, Inf, 2), 2), "x: row 2, column 1 is inf"),
    list(list(matrix(c(1, 2, 3, NaN), 2), 2), "row 2, column 2 is nan"),
    list(list(matrix(0, 4, 13), 1), "x: 13 variables; at most 12"),
    list(list(iris, 2), "column 'Species' is not numeric (factor)"),
    list(list(UNI, 0), "level count must be at least 1"),
    list(list(UNI, 2.5), "levels must be one whole number"),
    list(list(matrix(0, 4, 12), 7), "more than 2^31 - 1"),
    list(list(UNI, c(2, 0)), "at least 1"),
    list(list(UNI, 2, driver = "e_first"), "should be one of"),
    list(list(UNI, 2, starts = 0), "starts: must be a whole number from 1"),
    list(list(UNI, 2, max_iter = -1), "max_iter: must be a whole number from 0"),
    list(list(UNI, 2, starts = 2, seed = -1), "seed"),
    list(list(UNI, 2, starts = 2, seed = "18446744073709551616"), "seed"),
    list(list(UNI, 2, tol = NaN), "tol: must be a finite number"),
    list(list(UNI, 2, tol = "small"), "tol"),
    list(list(UNI, 2, mean_sign = c(1, 1, 1)), "mean_sign"),
    list(list(UNI, 2, mean_sign = matrix(0.5, 1, 2)), "mean_sign"),
    list(list(UNI, 2, init = list(pi = c(0.5, 0.5))), "init"),
    list(list(UNI, 2, init = modifyList(good, list(pi = 1))), "init$pi"),
    list(list(UNI, 2, init = modifyList(good, list(sigma2 = c(1, 0)))),
         "start.sigma2: the variance of variable 1 at level 1 is 0"),
    list(list(UNI, 2, init = modifyList(good, list(mu = c(NaN, 1)))), "start.mu"),
    list(list(UNI, c(2, 3), init = good), "start"),
    list(list(NULL, 2), "x is NULL; give a numeric vector, matrix or data frame"),
    list(list(faithful[0, ], 2), "x: the data frame has no rows (2 columns of 0 observations)"),
    list(list(read.csv(text = "a,b\n"), 2), "x: the data frame has no rows"),  # its columns are logical
    list(list(data.frame(row.names = 1:5), 2), "x: the data frame has no columns"),
    list(list(c(1, NA, 3), 2), "x: row 2, column 1 is NA; every value must be finite"),
    list(list(BI, 3, init = modifyList(good3, list(mu = t(good3$mu)))),
         "init$mu must be an n_var x n_level = 2 x 3 matrix, got 3 x 2"),
    list(list(BI, 3, init = modifyList(good3, list(sigma2 = as.vector(good3$sigma2)))),
         "init$sigma2 must be an n_var x n_level = 2 x 3 matrix, got a vector"),
    list(list(BI, 3, init = modifyList(good3, list(mu = replace(good3$mu, 4, NA)))),
         "init$mu[2, 2] is NA; starting values must be finite"),
    list(list(UNI, 2, init = modifyList(good, list(pi = c(0.5, NA)))), "init$pi[2] is NA"))
  for (case in cases) expect_error(do.call(zaltruvmix_fit, case[[1]]), case[[2]], fixed = TRUE)
})
