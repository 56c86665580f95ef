# zaltruvmix_fit(): one call of the library's host fit (or selection over level
# counts); the library checks the inputs and its messages are passed on.

DRIVERS <- c("e-first" = 0L, "m-first" = 1L)
NUMERICS <- c(exact = 0L, stable = 1L)
STATUS <- c("converged", "iteration cap", "degenerate", "stopped")

# A host call's failure list becomes an R error: the library's message, and
# for lack of memory an error of its own class.
host_result <- function(out) {
  if (!is.list(out) || is.null(out$status) || !(out$status %in% 4:5)) return(out)
  if (out$status == 4L) out_of_memory(out$message)
  stop(out$message, call. = FALSE)
}

out_of_memory <- function(message) stop(errorCondition(message, class = "zaltruvmix_out_of_memory", call = NULL))

degenerate_warning <- function(message)
  warning(warningCondition(message, class = "zaltruvmix_degenerate", call = NULL))

# An interrupt the glue caught while the library ran, signalled again as R
# signals its own: a condition of class "interrupt" for tryCatch() and calling
# handlers, then back to the top level.
resignal_interrupt <- function() {
  signalCondition(structure(list(message = "the fit was interrupted", call = NULL),
                            class = c("interrupt", "condition")))
  cat("\n", file = stderr())
  invokeRestart("abort")
}

iteration_cap_warning <- function(message)
  warning(warningCondition(message, class = "zaltruvmix_iteration_cap", call = NULL))

