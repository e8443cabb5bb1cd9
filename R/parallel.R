# The parallel back-ends: the parallel option as a back-end (serial, forked
# local cores, a cluster of R's parallel package, or the plan of the future
# package), started and stopped once per fit, each offering the scheduler
# (schedule.R) submit and collect, with the problem handed to cluster
# workers once per fit.

# The parallel option as a backend: "serial", "fork" (local cores),
# "cluster" (a cluster of the parallel package, given or made here) or
# "future" (the plan of the future package, whose futures are made here).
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

# parallel = "future": the workers of the current future::plan(). `hasFuture`
# says whether the future package is installed.
futureBackend <- function(hasFuture = requireNamespace("future", quietly = TRUE)) {
  if (!hasFuture) {
    stopUser("parallel = \"future\" needs the future package, which is not installed; install it ",
             "(install.packages(\"future\")) or give parallel a number of local cores or a cluster.")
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
#
# `runSeconds`, an estimate of a run (see estimatedRunSeconds()), bounds the
# wait for the fit's first job, whose start runs whatever the budget says
# (see dueTime()).
startBackend <- function(backend, problem, cache, runSeconds = 0) {
  key <- nextFitKey()
  switch(backend$type,
         fork = startForked(backend$workers, key, problem, cache, runSeconds),
         cluster = startCluster(backend, key, problem, cache, runSeconds),
         future = startFuture(backend$workers, key, problem, runSeconds),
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
startForked <- function(workers, key, problem, cache, runSeconds) {
  assign(key, list(problem = problem, cache = cache), envir = workerStore)
  nodes <- newNodes(list(), key, runSeconds)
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
startCluster <- function(backend, key, problem, cache, runSeconds) {
  if (backend$own) {
    backend$cluster <- parallel::makePSOCKcluster(backend$workers)
  }
  cl <- backend$cluster
  nodes <- newNodes(cl, key, runSeconds)
  everyWorker <- function(...) rep(list(list(...)), length(cl))
  stop <- function() stopClusterBackend(nodes, backend$own)
  checkClusterVersions(cl, everyWorker, nodes$pending, stop)
  tryCatch({
    observeStep("problem", cluster = cl)
    packed <- packProblem(problem)
    for (i in seq_along(cl)) observeStep("send", problem = TRUE, bytes = sentBytes(packed))
    callWorkers(cl, workerStoreProblem, everyWorker(key, packed, cache), nodes$pending)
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

# The workers of the future plan. Each worker is sent one future that
# carries the fit's packed problem (see packProblem()) and serves the fit's
# jobs over a connection of its own back to this session (see
# futureServe()): a future made and read by the plan costs some 10 to 15 ms,
# and on connections made without no-delay (those of a multisession plan
# that was made without options(socketOptions = "no-delay")) every small
# message waits for the other side's delayed acknowledgement, some 40 ms;
# the jobs on the served connections go each in one write. The served
# workers are nodes of the scheduler as a cluster's are (see
# nodeBackend()): a worker lost, or silent past its job's due time, is
# given up with a warning and its job runs on the others. A plan whose
# workers cannot reach this session (a batch scheduler, or a firewall)
# gets a future for every job instead (see jobFutures()).
startFuture <- function(workers, key, problem, runSeconds) {
  # A worker still busy with a future of its own (or one a silent worker of
  # an earlier fit never ended) would hold the making of a new future.
  free <- tryCatch(future::nbrOfFreeWorkers(), error = function(e) workers)
  if (is.finite(free) && free < 1) {
    stopUser("parallel: none of the ", workers, " workers of the future plan is free (each runs a future ",
             "not yet resolved); wait for them, or make the plan anew (future::plan()).")
  }
  if (is.finite(free)) workers <- min(workers, as.integer(free))
  packed <- packProblem(problem)
  served <- if (futureTuning$serve) serveFutures(workers, key, packed, runSeconds)
  if (!is.null(served)) return(served)
  jobFutures(workers, key, packed, runSeconds)
}

# Tuning of the future back-end, in an environment so that the tests can
# reach both of its ways:
# - serve: whether the plan's workers are asked to serve the fit over
#   connections of their own (see startFuture());
# - connectSeconds: how long the session waits for them to connect;
# - endSeconds: how long it waits for their futures to end at the end of
#   the fit (plus twice the longest start).
futureTuning <- new.env(parent = emptyenv())
futureTuning$serve <- TRUE
futureTuning$connectSeconds <- 10
futureTuning$endSeconds <- 2

# The served workers of the future plan as nodes (see startFuture()), or
# NULL where none connected.
serveFutures <- function(workers, key, packed, runSeconds) {
  server <- openServer()
  if (is.null(server)) return(NULL)
  on.exit(close(server$socket))
  token <- serveToken()
  address <- list(nodename = Sys.info()[["nodename"]], port = server$port, seconds = futureTuning$connectSeconds)
  serve <- futureServe
  futures <- list()
  for (i in seq_len(workers)) {
    observeStep("send", problem = TRUE, bytes = sentBytes(packed))
    f <- tryCatch(future::future(serve(key, packed, address, token), seed = FALSE, packages = "tavik",
                                 globals = list(serve = serve, key = key, packed = packed, address = address,
                                                token = token)),
                  error = function(e) NULL)
    if (is.null(f)) break
    futures[[length(futures) + 1L]] <- f
  }
  cl <- acceptServed(server$socket, token, futures)
  if (!length(cl)) {
    endServedFutures(futures, 0)
    return(NULL)
  }
  nodes <- newNodes(cl, key, runSeconds)
  nodes$serving[] <- TRUE
  nodes$pids <- vapply(cl, `[[`, integer(1), "pid")
  onFault <- function(i, job, what, detail) {
    if (what != "failed") return(loseNode(nodes, i, what, detail, job))
    stopUser("parallel: ", conditionMessage(workerFailure(i, what, detail)), " while it ran ",
             describeStarts(list(job)), ".")
  }
  stop <- function() {
    stopServing(nodes)
    for (node in nodes$cl) try(close(node$con), silent = TRUE)
    failed <- endServedFutures(futures, futureTuning$endSeconds + 2 * nodes$longest, sum(!nodes$alive))
    # A plan that lost a worker would fail the futures sent to it later.
    if (failed) {
      warning("parallel: a worker of the future plan was lost; the plan is made anew (future::plan() of ",
              "the same plan) for the fits that follow.", call. = FALSE)
      future::plan(future::plan("list"), substitute = FALSE)
    }
  }
  nodeBackend(nodes, onFault, stop)
}

# A server socket on a port that is free, as list(socket = , port = ), or
# NULL where none could be opened. The ports tried follow from the process
# and the fit, so that no random numbers are drawn.
openServer <- function() {
  for (try in seq_len(20L)) {
    port <- 20000L + (Sys.getpid() * 7L + fitCounter$count * 13L + try * 997L) %% 30000L
    socket <- tryCatch(suppressWarnings(serverSocket(port)), error = function(e) NULL)
    if (!is.null(socket)) return(list(socket = socket, port = port))
  }
  NULL
}

# A word that a served worker sends back, so that only the fit's own
# workers are taken.
serveToken <- function() {
  bytes <- tryCatch({
    con <- file("/dev/urandom", "rb", raw = TRUE)
    on.exit(close(con))
    readBin(con, "raw", 16L)
  }, error = function(e) charToRaw(sprintf("%d_%.0f", Sys.getpid(), as.numeric(Sys.time()) * 1e6)))
  paste(as.character(bytes), collapse = "")
}

# The connections of the served workers, as nodes: accepted until every
# future has connected or ended, or `connectSeconds` (of futureTuning)
# have passed. A
# connection that does not say the fit's token at once is closed.
acceptServed <- function(socket, token, futures) {
  cl <- list()
  until <- now() + futureTuning$connectSeconds
  while (length(cl) < length(futures) && now() < until) {
    if (!socketSelect(list(socket), timeout = 0.05)) {
      ended <- vapply(futures, function(f) tryCatch(future::resolved(f), error = function(e) TRUE), logical(1))
      if (sum(!ended) <= length(cl)) break
      next
    }
    con <- tryCatch(socketAccept(socket, blocking = TRUE, open = "a+b", options = "no-delay"),
                    error = function(e) NULL)
    if (is.null(con)) next
    hello <- if (socketSelect(list(con), timeout = 5)) tryCatch(unserialize(con), error = function(e) NULL)
    if (!is.list(hello) || !identical(hello$token, token)) {
      close(con)
      next
    }
    cl[[length(cl) + 1L]] <- structure(list(con = con, host = hello$nodename, pid = as.integer(hello$pid)),
                                       class = c("tavikServedNode", "SOCK0node"))
  }
  cl
}

# The served futures ended: their values read, waiting at most `seconds`
# for those still running, and no longer once only the `givenUp` workers'
# may be (a worker that does not answer keeps its future, and so the
# plan's worker, busy). Returns whether any ended with an error of the plan
# (its worker was lost).
endServedFutures <- function(futures, seconds, givenUp = 0L) {
  until <- now() + seconds
  left <- futures
  failed <- FALSE
  while (length(left)) {
    ended <- vapply(left, function(f) tryCatch(future::resolved(f), error = function(e) TRUE), logical(1))
    for (f in left[ended]) {
      value <- tryCatch(suppressWarnings(future::value(f)), error = function(e) e)
      failed <- failed || inherits(value, "FutureError")
    }
    left <- left[!ended]
    if (length(left) <= givenUp || now() >= until) break
    Sys.sleep(0.01)
  }
  failed
}

# A future for every job, where the plan's workers cannot reach this
# session. A future carries the fit's key, its job and what is left of the
# budget; the problem goes once to each worker and stays in the worker's
# process under the key (see futureRunJob()): the first future sent to
# each worker carries it, and a future that finds its worker without it (a
# worker made anew, or one that the plan sent two of the first futures to)
# comes back unrun and is sent again with it. A plan that starts a process
# for every future (as callr does) keeps nothing between futures: once as
# many futures as there are workers came back so, every future carries the
# problem. The starts were decided in this session and take their random
# numbers from their own streams, so no random numbers are drawn for the
# futures (seed = FALSE). A future whose worker is lost (the plan reports a
# FutureError), or that has not resolved by its due time (see dueTime()),
# is given up with a warning and its job is sent again: the fit is the same
# (see loseFuture()). A future given up for its silence still holds its
# worker, so the plan has one worker fewer for the fit.
jobFutures <- function(workers, key, packed, runSeconds) {
  out <- new.env(parent = emptyenv())
  out$key <- key
  out$packed <- packed
  out$carry <- workers
  out$always <- FALSE
  out$misses <- 0L
  out$capacity <- workers
  out$futures <- list()
  out$waiting <- list()
  out$lost <- character()
  out$renewed <- FALSE
  out$clock <- now()
  out$longest <- 0
  out$runSeconds <- runSeconds
  list(workers = workers, capacity = function() out$capacity, stop = function() invisible(NULL),
       startsPerJob = function(live) futureStartsPerJob(live),
       submit = function(job, remaining) {
         job$until <- now() + remaining
         submitFuture(out, job)
       },
       collect = function() collectFutures(out))
}

# Starts in a future's job: as many as take about `futureJobSeconds` by the
# runs so far (a job holds starts of one round, so at most a round's).
# Making a future, sending it and reading its value costs some 10 to 15 ms
# on a multisession plan (some 50 ms on connections without no-delay); jobs of a quarter of a second keep that under a
# twentieth of the workers' time.
futureJobSeconds <- 0.25

futureStartsPerJob <- function(live) {
  if (live$runSeconds[2L] == 0) return(1L)
  mean <- live$runSeconds[1L] / live$runSeconds[2L]
  max(1L, as.integer(floor(futureJobSeconds / max(mean, 1e-6))))
}

# Make the future of `job`, with what is left of its budget, carrying the
# packed problem when it is one of the first futures or its worker was found
# without it (`withProblem`). A plan that cannot send it (a lost worker that
# it takes for free) holds it until the plan is made anew (see
# collectFutures()).
submitFuture <- function(out, job, withProblem = FALSE) {
  run <- futureRunJob
  key <- out$key
  if (out$carry > 0L) {
    out$carry <- out$carry - 1L
    withProblem <- TRUE
  }
  packed <- if (withProblem || out$always) out$packed
  remaining <- max(0, job$until - now())
  globals <- list(run = run, job = job, key = key, packed = packed, remaining = remaining)
  observeStep("send", problem = !is.null(packed), bytes = sentBytes(globals))
  f <- tryCatch(future::future(run(job, key, packed, remaining), seed = FALSE, packages = "tavik",
                               globals = globals),
                FutureError = function(e) e)
  if (inherits(f, "FutureError")) {
    out$waiting[[length(out$waiting) + 1L]] <- job
  } else {
    out$futures[[length(out$futures) + 1L]] <- list(job = job, future = f, sent = now(),
                                                    due = futureDue(out, job))
  }
  invisible(out)
}

# When a future's value is due: as for the nodes of a cluster (see
# dueTime()), from the longest run of a start so far.
futureDue <- function(out, job) {
  dueTime(job, out$longest, out$runSeconds)
}

# The futures finished, as list(job = , result = ) for each, once there is
# at least one (or none is out). A future whose worker was lost, or that is
# overdue, is given up and its job sent again; one that found its worker
# without the problem is sent again with it. When the plan cannot send
# futures any more, the futures out are waited for, the plan is made anew
# (once a fit: future::plan() of the same plan starts its workers again)
# and the jobs held are sent.
collectFutures <- function(out) {
  results <- list()
  while (!length(results) && length(out$futures)) {
    done <- vapply(out$futures, function(item) {
      tryCatch(future::resolved(item$future), FutureError = function(e) TRUE)
    }, logical(1))
    overdue <- !done & vapply(out$futures, `[[`, numeric(1), "due") <= now()
    if (any(overdue)) giveUpFutures(out, which(overdue))
    if (!any(done)) {
      if (!any(overdue)) Sys.sleep(futurePollSeconds)
      next
    }
    taken <- out$futures[done]
    out$futures <- out$futures[!done]
    for (item in taken) {
      value <- tryCatch(future::value(item$future), FutureError = function(e) e)
      if (inherits(value, "FutureError")) {
        loseFuture(out, item$job, conditionMessage(value))
        submitFuture(out, item$job)
      } else if (isTRUE(value$needsProblem)) {
        out$misses <- out$misses + 1L
        if (out$misses >= out$capacity) out$always <- TRUE
        submitFuture(out, item$job, withProblem = TRUE)
      } else {
        seconds <- value$seconds[!is.na(value$seconds)]
        out$longest <- max(out$longest, seconds)
        results[[length(results) + 1L]] <- list(job = item$job, result = value)
      }
    }
    sendWaiting(out)
    if (length(out$waiting) && !length(out$futures)) renewFuturePlan(out)
  }
  results
}

# Send the jobs held while the plan has a worker free for them (once each:
# one that the plan cannot send is held again).
sendWaiting <- function(out) {
  free <- out$capacity - length(out$futures)
  if (free < 1L || !length(out$waiting)) return(invisible(out))
  taken <- out$waiting[seq_len(min(free, length(out$waiting)))]
  out$waiting <- out$waiting[-seq_along(taken)]
  for (job in taken) submitFuture(out, job)
  invisible(out)
}

# Give up the futures `which` that are overdue: their worker holds them,
# so the plan has a worker fewer; their jobs go to the others, and with no
# worker left the search ends.
giveUpFutures <- function(out, which) {
  items <- out$futures[which]
  out$futures <- out$futures[-which]
  for (item in items) {
    out$capacity <- out$capacity - 1L
    loseFuture(out, item$job, sprintf("it did not answer %.1f s after its job was sent", now() - item$sent))
    if (out$capacity < 1L) noFutureWorkers()
    out$waiting[[length(out$waiting) + 1L]] <- item$job
  }
  # The jobs wait for a worker that is free: a new future on a busy plan
  # would wait for one.
  sendWaiting(out)
}

# The plan sends no more futures: make it anew and send the jobs held.
renewFuturePlan <- function(out) {
  if (out$renewed) noFutureWorkers()
  out$renewed <- TRUE
  warning("parallel: the future plan sent no more futures after losing a worker; it is made anew ",
          "(future::plan() of the same plan) and the fit goes on.", call. = FALSE)
  strategies <- future::plan("list")
  future::plan(strategies, substitute = FALSE)
  # The workers made anew hold no problem.
  out$carry <- out$capacity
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

# A future's worker was lost, or is silent: a warning says when and which
# starts run again; a job lost for the second time ends the search.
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

