# The parallel back-end: the parallel option as a back-end (serial, forked
# local cores or a cluster of R's parallel package), starting and stopping
# it, and running chunks of starts on it, with the problem handed to cluster
# workers once per fit.

# Problems handed to cluster workers once per fit, looked up by key.
workerStore <- new.env(parent = emptyenv())
fitCounter <- new.env(parent = emptyenv())

# Where workers can find the package the calling session uses.
packageLibrary <- function() {
  dirname(getNamespaceInfo("tavik", "path"))
}

# Loads the package on a cluster worker. Its environment is the base
# environment, so that it travels to a worker that has not loaded the package.
workerLoad <- local(function(libDirs) {
  ok <- !inherits(try(loadNamespace("tavik", lib.loc = libDirs), silent = TRUE), "try-error") ||
    requireNamespace("tavik", quietly = TRUE)
  if (ok) as.character(getNamespaceVersion("tavik")) else NA_character_
}, baseenv())

workerStoreProblem <- function(key, problem) {
  assign(key, problem, envir = workerStore)
  invisible(TRUE)
}

workerDropProblem <- function(key) {
  if (exists(key, envir = workerStore, inherits = FALSE)) rm(list = key, envir = workerStore)
  invisible(TRUE)
}

workerRunChunk <- function(chunk, key, remaining, forceFirst) {
  runChunk(get(key, envir = workerStore), chunk, remaining, forceFirst)
}

# The parallel option as a backend: "serial", "fork" (local cores) or
# "cluster" (a cluster of the parallel package, given or made here).
prepareBackend <- function(parallel) {
  if (is.null(parallel)) return(list(type = "serial", workers = 1L))
  if (inherits(parallel, "cluster")) {
    if (!length(parallel)) stopUser("parallel is a cluster without workers.")
    return(list(type = "cluster", cluster = parallel, workers = length(parallel), own = FALSE))
  }
  if (!isWholeNumbers(parallel) || length(parallel) != 1L || parallel < 1) {
    stopUser("parallel must be NULL, a number of local cores (a whole number of at least 1) or a ",
             "cluster made by parallel::makeCluster(); it is ", describeObject(parallel), ".")
  }
  workers <- as.integer(parallel)
  if (workers == 1L) return(list(type = "serial", workers = 1L))
  if (.Platform$OS.type == "windows") {
    return(list(type = "cluster", cluster = NULL, workers = workers, own = TRUE))
  }
  list(type = "fork", workers = workers)
}

# Start the backend: make an own cluster where needed, load the package on
# every worker and hand the problem over once. Returns the backend with a
# `stop` function that undoes all of it.
startBackend <- function(backend, problem) {
  backend$stop <- function() invisible(NULL)
  if (backend$type != "cluster") return(backend)
  if (backend$own) {
    backend$cluster <- parallel::makePSOCKcluster(backend$workers)
  }
  cl <- backend$cluster
  key <- nextFitKey()
  backend$key <- key
  backend$stop <- function() {
    try(parallel::clusterCall(cl, workerDropProblem, key), silent = TRUE)
    if (backend$own) try(parallel::stopCluster(cl), silent = TRUE)
    invisible(NULL)
  }
  versions <- tryCatch(unlist(parallel::clusterCall(cl, workerLoad, packageLibrary())),
                       error = function(e) {
                         backend$stop()
                         stopUser("parallel: the cluster's workers could not be reached: ",
                                  conditionMessage(e))
                       })
  mine <- as.character(utils::packageVersion("tavik"))
  bad <- which(is.na(versions) | versions != mine)
  if (length(bad)) {
    backend$stop()
    w <- bad[1L]
    stopUser("parallel: worker ", w, if (is.na(versions[w])) " cannot load the tavik package" else
      paste0(" has tavik ", versions[w]), ", but this session uses tavik ", mine,
      "; install the same version on every machine of the cluster.")
  }
  parallel::clusterCall(cl, workerStoreProblem, key, problem)
  backend
}

nextFitKey <- function() {
  count <- if (is.null(fitCounter$count)) 1L else fitCounter$count + 1L
  fitCounter$count <- count
  sprintf("fit_%d_%d", Sys.getpid(), count)
}

# Run a list of chunks on the backend; returns their results in order.
runChunks <- function(backend, problem, chunks, remaining, firstIndex) {
  force <- vapply(chunks, function(chunk) chunk$index[1L] == firstIndex, logical(1))
  if (backend$type == "serial" || length(chunks) == 1L && backend$type == "fork") {
    return(Map(function(chunk, f) runChunk(problem, chunk, remaining, f), chunks, force))
  }
  if (backend$type == "fork") {
    # A failed core is reported below, with its own message.
    results <- suppressWarnings(
      parallel::mcmapply(function(chunk, f) runChunk(problem, chunk, remaining, f),
                         chunks, force, SIMPLIFY = FALSE, USE.NAMES = FALSE,
                         mc.cores = length(chunks), mc.preschedule = TRUE, mc.set.seed = FALSE))
    failed <- vapply(results, function(r) inherits(r, "try-error") || is.null(r), logical(1))
    if (any(failed)) {
      r <- results[[which(failed)[1L]]]
      stopUser("parallel: a local core failed: ",
               if (inherits(r, "try-error")) conditionMessage(attr(r, "condition")) else
                 "it returned no result (was it killed, for lack of memory?)")
    }
    return(results)
  }
  tryCatch(parallel::clusterMap(backend$cluster, workerRunChunk, chunks, force,
                                MoreArgs = list(key = backend$key, remaining = remaining),
                                SIMPLIFY = FALSE, USE.NAMES = FALSE),
           error = function(e) stopUser("parallel: a worker failed: ", conditionMessage(e)))
}

