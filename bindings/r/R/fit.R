# zaltruvmix_fit(): the host calling sequence, the shared starting values and
# several starts, as every zaltruvmix host does them.

FREE_SIGN <- 2L  # mean-sign code that leaves a component unconstrained

link_tables <- function(n_level, n_var) {
  room <- pattern_room(n_level, n_var)
  n_config <- n_level^n_var
  t <- linking_matrix(0L, n_level, n_var, 1L, 0L, integer(room), integer(n_var), integer(room * n_level),
                      integer(n_config), integer(n_config))
  P <- t$n_pattern
  list(n_level = n_level, n_var = n_var, n_config = n_config, n_pattern = P, room = room,
       multiplicity = t$multiplicity, pattern_of = t$pattern_of,
       pattern_table = matrix(t$pattern_table[seq_len(P * n_level)], P, n_level, byrow = TRUE),
       # Code of level l's diagonal configuration: base-n_level digits all l.
       diagonal_code = vapply(seq_len(n_level) - 1L, function(l) sum(l * n_level^(seq_len(n_var) - 1)), 0))
}

configuration_weights <- function(tables, pi, alpha) {
  p <- tables$pattern_of
  w <- numeric(tables$n_config)
  patterned <- p >= 1L & p <= tables$n_pattern
  w[patterned] <- alpha[p[patterned]]
  w[tables$diagonal_code + 1] <- pi
  w
}

default_weights <- function(tables) {
  w <- 1 / tables$n_config
  list(pi = rep(w, tables$n_level), alpha = rep(w, max(tables$n_pattern, 1L)))
}

# Means at quantiles, pooled variances over L*L, equal configuration weights.
default_start <- function(x, tables) {
  n_obs <- nrow(x)
  L <- tables$n_level
  q <- ((2 * (seq_len(L) - 1) + 1) * n_obs) %/% (2 * L)
  mu <- sigma2 <- matrix(0, ncol(x), L)
  for (j in seq_len(ncol(x))) {
    col <- x[, j]
    m <- sequential_sum(col) / n_obs
    dev <- col - m
    v <- (sequential_sum(dev * dev) / n_obs) / as.double(L * L)
    sigma2[j, ] <- if (v > 0) v else 1
    mu[j, ] <- sort(col)[q + 1]
  }
  c(default_weights(tables), list(mu = mu, sigma2 = sigma2))
}

check_data <- function(x) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (is.null(dim(x))) x <- matrix(x, ncol = 1L)
  if (!is.numeric(x) || length(dim(x)) != 2L) fail("x must be a numeric vector, matrix or data frame")
  storage.mode(x) <- "double"
  if (nrow(x) < 2L) fail("x must hold at least 2 observations, got %d", nrow(x))
  if (ncol(x) < 1L || ncol(x) > MAX_VARIABLES) fail("x must have 1..%d variables (columns), got %d", MAX_VARIABLES,
                                                    ncol(x))
  bad <- which(!is.finite(x), arr.ind = TRUE)
  if (length(bad)) fail("x[%d, %d] = %s is not finite", bad[1, 1], bad[1, 2], format(x[bad[1, 1], bad[1, 2]]))
  unname(x)
}

check_init <- function(init, tables) {
  keys <- c("pi", "alpha", "mu", "sigma2")
  if (!is.list(init) || !setequal(names(init), keys))
    fail("init must be a list with exactly the elements %s", paste(keys, collapse = ", "))
  want <- list(pi = tables$n_level, alpha = tables$n_pattern, mu = c(tables$n_var, tables$n_level),
               sigma2 = c(tables$n_var, tables$n_level))
  for (k in keys) {
    v <- init[[k]]
    shape <- if (is.null(dim(v))) length(v) else dim(v)
    if (!is.numeric(v) || length(shape) != length(want[[k]]) || any(shape != want[[k]])) {
      if (!(k %in% c("mu", "sigma2") && tables$n_var == 1L && is.null(dim(v)) && length(v) == tables$n_level))
        fail("init$%s must be numeric of %s %s", k, if (length(want[[k]]) > 1) "dimensions" else "length",
             paste(want[[k]], collapse = " x "))
      init[[k]] <- matrix(v, 1L)
    }
    storage.mode(init[[k]]) <- "double"
  }
  if (tables$n_pattern == 0L) init$alpha <- 1 / tables$n_config  # never read by the library
  init
}

# Further starts: one splitmix64 stream, seeded with seed, advanced across starts.
seed_string <- function(seed) {
  if (is.character(seed) && length(seed) == 1L && grepl("^[0-9]+$", seed)) return(seed)
  if (is.numeric(seed) && length(seed) == 1L && !is.na(seed) && seed >= 0 && seed == trunc(seed) && seed < 2^53)
    return(sprintf("%.0f", seed))
  fail("seed must be a whole number in 0..2^53 or a decimal string up to 2^64-1")
}

start_draws <- function(seed, count, n_obs) {
  r <- .C("splitmix_draws", seed_string(seed), as.integer(count), as.integer(n_obs), out = integer(count),
          ok = integer(1), PACKAGE = "zaltruvmix")
  if (r$ok != 1L) fail("seed must be at most 2^64-1, got %s", seed)
  r$out
}

