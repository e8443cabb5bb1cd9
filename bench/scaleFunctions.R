# Benchmark of the functions around a sparse fit at scale: on a planted
# sparse network (bench/common.R's plantedSparse(), 10 clusters, mean
# degree 10) fitted by fitTavik(), the time and the peak memory each call
# adds: partitionCriterion() and partitionMeans() of the planted partition,
# tidy(), glance(), augment(), nobs(), as.data.frame(), addClusters() (an
# igraph graph of the units) and reducedGraph() of the fit, and
# compareNClu(x, 2:12); and a fit of 10,000 units with timeLimit = 5 (wall
# time against the budget plus one start). Each call runs in a child
# process of its own, after the network and its fit are made there; the
# peak is the process's high-water mark (VmHWM, reset before the call
# through /proc/self/clear_refs) less its resident memory before the call,
# and the peak of R's heap (gc()'s "max used", reset before the call) less
# the heap in use before it; the target takes the larger.
# At 1,000,000 units (--big) one child makes the fit and runs every call
# in turn (a fit there takes half a minute), each with the mark reset.
#
#   Rscript bench/scaleFunctions.R [--quick] [--big] [--bigCompare] [--out DIR] [--lib DIR]
#
# --quick: 10,000 units only; --bigCompare: compareNClu() at 1,000,000 too
# (eleven fits of two starts, several minutes).
#
# Targets: at 100,000 units each call within 2 s and 200 MB (compareNClu()
# runs); at 10,000 units augment() within 0.5 s; timeLimit = 5 at 10,000
# units returns within 5 s plus one start.
#
# Results: DIR/scale-functions.csv and scale-functions-sessionInfo.txt; DIR
# is bench/results.

source("bench/common.R")

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[at + 1L]
}
quick <- "--quick" %in% args
big <- "--big" %in% args
outDir <- option("out", "bench/results")
lib <- option("lib", NULL)
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))

calls <- c("partitionCriterion", "partitionMeans", "tidy", "glance", "augment", "nobs", "as.data.frame",
           "addClusters", "reducedGraph", "compareNClu")

# One call on the fit `fit` of the network `data`, as the benchmark runs it.
runCall <- function(name, data, fit, graph) {
  switch(name,
    partitionCriterion = partitionCriterion(data$A, data$planted + 1L),
    partitionMeans = partitionMeans(data$A, data$planted + 1L),
    tidy = tidy(fit), glance = glance(fit), augment = augment(fit), nobs = nobs(fit),
    as.data.frame = as.data.frame(fit), addClusters = addClusters(graph, fit),
    reducedGraph = reducedGraph(fit),
    compareNClu = compareNClu(data$A, 2:12, nStarts = 2, seed = 1, progress = FALSE),
    budget = fitTavik(data$A, 10, timeLimit = 5, seed = 3, progress = FALSE),
    oneStart = fitTavik(data$A, 10, nStarts = 1, seed = 3, progress = FALSE),
    stop("no call ", name))
}

# The time and the added peak of one call, as a CSV line: the peak of the
# process's resident memory over its resident memory before the call, and
# the peak of R's heap over the heap in use before it (R keeps the pages of
# collected objects, so a call can reuse them without raising the first).
measure <- function(name, N, data, fit, graph) {
  heap <- gc(reset = TRUE)
  heapBefore <- sum(heap[, 2L])
  before <- procStatus("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  seconds <- system.time(value <- runCall(name, data, fit, graph))[["elapsed"]]
  peak <- procStatus("VmHWM") - before
  heapPeak <- sum(gc()[, 6L]) - heapBefore
  note <- if (name == "budget") sprintf("elapsed %.3f; starts %d; polished %s (%s)", value$search$elapsed,
                                        value$search$nStartsRun, value$polished, value$search$polish) else
    if (name == "compareNClu") paste("K", paste(value$K, collapse = " ")) else
    if (is.data.frame(value)) sprintf("%d rows", nrow(value)) else ""
  cat(sprintf("RESULT,%g,%s,%.3f,%.1f,%.1f,\"%s\"\n", N, name, seconds, peak / 2^20, heapPeak, note))
}

# ---- child: the network, its fit, then the calls named -----------------------
if (identical(args[1], "--child")) {
  suppressMessages(library(tavik))
  # The packages the calls load on first use are loaded first, so that a
  # call's figures are its own.
  for (package in c("tibble", "igraph", "Matrix")) requireNamespace(package, quietly = TRUE)
  N <- as.numeric(args[2])
  which <- strsplit(args[3], ",")[[1]]
  data <- plantedSparse(N, 10 * N, 10L, seed = 1, lastTie = TRUE)
  fit <- if (any(which %in% setdiff(calls, c("partitionCriterion", "partitionMeans", "compareNClu"))))
    fitTavik(data$A, 10, nStarts = 2, seed = 2, progress = FALSE)
  graph <- if ("addClusters" %in% which) igraph::make_empty_graph(N)
  for (name in which) measure(name, N, data, fit, graph)
  quit(status = 0)
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))[1]
runChild <- function(N, which) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(script), "--child", format(N, scientific = FALSE), paste(which, collapse = ","),
                   if (!is.null(lib)) c("--lib", shQuote(lib))),
                 stdout = TRUE, stderr = FALSE)
  lines <- grep("^RESULT,", out, value = TRUE)
  if (!length(lines)) {
    return(data.frame(N = N, call = paste(which, collapse = ","), seconds = NA_real_, peakMB = NA_real_,
                      heapPeakMB = NA_real_, note = "failed"))
  }
  utils::read.csv(text = sub("^RESULT,", "", lines), header = FALSE,
                  col.names = c("N", "call", "seconds", "peakMB", "heapPeakMB", "note"))
}

# The tree measured, taken before this run writes its own results.
measured <- c(tree = measuredTree)
sizes <- if (quick) 1e4 else c(1e4, 1e5)
rows <- list()
for (N in sizes) for (name in calls) {
  rows[[length(rows) + 1L]] <- runChild(N, name)
  print(rows[[length(rows)]])
}
rows[[length(rows) + 1L]] <- runChild(1e4, "oneStart")
rows[[length(rows) + 1L]] <- runChild(1e4, "budget")
if (big) rows[[length(rows) + 1L]] <- runChild(1e6, setdiff(calls, "compareNClu"))
if (big && "--bigCompare" %in% args) rows[[length(rows) + 1L]] <- runChild(1e6, "compareNClu")
table <- do.call(rbind, rows)
targets <- ifelse(table$N == 1e5 & table$call != "compareNClu", "2 s, 200 MB",
                  ifelse(table$N == 1e4 & table$call == "augment", "0.5 s",
                         ifelse(table$call == "budget", "5 s plus one start", "runs")))
table$target <- targets
table$met <- ifelse(table$target == "2 s, 200 MB",
                    table$seconds <= 2 & pmax(table$peakMB, table$heapPeakMB) <= 200,
                    ifelse(table$target == "0.5 s", table$seconds <= 0.5,
                           ifelse(table$call == "budget",
                                  table$seconds <= 5 + table$seconds[table$call == "oneStart"][1],
                                  !is.na(table$seconds))))
print(table)
utils::write.csv(table, file.path(outDir, "scale-functions.csv"), row.names = FALSE)
writeSessionInfo(file.path(outDir, "scale-functions-sessionInfo.txt"), measured)
