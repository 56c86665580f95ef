# Methods of the fitted model.

# Per row of z, the code of its largest entry (lowest on ties; NaN never wins;
# an all-NaN row gives code 0) and that entry.
classify_rows <- function(z) {
  code <- apply(z, 1, function(row) {
    ok <- which(!is.nan(row))
    if (!length(ok)) return(0L)
    ok[which.max(row[ok])] - 1L
  })
  code <- as.integer(code)
  data.frame(code = code, probability = z[cbind(seq_len(nrow(z)), code + 1L)])
}

configuration_levels <- function(object, code) {
  t(vapply(code, function(c) (c %/% object$n_level^(rev(seq_len(object$n_var)) - 1)) %% object$n_level,
           numeric(object$n_var)))
}

predict.zaltruvmix_fit <- function(object, ...) {
  cl <- classify_rows(object$z)
  lv <- configuration_levels(object, cl$code)
  colnames(lv) <- paste0("level_", seq_len(object$n_var))
  cbind(cl, lv)
}

print.zaltruvmix_fit <- function(x, ...) {
  cat(sprintf("zaltruvmix fit: %d observations, %d variables, %d levels (%s, %s)\n", x$n_obs, x$n_var, x$n_level,
              x$driver, if (is.null(x$mean_sign)) "unconstrained" else "constrained"))
  cat(sprintf("log-likelihood %.6f, %d iterations, %s, BIC %.4f (%d parameters)\n", x$loglik, x$iterations,
              if (x$converged) "converged" else "not converged", x$bic, x$n_parameters))
  invisible(x)
}

summary.zaltruvmix_fit <- function(object, ...) {
  comp <- expand.grid(level = seq_len(object$n_level) - 1L, variable = seq_len(object$n_var))[, 2:1]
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
  codes <- seq_len(x$n_config) - 1L
  lv <- configuration_levels(x, codes)
  if (x$n_config == 1L) lv <- matrix(lv, 1L)
  for (j in seq_len(x$n_var)) {
    col <- x$x[, j]
    grid <- seq(min(col), max(col), length.out = 400)
    dens <- sapply(seq_len(x$n_level), function(l) {
      sum(x$weights[lv[, j] == l - 1]) * dnorm(grid, x$mu[j, l], sqrt(x$sigma2[j, l]))
    })
    dens <- matrix(dens, ncol = x$n_level)
    h <- hist(col, breaks = "FD", plot = FALSE)
    plot(h, freq = FALSE, main = sprintf("variable %d", j), xlab = "", col = "grey90", border = "grey60",
         ylim = c(0, max(h$density, rowSums(dens))))
    for (l in seq_len(x$n_level)) lines(grid, dens[, l], col = l + 1)
    lines(grid, rowSums(dens), lwd = 2)
    legend("topright", c(paste("level", seq_len(x$n_level) - 1), "mixture"), col = c(seq_len(x$n_level) + 1, 1),
           lwd = c(rep(1, x$n_level), 2), bty = "n", cex = 0.8)
  }
  it <- x$trace$iterations
  if (nrow(it) && !anyNA(it$loglik)) {
    plot(c(0, it$iteration + 1), c(x$trace$start_loglik, it$loglik), type = "b", pch = 20, xlab = "iteration",
         ylab = "log-likelihood", main = "log-likelihood path")
  } else {
    plot(c(0, x$iterations), c(x$trace$start_loglik, x$loglik), type = "b", lty = 2, xlab = "iteration",
         ylab = "log-likelihood", main = "log-likelihood path")
  }
  invisible(x)
}
