# The parallel back-end: the parallel option as a back-end (serial, forked
# local cores, a cluster of R's parallel package, or the plan of the future
# package), starting and stopping it once per fit, and running jobs of
# starts on it, with the problem handed to cluster workers once per fit.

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

# A worker keeps the problem of a fit with the profiles and distances the
# session had made for it (a cache of its own from then on).
workerStoreProblem <- function(key, problem, cache = newPlanCache()) {
  # A problem left by an interrupted fit is of no further use.
  rm(list = ls(workerStore, all.names = TRUE), envir = workerStore)
  assign(key, list(problem = problem, cache = cache), envir = workerStore)
  invisible(TRUE)
}

workerDropProblem <- function(key) {
  if (exists(key, envir = workerStore, inherits = FALSE)) rm(list = key, envir = workerStore)
  invisible(TRUE)
}

workerRunChunk <- function(chunk, key, remaining, forceFirst) {
  entry <- get(key, envir = workerStore)
  runChunk(entry$problem, chunk, remaining, forceFirst, entry$cache)
}

workerPid <- function() {
  Sys.getpid()
}

# The parallel option as a backend: "serial", "fork" (local cores),
# "cluster" (a cluster of the parallel package, given or made here) or
# "future" (the plan of the future package, through future.apply).
prepareBackend <- function(parallel) {
  if (is.null(parallel)) return(list(type = "serial", workers = 1L))
  if (inherits(parallel, "cluster")) {
    if (!length(parallel)) stopUser("parallel is a cluster without workers.")
    return(list(type = "cluster", cluster = parallel, workers = length(parallel), own = FALSE))
  }
  if (identical(parallel, "future")) return(futureBackend())
  if (!isWholeNumbers(parallel) || length(parallel) != 1L || parallel < 1) {
    stopUser("parallel must be NULL, a number of local cores (a whole number of at least 1), a ",
             "cluster made by parallel::makeCluster() or \"future\" (the workers of future::plan()); it is ",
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

hasFutureApply <- function() {
  requireNamespace("future.apply", quietly = TRUE)
}

# parallel = "future": the workers of the current future::plan().
futureBackend <- function() {
  if (!hasFutureApply()) {
    stopUser("parallel = \"future\" needs the future.apply package, which is not installed; install it ",
             "(install.packages(\"future.apply\")) or give parallel a number of local cores or a cluster.")
  }
  workers <- future::nbrOfWorkers()
  list(type = "future", workers = if (is.finite(workers)) max(1L, as.integer(workers)) else maxFutureWorkers)
}

# A plan without a bound on its workers (a batch scheduler) gets at most
# this many futures a round: enough for any machine room, and a bound on the
# starts a round of independent starts holds (startsPerWorker a worker).
maxFutureWorkers <- 1024L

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

# Start the backend once for a fit: fork the local cores (which find the
# problem and the profiles made so far in their copy of this session), or
# make an own cluster where needed, load the package on every worker and
# hand the problem over once. Returns a runner: its `workers`, either
# `runJobs(jobs, remaining, fold)` (a round's jobs, serially or through the
# future plan) or `runScheduled(nextJob, fold, deadline)` (jobs sent to
# idle workers as they come, see runOnNodes()), and a `stop` function that
# undoes all of it. Every call to the workers of a cluster carries a tag (see workers.R),
# so that replies left on their way by an interrupted fit are never read as
# answers.
startBackend <- function(backend, problem, cache) {
  key <- nextFitKey()
  switch(backend$type,
         fork = startForked(backend$workers, key, problem, cache),
         cluster = startCluster(backend, key, problem, cache),
         future = startFuture(backend$workers, key, problem),
         serialBackend(problem, cache))
}

# Runs the jobs in this session.
serialBackend <- function(problem, cache) {
  list(workers = 1L, stop = function() invisible(NULL),
       runJobs = function(jobs, remaining, fold) {
         started <- now()
         lapply(jobs, function(job) {
           result <- runChunk(problem, job, remaining - (now() - started), FALSE, cache)
           fold(result)
           result
         })
       })
}

# Forked local cores, one fork per core for the whole fit. A core that is
# killed (by the out-of-memory killer, say) is replaced by a fresh fork and
# its job runs once more: its starts were decided in this session, so the
# rerun gives what the lost core would have given; a job lost twice ends the
# fit with an error that says so. Stopping kills the cores still busy, so
# that an interrupted fit leaves no process behind.
startForked <- function(workers, key, problem, cache) {
  assign(key, list(problem = problem, cache = cache), envir = workerStore)
  nodes <- new.env(parent = emptyenv())
  nodes$cl <- list()
  nodes$pids <- integer()
  stopAll <- function() {
    busy <- nodes$busy
    for (i in seq_along(nodes$cl)) {
      if (isTRUE(busy[i]) && !is.na(nodes$pids[i])) {
        try(tools::pskill(nodes$pids[i], tools::SIGKILL), silent = TRUE)
      }
      try(utils::getFromNamespace("stopNode", "parallel")(nodes$cl[[i]]), silent = TRUE)
    }
    workerDropProblem(key)
    invisible(NULL)
  }
  fork <- function(i) {
    # Without no-delay, a small message written in two parts waits for the
    # other side's delayed acknowledgement (some 40 ms) before its second
    # part is sent; the forked side takes the option from this session.
    old <- options(socketOptions = "no-delay")
    on.exit(options(old))
    node <- parallel::makeForkCluster(1L, useXDR = FALSE)[[1L]]
    nodes$cl[[i]] <- node
    nodes$pids[i] <- callWorkers(list(node), workerPid, list(list()))[[1L]]
  }
  tryCatch(for (i in seq_len(workers)) fork(i), error = function(e) {
    stopAll()
    stopUser("parallel: the local cores could not be started: ", conditionMessage(e))
  })
  replace <- function(i) {
    try(close(nodes$cl[[i]]$con), silent = TRUE)
    fork(i)
  }
  list(workers = workers, stop = stopAll,
       runScheduled = function(nextJob, fold, deadline) {
         runOnNodes(nodes, key, nextJob, fold, deadline, replace = replace)
       })
}

# A cluster of the parallel package: given, or made here (and stopped).
startCluster <- function(backend, key, problem, cache) {
  if (backend$own) {
    backend$cluster <- parallel::makePSOCKcluster(backend$workers)
  }
  cl <- backend$cluster
  nodes <- new.env(parent = emptyenv())
  nodes$cl <- cl
  nodes$pending <- new.env(parent = emptyenv())
  everyWorker <- function(...) rep(list(list(...)), length(cl))
  stop <- function() {
    # With replies on their way (an interrupt), the workers are busy: the
    # problem is dropped by the next fit's hand-over instead.
    if (!isTRUE(nodes$pending$inFlight)) {
      try(callWorkers(cl, workerDropProblem, everyWorker(key), nodes$pending), silent = TRUE)
    }
    if (backend$own) try(parallel::stopCluster(cl), silent = TRUE)
    invisible(NULL)
  }
  checkClusterVersions(cl, everyWorker, nodes$pending, stop)
  tryCatch(callWorkers(cl, workerStoreProblem, everyWorker(key, problem, cache), nodes$pending),
           error = function(e) {
             stop()
             stopUser("parallel: the problem could not be handed to the cluster: ", conditionMessage(e))
           })
  list(workers = length(cl), stop = stop,
       runScheduled = function(nextJob, fold, deadline) {
         tryCatch(runOnNodes(nodes, key, nextJob, fold, deadline),
                  tavikWorkerFailure = function(e) {
                    stopUser("parallel: ", conditionMessage(e), " while it ran ", describeStarts(list(e$job)),
                             if (e$what != "failed") "; make a new cluster and fit again" else "", ".")
                  })
       })
}

# Load the package on every worker of a cluster and check that it is the
# version of this session.
checkClusterVersions <- function(cl, everyWorker, pending, stop) {
  versions <- tryCatch(callWorkers(cl, workerLoad, everyWorker(packageLibrary()), pending),
                       error = function(e) {
                         stop()
                         stopUser("parallel: the cluster's workers could not be reached: ",
                                  conditionMessage(e))
                       })
  mine <- as.character(utils::packageVersion("tavik"))
  unexpected <- which(!vapply(versions, function(v) is.character(v) && length(v) == 1L, logical(1)))
  if (length(unexpected)) {
    stop()
    stopUser("parallel: worker ", unexpected[1L], " gave an unexpected answer when asked which tavik ",
             "it has (", describeObject(versions[[unexpected[1L]]]), "); make a new cluster and fit again.")
  }
  versions <- unlist(versions)
  bad <- which(is.na(versions) | versions != mine)
  if (length(bad)) {
    stop()
    w <- bad[1L]
    stopUser("parallel: worker ", w, if (is.na(versions[w])) " cannot load the tavik package" else
      paste0(" has tavik ", versions[w]), ", but this session uses tavik ", mine,
      "; install the same version on every machine of the cluster.")
  }
  invisible(versions)
}

# The workers of the future plan: every round's jobs in one group per
# worker, through future.apply. A future carries the problem with it (a
# plan may send every future to a machine of its own), so the future
# backend pays most for starts that take long. The starts were decided in
# this session and take their random numbers from their own streams, so no
# random numbers are drawn for the futures (future.seed = FALSE).
startFuture <- function(workers, key, problem) {
  list(workers = workers, stop = function() invisible(NULL),
       runJobs = function(jobs, remaining, fold) {
         if (!length(jobs)) return(list())
         groups <- split(jobs, cut(seq_along(jobs), min(workers, length(jobs)), labels = FALSE))
         done <- future.apply::future_lapply(unname(groups), futureRunJobs, key = key, problem = problem,
                                             remaining = remaining, future.seed = FALSE,
                                             future.scheduling = 1, future.packages = "tavik")
         results <- unlist(done, recursive = FALSE)
         for (r in results) fold(r)
         results
       })
}

# A group of jobs in a future: one clock for all of them, and the profiles
# of the fit kept by a worker that serves several futures of it.
futureRunJobs <- function(jobs, key, problem, remaining) {
  started <- now()
  if (!exists(key, envir = workerStore, inherits = FALSE)) workerStoreProblem(key, problem)
  cache <- get(key, envir = workerStore)$cache
  lapply(jobs, function(job) runChunk(problem, job, remaining - (now() - started), FALSE, cache))
}

nextFitKey <- function() {
  count <- if (is.null(fitCounter$count)) 1L else fitCounter$count + 1L
  fitCounter$count <- count
  sprintf("fit_%d_%d", Sys.getpid(), count)
}

# Run jobs on the nodes of a cluster (an environment holding the nodes in
# `cl`): `nextJob()` gives the next job to send (NULL when there is none
# for now), and every idle node gets one, so that no node idles while there
# are jobs; every result is folded into the search with `fold` as it
# arrives (`fold(result, job)`), which may make new jobs ready. Ends when no node is busy and
# there is no job. A job's budget is what is left until `deadline`
# (its first start runs whatever the budget says when `forceFirst` is set).
# `replace(i)`: how a lost node is replaced (forked cores), after which its
# job runs once more; without it a lost node ends the fit.
runOnNodes <- function(nodes, key, nextJob, fold, deadline, replace = NULL) {
  running <- vector("list", length(nodes$cl))
  tags <- character(length(nodes$cl))
  retry <- list()
  lost <- list()
  if (is.null(nodes$pending)) nodes$pending <- new.env(parent = emptyenv())
  nodes$pending$inFlight <- TRUE
  nodes$busy <- logical(length(nodes$cl))
  repeat {
    for (i in which(!nodes$busy)) {
      job <- if (length(retry)) retry[[1L]] else nextJob()
      if (is.null(job)) break
      if (length(retry)) retry <- retry[-1L]
      left <- max(0, deadline - now())
      tags[i] <- sendToNode(nodes$cl, i, workerRunChunk, list(job, key, left, isTRUE(job$forceFirst)), job)
      running[[i]] <- job
      nodes$busy[i] <- TRUE
    }
    if (!any(nodes$busy)) break
    for (reply in receiveFromNodes(nodes$cl, which(nodes$busy), tags)) {
      i <- reply$node
      job <- running[[i]]
      nodes$busy[i] <- FALSE
      if (!is.null(reply$lost)) {
        if (is.null(replace)) stop(workerFailure(i, "was lost", reply$lost, job))
        name <- paste(job$index, collapse = " ")
        if (!is.null(lost[[name]])) {
          stopUser("parallel: a local core running ", describeStarts(list(job)), " was lost twice ",
                   "(killed, for lack of memory?) and delivered no result; fit with fewer cores ",
                   "(parallel) or a smaller network.")
        }
        lost[[name]] <- TRUE
        replace(i)
        retry <- c(retry, list(job))
        next
      }
      value <- reply$message$value
      if (!isTRUE(reply$message$success) || inherits(value, "try-error")) {
        detail <- trimws(paste(as.character(value), collapse = " "))
        if (!is.null(replace)) stopUser("parallel: a local core failed: ", detail)
        stop(workerFailure(i, "failed", detail, job))
      }
      fold(value, job)
    }
  }
  nodes$pending$inFlight <- FALSE
  invisible(NULL)
}

# "start 5", "starts 5 to 8" or "starts 5 to 8, 13, 16": the starts of
# some chunks, consecutive ones as a range.
describeStarts <- function(chunks) {
  index <- sort(unique(unlist(lapply(chunks, `[[`, "index"))))
  runs <- split(index, cumsum(c(1, diff(index) != 1)))
  paste0(if (length(index) == 1L) "start " else "starts ", paste(vapply(runs, function(i) {
    if (length(i) == 1L) format(i) else paste(i[1L], "to", i[length(i)])
  }, character(1)), collapse = ", "))
}

