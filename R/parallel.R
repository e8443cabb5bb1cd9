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
  # A problem left by an interrupted fit is of no further use.
  rm(list = ls(workerStore, all.names = TRUE), envir = workerStore)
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
             "cluster made by parallel::makeCluster(); it is ",
             if (isTRUE(parallel)) "TRUE: give the number of cores (parallel::detectCores() counts them)"
             else describeObject(parallel), ".")
  }
  workers <- localCores(parallel)
  if (workers == 1L) return(list(type = "serial", workers = 1L))
  if (.Platform$OS.type == "windows") {
    return(list(type = "cluster", cluster = NULL, workers = workers, own = TRUE))
  }
  list(type = "fork", workers = workers)
}

# The local cores asked for, at most those of the machine: more processes
# than cores only compete for them, and the result does not depend on the
# number of workers.
localCores <- function(asked) {
  cores <- suppressWarnings(parallel::detectCores())
  if (!is.na(cores) && asked > cores) {
    warning("parallel asks for ", format(asked, scientific = FALSE), " local cores, but this machine has ",
            cores, "; using ", cores, ".", call. = FALSE)
    return(as.integer(cores))
  }
  as.integer(asked)
}

# Start the backend: make an own cluster where needed, load the package on
# every worker and hand the problem over once. Returns the backend with a
# `stop` function that undoes all of it. Every call to the workers goes
# through callWorkers(), so that replies left on their way by an
# interrupted fit are never read as answers.
startBackend <- function(backend, problem) {
  backend$stop <- function() invisible(NULL)
  if (backend$type != "cluster") return(backend)
  if (backend$own) {
    backend$cluster <- parallel::makePSOCKcluster(backend$workers)
  }
  cl <- backend$cluster
  key <- nextFitKey()
  backend$key <- key
  backend$pending <- new.env(parent = emptyenv())
  everyWorker <- function(...) rep(list(list(...)), length(cl))
  backend$stop <- function() {
    # With replies on their way (an interrupt), the workers are busy: the
    # problem is dropped by the next fit's hand-over instead.
    if (!isTRUE(backend$pending$inFlight)) {
      try(callWorkers(cl, workerDropProblem, everyWorker(key), backend$pending), silent = TRUE)
    }
    if (backend$own) try(parallel::stopCluster(cl), silent = TRUE)
    invisible(NULL)
  }
  versions <- tryCatch(callWorkers(cl, workerLoad, everyWorker(packageLibrary()), backend$pending),
                       error = function(e) {
                         backend$stop()
                         stopUser("parallel: the cluster's workers could not be reached: ",
                                  conditionMessage(e))
                       })
  mine <- as.character(utils::packageVersion("tavik"))
  unexpected <- which(!vapply(versions, function(v) is.character(v) && length(v) == 1L, logical(1)))
  if (length(unexpected)) {
    backend$stop()
    stopUser("parallel: worker ", unexpected[1L], " gave an unexpected answer when asked which tavik ",
             "it has (", describeObject(versions[[unexpected[1L]]]), "); make a new cluster and fit again.")
  }
  versions <- unlist(versions)
  bad <- which(is.na(versions) | versions != mine)
  if (length(bad)) {
    backend$stop()
    w <- bad[1L]
    stopUser("parallel: worker ", w, if (is.na(versions[w])) " cannot load the tavik package" else
      paste0(" has tavik ", versions[w]), ", but this session uses tavik ", mine,
      "; install the same version on every machine of the cluster.")
  }
  tryCatch(callWorkers(cl, workerStoreProblem, everyWorker(key, problem), backend$pending),
           error = function(e) {
             backend$stop()
             stopUser("parallel: the problem could not be handed to the cluster: ", conditionMessage(e))
           })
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
  if (backend$type == "fork") return(runForked(problem, chunks, force, remaining))
  argsList <- lapply(seq_along(chunks), function(i) list(chunks[[i]], backend$key, remaining, force[i]))
  tryCatch(callWorkers(backend$cluster, workerRunChunk, argsList, backend$pending),
           tavikWorkerFailure = function(e) {
             stopUser("parallel: ", conditionMessage(e), " while it ran starts ",
                      describeStarts(chunks[e$worker]),
                      if (e$what != "failed") "; make a new cluster and fit again" else "", ".")
           })
}

# Chunks on forked local cores, one core per chunk. A core that is killed
# (by the out-of-memory killer, say) delivers nothing, and mcmapply() then
# simply leaves its result out: every chunk's result is matched to it by its
# start numbers, and the chunks of a lost core run once more on fresh cores.
# Their starts were planned in this session, so the rerun gives what the
# lost core would have given; a core lost again ends the fit with an error
# that says so, rather than a fit with starts missing.
runForked <- function(problem, chunks, force, remaining) {
  started <- now()
  results <- vector("list", length(chunks))
  for (attempt in 1:2) {
    todo <- which(vapply(results, is.null, logical(1)))
    if (!length(todo)) break
    left <- remaining - (now() - started)
    # A failed core is reported below, with its own message.
    delivered <- suppressWarnings(
      parallel::mcmapply(function(chunk, f) runChunk(problem, chunk, left, f),
                         chunks[todo], force[todo], SIMPLIFY = FALSE, USE.NAMES = FALSE,
                         mc.cores = length(todo), mc.preschedule = TRUE, mc.set.seed = FALSE))
    for (r in delivered) {
      if (inherits(r, "try-error")) {
        stopUser("parallel: a local core failed: ", conditionMessage(attr(r, "condition")))
      }
      if (!is.list(r) || is.null(r$index)) next
      i <- todo[vapply(chunks[todo], function(chunk) identical(chunk$index, r$index), logical(1))]
      if (length(i)) results[[i[1L]]] <- r
    }
  }
  lost <- which(vapply(results, is.null, logical(1)))
  if (length(lost)) {
    stopUser("parallel: a local core running starts ", describeStarts(chunks[lost]),
             " was lost twice (killed, for lack of memory?) and delivered no result; ",
             "fit with fewer cores (parallel) or a smaller network.")
  }
  results
}

# "5 to 8" or "5 to 8, 13 to 16": the starts of some chunks.
describeStarts <- function(chunks) {
  paste(vapply(chunks, function(chunk) {
    i <- range(chunk$index)
    if (i[1L] == i[2L]) format(i[1L]) else paste(i[1L], "to", i[2L])
  }, character(1)), collapse = ", ")
}

