# Cost of the runs of a fit on the block-sums engine with dense networks: a
# baseline revision against the working tree, side by side in one run. A run
# is what a fit makes of one start (the clustering loop, the criterion of
# its result and of its start, and on two-mode networks the single-unit
# moves and their criterion); every workload runs the same random starts in
# both versions, so the medians compare the same work, and the runs' criteria
# are checked to be the same in both.
#
#   Rscript bench/runCost.R [--baseline REV] [--starts S] [--repeats R] [--out DIR]
#
# Workloads, planted as bench/quality.R plants network 1 of the setting:
# binary two-mode 200 x 200 units with 12 + 12 clusters (the hard setting),
# valued two-mode 500 x 500 with 8 + 8, binary one-mode 200 units with 8
# clusters, valued one-mode 500 with 12. Each version times S (default 30)
# runs R times (default 7) in a child Rscript process of its own, the two
# versions in turn; the median over the repeats of the time per run, and the
# ratio baseline / working tree.
#
# Writes DIR/run-cost.csv (default DIR: bench/results) and
# DIR/run-cost-sessionInfo.txt.

source("bench/common.R")


workloads <- list(
  list(type = "binary", modes = "two", N = 200L, k = 12L),
  list(type = "valued", modes = "two", N = 500L, k = 8L),
  list(type = "binary", modes = "one", N = 200L, k = 8L),
  list(type = "valued", modes = "one", N = 500L, k = 12L)
)

source(file.path("bench", "versions.R"))

# ---- child: one workload in one version -----------------------------------
if (identical(args[1L], "--child")) {
  job <- readRDS(args[2L])
  suppressMessages(library(tavik, lib.loc = job$lib))
  net <- plantedBlockmodel(job$type, job$modes, job$N, job$k, 1L)
  twoMode <- job$modes == "two"
  options <- fitOptionsFor(twoMode = twoMode, diagonal = net$diagonal, progress = FALSE)
  problem <- tavik:::prepareFit(net$x, net$nClu, options)$problem
  set.seed(1L)
  starts <- lapply(seq_len(job$starts), function(s) tavik:::drawStart(problem$n, problem$nClu))
  # A start of the engine: runStart() on the engine object, runSumsStart() in
  # versions before it. The methods of runStart() are the package's own, not
  # registered, so it is called from a function of the package's namespace.
  runSumsStart <- if (inherits(problem, "tavikEngine")) function(problem, clu) runStart(problem, clu)
                  else get("runSumsStart", asNamespace("tavik"))
  environment(runSumsStart) <- asNamespace("tavik")
  # One round unmeasured, so that both versions start warm.
  invisible(lapply(starts[1:3], function(clu) runSumsStart(problem, clu)))
  seconds <- numeric(job$repeats)
  for (r in seq_len(job$repeats)) {
    began <- proc.time()[["elapsed"]]
    cf <- vapply(starts, function(clu) runSumsStart(problem, clu)$cf, numeric(1))
    seconds[r] <- proc.time()[["elapsed"]] - began
  }
  saveRDS(list(msPerRun = 1000 * stats::median(seconds) / job$starts, cf = cf), job$out)
  quit(save = "no")
}

nStarts <- as.integer(option("starts", "30"))
repeats <- as.integer(option("repeats", "7"))
baseline <- option("baseline", "HEAD")
outDir <- option("out", file.path("bench", "results"))
if (!file.exists("DESCRIPTION") || !dir.exists("bench")) stop("run bench/runCost.R from the package's root")
dir.create(outDir, showWarnings = FALSE, recursive = TRUE)
installed <- installBaselineAndCurrent(baseline, "tavik-run-cost-")
cat(sprintf("baseline %s and working tree %s installed; %d cores\n", installed$revisions[["baseline"]],
            installed$revisions[["current"]], parallel::detectCores()))

runChild <- function(version, workload) {
  job <- c(workload, list(lib = installed$libs[[version]], starts = nStarts, repeats = repeats,
                          out = tempfile("result-", installed$work, ".rds")))
  jobFile <- tempfile("job-", installed$work, ".rds")
  saveRDS(job, jobFile)
  status <- system2("Rscript", c(shQuote(file.path("bench", "runCost.R")), "--child", shQuote(jobFile)))
  if (status != 0 || !file.exists(job$out)) stop("the child for ", version, " ended without a result")
  readRDS(job$out)
}

rows <- list()
for (i in seq_along(workloads)) {
  w <- workloads[[i]]
  # The baseline first for odd workloads, the working tree first for even ones.
  order <- if (i %% 2L == 1L) c("baseline", "current") else c("current", "baseline")
  results <- stats::setNames(lapply(order, runChild, workload = w), order)
  load <- if (file.exists("/proc/loadavg")) as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L])
          else NA_real_
  rows[[i]] <- data.frame(
    network = sprintf("%s %s-mode %d, %d clusters%s", w$type, w$modes, w$N, w$k,
                      if (w$modes == "two") " per mode" else ""),
    starts = nStarts, repeats = repeats,
    baselineMsPerRun = round(results$baseline$msPerRun, 3),
    currentMsPerRun = round(results$current$msPerRun, 3),
    ratio = round(results$baseline$msPerRun / results$current$msPerRun, 2),
    sameCriteria = identical(results$baseline$cf, results$current$cf),
    baseline = installed$revisions[["baseline"]], current = installed$revisions[["current"]],
    cores = parallel::detectCores(), loadAverage = load, stringsAsFactors = FALSE)
  print(rows[[i]][, c("network", "baselineMsPerRun", "currentMsPerRun", "ratio", "sameCriteria")])
}
table <- do.call(rbind, rows)
utils::write.csv(table, file.path(outDir, "run-cost.csv"), row.names = FALSE)
writeSessionInfo(file.path(outDir, "run-cost-sessionInfo.txt"), installed$revisions)
cat("written:", file.path(outDir, "run-cost.csv"), "\n")
