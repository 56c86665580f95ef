# Checked wrappers of the twelve C functions, arguments in header order.
#
# The library validates nothing and trusts every size, so each wrapper checks
# its arguments before .C: whole numbers in the int32 range for the integer
# arguments, numeric vectors for the real ones, plain vectors (no dim: the
# library's arrays are row-major, R's matrices column-major) of exactly the
# length the sizes call for, and the indices and levels the call reads inside
# their ranges. A failed check stops with a message naming the argument.
# Arrays the library writes come back in the returned list.

INT32_MAX <- 2147483647
MAX_VARIABLES <- 12L

fail <- function(...) stop(sprintf(...), call. = FALSE)

check_int <- function(name, v, lo = -INT32_MAX - 1, hi = INT32_MAX) {
  if (!is.numeric(v) || length(v) != 1L || is.na(v) || v != trunc(v))
    fail("%s must be one whole number", name)
  if (v < lo || v > hi) fail("%s must be in %s..%s, got %s", name, format(lo, scientific = FALSE),
                             format(hi, scientific = FALSE), format(v, scientific = FALSE))
  as.integer(v)
}

check_real <- function(name, v) {
  if (!is.numeric(v) || length(v) != 1L) fail("%s must be one real number", name)
  as.double(v)
}

check_vector <- function(name, v, size, what) {
  if (!is.null(dim(v)) && length(dim(v)) > 1L)
    fail("%s must be a plain vector in row-major order, not a matrix (use as.vector(t(%s)))", name, name)
  if (length(v) != size) fail("%s must hold %s = %s entries, got %d", name, what, format(size, scientific = FALSE),
                              length(v))
}

check_ints <- function(name, v, size, what) {
  if (!is.numeric(v) || anyNA(v) || any(v != trunc(v)) || any(abs(v) > INT32_MAX))
    fail("%s must be a vector of whole numbers in the int32 range", name)
  check_vector(name, v, size, what)
  as.integer(v)
}

check_doubles <- function(name, v, size, what) {
  if (!is.numeric(v)) fail("%s must be a numeric vector", name)
  check_vector(name, v, size, what)
  as.double(v)
}

check_sizes <- function(n_level, n_var, need_config = TRUE) {
  n_level <- check_int("n_level", n_level, 1)
  n_var <- check_int("n_var", n_var, 1, MAX_VARIABLES)
  n_config <- as.double(n_level)^n_var
  if (need_config && n_config > INT32_MAX)
    fail("n_level^n_var = %s exceeds %d configurations", format(n_config, scientific = FALSE), INT32_MAX)
  list(n_level = n_level, n_var = n_var, n_config = n_config)
}

check_levels_before <- function(name, config, pos, n_level) {
  head <- config[seq_len(pos - 1L)]
  bad <- which(head < 0L | head >= n_level)
  if (length(bad)) fail("%s[%d] = %d is not a level in 0..%d", name, bad[1] - 1L, head[bad[1]], n_level - 1L)
}

# Rows to allocate for the pattern tables: the model's pattern count, at least 1.
pattern_room <- function(n_level, n_var) {
  size <- host_result(.Call("zr_model_size", check_int("n_level", n_level), check_int("n_var", n_var),
                            PACKAGE = "zaltruvmix"))
  max(size[2], 1L)
}

index_of <- function(n_level, upto, config) {
  n_level <- check_int("n_level", n_level, 1)
  upto <- check_int("upto", upto, 1)
  config <- check_ints("config", config, upto, "upto")
  .C("index_of", n_level, upto, config, result = integer(1), PACKAGE = "zaltruvmix")$result
}

fact <- function(n) {
  n <- check_int("n", n, 0, 12)
  .C("fact", n, result = integer(1), PACKAGE = "zaltruvmix")$result
}