# x as a double matrix with its column names; a non-numeric column is named.
as_data <- function(x) {
  if (is.null(x)) fail("x is NULL; give a numeric vector, matrix or data frame")
  if (is.data.frame(x)) {
    if (!nrow(x)) fail("x: the data frame has no rows (%d columns of 0 observations)", ncol(x))
    if (!ncol(x)) fail("x: the data frame has no columns")
    bad <- names(x)[!vapply(x, is.numeric, TRUE)]
    if (length(bad))
      fail("x: column %s is not numeric (%s); give the numeric columns only", sQuote(bad[1], FALSE), class(x[[bad[1]]])[1])
    x <- as.matrix(x)
  }
  if (is.null(dim(x))) x <- matrix(x, ncol = 1L)
  if (!is.numeric(x) || length(dim(x)) != 2L) fail("x must be a numeric vector, matrix or data frame")
  # Modifying the caller's matrix would copy it: the names are kept beside it.
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

variable_names <- function(x) if (is.null(colnames(x))) paste0("x", seq_len(ncol(x))) else colnames(x)

seed_string <- function(seed) {
  if (is.character(seed) && length(seed) == 1L) return(seed)
  if (is.numeric(seed) && length(seed) == 1L && !is.na(seed) && seed >= 0 && seed == trunc(seed) && seed < 2^53)
    return(sprintf("%.0f", seed))
  fail("seed must be a whole number in 0..2^53, or a decimal string up to 2^64-1")
}

row_major <- function(m) as.vector(t(m))

zaltruvmix_fit <- function(x, levels = 2L, driver = c("e-first", "m-first"), mean_sign = NULL, tol = 1e-6,
                           max_iter = 1000L, init = NULL, starts = 1L, seed = 0, threads = 0L, trace = FALSE,
                           na.action = NULL, numerics = c("exact", "stable"), variance_floor = NULL,
                           accelerate = FALSE) {
  x <- as_data(x)
  # No NA handling by default: the library refuses a non-finite value by row and column.
  if (!is.null(na.action)) x <- match.fun(na.action)(x)
  if (!is.numeric(levels) || !length(levels)) fail("levels must be one or more whole numbers")
  levels <- vapply(levels, function(l) check_int("levels", l), 0L)
  driver <- match.arg(driver)
  numerics <- match.arg(numerics)
  floor <- if (is.null(variance_floor)) NA_real_ else check_real("variance_floor", variance_floor)
  if (!isTRUE(accelerate) && !isFALSE(accelerate)) fail("accelerate must be TRUE or FALSE")
  if (numerics == "stable" && isTRUE(trace)) fail("trace: the trace is the exact mode's; the stable mode writes none")
  n_var <- ncol(x)
  signs <- NULL
  if (!is.null(mean_sign)) {
    m <- if (is.null(dim(mean_sign)) && n_var == 1L) matrix(mean_sign, 1L) else mean_sign
    if (!is.numeric(m) || length(dim(m)) != 2L || any(dim(m) != c(n_var, levels[1])))
      fail("mean_sign must be an n_var x n_level = %d x %d matrix", n_var, levels[1])
    if (anyNA(m) || any(m != trunc(m)) || any(abs(m) > INT32_MAX)) fail("mean_sign must hold whole numbers")
    signs <- as.integer(t(m))
  }
  start <- NULL
  if (!is.null(init)) {
    keys <- c("pi", "alpha", "mu", "sigma2")
    if (!is.list(init) || !setequal(names(init), keys))
      fail("init must be a list with exactly the elements %s", paste(keys, collapse = ", "))
    size <- host_result(.Call("zr_model_size", levels[1], n_var, PACKAGE = "zaltruvmix"))
    want <- c(pi = levels[1], alpha = size[2], mu = n_var * levels[1], sigma2 = n_var * levels[1])
    start <- lapply(keys, function(k) {
      v <- init[[k]]
      if (!is.numeric(v) || length(v) != want[[k]]) fail("init$%s must hold %d numbers", k, want[[k]])
      na <- which(is.na(v) & !is.nan(v), arr.ind = TRUE)
      if (length(na))
        fail("init$%s[%s] is NA; starting values must be finite", k,
             if (is.matrix(na)) paste(na[1, ], collapse = ", ") else na[1])
      if (!(k %in% c("mu", "sigma2"))) return(as.double(v))
      # Variable by level, as the fit returns them; a vector only where its order cannot be mistaken.
      if (is.null(dim(v)) && n_var > 1L)
        fail("init$%s must be an n_var x n_level = %d x %d matrix, got a vector", k, n_var, levels[1])
      if (!is.null(dim(v)) && !identical(as.integer(dim(v)), c(n_var, levels[1])))
        fail("init$%s must be an n_var x n_level = %d x %d matrix, got %s", k, n_var, levels[1],
             paste(dim(v), collapse = " x "))
      if (is.null(dim(v))) as.double(v) else row_major(v)
    })
  }
  # t() of a double matrix fails for lack of memory only.
  xt <- tryCatch(t(x), error = function(e)
    out_of_memory(sprintf("no memory for the row-major copy of x (%.0f doubles)", as.double(length(x)))))
  out <- host_result(.Call("zr_fit", xt, levels, DRIVERS[[driver]], signs, check_real("tol", tol),
                           check_int("max_iter", max_iter), check_int("starts", starts), seed_string(seed),
                           check_int("threads", threads), start,
                           isTRUE(trace), TRUE, c(NUMERICS[[numerics]], floor, as.double(accelerate)),
                           PACKAGE = "zaltruvmix"))
  if (out$status == 3L) {
    if (out$interrupted) resignal_interrupt()
    fail("the fit was stopped: its trace could not be written to R's console")
  }
  settings <- list(driver = driver, mean_sign = if (is.null(signs)) NULL else matrix(signs, n_var, levels[1],
                   byrow = TRUE), tol = tol, max_iter = max_iter, starts = starts)
  fits <- lapply(seq_along(levels), function(k) {
    z <- if (k - 1L == out$selected || (length(levels) == 1L)) out$z else NULL
    new_fit(x, out$fits[[k]], levels[k], z, out$history, settings)
  })
  if (any(vapply(fits, function(f) f$status == "degenerate", TRUE))) degenerate_warning(out$message)
  for (f in fits) if (f$status == "iteration cap") iteration_cap_warning(f$message)
  if (length(levels) == 1L) return(fits[[1]])
  best <- if (out$selected >= 0L) fits[[out$selected + 1L]] else fits[[1]]
  best$selection <- data.frame(levels = levels, loglik = vapply(fits, `[[`, 0, "loglik"),
                               n_parameters = vapply(fits, `[[`, 0, "n_parameters"),
                               bic = vapply(fits, `[[`, 0, "bic"), status = vapply(fits, `[[`, "", "status"))
  best$selected <- out$selected + 1L
  best
}

new_fit <- function(x, fit, n_level, z, history, settings) {
  n_var <- ncol(x)
  tables <- host_result(.Call("zr_tables", n_level, n_var, fit$pi, fit$alpha, PACKAGE = "zaltruvmix"))
  mine <- history[history[, 1] == n_level & history[, 2] == fit$start, , drop = FALSE]
  variables <- variable_names(x)
  dn <- list(variables, paste0("level_", seq_len(n_level) - 1L))
  starts <- data.frame(loglik = fit$starts[, 1], iterations = as.integer(fit$starts[, 2]),
                       status = STATUS[fit$starts[, 3] + 1])
  structure(c(list(
    pi = fit$pi, alpha = fit$alpha, weights = tables$weights,
    mu = matrix(fit$mu, n_var, n_level, byrow = TRUE, dimnames = dn),
    sigma2 = matrix(fit$sigma2, n_var, n_level, byrow = TRUE, dimnames = dn),
    z = z, loglik = fit$loglik, status = STATUS[fit$status + 1], message = fit$message,
    converged = fit$status == 0L, iterations = fit$iterations, threads = fit$threads,
    numerics = names(NUMERICS)[fit$numerics + 1L], accelerated = fit$accelerated,
    variance_floor = fit$variance_floor,
    vector_width = fit$vector_width,
    n_parameters = fit$n_parameters, bic = fit$bic,
    n_obs = nrow(x), n_var = n_var, n_level = n_level, n_config = fit$n_config, n_pattern = fit$n_pattern,
    pattern_table = matrix(tables$pattern_table, fit$n_pattern, n_level, byrow = TRUE),
    multiplicity = tables$multiplicity, pattern_of = tables$pattern_of, diagonal_code = tables$diagonal_code,
    configuration_levels = t(tables$levels), start = fit$start, start_fits = starts,
    degenerate_iteration = fit$degenerate_iteration,
    history = data.frame(iteration = as.integer(mine[, 3]), total = mine[, 4], weight_sum = mine[, 5],
                         loglik = mine[, 6]),
    x = x, variables = variables), settings), class = "zaltruvmix_fit")
}

zaltruvmix_version <- function() .Call("zr_version", PACKAGE = "zaltruvmix")
