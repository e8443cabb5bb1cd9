# Runs of the clustering routine: random starting partitions, running chunks
# of starts serially, on forked local cores or on a cluster of R's parallel
# package, keeping the best, and leaving the caller's random-number state as
# it should be.

# Problems handed to cluster workers once per fit, looked up by key.
workerStore <- new.env(parent = emptyenv())
fitCounter <- new.env(parent = emptyenv())

# One random partition, counted from 0 as the routines count: in every mode,
# a random permutation gives each cluster one unit first, and the other units
# fall into clusters drawn uniformly. So no cluster is empty.
drawStart <- function(n, nClu) {
  offsets <- c(0L, cumsum(nClu))
  unlist(lapply(seq_along(n), function(m) {
    size <- n[m]
    k <- nClu[m]
    units <- sample.int(size)
    labels <- integer(size)
    labels[units[seq_len(k)]] <- seq_len(k)
    labels[units[-seq_len(k)]] <- sample.int(k, size - k, replace = TRUE)
    labels - 1L + offsets[m]
  }), use.names = FALSE)
}

# Run the clustering routine from one partition (counted from 0), then score
# the partition it returns with the criterion routine, so that the criterion
# reported is that of the partition reported.
runStart <- function(problem, clu) {
  fit <- tavik(problem$M, clu, problem$W, problem$n, problem$nClu, problem$diagonal,
               problem$borderType, problem$bordersMatLower, problem$bordersMatUpper,
               problem$bordersSeperateLower, problem$bordersSeperateUpper)
  # No pass runs when the starting criterion is not finite: the routine then
  # returns the largest double and an empty partition.
  if (!length(fit$bestClu) || !(fit$bestCf < .Machine$double.xmax)) {
    startCf <- critFunction(problem$M, clu, problem$W, problem$K, problem$n, problem$diagonal,
                            problem$borderType, problem$bordersMatLower, problem$bordersMatUpper,
                            problem$bordersSeperateLower, problem$bordersSeperateUpper)
    return(list(cf = NA_real_, clu = NULL, noPass = TRUE, startCf = startCf))
  }
  cf <- critFunction(problem$M, fit$bestClu, problem$W, problem$K, problem$n, problem$diagonal,
                     problem$borderType, problem$bordersMatLower, problem$bordersMatUpper,
                     problem$bordersSeperateLower, problem$bordersSeperateUpper)
  list(cf = cf, clu = fit$bestClu, noPass = FALSE, startCf = NA_real_)
}

# Run a chunk of starts in order and keep the best of them (the first on
# ties). A start begins only while the chunk's own clock is below `remaining`
# seconds; the clock is the worker's, so clocks of other machines never
# matter. `forceFirst`: the chunk's first start runs whatever the clock says
# (it is the fit's first start, so that every fit has a result).
runChunk <- function(problem, chunk, remaining, forceFirst) {
  started <- now()
  cf <- rep(NA_real_, length(chunk$index))
  ran <- logical(length(chunk$index))
  best <- NULL
  for (s in seq_along(chunk$index)) {
    if (!(s == 1L && forceFirst) && now() - started >= remaining) break
    result <- runStart(problem, chunk$starts[[s]])
    ran[s] <- TRUE
    if (result$noPass) {
      return(list(index = chunk$index, cf = cf, ran = ran, best = best,
                  noPass = list(start = chunk$index[s], cf = result$startCf)))
    }
    cf[s] <- result$cf
    if (is.null(best) || (!is.na(result$cf) && (is.na(best$cf) || result$cf < best$cf))) {
      best <- list(index = chunk$index[s], cf = result$cf, clu = result$clu)
    }
  }
  list(index = chunk$index, cf = cf, ran = ran, best = best, noPass = NULL)
}

# Seconds on this machine's clock, to the microsecond.
now <- function() {
  as.numeric(Sys.time())
}

# Pick the best of several chunk bests: lowest criterion, then lowest start
# number, so the result is the first start that reached the lowest criterion
# however the starts were split over workers.
pickBest <- function(bests) {
  bests <- Filter(Negate(is.null), bests)
  if (!length(bests)) return(NULL)
  cf <- vapply(bests, `[[`, numeric(1), "cf")
  index <- vapply(bests, `[[`, numeric(1), "index")
  ord <- order(is.na(cf), cf, index)
  bests[[ord[1L]]]
}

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

# Save and restore the state of R's random-number generator: the seed
# vector and, when there was none, the kinds, so that nothing of the caller's
# state is left changed.
saveRandomState <- function() {
  list(seed = if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    get(".Random.seed", envir = globalenv(), inherits = FALSE),
    kind = RNGkind())
}

restoreRandomState <- function(state) {
  if (is.null(state$seed)) {
    suppressWarnings(RNGkind(state$kind[1L], state$kind[2L], state$kind[3L]))
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  } else {
    assign(".Random.seed", state$seed, envir = globalenv())
  }
}