linking_matrix <- function(n_obs, n_level, n_var, pos, n_pattern, multiplicity, config, pattern_table,
                           pattern_of, diag_mark) {
  n_obs <- check_int("n_obs", n_obs)
  s <- check_sizes(n_level, n_var)
  room <- pattern_room(s$n_level, s$n_var)
  pos <- check_int("pos", pos, 1, s$n_var + 1L)
  n_pattern <- check_int("n_pattern", n_pattern, 0, room)
  multiplicity <- check_ints("multiplicity", multiplicity, room, "pattern_room(n_level, n_var)")
  config <- check_ints("config", config, s$n_var, "n_var")
  check_levels_before("config", config, pos, s$n_level)
  pattern_table <- check_ints("pattern_table", pattern_table, room * s$n_level,
                              "pattern_room(n_level, n_var)*n_level")
  if (n_pattern > 0L) {
    # The walk appends only compositions it does not find among these rows, so
    # valid distinct rows keep the pattern count within the room.
    rows <- matrix(pattern_table[seq_len(n_pattern * s$n_level)], n_pattern, byrow = TRUE)
    ok <- apply(rows, 1, function(r) all(r >= 0L) && sum(r) == s$n_var && sum(r > 0L) >= 2L)
    if (!all(ok)) fail("pattern_table row %d is not a non-diagonal composition of n_var = %d", which(!ok)[1] - 1L,
                       s$n_var)
    if (anyDuplicated(rows)) fail("pattern_table rows 0..n_pattern-1 must be distinct")
  }
  pattern_of <- check_ints("pattern_of", pattern_of, s$n_config, "n_level^n_var")
  diag_mark <- check_ints("diag_mark", diag_mark, s$n_config, "n_level^n_var")
  r <- .C("linking_matrix", n_obs, s$n_level, s$n_var, pos, n_pattern = n_pattern, multiplicity = multiplicity,
          config = config, pattern_table = pattern_table, pattern_of = pattern_of, diag_mark = diag_mark,
          PACKAGE = "zaltruvmix")
  r[c("n_pattern", "multiplicity", "config", "pattern_table", "pattern_of", "diag_mark")]
}

# Checks shared by the one-observation functions.
check_observation <- function(n_obs, s, obs, x, mu, sigma2) {
  n_obs <- check_int("n_obs", n_obs, 1)
  n_par <- s$n_var * s$n_level
  list(n_obs = n_obs, obs = check_int("obs", obs, 1, n_obs),
       x = check_doubles("x", x, as.double(n_obs) * s$n_var, "n_obs*n_var"),
       mu = check_doubles("mu", mu, n_par, "n_var*n_level"),
       sigma2 = check_doubles("sigma2", sigma2, n_par, "n_var*n_level"))
}

check_walk <- function(config, pos, s) {
  pos <- check_int("pos", pos, 1, s$n_var + 1L)
  config <- check_ints("config", config, s$n_var, "n_var")
  check_levels_before("config", config, pos, s$n_level)
  list(pos = pos, config = config)
}

prod_of <- function(n_obs, n_level, n_var, obs, upto, config, x, mu, sigma2) {
  s <- check_sizes(n_level, n_var, need_config = FALSE)
  o <- check_observation(n_obs, s, obs, x, mu, sigma2)
  upto <- check_int("upto", upto, 1, s$n_var)
  config <- check_ints("config", config, upto, "upto")
  check_levels_before("config", config, upto + 1L, s$n_level)
  .C("prod_of", o$n_obs, s$n_level, s$n_var, o$obs, upto, config, o$x, o$mu, o$sigma2, result = double(1),
     PACKAGE = "zaltruvmix")$result
}

fruvpart1_k <- function(n_obs, n_level, n_var, obs, pi, x, mu, sigma2) {
  s <- check_sizes(n_level, n_var, need_config = FALSE)
  o <- check_observation(n_obs, s, obs, x, mu, sigma2)
  pi <- check_doubles("pi", pi, s$n_level, "n_level")
  .C("fruvpart1_k", o$n_obs, s$n_level, s$n_var, o$obs, pi, o$x, o$mu, o$sigma2, result = double(1),
     PACKAGE = "zaltruvmix")$result
}

check_patterns <- function(n_pattern, pattern_of, alpha, s) {
  n_pattern <- check_int("n_pattern", n_pattern, 0)
  list(n_pattern = n_pattern,
       pattern_of = check_ints("pattern_of", pattern_of, s$n_config, "n_level^n_var"),
       alpha = check_doubles("alpha", alpha, max(n_pattern, 1L), "n_pattern (at least 1)"))
}

nest_of_fruvpart2_k <- function(n_obs, n_level, n_var, obs, pos, n_pattern, config, pattern_of, alpha, x, mu,
                                sigma2) {
  s <- check_sizes(n_level, n_var)
  o <- check_observation(n_obs, s, obs, x, mu, sigma2)
  w <- check_walk(config, pos, s)
  p <- check_patterns(n_pattern, pattern_of, alpha, s)
  .C("nest_of_fruvpart2_k", o$n_obs, s$n_level, s$n_var, o$obs, w$pos, p$n_pattern, w$config, p$pattern_of,
     p$alpha, o$x, o$mu, o$sigma2, result = double(1), PACKAGE = "zaltruvmix")$result
}

