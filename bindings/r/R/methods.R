# Methods of the fitted model.

# Per row of z the code of its largest entry and that entry, by the library's rule.
classify_rows <- function(z) {
  cl <- host_result(.Call("zr_classify", z, PACKAGE = "zaltruvmix"))
  if (cl$status == 2L) degenerate_warning(cl$message)
  data.frame(code = cl$code, probability = cl$probability)
}

parameters_of <- function(object) list(object$pi, object$alpha, row_major(object$mu), row_major(object$sigma2))

new_rows <- function(object, newdata) {
  x <- as_data(newdata)
  if (ncol(x) != object$n_var) fail("newdata has %d columns; the model was fitted to %d", ncol(x), object$n_var)
  t(x)
}

predict.zaltruvmix_fit <- function(object, newdata = NULL, type = c("class", "prob", "density"), ...) {
  type <- match.arg(type)
  if (type == "density") {
    x <- if (is.null(newdata)) t(object$x) else new_rows(object, newdata)
    return(host_result(.Call("zr_evaluate", x, object$n_level, parameters_of(object), 1L, object$n_config,
                             PACKAGE = "zaltruvmix")))
  }
  z <- if (is.null(newdata)) object$z else host_result(.Call("zr_evaluate", new_rows(object, newdata),
                                                             object$n_level, parameters_of(object), 0L,
                                                             object$n_config, PACKAGE = "zaltruvmix"))
  if (is.null(z)) fail("this fit kept no responsibilities")
  if (type == "prob") return(z)
  cl <- if (is.null(newdata) && object$status == "degenerate") {
    degenerate_warning(paste("classifying a degenerate fit:", object$message))
    suppressWarnings(classify_rows(z), classes = "zaltruvmix_degenerate")
  } else {
    classify_rows(z)
  }
  lv <- object$configuration_levels[cl$code + 1L, , drop = FALSE]
  colnames(lv) <- paste0("level_", colnames(object$x))
  cbind(cl, lv)
}

print.zaltruvmix_fit <- function(x, ...) {
  cat(sprintf("zaltruvmix fit: %d observations, %d variables, %d levels (%s, %s)\n", x$n_obs, x$n_var, x$n_level,
              x$driver, if (is.null(x$mean_sign)) "unconstrained" else "constrained"))
  cat(sprintf("log-likelihood %.6f, %d iterations, %s, BIC %.4f (%d parameters)\n", x$loglik, x$iterations,
              x$status, x$bic, as.integer(x$n_parameters)))
  if (x$status == "degenerate") cat(x$message, "\n", sep = "")
  invisible(x)
}

summary.zaltruvmix_fit <- function(object, ...) {
  comp <- expand.grid(level = seq_len(object$n_level) - 1L, variable = colnames(object$x),
                      stringsAsFactors = FALSE)[, 2:1]
  comp$mean <- as.vector(t(object$mu))
  comp$variance <- as.vector(t(object$sigma2))
  diag <- data.frame(level = seq_len(object$n_level) - 1L, weight = object$pi)
  pat <- data.frame(pattern = seq_len(object$n_pattern), composition = apply(object$pattern_table, 1, paste,
                    collapse = ","), multiplicity = object$multiplicity, weight = object$alpha)
  structure(list(fit = object, components = comp, diagonal = diag, patterns = pat), class = "summary.zaltruvmix_fit")
}

print.summary.zaltruvmix_fit <- function(x, ...) {
  print(x$fit)
  cat("\nComponents (per variable and level):\n")
  print(x$components, row.names = FALSE)
  cat("\nDiagonal configuration weights:\n")
  print(x$diagonal, row.names = FALSE)
  if (nrow(x$patterns)) {
    cat("\nPattern weights (per configuration; composition = variables at each level):\n")
    print(x$patterns, row.names = FALSE)
  }
  invisible(x)
}

# Histogram of every variable with the fitted component densities, and the
# log-likelihood path (start and end only in the constrained mode's short trace).
plot.zaltruvmix_fit <- function(x, ...) {
  old <- par(mfrow = c(1, x$n_var + 1))
  on.exit(par(old))
  lv <- x$configuration_levels
  for (j in seq_len(x$n_var)) {
    col <- x$x[, j]
    grid <- seq(min(col), max(col), length.out = 400)
    dens <- sapply(seq_len(x$n_level), function(l) {
      sum(x$weights[lv[, j] == l - 1]) * dnorm(grid, x$mu[j, l], sqrt(x$sigma2[j, l]))
    })
    dens <- matrix(dens, ncol = x$n_level)
    h <- hist(col, breaks = "FD", plot = FALSE)
    plot(h, freq = FALSE, main = colnames(x$x)[j], xlab = "", col = "grey90", border = "grey60",
         ylim = c(0, max(h$density, rowSums(dens)[is.finite(rowSums(dens))])))
    for (l in seq_len(x$n_level)) lines(grid, dens[, l], col = l + 1)
    lines(grid, rowSums(dens), lwd = 2)
    legend("topright", c(paste("level", seq_len(x$n_level) - 1), "mixture"), col = c(seq_len(x$n_level) + 1, 1),
           lwd = c(rep(1, x$n_level), 2), bty = "n", cex = 0.8)
  }
  h <- x$history[is.finite(x$history$loglik), ]
  if (!nrow(h)) h <- data.frame(iteration = -1, loglik = 0)  # nothing finite to show: an empty frame, titled
  plot(h$iteration + 1, h$loglik, type = "b", pch = 20, xlab = "iteration", ylab = "log-likelihood",
       main = if (x$status == "degenerate") sprintf("degenerate at iteration %d", x$degenerate_iteration)
              else "log-likelihood path")
  invisible(x)
}