run_driver <- function(x_flat, n_obs, tables, start, driver, signs, constrain, tol, max_iter) {
  n_var <- tables$n_var
  flat <- function(m) as.vector(t(m))
  z <- numeric(n_obs * tables$n_config)
  common <- list(n_obs = n_obs, n_level = tables$n_level, n_var = n_var, pos = 1L, n_pattern = tables$n_pattern,
                 config = integer(n_var), pattern_of = tables$pattern_of, multiplicity = tables$multiplicity,
                 x = x_flat)
  par <- list(pi = start$pi, alpha = start$alpha, mu = flat(start$mu), sigma2 = flat(start$sigma2))
  if (driver == "m-first") {
    # The E-first driver's first responsibilities are, bit for bit, the weighted
    # responsibilities of the starting point: one call instead of n_obs; the
    # short trace of the constrained mode with free codes.
    z <- capture_trace(do.call(em_zalt_ruv_new, c(common, par, list(
      z = z, tol = 0, constrain = 1L, mean_sign = rep(FREE_SIGN, n_var * tables$n_level), max_iter = 1L))))$value$z
  }
  fn <- if (driver == "m-first") em_zalt_ruv_new_me else em_zalt_ruv_new
  out <- capture_trace(do.call(fn, c(common, par, list(z = z, tol = tol, constrain = constrain, mean_sign = signs,
                                                        max_iter = max_iter))))
  c(out$value, list(trace = out$trace))
}

zaltruvmix_fit <- function(x, n_level, driver = c("e-first", "m-first"), mean_sign = NULL, tol = 1e-6,
                           max_iter = 1000L, init = NULL, starts = 1L, seed = 0) {
  x <- check_data(x)
  n_obs <- nrow(x)
  n_var <- ncol(x)
  n_level <- check_int("n_level", n_level, 1)
  if (as.double(n_level)^n_var > INT32_MAX)
    fail("n_level^n_var = %s exceeds %d configurations", format(as.double(n_level)^n_var, scientific = FALSE),
         INT32_MAX)
  if (!is.character(driver) || length(driver) < 1L || !(driver[1] %in% c("e-first", "m-first")))
    fail("driver must be \"e-first\" or \"m-first\"")
  driver <- driver[1]
  tol <- check_real("tol", tol)
  max_iter <- check_int("max_iter", max_iter)
  starts <- check_int("starts", starts, 1)
  if (is.null(mean_sign)) {
    constrain <- 0L
    signs <- integer(n_var * n_level)
  } else {
    m <- if (is.null(dim(mean_sign)) && n_var == 1L) matrix(mean_sign, 1L) else mean_sign
    if (!is.numeric(m) || length(dim(m)) != 2L || any(dim(m) != c(n_var, n_level)))
      fail("mean_sign must be an n_var x n_level = %d x %d matrix", n_var, n_level)
    if (anyNA(m) || any(m != trunc(m))) fail("mean_sign must hold whole numbers")
    constrain <- 1L
    signs <- as.integer(t(m))
  }
  tables <- link_tables(n_level, n_var)
  defaults <- default_start(x, tables)
  first <- if (is.null(init)) defaults else check_init(init, tables)
  draws <- if (starts > 1L) start_draws(seed, (starts - 1L) * n_var * n_level, n_obs) else seed_string(seed)
  x_flat <- as.vector(t(x))
  best <- NULL
  for (s in seq_len(starts) - 1L) {
    start <- first
    if (s > 0L) {
      start <- defaults
      used <- (s - 1L) * n_var * n_level
      for (j in seq_len(n_var)) {
        u <- draws[used + (j - 1L) * n_level + seq_len(n_level)]
        start$mu[j, ] <- sort(x[u + 1L, j])
      }
    }
    fit <- run_driver(x_flat, n_obs, tables, start, driver, signs, constrain, tol, max_iter)
    if (is.null(best) || (is.finite(fit$loglik) && !(is.finite(best$loglik) && best$loglik >= fit$loglik))) {
      best <- fit
      best$start <- s
    }
  }
  new_fit(x, tables, best, driver, if (constrain == 1L) matrix(signs, n_var, n_level, byrow = TRUE) else NULL,
          starts, tol, max_iter)
}

new_fit <- function(x, tables, fit, driver, mean_sign, starts, tol, max_iter) {
  n_obs <- nrow(x)
  n_var <- tables$n_var
  L <- tables$n_level
  P <- tables$n_pattern
  alpha <- fit$alpha[seq_len(P)]
  trace <- parse_trace(fit$trace, n_obs, L, n_var, P, constrained = !is.null(mean_sign))
  k <- (L + P - 1) + 2 * n_var * L - if (is.null(mean_sign)) 0 else 2 * sum(mean_sign == 0L)
  structure(list(
    pi = fit$pi, alpha = alpha, weights = configuration_weights(tables, fit$pi, alpha),
    mu = matrix(fit$mu, n_var, L, byrow = TRUE), sigma2 = matrix(fit$sigma2, n_var, L, byrow = TRUE),
    z = matrix(fit$z, n_obs, tables$n_config, byrow = TRUE), loglik = fit$loglik,
    converged = fit$converged == 1L, iterations = nrow(trace$iterations), n_parameters = k,
    bic = -2 * fit$loglik + as.double(k) * log(as.double(n_obs)),
    n_obs = n_obs, n_var = n_var, n_level = L, n_config = tables$n_config, n_pattern = P,
    pattern_table = tables$pattern_table, multiplicity = tables$multiplicity[seq_len(P)],
    pattern_of = tables$pattern_of, driver = driver, mean_sign = mean_sign, start = fit$start, starts = starts,
    tol = tol, max_iter = max_iter, trace_text = fit$trace, trace = trace, x = x),
    class = "zaltruvmix_fit")
}
