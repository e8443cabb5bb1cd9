# Cost of the descent by single-unit moves on one-mode networks against a
# run of the block-sums engine's clustering loop, side by side in one
# process: planted one-mode networks (plantedBlockmodel() of bench/common.R,
# binary and valued, diagonal "seperate" as planted) of 200 to 2000 units
# with 4 and 12 clusters, from random starts. Times the runs from the starts
# and the descents from the runs' partitions (as a fit makes them), by
# bench::mark (medians over the iterations, each one call per start), and
# tells the moves made and the share of the run's criterion they take off.
#
#   Rscript bench/oneModeMoves.R [--sizes 200,500,1000,2000] [--clusters 4,12]
#                                [--starts S] [--lib DIR] [--out DIR]
#
# Writes DIR/one-mode-moves-cost.csv and DIR/one-mode-moves-sessionInfo.txt
# (default DIR: bench/results).

source(file.path("bench", "common.R"))
numbers <- function(x) as.integer(strsplit(x, ",", fixed = TRUE)[[1L]])
sizes <- numbers(option("sizes", "200,500,1000,2000"))
clusters <- numbers(option("clusters", "4,12"))
nStarts <- as.integer(option("starts", "10"))
lib <- option("lib", NULL)
out <- option("out", "bench/results")
library(tavik, lib.loc = lib)

source(file.path("bench", "versions.R"))

rows <- list()
for (type in c("binary", "valued")) for (N in sizes) for (k in clusters) {
  planted <- plantedBlockmodel(type, "one", N, k, 1L)
  options <- fitOptionsFor(diagonal = planted$diagonal, progress = FALSE)
  problem <- tavik:::prepareFit(planted$x, k, options)$problem
  if (is.null(problem$unitMoveBlocks)) next
  set.seed(N + k)
  starts <- lapply(seq_len(nStarts), function(s) sample(rep_len(seq_len(k) - 1L, N)))
  runs <- lapply(starts, function(clu) tavik:::runSums(problem, "clustering", clu)$bestClu)
  moved <- lapply(runs, function(clu) tavik:::descendByUnitMoves(problem, clu))
  cf <- function(clu) tavik:::problemCriterion(problem, clu)
  gain <- mapply(function(run, m) (cf(run) - cf(m$clu)) / cf(run), runs, moved)
  seconds <- replicate(5L, c(
    run = system.time(for (clu in starts) tavik:::runSums(problem, "clustering", clu))[["elapsed"]],
    descent = system.time(for (clu in runs) tavik:::descendByUnitMoves(problem, clu))[["elapsed"]]))
  perCall <- apply(seconds, 1L, stats::median) / nStarts * 1000
  rows[[length(rows) + 1L]] <- data.frame(
    type = type, N = N, k = k, starts = nStarts, runMs = round(perCall[1L], 3),
    descentMs = round(perCall[2L], 3), ratioToRun = round(perCall[2L] / perCall[1L], 3),
    meanMoves = mean(vapply(moved, `[[`, numeric(1), "moves")),
    meanShareTakenOff = signif(mean(gain), 3), startsImproved = sum(gain > 0))
  print(rows[[length(rows)]], row.names = FALSE)
}
result <- do.call(rbind, rows)
dir.create(out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(result, file.path(out, "one-mode-moves-cost.csv"), row.names = FALSE)
writeSessionInfo(file.path(out, "one-mode-moves-sessionInfo.txt"), c(tree = treeRevision()),
                 if (!is.null(lib)) libraryLine())
