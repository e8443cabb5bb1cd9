# Benchmark of the time budget at scale: fitTavik(x, 10, timeLimit = L) on
# planted sparse networks (bench/common.R's plantedSparse(), 10 clusters,
# 10 ties per unit) of 10,000 units (L = 5), 100,000 and 1,000,000 units
# (L = 10): the wall time of the call against the limit, the overrun in
# seconds and in passes, the starts run and cut, and where the time of the
# call went (the set-up of the network and the model, the starts made in R,
# the runs, the polish, the results; from R's profiler, every 10 ms, on
# the first repeat: columns inSetup, inStartsMade, inRuns, inPolish,
# inResults, and inRehearsal, the result built before the search to
# measure what the budget keeps for it, where the version has one). The
# pass time is that of the engine's clustering loop on the same network:
# a run from a random start cut after about 3 s, its time over its passes,
# the median of 3 runs. Each setting runs in a child process of its own,
# the network made there; with --baseline the same fit is made by a
# baseline revision too, in a child of its own (its stages are not taken
# apart), so that the two walls are measured in one run. Each child makes
# --repeats fits of its network (seeds 3, 4, ...), one row each.
#
#   Rscript bench/budget.R [--sizes 1e4,1e5,1e6] [--baseline REV] [--baselineSizes 1e4,1e5]
#                          [--repeats 3] [--out DIR] [--lib DIR]
#
# Targets: each call returns within its limit plus about one pass.
#
# Results: DIR/budget.csv and budget-sessionInfo.txt; DIR is bench/results.

source("bench/common.R")

outDir <- option("out", "bench/results")
lib <- option("lib", NULL)
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))

limits <- c(`10000` = 5, `100000` = 10, `1000000` = 10)

# The seconds of the profile spent under each stage (a sample counts for
# every stage on its stack).
# The rehearsed result's samples are taken out of inResults.
stageFunctions <- c(inSetup = "prepareFit", inStartsMade = "makeStart", inRuns = "runStart",
                    inPolish = "polishBest", inResults = "buildFit", inRehearsal = "rehearseResult")
stageSeconds <- function(file) {
  totals <- summaryRprof(file)$by.total
  seconds <- vapply(stageFunctions, function(f) {
    at <- match(paste0("\"", f, "\""), rownames(totals))
    if (is.na(at)) 0 else totals$total.time[at]
  }, numeric(1))
  seconds[["inResults"]] <- seconds[["inResults"]] - seconds[["inRehearsal"]]
  seconds
}

# ---- child: one setting --------------------------------------------------------
if (identical(args[1], "--child")) {
  suppressMessages(library(tavik))
  requireNamespace("Matrix", quietly = TRUE)
  N <- as.numeric(args[2])
  limit <- as.numeric(args[3])
  version <- args[4]
  repeats <- as.integer(args[5])
  data <- plantedSparse(N, 10 * N, 10L, seed = 1, lastTie = TRUE)
  ns <- asNamespace("tavik")
  passSeconds <- NA_real_
  if (version == "current") {
    # The engine's loop on this network: runs from random starts cut after
    # about 3 s (the stages of a fit are not timed in it).
    net <- ns$sumsNetwork(data$A)
    w <- ns$sumsWeights(1, 1)
    perPass <- vapply(1:3, function(r) {
      set.seed(100 + r)
      clu <- sample.int(10L, N, replace = TRUE) - 1L
      seconds <- system.time(run <- ns$sumsClustering(net, clu, w, as.integer(N), 10L, "ignore",
                                                      secondsLeft = 3))[["elapsed"]]
      seconds / run$nPasses
    }, numeric(1))
    passSeconds <- stats::median(perPass)
    rm(net)
  }
  for (r in seq_len(repeats)) {
    invisible(gc())
    profiled <- version == "current" && r == 1L
    profile <- tempfile(fileext = ".out")
    if (profiled) Rprof(profile, interval = 0.01)
    wall <- system.time(fit <- fitTavik(data$A, 10, timeLimit = limit, seed = 2 + r,
                                        progress = FALSE))[["elapsed"]]
    if (profiled) Rprof(NULL)
    stages <- if (profiled) stageSeconds(profile) else
      stats::setNames(rep(NA_real_, length(stageFunctions)), names(stageFunctions))
    cut <- fit$search$startsCut
    kinds <- table(fit$search$startStrategies)
    row <- data.frame(N = N, ties = length(data$A@x), version = version, seed = 2 + r, timeLimit = limit,
                      wall = wall, elapsed = fit$search$elapsed, overrun = wall - limit,
                      passSeconds = passSeconds, overrunPasses = (wall - limit) / passSeconds,
                      startsRun = fit$search$nStartsRun, startsCut = if (is.null(cut)) NA_integer_ else cut,
                      stopped = if (is.null(fit$search$stopped)) NA_character_ else fit$search$stopped,
                      strategies = paste(names(kinds), kinds, sep = ":", collapse = " "),
                      polish = fit$search$polish, t(stages))
    cat("RESULT,", paste(utils::capture.output(utils::write.csv(row, row.names = FALSE))[2L]), "\n", sep = "")
  }
  quit(status = 0)
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))[1]
repeats <- as.integer(option("repeats", "3"))
runChild <- function(N, version, libDir) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(script), "--child", format(N, scientific = FALSE), limits[[format(N, scientific = FALSE)]],
                   version, repeats, if (!is.null(libDir)) c("--lib", shQuote(libDir))),
                 stdout = TRUE, stderr = FALSE)
  line <- grep("^RESULT,", out, value = TRUE)
  if (!length(line)) {
    return(data.frame(N = N, version = version, wall = NA_real_))
  }
  header <- c("N", "ties", "version", "seed", "timeLimit", "wall", "elapsed", "overrun", "passSeconds",
              "overrunPasses", "startsRun", "startsCut", "stopped", "strategies", "polish", names(stageFunctions))
  utils::read.csv(text = sub("^RESULT,", "", line), header = FALSE, col.names = header)
}

# The tree measured, taken before this run writes its own results.
measured <- c(tree = measuredTree)
sizes <- as.numeric(strsplit(option("sizes", "1e4,1e5,1e6"), ",")[[1]])
baseline <- option("baseline", NULL)
baselineSizes <- as.numeric(strsplit(option("baselineSizes", "1e4,1e5"), ",")[[1]])
libs <- list(current = lib)
if (!is.null(baseline)) {
  installed <- installBaselineAndCurrent(baseline, "budget-")
  libs <- as.list(installed$libs)
  measured <- installed$revisions
}
rows <- list()
for (N in sizes) {
  rows[[length(rows) + 1L]] <- runChild(N, "current", libs$current)
  print(rows[[length(rows)]])
  if (!is.null(baseline) && N %in% baselineSizes) {
    rows[[length(rows) + 1L]] <- runChild(N, "baseline", libs$baseline)
    print(rows[[length(rows)]])
  }
}
table <- Reduce(function(a, b) merge(a, b, all = TRUE, sort = FALSE), rows)
print(table)
utils::write.csv(table, file.path(outDir, "budget.csv"), row.names = FALSE)
writeSessionInfo(file.path(outDir, "budget-sessionInfo.txt"), measured,
                 sprintf("load average at the end: %s", paste(readLines("/proc/loadavg"), collapse = " ")))