nest_ez_k <- function(n_obs, n_level, n_var, obs, pos, n_pattern, config, pattern_of, z, pi, alpha, x, mu,
                      sigma2) {
  s <- check_sizes(n_level, n_var)
  o <- check_observation(n_obs, s, obs, x, mu, sigma2)
  w <- check_walk(config, pos, s)
  p <- check_patterns(n_pattern, pattern_of, alpha, s)
  z <- check_doubles("z", z, o$n_obs * s$n_config, "n_obs*n_level^n_var")
  pi <- check_doubles("pi", pi, s$n_level, "n_level")
  .C("nest_ez_k", o$n_obs, s$n_level, s$n_var, o$obs, w$pos, p$n_pattern, w$config, p$pattern_of, z = z, pi,
     p$alpha, o$x, o$mu, o$sigma2, PACKAGE = "zaltruvmix")$z
}

moment_sum <- function(routine) {
  function(n_obs, n_level, n_var, obs, pos, var, level, config, z, pi, x, mu, sigma2) {
    s <- check_sizes(n_level, n_var)
    o <- check_observation(n_obs, s, obs, x, mu, sigma2)
    var <- check_int("var", var, 1, s$n_var)
    level <- check_int("level", level, 0, s$n_level - 1L)
    w <- check_walk(config, pos, s)
    z <- check_doubles("z", z, o$n_obs * s$n_config, "n_obs*n_level^n_var")
    pi <- check_doubles("pi", pi, s$n_level, "n_level")
    .C(routine, o$n_obs, s$n_level, s$n_var, o$obs, w$pos, var, level, w$config, z, pi, o$x, o$mu, o$sigma2,
       result = double(1), PACKAGE = "zaltruvmix")$result
  }
}

nest_of_mu_jj_num_k <- moment_sum("nest_of_mu_jj_num_k")
nest_of_mu_jj_den_k <- moment_sum("nest_of_mu_jj_den_k")
nest_of_sigma_jj_num_k <- moment_sum("nest_of_sigma_jj_num_k")

# The twelve drivers print their trace on the C-level standard output, as specified;
# zaltruvmix_fit() is the fit whose trace reaches R's console.
fitting_driver <- function(routine) {
  function(n_obs, n_level, n_var, pos, n_pattern, config, pattern_of, multiplicity, z, pi, alpha, x, mu, sigma2,
           tol, constrain, mean_sign, max_iter) {
    s <- check_sizes(n_level, n_var)
    n_obs <- check_int("n_obs", n_obs, 0)
    pos <- check_int("pos", pos, 1, 1)
    n_pattern <- check_int("n_pattern", n_pattern, 0)
    n_alpha <- max(n_pattern, 1L)
    n_par <- s$n_var * s$n_level
    config <- check_ints("config", config, s$n_var, "n_var")
    pattern_of <- check_ints("pattern_of", pattern_of, s$n_config, "n_level^n_var")
    multiplicity <- check_ints("multiplicity", multiplicity, n_alpha, "n_pattern (at least 1)")
    z <- check_doubles("z", z, as.double(n_obs) * s$n_config, "n_obs*n_level^n_var")
    pi <- check_doubles("pi", pi, s$n_level, "n_level")
    alpha <- check_doubles("alpha", alpha, n_alpha, "n_pattern (at least 1)")
    x <- check_doubles("x", x, as.double(n_obs) * s$n_var, "n_obs*n_var")
    mu <- check_doubles("mu", mu, n_par, "n_var*n_level")
    sigma2 <- check_doubles("sigma2", sigma2, n_par, "n_var*n_level")
    tol <- check_real("tol", tol)
    constrain <- check_int("constrain", constrain)
    mean_sign <- check_ints("mean_sign", mean_sign, n_par, "n_var*n_level")
    max_iter <- check_int("max_iter", max_iter)
    r <- .C(routine, n_obs, s$n_level, s$n_var, pos, n_pattern, config = config, pattern_of, multiplicity,
            z = z, pi = pi, alpha = alpha, x, mu = mu, sigma2 = sigma2, loglik = double(1), tol, constrain,
            mean_sign, max_iter, converged = integer(1), PACKAGE = "zaltruvmix")
    r[c("z", "pi", "alpha", "mu", "sigma2", "loglik", "converged", "config")]
  }
}

em_zalt_ruv_new <- fitting_driver("em_zalt_ruv_new")
em_zalt_ruv_new_me <- fitting_driver("em_zalt_ruv_new_me")

# Exported under one name, so that library(zaltruvmix) puts no generic names
# (fact, prod_of, ...) on the search path: zaltruvmix_lowlevel$fact(5).
zaltruvmix_lowlevel <- mget(c("index_of", "fact", "linking_matrix", "prod_of", "fruvpart1_k", "nest_of_fruvpart2_k",
                              "nest_ez_k", "nest_of_mu_jj_num_k", "nest_of_mu_jj_den_k", "nest_of_sigma_jj_num_k",
                              "em_zalt_ruv_new", "em_zalt_ruv_new_me", "pattern_room"), envir = environment())
