# Benchmark of the block-sums engine's pass over sparse networks, a baseline
# revision and the working tree side by side (bench/common.R installs both):
# planted networks of 10 clusters, one relation, mean degree 10 (see
# plantedSparse() in common.R), at 10,000, 100,000 and 1,000,000 units.
#
# (p) One pass from a random partition and one from the partition a run
#     from it ends at (few units move), each against its own block means:
#     the time of sumsPass() less that of the same call stopped at its means
#     argument (reading the network and building its row copy), against a
#     sparse matrix-vector product over the same ties (Matrix's A %*% v);
#     medians of repeated timings (each of enough calls to take about
#     0.2 s), in a child process per version and size.
# (r) Runs of the clustering routine (sumsClustering()) from the random
#     partition: their seconds, passes and seconds per pass (the pass, the
#     sweep that follows it and the means), against the spmv; in the tree
#     also with the network's skipUnits = FALSE, where every pass costs every
#     unit (the run's passes after the first may keep the units whose choice
#     cannot change without costing them). The same partition and passes in
#     all. A single pass (p) has no earlier pass to learn from; a late pass
#     of a run, which has, is timed as the difference of two runs (one
#     from the run's last partition that differs from its end, one from the
#     end) by their difference in passes, so it holds the sweep and means
#     that follow the pass.
# (f) fitTavik(A, 10, nStarts = 10, seed = 2), one fit per child process
#     (--fitReps of them per version, the versions alternating; the median),
#     and the exponent of the time against N of both measures; the fit's
#     peak of the R heap and the child's resident peak (the largest of the
#     repeats). --sizes "" times the fits alone.
#
# Serial: one process at a time, the two versions alternating.
#
#   Rscript bench/passCost.R [--baseline REV] [--sizes 1e4,1e5,1e6]
#                            [--runSizes 1e4,1e5] [--fitSizes 1e4,1e5,1e6] [--fitReps 1]
#                            [--reps R] [--out DIR]
#
# The runs (r) are measured at the sizes of --runSizes among --sizes
# (medians of 3).
#
# An empty list of sizes (--sizes "" or --fitSizes "") skips that part.
# Results: DIR/pass-cost.csv and pass-cost-sessionInfo.txt (passes),
# pass-cost-fits.csv and pass-cost-fits-sessionInfo.txt (fits); DIR is
# bench/results.

source("bench/common.R")
source("bench/versions.R")


