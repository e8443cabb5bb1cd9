# Benchmark of fitTavik() on large sparse networks, one fit per child
# process that reports its time and peak resident memory (VmHWM): planted
# networks of 10 clusters, one relation, given as a sparse matrix of the
# Matrix package: 100,000 units and 1,000,000 ties with nStarts = 10 (the
# default strategy and search), 1,000,000 units and 10,000,000 ties, and
# the growth of a fit's time with N at a mean degree of 10 (exponent of a
# log-log fit). Serial: one core per fit, one fit at a time.
#
#   Rscript bench/large.R [--quick] [--out DIR] [--lib DIR] [--bigStarts S]
#
# Results: DIR/large.csv, large-scaling.csv, large-scaling.png and
# large-sessionInfo.txt; DIR is bench/results.

source("bench/common.R")

quick <- "--quick" %in% args
outDir <- option("out", "bench/results")
lib <- option("lib", NULL)
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))

source("bench/versions.R")

# ---- child: one fit, printed as one CSV line -------------------------------
if (identical(args[1], "--child")) {
  suppressMessages(library(tavik))
  N <- as.numeric(args[2]); ties <- as.numeric(args[3]); starts <- as.integer(args[4])
  strategy <- args[5]
  data <- plantedSparse(N, ties, 10L, seed = 1, lastTie = TRUE)
  gc()
  generated <- procStatus("VmHWM")
  elapsed <- system.time(fit <- do.call(fitTavik, c(list(data$A, 10, nStarts = starts, seed = 2),
                                                    searchArgs(strategy = strategy))))[["elapsed"]]
  ari <- NA_real_
  tab <- table(fitValue(fit, "clu"), data$planted)
  comb <- function(x) sum(x * (x - 1) / 2)
  expected <- comb(rowSums(tab)) * comb(colSums(tab)) / comb(N)
  ari <- (comb(tab) - expected) / ((comb(rowSums(tab)) + comb(colSums(tab))) / 2 - expected)
  cat(sprintf("RESULT,%g,%g,%d,%s,%.3f,%.8g,%s,%s,%.4f,%.0f,%.0f\n", N, ties, starts, strategy,
              elapsed, fitValue(fit, "criterion"), fit$engine, fit$polished, ari, procStatus("VmHWM"), generated))
  quit(status = 0)
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))[1]
runChild <- function(N, ties, starts, strategy = "mixed") {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(script), "--child", format(N, scientific = FALSE),
                   format(ties, scientific = FALSE), starts, strategy,
                   if (!is.null(lib)) c("--lib", shQuote(lib))),
                 stdout = TRUE, stderr = FALSE)
  line <- grep("^RESULT,", out, value = TRUE)
  if (!length(line)) return(NULL)
  v <- strsplit(sub("^RESULT,", "", line), ",")[[1]]
  data.frame(N = as.numeric(v[1]), ties = as.numeric(v[2]), starts = as.integer(v[3]),
             strategy = v[4], seconds = as.numeric(v[5]), criterion = as.numeric(v[6]),
             engine = v[7], polished = as.logical(v[8]), ari = as.numeric(v[9]),
             peakMB = as.numeric(v[10]) / 2^20, peakGenerationMB = as.numeric(v[11]) / 2^20)
}

dir.create(outDir, showWarnings = FALSE, recursive = TRUE)
cat(sprintf("bench/large.R on %d cores (%s), serial fits%s\n", parallel::detectCores(),
            R.version.string, if (quick) ", quick" else ""))
runs <- list(c(1e5, 1e6, 10), if (!quick) c(1e6, 1e7, as.integer(option("bigStarts", "2"))))
large <- do.call(rbind, lapply(Filter(Negate(is.null), runs), function(s) {
  r <- runChild(s[1], s[2], s[3])
  if (!is.null(r)) {
    cat(sprintf("%g units, %g ties, nStarts = %d: %.1f s, peak RSS %.0f MB, ARI %.3f (%s)\n",
                r$N, r$ties, r$starts, r$seconds, r$peakMB, r$ari, r$engine))
  }
  r
}))
utils::write.csv(large, file.path(outDir, "large.csv"), row.names = FALSE)

# Scaling at a mean degree of 10: one random start and its search-free fit.
sizes <- if (quick) c(1e4, 3e4, 1e5) else c(1e4, 3e4, 1e5, 3e5, 1e6)
scaling <- do.call(rbind, lapply(sizes, function(n) runChild(n, 10 * n, 1, "random")))
# Fits small enough to be polished by the exact routine on the dense network
# pay for that N^2 step: the exponent is that of the engine's fits alone.
slope <- scalingExponent(scaling, "seconds", outDir, "large-scaling", "seconds per fit (one start)",
                         "fitTavik() on sparse networks: time ~ N^%.2f", fitted = !scaling$polished)
cat(sprintf("a one-start fit's time grows as N^%.2f at a mean degree of 10\n", slope))
writeSessionInfo(file.path(outDir, "large-sessionInfo.txt"), c(tree = measuredTree),
                 if (!is.null(lib)) libraryLine())
