# me() of mclust from given responsibilities, timed for each iteration count.
#   Rscript mclust_me.R x.bin n_obs n_var z.bin G model k1,k2,... repeats out.json
suppressPackageStartupMessages(library(mclust))
a <- commandArgs(trailingOnly = TRUE)
n <- as.integer(a[2]); d <- as.integer(a[3]); G <- as.integer(a[5])
x <- matrix(readBin(a[1], "double", n * d, endian = "little"), n, d, byrow = TRUE)
z <- matrix(readBin(a[4], "double", n * G, endian = "little"), n, G, byrow = TRUE)
if (d == 1) x <- as.vector(x)
model <- a[6]
counts <- as.integer(strsplit(a[7], ",")[[1]])
repeats <- as.integer(a[8])
# A zero tolerance: every run takes itmax iterations (the returned count is checked).
fit <- function(k) me(x, modelName = model, z = z, control = emControl(itmax = k, tol = c(0, 0)), warn = FALSE)
# CPU time of this process, as the Python side measures its own.
cpu <- function(k) { t <- system.time(fit(k)); t[["user.self"]] + t[["sys.self"]] }
seconds <- sapply(counts, function(k) median(replicate(repeats, cpu(k))))
first <- fit(counts[1])
p <- first$parameters
num <- function(v) paste(sprintf("%.17g", v), collapse = ",")
writeLines(sprintf('{"seconds": [%s], "pro": [%s], "mean": [%s], "variance": [%s], "iterations": %d}',
                   num(seconds), num(p$pro), num(p$mean),
                   num(if (d == 1) p$variance$sigmasq else p$variance$sigma), as.integer(abs(attr(first, "info")[["iterations"]]))), a[9])
