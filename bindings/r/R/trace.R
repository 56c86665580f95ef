# Parsing the fit trace into per-iteration records. Lines are bare numbers
# identified by their place, so the parser needs the sizes and the mode.

# Left to right in double precision, as the library sums (sum() and cumsum()
# accumulate in long double).
sequential_sum <- function(v) {
  s <- 0
  for (e in v) s <- s + e
  s
}

NUMBER <- "-?([0-9]+\\.[0-9]{6}|inf|nan)"
MOMENT_DETAIL <- sprintf("^[0-9]+ [0-9]+ [0-9]+ %s %s$", NUMBER, NUMBER)
MOMENT_SUMMARY <- sprintf("^[0-9]+ [0-9]+ %s %s %s $", NUMBER, NUMBER, NUMBER)

parse_trace <- function(text, n_obs, n_level, n_var, n_pattern, constrained) {
  if (!nzchar(text) || substr(text, nchar(text), nchar(text)) != "\n") fail("trace does not end with a newline")
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  n_par <- n_var * n_level
  moment_lines <- 2 * n_par * (n_obs + 1)
  block <- 3 + n_level + n_pattern + if (constrained) 0 else moment_lines + n_obs
  closing <- n_level + (if (constrained) n_pattern else 1) + n_par
  start <- if (constrained) 1 else n_obs
  iterations <- (length(lines) - start - closing) / block
  if (iterations < 0 || iterations != trunc(iterations))
    fail("%d lines do not split into %d starting lines, blocks of %d and %d closing lines", length(lines), start,
         block, closing)
  at <- 0L
  # The next k lines, each of the given field kinds ("i" integer, "f" real,
  # "s" the word sumpialpha), as a numeric matrix with one row per line.
  take <- function(k, kinds, what) {
    if (at + k > length(lines)) fail("trace ends before %s", what)
    if (k == 0) return(matrix(numeric(), 0, sum(strsplit(kinds, "")[[1]] != "s")))
    chunk <- lines[at + seq_len(k)]
    fields <- strsplit(sub(" $", "", chunk), " ", fixed = TRUE)
    if (any(lengths(fields) != nchar(kinds))) fail("line %d: expected %s", at + which(lengths(fields) != nchar(kinds))[1], what)
    m <- matrix(unlist(fields), nrow = k, byrow = TRUE)
    kind <- strsplit(kinds, "")[[1]]
    if (any(kind == "s") && any(m[, kind == "s"] != "sumpialpha")) fail("line %d: expected %s", at + 1L, what)
    num <- suppressWarnings(matrix(as.numeric(m[, kind != "s", drop = FALSE]), nrow = k))
    pattern <- ifelse(kind[kind != "s"] == "i", "^-?[0-9]+$", paste0("^", NUMBER, "$"))
    for (c in seq_len(ncol(num))) {
      bad <- which(!grepl(pattern[c], m[, which(kind != "s")[c]]))
      if (length(bad)) fail("line %d: expected %s, got '%s'", at + bad[1], what, chunk[bad[1]])
    }
    at <<- at + k
    num
  }
  indexed <- function(k, what) {
    m <- take(k, "if", what)
    if (k && any(m[, 1] != seq_len(k) - 1)) fail("%s out of order before line %d", what, at)
    m[, 2]
  }
  densities <- function() {
    m <- take(n_obs, "iff", "a density line")
    if (any(m[, 1] != seq_len(n_obs))) fail("density lines out of order before line %d", at)
    sequential_sum(m[, 3])
  }

  start_loglik <- if (constrained) take(1, "f", "the log-likelihood line")[1, 1] else densities()
  rec <- data.frame(iteration = integer(iterations), total_responsibility = double(iterations),
                    weight_sum = double(iterations), loglik = rep(NA_real_, iterations))
  pi <- matrix(NA_real_, iterations, n_level)
  alpha <- matrix(NA_real_, iterations, n_pattern)
  for (t in seq_len(iterations)) {
    counter <- take(1, "i", "an iteration line")[1, 1]
    if (counter != t - 1) fail("line %d: iteration %d, expected %d", at, counter, t - 1)
    rec$iteration[t] <- as.integer(counter)
    rec$total_responsibility[t] <- take(1, "f", "the total responsibility")[1, 1]
    pi[t, ] <- indexed(n_level, "a pi line")
    alpha[t, ] <- indexed(n_pattern, "an alpha line")
    rec$weight_sum[t] <- take(1, "sf", "the weight sum")[1, 1]
    if (!constrained) {
      # Means, then variances: per variable and level n_obs detail lines and a
      # summary line. Checked as one chunk; their numbers are not recorded.
      chunk <- lines[at + seq_len(moment_lines)]
      summary_line <- seq_len(moment_lines) %% (n_obs + 1) == 0
      ok <- ifelse(summary_line, grepl(MOMENT_SUMMARY, chunk), grepl(MOMENT_DETAIL, chunk))
      if (!all(ok)) fail("line %d: expected a moment line, got '%s'", at + which(!ok)[1], chunk[!ok][1])
      at <- at + moment_lines
      rec$loglik[t] <- densities()
    }
  }
  final_pi <- indexed(n_level, "a final pi line")
  final_alpha <- if (constrained) indexed(n_pattern, "a final alpha line") else
    take(1, "f", "the first-alpha line")[1, 1]
  params <- take(n_par, "iff", "a parameter line")
  if (any(params[, 1] != seq_len(n_par) - 1)) fail("parameter lines out of order")
  list(start_loglik = start_loglik, iterations = rec, pi = pi, alpha = alpha, final_pi = final_pi,
       final_alpha = final_alpha, final_mu = matrix(params[, 2], n_var, n_level, byrow = TRUE),
       final_sigma2 = matrix(params[, 3], n_var, n_level, byrow = TRUE))
}