# ---- child: one measure in one version, printed as one CSV line ------------
if (identical(args[1], "--child")) {
  .libPaths(c(args[2], .libPaths()))
  suppressMessages(library(tavik))
  ns <- asNamespace("tavik")
  what <- args[3]
  N <- as.numeric(args[4])
  reps <- as.integer(args[5])
  K <- 10L
  data <- plantedSparse(N, 10 * N, K, seed = 1, lastTie = TRUE)
  if (what == "fit") {
    # The R heap's peak during the fit (gc()'s "max used", reset before it)
    # and the process's resident peak (VmHWM: the network's drawing
    # included, and the engine's memory outside the R heap).
    invisible(gc(reset = TRUE))
    elapsed <- system.time(fit <- fitTavik(data$A, K, nStarts = 10, seed = 2))[["elapsed"]]
    heap <- sum(gc()[, 6L])
    status <- readLines("/proc/self/status")
    resident <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", status, value = TRUE))) / 1024
    cat(sprintf("RESULT,%g,%.3f,%.10g,%.1f,%.1f\n", N, elapsed, fitValue(fit, "criterion"), heap, resident))
    quit(status = 0)
  }
  net <- ns$sumsNetwork(data$A)
  w <- array(1, c(1, 1, 1))
  n <- as.integer(N)
  # The median over reps timings of f, each of as many calls as take about
  # 0.2 s (one at least), divided by their count: the clock counts in
  # milliseconds.
  median_time <- function(f) {
    once <- system.time(f())[["elapsed"]]
    calls <- max(1, ceiling(0.2 / max(once, 1e-4)))
    stats::median(vapply(seq_len(reps), function(r)
      system.time(for (k in seq_len(calls)) f())[["elapsed"]] / calls, 0))
  }
  set.seed(2)
  random <- sample.int(K, N, replace = TRUE) - 1L
  ended <- ns$sumsClustering(net, random, w, n, K, "same")$bestClu
  v <- stats::runif(N)
  spmv <- median_time(function() data$A %*% v)
  wrong <- array(0, c(1, 1, 1))
  setup <- median_time(function() try(ns$sumsPass(net, random, w, n, K, "same", wrong), silent = TRUE))
  line <- c()
  for (start in list(random, ended)) {
    mu <- ns$sumsMeans(net, start, K, n, "same")$meansByBlocs
    call <- median_time(function() ns$sumsPass(net, start, w, n, K, "same", mu))
    moved <- sum(ns$sumsPass(net, start, w, n, K, "same", mu) != start)
    line <- c(line, sprintf("%.6f,%d", call - setup, moved))
  }
  # Runs from the random partition; a network without the skipUnits field
  # (the baseline) reads it as TRUE and ignores it, so the baseline's two
  # runs are alike.
  costing <- net
  costing$skipUnits <- FALSE
  for (form in list(net, costing)) {
    if (args[6] != "runs") {
      line <- c(line, "NA,NA")
      next
    }
    run <- ns$sumsClustering(form, random, w, n, K, "same")
    seconds <- stats::median(vapply(seq_len(3L), function(r)
      system.time(ns$sumsClustering(form, random, w, n, K, "same"))[["elapsed"]], 0))
    line <- c(line, sprintf("%.6f,%d", seconds - setup, run$nPasses))
  }
  # The last partition of that run that differs from its end (its passes
  # chained one call at a time, checked against the run's end): a run from
  # it makes a few passes more than a run from the end, late passes that
  # have earlier ones to learn from; the difference of the two runs' times
  # by the difference of their passes is such a pass with the sweep and
  # means that follow it.
  if (args[6] == "runs") {
    chain <- list(random)
    for (p in seq_len(run$nPasses - 1L)) {
      at <- chain[[length(chain)]]
      chain[[length(chain) + 1L]] <-
        ns$sumsPass(net, at, w, n, K, "same", ns$sumsMeans(net, at, K, n, "same")$meansByBlocs)
    }
    if (!any(vapply(chain, identical, TRUE, run$bestClu))) {
      stop("the chained passes do not reach the end of the run")
    }
    before <- chain[[max(which(!vapply(chain, identical, TRUE, run$bestClu)))]]
    extra <- ns$sumsClustering(net, before, w, n, K, "same")$nPasses -
      ns$sumsClustering(net, run$bestClu, w, n, K, "same")$nPasses
  }
  for (form in list(net, costing)) {
    if (args[6] != "runs") {
      line <- c(line, "NA,NA")
      next
    }
    late <- median_time(function() ns$sumsClustering(form, before, w, n, K, "same"))
    end <- median_time(function() ns$sumsClustering(form, run$bestClu, w, n, K, "same"))
    line <- c(line, sprintf("%.6f,%d", (late - end) / extra, extra))
  }
  cat(sprintf("RESULT,%g,%.6f,%.6f,%s\n", N, spmv, setup, paste(line, collapse = ",")))
  quit(status = 0)
}

# ---- parent ------------------------------------------------------------------
baseline <- option("baseline", "3701cfe")
sizeList <- function(name) as.numeric(strsplit(option(name, "1e4,1e5,1e6"), ",")[[1]])
sizes <- sizeList("sizes")
fitSizes <- sizeList("fitSizes")
runSizes <- as.numeric(strsplit(option("runSizes", "1e4,1e5"), ",")[[1]])
reps <- as.integer(option("reps", "9"))
fitReps <- as.integer(option("fitReps", "1"))
outDir <- option("out", "bench/results")
dir.create(outDir, showWarnings = FALSE, recursive = TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))[1]
installed <- installBaselineAndCurrent(baseline, "tavik-pass-cost-")
cat(sprintf("bench/passCost.R on %d cores: baseline %s, tree %s\n", parallel::detectCores(),
            installed$revisions[["baseline"]], installed$revisions[["current"]]))
loads <- c()
runChild <- function(version, what, N) {
  loads <<- c(loads, utils::read.table("/proc/loadavg")[[1]])
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(script), "--child", shQuote(installed$libs[[version]]), what,
                   format(N, scientific = FALSE), reps,
                   if (N %in% runSizes) "runs" else "noRuns"), stdout = TRUE, stderr = FALSE)
  line <- grep("^RESULT,", out, value = TRUE)
  if (!length(line)) stop("the child measuring ", what, " at ", N, " units in ", version, " failed")
  as.numeric(strsplit(sub("^RESULT,", "", line), ",")[[1]])
}

exponent <- function(table, column) {
  vapply(c("baseline", "current"), function(version) {
    rows <- table[table$version == version, ]
    if (nrow(rows) < 2L) return(NA_real_)
    unname(stats::coef(stats::lm(log(rows[[column]]) ~ log(rows$N)))[2])
  }, 0)
}
session <- function(name) {
  writeSessionInfo(file.path(outDir, name),
                   c(baseline = installed$revisions[["baseline"]], tree = installed$revisions[["current"]]),
                   sprintf("load average (1 min) before each child: %s", paste(loads, collapse = " ")),
                   sprintf("repetitions per pass timing: %d (median)", reps))
}

