# Cost of the descent by single-unit moves against a run of the block-sums
# engine's clustering loop, side by side in one process: on planted binary
# two-mode networks of 200 x 200 units with 12 + 12 clusters (the hard
# setting of bench/quality.R, planted the same way), from random starts.
# Times the runs from the starts, the descents from the runs' partitions (as
# a fit makes them) and the descents from the random starts themselves, by
# bench::mark (medians over the iterations, each one call per start).
#
#   Rscript bench/unitMoves.R [--networks N] [--starts S] [--lib DIR] [--out DIR]
#
# Writes DIR/unit-moves-cost.csv and DIR/unit-moves-sessionInfo.txt
# (default DIR: bench/results).

source("bench/common.R")

nNetworks <- as.integer(option("networks", "3"))
nStarts <- as.integer(option("starts", "20"))
lib <- option("lib", NULL)
out <- option("out", "bench/results")
library(tavik, lib.loc = lib)

source(file.path("bench", "versions.R"))

rows <- list()
for (index in seq_len(nNetworks)) {
  x <- plantedBlockmodel("binary", "two", 200L, 12L, index)$x
  options <- fitOptionsFor(twoMode = TRUE, progress = FALSE)
  problem <- tavik:::prepareFit(x, c(12L, 12L), options)$problem
  set.seed(index)
  starts <- lapply(seq_len(nStarts), function(s) {
    c(sample(rep_len(0:11, 200)), sample(rep_len(12:23, 200)))
  })
  runs <- lapply(starts, function(clu) tavik:::runSums(problem, "clustering", clu)$bestClu)
  afterRun <- lapply(runs, function(clu) tavik:::descendByUnitMoves(problem, clu))
  fromStart <- lapply(starts, function(clu) tavik:::descendByUnitMoves(problem, clu))
  timed <- bench::mark(
    run = for (clu in starts) tavik:::runSums(problem, "clustering", clu),
    descentAfterRun = for (clu in runs) tavik:::descendByUnitMoves(problem, clu),
    descentFromStart = for (clu in starts) tavik:::descendByUnitMoves(problem, clu),
    check = FALSE, min_iterations = 10, filter_gc = FALSE)
  perCall <- as.numeric(timed$median) / nStarts * 1000
  rows[[index]] <- data.frame(
    network = index, starts = nStarts, what = as.character(timed$expression),
    medianMsPerCall = round(perCall, 3), ratioToRun = round(perCall / perCall[1L], 3),
    meanMoves = c(NA, mean(vapply(afterRun, `[[`, numeric(1), "moves")),
                  mean(vapply(fromStart, `[[`, numeric(1), "moves"))))
  print(rows[[index]])
}
result <- do.call(rbind, rows)
dir.create(out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(result, file.path(out, "unit-moves-cost.csv"), row.names = FALSE)
writeSessionInfo(file.path(out, "unit-moves-sessionInfo.txt"), c(tree = measuredTree),
                 if (!is.null(lib)) libraryLine())
