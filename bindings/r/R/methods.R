# Methods of the fitted model.

# Per row of z the code of its largest entry and that entry, by the library's rule.
classify_rows <- function(z) {
  cl <- host_result(.Call("zr_classify", z, PACKAGE = "zaltruvmix"))
  if (cl$status == 2L) degenerate_warning(cl$message)
  data.frame(code = cl$code, probability = cl$probability)
}

parameters_of <- function(object) list(object$pi, object$alpha, row_major(object$mu), row_major(object$sigma2))

# newdata's columns as the model's variables: by name when both have names (other
# columns are left out, as predict.lm leaves them), else by position.
new_rows <- function(object, newdata) {
  fitted <- colnames(object$x)
  given <- colnames(newdata)
  if (!is.null(fitted) && !is.null(given)) {
    missing <- setdiff(fitted, given)
    if (length(missing))
      fail("newdata has no column %s; the model was fitted to %s", paste(sQuote(missing, FALSE), collapse = ", "),
           paste(sQuote(fitted, FALSE), collapse = ", "))
    newdata <- newdata[, fitted, drop = FALSE]
  }
  x <- as_data(newdata)
  if (ncol(x) != object$n_var) fail("newdata has %d columns; the model was fitted to %d", ncol(x), object$n_var)
  t(x)
}

predict.zaltruvmix_fit <- function(object, newdata = NULL, type = c("class", "prob", "density"), ...) {
  type <- match.arg(type)
  if (type == "density") {
    x <- if (is.null(newdata)) t(object$x) else new_rows(object, newdata)
    return(host_result(.Call("zr_evaluate", x, object$n_level, parameters_of(object), 1L, object$n_config,
                             NUMERICS[[object$numerics]], PACKAGE = "zaltruvmix")))
  }
  z <- if (is.null(newdata)) object$z else host_result(.Call("zr_evaluate", new_rows(object, newdata),
                                                             object$n_level, parameters_of(object), 0L,
                                                             object$n_config, NUMERICS[[object$numerics]],
                                                             PACKAGE = "zaltruvmix"))
  if (is.null(z)) fail("this fit kept no responsibilities")
  if (type == "prob") return(z)
  cl <- if (is.null(newdata) && object$status == "degenerate") {
    degenerate_warning(paste("classifying a degenerate fit:", object$message))
    suppressWarnings(classify_rows(z), classes = "zaltruvmix_degenerate")
  } else {
    classify_rows(z)
  }
  lv <- object$configuration_levels[cl$code + 1L, , drop = FALSE]
  colnames(lv) <- paste0("level_", object$variables)
  cbind(cl, lv)
}

print.zaltruvmix_fit <- function(x, ...) {
  cat(sprintf("zaltruvmix fit: %d observations of %s, %d levels (%s, %s, %s numerics%s)\n", x$n_obs,
              paste(x$variables, collapse = ", "), x$n_level, x$driver,
              if (is.null(x$mean_sign)) "unconstrained" else "constrained", x$numerics,
              if (isTRUE(x$accelerated)) ", accelerated" else ""))
  cat(sprintf("log-likelihood %.6f, %d iterations, %s, BIC %.4f (%d parameters)\n", x$loglik, x$iterations,
              x$status, x$bic, as.integer(x$n_parameters)))
  if (x$status == "degenerate") cat(x$message, "\n", sep = "")
  if (!is.null(x$selection)) {
    cat("Selection by BIC:\n")
    print(x$selection, row.names = FALSE)
  }
  invisible(x)
}