if (length(sizes)) {
passes <- do.call(rbind, lapply(sizes, function(N) {
  do.call(rbind, lapply(c("baseline", "current"), function(version) {
    v <- runChild(version, "pass", N)
    data.frame(version = version, revision = installed$revisions[[version]], N = N, ties = 10 * N,
               spmv = v[2], setup = v[3], passRandom = v[4], movedRandom = v[5],
               passEnded = v[6], movedEnded = v[7], ratioRandom = v[4] / v[2],
               ratioEnded = v[6] / v[2], run = v[8], runPasses = v[9],
               runPerPass = v[8] / v[9], ratioRunPerPass = v[8] / v[9] / v[2],
               runCosting = v[10], runCostingPerPass = v[10] / v[11],
               latePass = v[12], latePasses = v[13], ratioLatePass = v[12] / v[2],
               latePassCosting = v[14])
  }))
}))
for (k in seq_len(nrow(passes))) {
  p <- passes[k, ]
  cat(sprintf("(p) %-8s N = %7g: spmv %.4f s; pass from random %.4f s (%.1f x, %d moved), from the end of a run %.4f s (%.1f x)\n",
              p$version, p$N, p$spmv, p$passRandom, p$ratioRandom, p$movedRandom, p$passEnded,
              p$ratioEnded))
  if (!is.na(p$run)) cat(sprintf("(r) %-8s N = %7g: run from random %.4f s, %d passes, %.4f s a pass (%.1f x spmv); costing every unit %.4f s (%.4f s a pass)\n",
              p$version, p$N, p$run, p$runPasses, p$runPerPass, p$ratioRunPerPass, p$runCosting,
              p$runCostingPerPass))
  if (!is.na(p$latePass)) cat(sprintf("(r) %-8s N = %7g: the %d last passes of a run, each with its sweep and means, %.4f s a pass (%.1f x spmv); costing every unit %.4f s\n",
              p$version, p$N, p$latePasses, p$latePass, p$ratioLatePass, p$latePassCosting))
}

passes$exponent <- exponent(passes, "passRandom")[passes$version]
cat(sprintf("exponent of a pass's time against N: %.2f (baseline %.2f)\n",
            passes$exponent[passes$version == "current"][1],
            passes$exponent[passes$version == "baseline"][1]))
utils::write.csv(passes, file.path(outDir, "pass-cost.csv"), row.names = FALSE)
session("pass-cost-sessionInfo.txt")
}

if (length(fitSizes)) {
loads <- c()
fits <- do.call(rbind, lapply(fitSizes, function(N) {
  if (N >= 1e6) gc()
  # fitReps fits per version, the two versions alternating (baseline first
  # in odd repeats, current first in even ones); the median is reported.
  runs <- lapply(seq_len(fitReps), function(r) {
    order <- if (r %% 2L == 1L) c("baseline", "current") else c("current", "baseline")
    setNames(lapply(order, function(version) {
      v <- runChild(version, "fit", N)
      cat(sprintf("(f) %-8s N = %7g: fitTavik(A, 10, nStarts = 10) %.1f s, criterion %.10g, R heap peak %.0f MB, resident peak %.0f MB\n",
                  version, N, v[2], v[3], v[4], v[5]))
      v
    }), order)
  })
  do.call(rbind, lapply(c("baseline", "current"), function(version) {
    seconds <- vapply(runs, function(r) r[[version]][2], 0)
    data.frame(version = version, revision = installed$revisions[[version]], N = N, ties = 10 * N,
               seconds = stats::median(seconds), criterion = runs[[1]][[version]][3],
               fitReps = fitReps, secondsEach = paste(sprintf("%.3f", seconds), collapse = " "),
               heapPeakMB = max(vapply(runs, function(r) r[[version]][4], 0)),
               residentPeakMB = max(vapply(runs, function(r) r[[version]][5], 0)))
  }))
}))

fits$exponent <- exponent(fits, "seconds")[fits$version]
cat(sprintf("exponent of a fit's time against N: %.2f (baseline %.2f)\n",
            fits$exponent[fits$version == "current"][1],
            fits$exponent[fits$version == "baseline"][1]))
utils::write.csv(fits, file.path(outDir, "pass-cost-fits.csv"), row.names = FALSE)
session("pass-cost-fits-sessionInfo.txt")
}
