# Benchmark of the functions around a sparse fit at scale: on a planted
# sparse network (bench/common.R's plantedSparse(), 10 clusters, mean
# degree 10) fitted by fitTavik(), the time and the peak memory each call
# adds: partitionCriterion() and partitionMeans() of the planted partition;
# tidy(), glance(), augment(), nobs(), as.data.frame(), addClusters() (an
# igraph graph of the units), reducedGraph(), blockMembership(), fitted(),
# residuals() (the array, and form = "sparse"), predict() of 1000 new units
# (given the ties of the first 1000 units, out and in, as sparse matrices),
# print() and summary() (printed to a string) of the fit; compareNClu(x,
# 2:12) with 2 starts each; and a fit of 10,000 units with timeLimit = 5
# (wall time against the budget plus one start). A call that refuses (the
# fitted means or residuals as an array that would not fit in memory) is
# recorded with the start of its message. Each call runs in a child process
# of its own; the network and its fit are made once per size, by a child
# that saves them for the others, which read them before their call. The
# peak is the process's high-water mark (VmHWM, reset before the call
# through /proc/self/clear_refs) less its resident memory before the call,
# and the peak of R's heap (gc()'s "max used", reset before the call) less
# the heap in use before it; the target takes the larger.
#
#   Rscript bench/scaleFunctions.R [--quick] [--big] [--out DIR] [--lib DIR]
#
# --quick: 10,000 units only; --big: 1,000,000 units too (a fit there takes
# half a minute and about 3 GB, compareNClu() several minutes).
#
# Targets: at 100,000 units partitionCriterion(), partitionMeans(), tidy(),
# glance(), augment(), nobs(), as.data.frame(), addClusters() and
# reducedGraph() each within 2 s and 200 MB; every other call runs, or
# refuses with its figures and what to call instead (fitted(), the array
# of residuals()); at 10,000 units augment() within 0.5 s; timeLimit = 5 at
# 10,000 units returns within 5 s plus one start.
#
# Results: DIR/scale-functions.csv and scale-functions-sessionInfo.txt; DIR
# is bench/results.

source("bench/common.R")

quick <- "--quick" %in% args
big <- "--big" %in% args
outDir <- option("out", "bench/results")
lib <- option("lib", NULL)
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))

calls <- c("partitionCriterion", "partitionMeans", "tidy", "glance", "augment", "nobs", "as.data.frame",
           "addClusters", "reducedGraph", "blockMembership", "fitted", "residuals", "residualsSparse",
           "predict", "print", "summary", "compareNClu")
# The calls of the targets at 100,000 units; the rest are to run (or refuse).
timedCalls <- calls[1:9]
# The calls that read only the network, not its fit.
networkCalls <- c("partitionCriterion", "partitionMeans", "compareNClu")
# The calls that may refuse, saying what to call instead.
mayRefuse <- c("fitted", "residuals")

# One call on the fit `fit` of the network `data`, as the benchmark runs it.
runCall <- function(name, data, fit, graph) {
  switch(name,
    partitionCriterion = partitionCriterion(data$A, data$planted + 1L),
    partitionMeans = partitionMeans(data$A, data$planted + 1L),
    tidy = tidy(fit), glance = glance(fit), augment = augment(fit), nobs = nobs(fit),
    as.data.frame = as.data.frame(fit), addClusters = addClusters(graph, fit),
    reducedGraph = reducedGraph(fit), blockMembership = blockMembership(fit),
    fitted = fitted(fit), residuals = residuals(fit), residualsSparse = residuals(fit, form = "sparse"),
    predict = predict(fit, newdata = data$newOut, newdataIn = data$newIn),
    print = utils::capture.output(print(fit)), summary = utils::capture.output(print(summary(fit))),
    compareNClu = compareNClu(data$A, 2:12, nStarts = 2, seed = 1, progress = FALSE),
    budget = fitTavik(data$A, 10, timeLimit = 5, seed = 3, progress = FALSE),
    oneStart = fitTavik(data$A, 10, nStarts = 1, seed = 3, progress = FALSE),
    stop("no call ", name))
}

# What a call's value shows in the table.
noteOf <- function(name, value) {
  if (inherits(value, "error")) return(paste("refused:", substr(conditionMessage(value), 1L, 90L)))
  if (name == "budget") {
    return(sprintf("elapsed %.3f; starts %d; polished %s (%s)", value$search$elapsed,
                   value$search$nStartsRun, value$polished, value$search$polish))
  }
  if (name == "compareNClu") return(paste("K", paste(value$K, collapse = " ")))
  if (name == "residualsSparse") {
    return(sprintf("%d relation, %d stored residuals", length(value), length(value[[1L]]$ties@x)))
  }
  if (name %in% c("print", "summary")) return(sprintf("%d lines", length(value)))
  if (name == "predict") return(sprintf("%d units in %d clusters", length(value), length(unique(value))))
  if (is.data.frame(value)) return(sprintf("%d rows", nrow(value)))
  ""
}

