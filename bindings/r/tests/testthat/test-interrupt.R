# Ctrl-C during a fit: R's interrupt condition, as from any other R code, and
# no result. Each case runs in an R process of its own, which a watcher sends
# SIGINT once the fit's trace has reached its file, so that the signal lands
# while the library runs, whatever the machine's speed. Uninterrupted, each fit
# runs for many seconds.
interrupt_cases <- list(
  fit = "zaltruvmix_fit(x, 3, mean_sign = matrix(2, 3, 3), max_iter = 20000L, tol = 0, trace = TRUE)",
  selection = "zaltruvmix_fit(x, 2:3, max_iter = 20000L, tol = 0, trace = TRUE)")
for (name in names(interrupt_cases)) {
  test_that(paste("an interrupt during the fit signals R's interrupt condition:", name), {
    trace <- tempfile()
    watcher <- tempfile(fileext = ".sh")
    writeLines(c("# SIGINT to process $2 once file $1 has content; gives up after a minute.",
                 'i=0; until [ -s "$1" ] || [ $i -ge 6000 ]; do sleep 0.01; i=$((i + 1)); done',
                 '[ -s "$1" ] && kill -INT "$2"'), watcher)
    script <- tempfile(fileext = ".R")
    writeLines(c(
      "library(zaltruvmix)",
      "set.seed(1); x <- matrix(rnorm(3000), ncol = 3)",
      sprintf("system2('sh', c('%s', '%s', Sys.getpid()), wait = FALSE)", watcher, trace),
      sprintf("sink('%s')", trace),
      sprintf("r <- tryCatch(%s, interrupt = function(c) 'interrupt', error = function(e) conditionMessage(e))",
              interrupt_cases[[name]]),
      "sink()",
      "cat(if (is.character(r)) r else 'fitted', '\\n')"), script)
    out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE, timeout = 300)
    expect_identical(trimws(out[length(out)]), "interrupt")
  })
}