summary.zaltruvmix_fit <- function(object, ...) {
  comp <- expand.grid(level = seq_len(object$n_level) - 1L, variable = object$variables,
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

# Pictures of a fit. what: "density" (per variable the histogram with the
# fitted components and mixture), "classification" (scatter-plot matrix
# coloured by the most probable configuration, component means marked),
# "uncertainty" (1 - the largest posterior of each row), "BIC" (against the
# level count) and "loglik" (the log-likelihood path). dimens chooses the
# variables of the classification and uncertainty pictures.
plot.zaltruvmix_fit <- function(x, what = c("density", "classification", "uncertainty", "BIC", "loglik"),
                                dimens = NULL, ...) {
  what <- match.arg(what)
  most <- c(classification = 6L, uncertainty = 2L)[what]
  if (!is.null(dimens) && is.na(most))
    fail("dimens is for the classification and uncertainty pictures, not \"%s\"", what)
  shown <- if (!is.na(most)) shown_variables(x, dimens, most)
  switch(what, density = plot_density(x), classification = plot_classification(x, shown),
         uncertainty = plot_uncertainty(x, shown), BIC = plot_bic(x), loglik = plot_loglik(x))
  invisible(x)
}

# Column numbers of the variables to draw: dimens (numbers from 1, or names),
# by default the first `most`.
shown_variables <- function(f, dimens, most) {
  if (is.null(dimens)) return(seq_len(min(f$n_var, most)))
  j <- if (is.character(dimens)) match(dimens, f$variables) else dimens
  if (is.character(dimens) && anyNA(j))
    fail("dimens: no variable named %s; the variables are %s", sQuote(dimens[is.na(j)][1], FALSE),
         paste(f$variables, collapse = ", "))
  if (!is.numeric(j) || anyNA(j) || any(j != trunc(j)) || any(j < 1 | j > f$n_var))
    fail("dimens must be variable names or column numbers in 1..%d", f$n_var)
  if (!length(j) || length(j) > most || anyDuplicated(j))
    fail("dimens must name 1 to %d different variables", most)
  as.integer(j)
}

# Why a picture has nothing to show, in its frame.
say_why <- function(main, why) {
  plot.new()
  title(main = main)
  text(0.5, 0.5, paste(strwrap(why, 50), collapse = "\n"), cex = 0.9)
}

# Total weight of the configurations putting variable j at each level.
level_weight <- function(f, j) vapply(seq_len(f$n_level) - 1L, function(l)
  sum(f$weights[f$configuration_levels[, j] == l]), 0)

plot_density <- function(f) {
  old <- par(mfrow = grDevices::n2mfrow(f$n_var))
  on.exit(par(old))
  par(mar = c(4.5, 4.5, 3, 1), cex = 1, cex.lab = 1.1, cex.axis = 1, cex.main = 1.2)  # mfrow shrinks cex
  palette <- component_colours(f$n_level)
  for (j in seq_len(f$n_var)) {
    col <- f$x[, j]
    name <- f$variables[j]
    h <- hist(col, breaks = min(40L, max(10L, nrow(f$x) %/% 10L)), plot = FALSE)
    w <- level_weight(f, j)
    if (f$status == "degenerate" || !all(is.finite(c(w, f$mu[j, ], f$sigma2[j, ])))) {
      plot(h, freq = FALSE, main = name, xlab = name, col = "grey90", border = "grey60")
      mtext("degenerate fit: no components drawn", side = 3, line = 0.2, cex = 0.9, col = "firebrick")
      next
    }
    grid <- seq(min(col), max(col), length.out = 400)
    dens <- vapply(seq_len(f$n_level), function(l) w[l] * dnorm(grid, f$mu[j, l], sqrt(f$sigma2[j, l])),
                   numeric(length(grid)))
    dens <- matrix(dens, ncol = f$n_level)
    plot(h, freq = FALSE, main = name, xlab = name, col = "grey90", border = "grey60",
         ylim = c(0, max(h$density, rowSums(dens))))
    # The mixture under the components: where one component dominates the two
    # coincide, and a solid mixture line on top would hide it.
    lines(grid, rowSums(dens), lwd = 1.5)
    for (l in seq_len(f$n_level)) lines(grid, dens[, l], col = palette[l], lwd = 2, lty = 2)
    legend("topright", c(paste("level", seq_len(f$n_level) - 1L), "mixture"), col = c(palette, "black"),
           lwd = c(rep(2, f$n_level), 1.5), lty = c(rep(2, f$n_level), 1), bty = "n", cex = 0.9)
  }
}

component_colours <- function(n) grDevices::hcl.colors(max(n, 2), "Dark 3")[seq_len(n)]

# Means of every configuration: n_config x n_var.
configuration_means <- function(f)
  matrix(vapply(seq_len(f$n_config), function(c) f$mu[cbind(seq_len(f$n_var), f$configuration_levels[c, ] + 1L)],
                numeric(f$n_var)), f$n_config, f$n_var, byrow = TRUE)

# A configuration as the levels of its variables, e.g. "0 1".
configuration_labels <- function(f, codes)
  apply(f$configuration_levels[codes + 1L, , drop = FALSE], 1, paste, collapse = " ")

plot_classification <- function(f, shown) {
  main <- "classification"
  if (is.null(f$z)) return(say_why(main, "this fit kept no responsibilities"))
  if (f$status == "degenerate") return(say_why(main, paste("no classification of a degenerate fit:", f$message)))
  cl <- suppressWarnings(classify_rows(f$z))
  used <- sort(unique(cl$code))
  palette <- grDevices::hcl.colors(max(length(used), 2), "Dark 3")[seq_along(used)]
  colours <- palette[match(cl$code, used)]
  centres <- configuration_means(f)[used + 1L, , drop = FALSE]
  labels <- configuration_labels(f, used)
  if (length(shown) == 1L) {
    old <- par(mar = c(4.5, 4.5, 3, 1), cex.lab = 1.2, cex.axis = 1.1)
    on.exit(par(old))
    stripchart(f$x[, shown] ~ factor(cl$code, used, labels), method = "jitter", pch = 16, cex = 0.8,
               col = palette, xlab = f$variables[shown], ylab = "configuration (levels)", main = main)
    return(invisible())
  }
  columns <- min(length(used), 8L)
  old <- par(no.readonly = TRUE)
  on.exit(par(old))
  par(mfrow = c(length(shown), length(shown)), mar = c(2, 2, 0.5, 0.5), cex.axis = 0.9)
  # Room below for the legend at full size: margins are counted in lines of the
  # text size mfrow chose.
  par(oma = c((2.5 + 1.2 * ceiling(length(used) / columns)) / par("cex"), 1, 3, 1))
  for (i in shown) for (j in shown) {
    if (i == j) {
      plot.new()
      text(0.5, 0.5, f$variables[i], cex = 1.4)
      next
    }
    plot(f$x[, j], f$x[, i], col = colours, pch = 16, cex = 0.9, xlab = "", ylab = "")
    points(centres[, j], centres[, i], pch = 4, cex = 2, lwd = 3)
  }
  title(main = sprintf("most probable configuration of each row (%d of %d in use); x: component means",
                       length(used), f$n_config), outer = TRUE, cex.main = 1.2)
  # The legend across the bottom margin, over the whole device.
  par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE, cex = 1)
  plot.new()
  legend("bottom", labels, col = palette, pch = 16, ncol = columns, bty = "n", xpd = NA, inset = 0.01,
         title = paste("configuration: the level of", paste(f$variables, collapse = ", ")))
}

plot_uncertainty <- function(f, shown) {
  main <- "uncertainty: 1 - largest posterior"
  if (is.null(f$z)) return(say_why(main, "this fit kept no responsibilities"))
  if (f$status == "degenerate") return(say_why(main, paste("a degenerate fit has no posteriors:", f$message)))
  u <- 1 - suppressWarnings(classify_rows(f$z))$probability
  old <- par(mar = c(4.5, 4.5, 3, 1), cex.lab = 1.2, cex.axis = 1.1, cex.main = 1.3)
  on.exit(par(old))
  if (length(shown) == 1L) {
    plot(f$x[, shown], u, pch = 16, cex = 0.8, col = grDevices::adjustcolor("steelblue4", 0.6),
         xlab = f$variables[shown], ylab = "uncertainty", main = main, ylim = c(0, max(u, 0.05)))
    return(invisible())
  }
  # Most certain rows first, so the uncertain ones are drawn on top.
  o <- order(u)
  scaled <- u[o] / max(u, 1e-12)
  plot(f$x[o, shown[1]], f$x[o, shown[2]], pch = 16, cex = 0.8 + 2.7 * scaled,
       col = grDevices::rgb(0.1 + 0.8 * scaled, 0.2, 0.6 - 0.4 * scaled, 0.6),
       xlab = f$variables[shown[1]], ylab = f$variables[shown[2]], main = main)
  legend("topleft", c("certain", sprintf("largest: %.3g", max(u))), pt.cex = c(0.8, 3.5), pch = 16, bty = "n",
         col = grDevices::rgb(c(0.1, 0.9), 0.2, c(0.6, 0.2), 0.6))
}

plot_bic <- function(f) {
  main <- "BIC against the number of levels"
  # A fit of one level count is the table of one row.
  s <- if (is.null(f$selection)) data.frame(levels = f$n_level, bic = f$bic, status = f$status) else f$selection
  ok <- s$status != "degenerate" & is.finite(s$bic)
  old <- par(mar = c(4.5, 4.5, 3, 1), cex.lab = 1.2, cex.axis = 1.1, cex.main = 1.3)
  on.exit(par(old))
  if (!any(ok)) return(say_why(main, if (nrow(s) == 1L) paste("the fit degenerated:", f$message)
                                     else "every level count degenerated"))
  plot(s$levels[ok], s$bic[ok], type = "b", pch = 16, cex = 1.5, lwd = 2, xlab = "levels per variable",
       ylab = "BIC (lower is better)",
       main = main, xaxt = "n", xlim = range(s$levels) + if (nrow(s) == 1L) c(-1, 1) else 0)
  axis(1, at = s$levels)
  points(f$n_level, f$bic, pch = 1, cex = 2.5, lwd = 2, col = "firebrick")
  note <- if (nrow(s) == 1L) "one level count fitted: give several to compare"
          else if (any(!ok)) paste("degenerate, not shown:", paste(s$levels[!ok], collapse = ", "))
  if (!is.null(note)) mtext(note, side = 3, line = 0.2, cex = 0.9, col = "firebrick")
}

plot_loglik <- function(f) {
  main <- "log-likelihood path"
  h <- f$history[is.finite(f$history$loglik), ]
  if (!nrow(h)) return(say_why(main, if (f$iterations) paste("no finite log-likelihood:", f$message)
                                     else "the fit ran no iteration"))
  old <- par(mar = c(4.5, 5, 3, 1), cex.lab = 1.2, cex.axis = 1.1, cex.main = 1.3)
  on.exit(par(old))
  plot(h$iteration + 1, h$loglik, type = "b", pch = 16, cex = 0.8, xlab = "iteration", ylab = "log-likelihood",
       main = main)
  if (f$status == "degenerate")
    mtext(sprintf("degenerate at iteration %d", f$degenerate_iteration), side = 3, line = 0.2, col = "firebrick")
}

logLik.zaltruvmix_fit <- function(object, ...)
  structure(object$loglik, df = object$n_parameters, nobs = object$n_obs, class = "logLik")

nobs.zaltruvmix_fit <- function(object, ...) object$n_obs

# Every estimated quantity, named: pi[level], alpha[pattern], mu and sigma2 by variable and level.
coef.zaltruvmix_fit <- function(object, ...) {
  grid <- outer(rownames(object$mu), colnames(object$mu), paste, sep = ":")
  c(setNames(object$pi, paste0("pi[", seq_len(object$n_level) - 1L, "]")),
    setNames(object$alpha, if (object$n_pattern) paste0("alpha[", seq_len(object$n_pattern), "]")),
    setNames(as.vector(t(object$mu)), paste0("mu[", as.vector(t(grid)), "]")),
    setNames(as.vector(t(object$sigma2)), paste0("sigma2[", as.vector(t(grid)), "]")))
}

# The responsibilities of the training rows: each row's posterior over the configurations.
fitted.zaltruvmix_fit <- function(object, ...) object$z
