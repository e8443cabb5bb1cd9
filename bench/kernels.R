# Benchmark of the native routines: the current tree against a baseline
# revision with the simple, element-tested kernels, side by side in one run.
#
#   Rscript bench/kernels.R [--baseline REV] [--reps N] [--quick] [--out DIR]
#
# Both versions are installed into libraries of their own; every workload is
# timed in alternating child processes (baseline, current, baseline, ...), and
# the medians and their ratio are printed, for warm calls (after a first call
# in the process) and for the first call alone, with the peak memory of a
# call. The results must be identical: every child also prints a digest of
# its result, and a mismatch is reported. A PNG shows the cost of a pass
# against N on log-log axes.

source("bench/common.R")

# The last revision with the simple kernels only.
defaultBaseline <- "7a0546d"

baseline <- option("baseline", defaultBaseline)
reps <- as.integer(option("reps", "5"))
quick <- "--quick" %in% args
outDir <- option("out", "bench/results")
dir.create(outDir, showWarnings = FALSE, recursive = TRUE)

# ---- child mode: time one workload with one library ----------------------
if (identical(args[1], "--child")) {
  lib <- args[2]; workload <- eval(parse(text = args[3]))
  .libPaths(c(lib, .libPaths()))
  suppressMessages(library(tavik, lib.loc = lib))
  set.seed(workload$seed)
  n <- workload$n; N <- sum(n); R <- workload$R; nClu <- workload$nClu; K <- sum(nClu)
  # A planted blockmodel with noise: units of each mode fall into the
  # mode's clusters, cells are drawn around block values.
  first <- cumsum(c(0L, nClu))[seq_along(nClu)]
  planted <- unlist(lapply(seq_along(n), function(m) first[m] + sample(rep_len(seq_len(nClu[m]), n[m])) - 1L))
  values <- array(sample(0:4, K * K * R, TRUE), c(K, K, R))
  M <- array(0, c(N, N, R))
  for (r in seq_len(R)) M[, , r] <- values[planted + 1L, planted + 1L, r] + sample(c(-1, 0, 0, 1), N * N, TRUE)
  W <- array(runif(N * N * R, 0.5, 1.5), dim(M))
  if (length(n) == 2L) {  # two modes: only cells between the modes count
    W[seq_len(n[1]), seq_len(n[1]), ] <- 0
    W[n[1] + seq_len(n[2]), n[1] + seq_len(n[2]), ] <- 0
  }
  start <- planted
  moved <- sample(N, ceiling(N / 10))
  for (u in moved) {
    m <- findInterval(u - 1L, cumsum(c(0L, n))[-1L]) + 1L
    start[u] <- first[m] + sample(nClu[m], 1L) - 1L
  }
  if (workload$routine == "pass") {
    # A noiseless blockmodel with distinct block values: the planted
    # partition is a fixed point, so the run makes exactly one pass of the
    # loop after the first reassignment, two reassignments in all.
    values <- array(seq_len(K * K * R), c(K, K, R))
    for (r in seq_len(R)) M[, , r] <- values[planted + 1L, planted + 1L, r]
    W[] <- 1
    start <- planted
  }
  call <- switch(workload$routine,
    pass = function() tavik(M, start, W, n, nClu, workload$diagonal),
    tavik = function() tavik(M, start, W, n, nClu, workload$diagonal),
    critFunction = function() critFunction(M, start, W, K, n, workload$diagonal),
    meanByBlocks = function() meanByBlocks(M, start, K, n, workload$diagonal))
  status <- function(field) {
    line <- grep(paste0("^", field), readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", line)) * 1024
  }
  gc()
  # Peak memory of one call: the resident set's high-water mark, reset just
  # before the call, against the resident set before it.
  resetPeak <- function() try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
  resetPeak()
  before <- status("VmRSS")
  # The first call in a fresh process ("cold") also pays for memory the
  # process has never used; it is reported on its own. The time compared is
  # that of later calls ("warm"), as every start of a fit after the first
  # sees it: a long call once more (the parent repeats every child), three
  # more for the marginal rate; short ones in batches long enough for the
  # clock, the median of three.
  cold <- system.time(result <- call())[["elapsed"]]
  peak <- status("VmHWM") - before
  if (cold >= 0.2) {
    times <- replicate(if (isTRUE(workload$warm)) 3L else 1L, system.time(call())[["elapsed"]])
  } else {
    count <- 1L
    while (system.time(for (i in seq_len(count)) call())[["elapsed"]] < 0.2 && count < 4096L) count <- count * 2L
    times <- replicate(3, system.time(for (i in seq_len(count)) call())[["elapsed"]] / count)
  }
  digestFile <- tempfile()
  saveRDS(result, digestFile, compress = FALSE)
  if (nzchar(Sys.getenv("TAVIK_BENCH_DUMP"))) saveRDS(result, Sys.getenv("TAVIK_BENCH_DUMP"))
  cat(sprintf("RESULT %.6f %.0f %.0f %s %.6f\n", median(times), peak, object.size(M) + object.size(W),
              substr(unname(tools::md5sum(digestFile)), 1, 12), cold))
  quit(save = "no")
}

# ---- install both versions -----------------------------------------------
installed <- installBaselineAndCurrent(baseline, "tavik-bench-")
libs <- installed$libs

runChild <- function(lib, workload) {
  workloadText <- paste(deparse(workload), collapse = " ")
  # A fixed mmap threshold: every large block is mapped on allocation and
  # unmapped when freed, so the resident set follows the memory in use and
  # its high-water mark measures a call's peak.
  out <- system2("Rscript", c(shQuote(normalizePath("bench/kernels.R")), "--child", lib, shQuote(workloadText)),
                 stdout = TRUE, stderr = FALSE, env = "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072")
  line <- grep("^RESULT", out, value = TRUE)
  if (!length(line)) return(c(time = NA, peak = NA, data = NA, digest = NA, cold = NA))
  parts <- strsplit(line, " ")[[1]]
  c(time = parts[2], peak = parts[3], data = parts[4], digest = parts[5], cold = parts[6])
}

# ---- workloads -----------------------------------------------------------
sizes <- if (quick) c(200L, 1000L) else c(200L, 1000L, 3000L)
workloads <- list()
for (N in sizes) for (K in c(4L, 10L)) for (R in c(1L, 3L))
  workloads[[length(workloads) + 1]] <- list(n = N, nClu = K, R = R, diagonal = "same")
workloads[[length(workloads) + 1]] <- list(n = c(600L, 400L), nClu = c(4L, 3L), R = 1L, diagonal = "same")
for (d in c("ignore", "seperate"))
  workloads[[length(workloads) + 1]] <- list(n = 1000L, nClu = 10L, R = 3L, diagonal = d)

rows <- list()
for (w in workloads) {
  for (routine in c("tavik", "pass", "critFunction", "meanByBlocks")) {
    workload <- c(w, list(routine = routine, seed = 1L))
    # The simple kernels take minutes per clustering run at 3000 units.
    k <- if (routine %in% c("tavik", "pass") && sum(w$n) >= 3000) min(reps, 3L) else reps
    res <- list(baseline = list(), current = list())
    for (i in seq_len(k)) for (v in names(libs)) res[[v]][[i]] <- runChild(libs[[v]], workload)
    med <- function(v, what) median(as.numeric(vapply(res[[v]], `[[`, "", what)))
    digests <- unique(unlist(lapply(res, function(x) vapply(x, `[[`, "", "digest"))))
    rows[[length(rows) + 1]] <- data.frame(
      routine = routine, n = paste(w$n, collapse = "+"), K = paste(w$nClu, collapse = "+"),
      R = w$R, diagonal = w$diagonal, reps = k,
      baseline = med("baseline", "time"), current = med("current", "time"),
      ratio = med("baseline", "time") / med("current", "time"),
      coldBaseline = med("baseline", "cold"), coldCurrent = med("current", "cold"),
      # A first call of a short workload is too short for the clock.
      coldRatio = if (med("baseline", "cold") < 0.1) NA else med("baseline", "cold") / med("current", "cold"),
      peakMB = med("current", "peak") / 2^20, dataMB = med("current", "data") / 2^20,
      identical = length(digests) == 1L, stringsAsFactors = FALSE)
    print(tail(rows[[length(rows)]], 1), row.names = FALSE)
    flush.console()
  }
}
table <- do.call(rbind, rows)
cat("\nMedians in seconds of warm calls (after the first in the process);",
    "ratio = baseline / current; cold*: the first call in a fresh process;",
    "peakMB: growth of the peak resident memory during the first call of the",
    "current version; dataMB: M and weights.\n")
print(table, row.names = FALSE, digits = 3)

write.csv(table, file.path(outDir, "kernels.csv"), row.names = FALSE)

# A pass of the fixed-point run: two reassignments, each costing every unit
# in every cluster of its mode, 2 * N^2 * R * K terms for one mode; the run
# also forms block means and criteria, so the rate is a lower bound.
# The marginal rate of the reassignment: two warm fixed-point runs at the
# largest size that differ only in the number of clusters, 4 and 20 (whole
# vectors of candidates both), with the current version alone; the
# difference of their times is the cost of the 16 extra candidates' terms.
if (!quick) {
  N <- 3000L; R <- 3L
  timeWith <- function(K) median(replicate(reps, as.numeric(runChild(libs[["current"]], list(
    n = N, nClu = K, R = R, diagonal = "same", routine = "pass", seed = 1L, warm = TRUE))[["time"]])))
  t4 <- timeWith(4L)
  t20 <- timeWith(20L)
  extraTerms <- 2 * 2 * N^2 * R * (20 - 4)
  cat(sprintf("\nReassignment at N = %d, R = %d: warm runs with K = 4 and 20 take %.3f and %.3f s;\n", N, R, t4, t20),
      sprintf("the 16 extra candidates' %.3g terms cost %.3f s: %.3g terms per second.\n",
              extraTerms, t20 - t4, extraTerms / (t20 - t4)))
}

passes <- subset(table, routine == "pass" & !grepl("\\+", n) & diagonal == "same")
passes$N <- as.numeric(passes$n)
passes$termsPerSecond <- 2 * 2 * passes$N^2 * passes$R * as.numeric(passes$K) / passes$current
cat("\nReassignment: cost terms per second (current), lower bound\n")
print(passes[, c("n", "K", "R", "baseline", "current", "ratio", "termsPerSecond")], row.names = FALSE, digits = 3)
png(file.path(outDir, "kernels-pass-cost.png"), width = 760, height = 540)
plot(NULL, log = "xy", xlim = range(passes$N), ylim = range(c(passes$baseline, passes$current) / 2),
     xlab = "units N (log scale)", ylab = "seconds per pass (log scale)",
     main = "Cost of one clustering pass against N")
styles <- unique(passes[, c("K", "R")])
for (s in seq_len(nrow(styles))) {
  p <- passes[passes$K == styles$K[s] & passes$R == styles$R[s], ]
  lines(p$N, p$baseline / 2, type = "b", pch = 19, lty = s, col = "firebrick")
  lines(p$N, p$current / 2, type = "b", pch = 17, lty = s, col = "steelblue")
}
legend("topleft", c("baseline (simple kernels)", "current", paste0("K = ", styles$K, ", R = ", styles$R)),
       col = c("firebrick", "steelblue", rep("grey40", nrow(styles))), pch = c(19, 17, rep(NA, nrow(styles))),
       lty = c(NA, NA, seq_len(nrow(styles))), bty = "n")
invisible(dev.off())
writeSessionInfo(file.path(outDir, "sessionInfo.txt"), installed$revisions)
unlink(installed$work, recursive = TRUE)
cat("written:", file.path(outDir, "kernels.csv"), "and", file.path(outDir, "kernels-pass-cost.png"), "\n")
