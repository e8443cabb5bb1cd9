# The parallel back-ends: the parallel option as a back-end (serial, forked
# local cores, a cluster of R's parallel package, or the plan of the future
# package), started and stopped once per fit, each offering the scheduler
# (schedule.R) submit and collect, with the problem handed to cluster
# workers once per fit.

# The parallel option as a backend: "serial", "fork" (local cores),
# "cluster" (a cluster of the parallel package, given or made here) or
# "future" (the plan of the future package; future.apply is asked for, as
# the documentation of fitTavik() says, though the futures are made here).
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

# parallel = "future": the workers of the current future::plan();
# `available`, whether future.apply is installed.
futureBackend <- function(available = hasFutureApply()) {
  if (!available) {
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

# Where workers can find the package the calling session uses.
packageLibrary <- function() {
  dirname(getNamespaceInfo("tavik", "path"))
}

# Start the back-end once for a fit: fork the local cores (which find the
# problem and the profiles made so far in their copy of this session), or
# make an own cluster where needed, load the package on every worker and
# hand the problem over once. Every back-end offers what the scheduler
# needs (see schedule.R): submit a job, collect the finished ones, its
# workers, and a `stop` function that undoes all of it. Every call to the
# workers of a cluster carries a tag (see workers.R), so that replies left
# on their way by an interrupted fit are never read as answers.
startBackend <- function(backend, problem, cache) {
  key <- nextFitKey()
  switch(backend$type,
         fork = startForked(backend$workers, key, problem, cache),
         cluster = startCluster(backend, key, problem, cache),
         future = startFuture(backend$workers, key, problem),
         serialBackend(problem, cache))
}

# Runs the jobs in this session, each when it is collected.
serialBackend <- function(problem, cache) {
  queue <- new.env(parent = emptyenv())
  queue$jobs <- list()
  list(workers = 1L, capacity = function() 1L, stop = function() invisible(NULL),
       submit = function(job, remaining) {
         queue$jobs[[length(queue$jobs) + 1L]] <- list(job = job, remaining = remaining)
       },
       collect = function() {
         taken <- queue$jobs
         queue$jobs <- list()
         lapply(taken, function(item) {
           list(job = item$job,
                result = runChunk(problem, item$job, item$remaining, isTRUE(item$job$forceFirst), cache))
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
  nodes <- newNodes(list(), key)
  stopAll <- function() {
    for (i in seq_along(nodes$cl)) {
      if (isTRUE(nodes$busy[i]) && !is.na(nodes$pids[i])) {
        try(tools::pskill(nodes$pids[i], tools::SIGKILL), silent = TRUE)
      }
      try(parallel::stopCluster(nodes$clusters[[i]]), silent = TRUE)
    }
    workerDropProblem(key)
    invisible(NULL)
  }
  tryCatch(for (i in seq_len(workers)) forkNode(nodes, i), error = function(e) {
    stopAll()
    stopUser("parallel: the local cores could not be started: ", conditionMessage(e))
  })
  lost <- new.env(parent = emptyenv())
  onFault <- function(i, job, what, detail) {
    if (what == "failed") stopUser("parallel: a local core failed: ", detail)
    name <- paste(job$index, collapse = " ")
    if (!is.null(lost[[name]])) {
      stopUser("parallel: a local core running ", describeStarts(list(job)), " was lost twice ",
               "(killed, for lack of memory?) and delivered no result; fit with fewer cores ",
               "(parallel) or a smaller network.")
    }
    lost[[name]] <- TRUE
    # A core that does not answer is stopped for good before it is replaced.
    if (!is.na(nodes$pids[i])) try(tools::pskill(nodes$pids[i], tools::SIGKILL), silent = TRUE)
    try(close(nodes$cl[[i]]$con), silent = TRUE)
    forkNode(nodes, i)
    sendJob(nodes, i, job)
  }
  nodeBackend(nodes, onFault, stopAll)
}

# Fork local core i (anew, when it was lost), as a cluster of one node.
forkNode <- function(nodes, i) {
  # Without no-delay, a small message written in two parts waits for the
  # other side's delayed acknowledgement (some 40 ms) before its second
  # part is sent; the forked side takes the option from this session.
  old <- options(socketOptions = "no-delay")
  on.exit(options(old))
  observeStep("fork")
  nodes$clusters[[i]] <- parallel::makeForkCluster(1L, useXDR = FALSE)
  nodes$cl[[i]] <- nodes$clusters[[i]][[1L]]
  nodes$busy[i] <- FALSE
  nodes$alive[i] <- TRUE
  nodes$pids[i] <- callWorkers(list(nodes$cl[[i]]), workerPid, list(list()))[[1L]]
}

# A cluster of the parallel package: given, or made here (and stopped). A
# worker that is lost, or does not answer by the end of its job's budget
# plus a margin, is given up with a warning, and its job runs on the others
# (see loseNode()); a worker whose call fails ends the fit with an error
# that names it and the starts it ran.
startCluster <- function(backend, key, problem, cache) {
  if (backend$own) {
    backend$cluster <- parallel::makePSOCKcluster(backend$workers)
  }
  cl <- backend$cluster
  nodes <- newNodes(cl, key)
  everyWorker <- function(...) rep(list(list(...)), length(cl))
  stop <- function() stopClusterBackend(nodes, backend$own)
  checkClusterVersions(cl, everyWorker, nodes$pending, stop)
  tryCatch({
    observeStep("problem", cluster = cl)
    callWorkers(cl, workerStoreProblem, everyWorker(key, problem, cache), nodes$pending)
    if (backend$own) nodes$pids <- unlist(callWorkers(cl, workerPid, everyWorker(), nodes$pending))
    startServing(nodes)
  }, error = function(e) {
    stop()
    stopUser("parallel: the problem could not be handed to the cluster: ", conditionMessage(e))
  })
  onFault <- function(i, job, what, detail) {
    if (what != "failed") return(loseNode(nodes, i, what, detail, job))
    stopUser("parallel: ", conditionMessage(workerFailure(i, what, detail)), " while it ran ",
             describeStarts(list(job)), ".")
  }
  nodeBackend(nodes, onFault, stop)
}

# Undo a cluster's back-end: the workers still alive stop serving the
# fit's jobs and drop the problem
# (unless replies are on their way, after an interrupt: the workers are
# busy, and the next fit's hand-over drops it instead); a cluster made here
# is stopped, and its workers that were given up are killed (they are
# local processes).
stopClusterBackend <- function(nodes, own) {
  stopServing(nodes)
  alive <- nodes$cl[nodes$alive]
  if (!isTRUE(nodes$pending$inFlight) && length(alive)) {
    try(callWorkers(alive, workerDropProblem, rep(list(list(nodes$key)), length(alive)), nodes$pending),
        silent = TRUE)
  }
  if (own) {
    for (pid in nodes$pids[!nodes$alive]) try(tools::pskill(pid, tools::SIGKILL), silent = TRUE)
    for (node in nodes$cl[!nodes$alive]) try(close(node$con), silent = TRUE)
    try(parallel::stopCluster(structure(alive, class = class(nodes$cl))), silent = TRUE)
  }
  invisible(NULL)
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

# The workers of the future plan, a future for each job. A future carries
# the problem with it (a plan may send every future to a machine of its
# own), so a job holds a worker's share of a round, and the future back-end
# pays most for starts that take long. The starts were decided in this
# session and take their random numbers from their own streams, so no
# random numbers are drawn for the futures (seed = FALSE). A future whose
# worker is lost (the plan reports a FutureError) is made again, with a
# warning: the fit is the same (see loseFuture()).
startFuture <- function(workers, key, problem) {
  out <- new.env(parent = emptyenv())
  out$key <- key
  out$problem <- problem
  out$futures <- list()
  out$waiting <- list()
  out$lost <- character()
  out$renewed <- FALSE
  out$clock <- now()
  list(workers = workers, capacity = function() workers, stop = function() invisible(NULL),
       wholeShares = TRUE,
       submit = function(job, remaining) {
         job$until <- now() + remaining
         submitFuture(out, job)
       },
       collect = function() collectFutures(out))
}

# Make the future of `job`, with what is left of its budget. A plan that
# cannot send it (a lost worker that it takes for free) holds it until the
# plan is made anew (see collectFutures()).
submitFuture <- function(out, job) {
  run <- futureRunJob
  key <- out$key
  problem <- out$problem
  remaining <- max(0, job$until - now())
  f <- tryCatch(future::future(run(job, key, problem, remaining), seed = FALSE, packages = "tavik",
                               globals = list(run = run, job = job, key = key, problem = problem,
                                              remaining = remaining)),
                FutureError = function(e) e)
  if (inherits(f, "FutureError")) {
    out$waiting[[length(out$waiting) + 1L]] <- job
  } else {
    out$futures[[length(out$futures) + 1L]] <- list(job = job, future = f)
  }
  invisible(out)
}

# The futures finished, as list(job = , result = ) for each, once there is
# at least one (or none is out). A future whose worker was lost is made
# again; when the plan cannot send futures any more, the futures out are
# waited for, the plan is made anew (once a fit: future::plan() of the same
# plan starts its workers again) and the jobs held are sent.
collectFutures <- function(out) {
  results <- list()
  while (!length(results) && length(out$futures)) {
    done <- vapply(out$futures, function(item) {
      tryCatch(future::resolved(item$future), FutureError = function(e) TRUE)
    }, logical(1))
    if (!any(done)) {
      Sys.sleep(futurePollSeconds)
      next
    }
    taken <- out$futures[done]
    out$futures <- out$futures[!done]
    for (item in taken) {
      value <- tryCatch(future::value(item$future), FutureError = function(e) e)
      if (!inherits(value, "FutureError")) {
        results[[length(results) + 1L]] <- list(job = item$job, result = value)
      } else {
        loseFuture(out, item$job, conditionMessage(value))
        submitFuture(out, item$job)
      }
    }
    if (length(out$waiting) && !length(out$futures)) renewFuturePlan(out)
  }
  results
}

# The plan sends no more futures: make it anew and send the jobs held.
renewFuturePlan <- function(out) {
  if (out$renewed) noFutureWorkers()
  out$renewed <- TRUE
  warning("parallel: the future plan sent no more futures after losing a worker; it is made anew ",
          "(future::plan() of the same plan) and the fit goes on.", call. = FALSE)
  strategies <- future::plan("list")
  future::plan(strategies, substitute = FALSE)
  waiting <- out$waiting
  out$waiting <- list()
  for (job in waiting) submitFuture(out, job)
  if (length(out$waiting)) noFutureWorkers()
  invisible(out)
}

noFutureWorkers <- function() {
  stop(structure(class = c("tavikNoWorkers", "error", "condition"),
                 list(message = "the workers of the future plan were lost", call = NULL)))
}

# A future's worker was lost: a warning says when and which starts run
# again; a job lost for the second time ends the search.
loseFuture <- function(out, job, why) {
  name <- paste(job$index, collapse = " ")
  if (name %in% out$lost) noFutureWorkers()
  out$lost <- c(out$lost, name)
  # The plan's first sentence names the worker.
  why <- sub("[.] .*", "", trimws(gsub("\\s+", " ", why)))
  warning(sprintf("parallel: a worker of the future plan was lost %.1f s into the fit (%s); ",
                  now() - out$clock, why), describeStarts(list(job)), " run again.", call. = FALSE)
  invisible(out)
}

# How often the session asks whether a future has finished: a small share
# of a job of `jobSeconds`.
futurePollSeconds <- 0.001

# Fits are told apart on the workers by a key of their own.
fitCounter <- new.env(parent = emptyenv())

nextFitKey <- function() {
  count <- if (is.null(fitCounter$count)) 1L else fitCounter$count + 1L
  fitCounter$count <- count
  sprintf("fit_%d_%d", Sys.getpid(), count)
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