# The time and the added peak of one call, as a CSV line: the peak of the
# process's resident memory over its resident memory before the call, and
# the peak of R's heap over the heap in use before it (R keeps the pages of
# collected objects, so a call can reuse them without raising the first).
# A call that may refuse and does is timed to its refusal.
measure <- function(name, N, data, fit, graph) {
  heap <- gc(reset = TRUE)
  heapBefore <- sum(heap[, 2L])
  before <- procStatus("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  seconds <- system.time(value <- if (name %in% mayRefuse) {
    tryCatch(runCall(name, data, fit, graph), error = function(e) e)
  } else runCall(name, data, fit, graph))[["elapsed"]]
  peak <- procStatus("VmHWM") - before
  heapPeak <- sum(gc()[, 6L]) - heapBefore
  note <- gsub("\"", "'", gsub("\n", " ", noteOf(name, value)))
  cat(sprintf("RESULT,%g,%s,%.3f,%.1f,%.1f,\"%s\"\n", N, name, seconds, peak / 2^20, heapPeak, note))
}

# The network of N units and its fit, made (and saved in `cache`, when
# named) or read from `cache`.
networkAndFit <- function(N, cache, needFit) {
  if (!is.na(cache) && file.exists(cache)) return(readRDS(cache))
  data <- plantedSparse(N, 10 * N, 10L, seed = 1, lastTie = TRUE)
  made <- list(data = data, fit = if (needFit) fitTavik(data$A, 10, nStarts = 2, seed = 2, progress = FALSE))
  if (!is.na(cache)) saveRDS(made, cache, compress = FALSE)
  made
}

# ---- child: the network, its fit, then the calls named -----------------------
#   Rscript bench/scaleFunctions.R --child N CALLS [CACHE]
# CALLS: names separated by commas, or "prepare" to make and save the fit.
if (identical(args[1], "--child")) {
  suppressMessages(library(tavik))
  # The packages the calls load on first use are loaded first, so that a
  # call's figures are its own.
  for (package in c("tibble", "igraph", "Matrix")) requireNamespace(package, quietly = TRUE)
  N <- as.numeric(args[2])
  which <- strsplit(args[3], ",")[[1]]
  cache <- if (length(args) >= 4L && !startsWith(args[4], "--")) args[4] else NA_character_
  made <- networkAndFit(N, cache, identical(which, "prepare") || any(which %in% setdiff(calls, networkCalls)))
  if (identical(which, "prepare")) {
    cat("RESULT,", N, ",prepare,NA,NA,NA,\"saved\"\n", sep = "")
    quit(status = 0)
  }
  graph <- if ("addClusters" %in% which) igraph::make_empty_graph(N)
  if ("predict" %in% which) {
    made$data$newOut <- made$data$A[1:1000, ]
    made$data$newIn <- made$data$A[, 1:1000]
  }
  for (name in which) measure(name, N, made$data, made$fit, graph)
  quit(status = 0)
}

script <- benchScript()
runChild <- function(N, which, cache = NULL) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(script), "--child", format(N, scientific = FALSE), paste(which, collapse = ","),
                   if (!is.null(cache)) shQuote(cache), if (!is.null(lib)) c("--lib", shQuote(lib))),
                 stdout = TRUE, stderr = FALSE)
  lines <- grep("^RESULT,", out, value = TRUE)
  if (!length(lines)) {
    return(data.frame(N = N, call = paste(which, collapse = ","), seconds = NA_real_, peakMB = NA_real_,
                      heapPeakMB = NA_real_, note = "failed"))
  }
  utils::read.csv(text = sub("^RESULT,", "", lines), header = FALSE,
                  col.names = c("N", "call", "seconds", "peakMB", "heapPeakMB", "note"),
                  colClasses = c("numeric", "character", "numeric", "numeric", "numeric", "character"),
                  na.strings = "NA")
}

# The tree measured, taken before this run writes its own results.
measured <- c(tree = measuredTree)
sizes <- if (quick) 1e4 else c(1e4, 1e5, if (big) 1e6)
cacheDir <- tempfile("tavik-scale-functions-")
dir.create(cacheDir)
rows <- list()
for (N in sizes) {
  # The network and its fit, made once for every call at this size.
  cache <- file.path(cacheDir, sprintf("fit-%d.rds", N))
  prepared <- runChild(N, "prepare", cache)
  if (identical(prepared$note, "failed")) {
    rows[[length(rows) + 1L]] <- transform(prepared, call = "prepare")
    next
  }
  for (name in calls) {
    rows[[length(rows) + 1L]] <- runChild(N, name, cache)
    print(rows[[length(rows)]])
  }
  unlink(cache)
}
unlink(cacheDir, recursive = TRUE)
rows[[length(rows) + 1L]] <- runChild(1e4, "oneStart")
rows[[length(rows) + 1L]] <- runChild(1e4, "budget")
table <- do.call(rbind, rows)
table$target <- ifelse(table$N == 1e5 & table$call %in% timedCalls, "2 s, 200 MB",
                       ifelse(table$N == 1e4 & table$call == "augment", "0.5 s",
                              ifelse(table$call == "budget", "5 s plus one start",
                                     ifelse(table$call %in% mayRefuse, "runs or refuses", "runs"))))
refused <- startsWith(table$note, "refused:")
table$met <- ifelse(table$target == "2 s, 200 MB",
                    table$seconds <= 2 & pmax(table$peakMB, table$heapPeakMB) <= 200,
                    ifelse(table$target == "0.5 s", table$seconds <= 0.5,
                           ifelse(table$call == "budget",
                                  table$seconds <= 5 + table$seconds[table$call == "oneStart"][1],
                                  !is.na(table$seconds) &
                                    (!refused | table$target == "runs or refuses"))))
print(table)
utils::write.csv(table, file.path(outDir, "scale-functions.csv"), row.names = FALSE)
writeSessionInfo(file.path(outDir, "scale-functions-sessionInfo.txt"), measured)
