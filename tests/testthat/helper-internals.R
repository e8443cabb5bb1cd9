# The package's internals that the tests reach, bound here and nowhere else:
# an internal renamed or moved changes its line below, not the tests. (The
# tests run in a child of the namespace, so these bindings are the very
# functions and environments the package uses.) Code that runs in another
# process (a worker, a child R) reaches the namespace there; see
# workerStoreSizes().
testedInternals <- c(
  # the model stage and the engine object
  "prepareFit", "prepareModel", "fitArgumentOptions", "newEngine", "runStart", "runRoutine", "exactStep",
  "problemCriterion", "problemMeans", "polishBest", "polishReserve", "preparePartitionModel", "unscaleCriterion",
  "unscaleMeans", "userMeans", "now", "clockTuning", "oneClusterCriterion", "inUserTerms", "explainedFields",
  # partitions in the routines' terms
  "fromRoutineClu", "toRoutineClu", "modeOffsets", "sameTotalOffsets",
  # the strategies and the search
  "drawStart", "makeStart", "structuralStart", "kmeansppStart", "kmeansppLabels", "wardLabels",
  "unitProfiles", "sparseProfiles", "cachedProfiles", "checkStartFilled", "perturbPartition",
  "perturbationShare", "pickBest", "newPlanCache", "parallelTuning", "futureTuning", "progressTuning", "scaleTuning",
  "sendWorkerCall", "interruptStore", "futureBackend", "packProblem", "unpackProblem", "mixTuning",
  "spectralEmbeddings", "subspaceIteration", "orthonormalColumns", "spectralLabels", "bestKmeans", "nearestCentres",
  # the block-sums engine and the unit moves
  "sumsNetwork", "sumsWeights", "sumsMeans", "sumsCriterion", "sumsPass", "sumsClustering",
  "sumsUnitMoves", "descendByUnitMoves",
  # the memory guard
  "memoryAvailable", "memoryNeeded", "checkMemory", "checkDenseFits", "denseFitsInMemory",
  "fitsInMemory", "readProcText", "readMemAvailable", "readAddressSpaceLimit",
  "readAddressSpaceInUse", "readCgroupRoom", "cgroupAncestors", "parseKilobytesField",
  "parseAddressSpaceLimit", "parseCgroupBytes", "parseCgroupStat", "parseCgroupPaths",
  # plots and tables
  "combinePanels", "compareCriterion", "formatMean", "keyTicks", "shortenLabels", "shortenNames",
  "squareMargins", "transformValues", "unitCount",
  # optional packages
  "needPackage")
for (name in testedInternals) {
  assign(name, get(name, envir = asNamespace("tavik"), inherits = FALSE))
}
rm(name)

# The number of problems each worker of cluster `cl` holds, read in the
# worker's own namespace (the function goes to the workers without the
# tests' environment).
workerStoreSizes <- function(cl) {
  size <- function() length(ls(get("workerStore", envir = asNamespace("tavik"))))
  environment(size) <- globalenv()
  unlist(parallel::clusterCall(cl, size))
}

# Watches the steps of the fits for the rest of the calling test (or of the
# frame `env`): `observer(step, ...)` is called at every step a fit reports
# (see observeStep() in the package).
observeSteps <- function(observer, env = parent.frame()) {
  withr::local_options(list(tavik.observer = observer), .local_envir = env)
}

# An observer that counts the runs of the exact clustering routine in
# `counter$runs` and keeps their starting partitions in `counter$starts`.
routineCounter <- function() {
  counter <- new.env()
  counter$runs <- 0L
  counter$starts <- list()
  counter$observer <- function(step, ...) {
    if (step != "routine") return(invisible(NULL))
    counter$runs <- counter$runs + 1L
    counter$starts[[counter$runs]] <- list(...)$clu
  }
  counter
}

# An observer that counts the steps of every name this session reports:
# `seen$count(step)` is how many times `step` was reported so far.
stepCounter <- function() {
  seen <- new.env()
  seen$steps <- integer(0)
  seen$observer <- function(step, ...) {
    seen$steps[step] <- if (is.na(seen$steps[step])) 1L else seen$steps[step] + 1L
  }
  seen$count <- function(step) if (is.na(seen$steps[step])) 0L else unname(seen$steps[step])
  seen
}

# Gives the fits of the rest of the calling test (or of the frame `env`) a
# clock of their own: now() reads `clock$time`, which starts at 1000 and
# moves only when the test moves it (`clock$advance(seconds)`, from an
# observer say), so that what a fit does with its budget is seen without
# waiting for it. The native routines keep the machine's clock for the
# seconds they are given, which are then far more than their runs take.
fakeClock <- function(env = parent.frame()) {
  clock <- new.env()
  clock$time <- 1000
  clock$advance <- function(seconds) clock$time <- clock$time + seconds
  old <- clockTuning$source
  assign("source", function() clock$time, envir = clockTuning)
  withr::defer(assign("source", old, envir = clockTuning), envir = env)
  clock
}
