# The worker's side of a fit: what a process does with a job of starts
# (make each start's partition from its own stream, run it, keep the best
# of the job), and what a worker of a cluster or a future plan keeps of a
# fit between jobs. The session decides what each start is (search.R); the
# process that runs a start makes its partition, so the same seed gives the
# same fit in this session, on forked cores, on a cluster or a future plan.

# Run a chunk of starts in order and keep the best of them (the first on
# ties): make each start's partition (see makeStart()), run it and record
# how long the run took. A start begins only while the chunk's own clock is
# below `remaining` seconds; the clock is the worker's, so clocks of other
# machines never matter; each run is given the seconds left, so that the
# engine stops it between two passes once they are spent (`cut`). Nor does
# a start begin whose partition would not be made by then, judged by the
# last start of its kind that this process made (see startFits()): the
# chunk then ends with `timeUp`, which ends the search. `forceFirst`: the
# chunk's first start runs whatever the clock says (it is the fit's first
# start, so that every fit has a result). The random state of the process
# is left as it was.
runChunk <- function(problem, chunk, remaining, forceFirst, cache = newPlanCache()) {
  observeStep("job", chunk = chunk)
  started <- now()
  deadline <- started + remaining
  randomState <- saveRandomState()
  on.exit(restoreRandomState(randomState))
  useStreamKinds()
  size <- length(chunk$index)
  cf <- seconds <- rep(NA_real_, size)
  ran <- kept <- cut <- logical(size)
  kinds <- rep(NA_character_, size)
  best <- bestFresh <- NULL
  timeUp <- FALSE
  for (s in seq_len(size)) {
    forced <- s == 1L && forceFirst
    if (!forced && now() >= deadline) break
    kind <- chunk$starts[[s]]$kind
    if (!forced && !startFits(cache, kind, deadline)) {
      timeUp <- TRUE
      break
    }
    shared <- sharedParts(cache)
    making <- now()
    start <- makeStart(chunk$starts[[s]], problem, cache, chunk$bestClu, deadline)
    noteMaking(cache, kind, now() - making, shared)
    if (is.null(start) && !forced) break
    if (is.null(start)) start <- fallbackStart(chunk$starts[[s]], problem)
    kinds[s] <- start$kind
    runStarted <- now()
    result <- runStart(problem, start$clu, deadline - runStarted)
    seconds[s] <- now() - runStarted
    ran[s] <- TRUE
    cut[s] <- isTRUE(result$cut)
    if (result$noPass) {
      return(list(index = chunk$index, cf = cf, ran = ran, kept = kept, cut = cut, kinds = kinds,
                  seconds = seconds, best = best, noPass = list(start = chunk$index[s], cf = result$startCf),
                  timeUp = FALSE))
    }
    cf[s] <- result$cf
    kept[s] <- result$kept
    this <- list(index = chunk$index[s], cf = result$cf, clu = result$clu)
    best <- pickBest(list(best, this))
    if (start$kind != "perturbation") bestFresh <- pickBest(list(bestFresh, this))
  }
  list(index = chunk$index, cf = cf, ran = ran, kept = kept, cut = cut, kinds = kinds, seconds = seconds,
       best = best, bestFresh = bestFresh, noPass = NULL, timeUp = timeUp)
}

# Whether a start of `kind` can be made before `deadline`: the seconds the
# last start of that kind took to make in this process (`cache$making`,
# see noteMaking()) are fewer than those left. A kind not made yet is
# begun. Most starts are made in a moment, but a spectral start's k-means
# took 3 s at 100,000 units, and one begun half a second before the end of
# a 10-s budget ended the fit 2.6 s late (bench/budget.R).
startFits <- function(cache, kind, deadline) {
  seconds <- cache$making[kind]
  is.null(seconds) || is.na(seconds) || now() + seconds < deadline
}

# What the starts of a fit share in `cache` (the profiles, the distances of
# structural starts, the spectral decomposition), by their lengths: a start
# that makes one of them costs once what later starts of its kind do not.
# (Read field by field: a start of a small network takes some hundred
# microseconds, and a listing of the cache would add a tenth to it.)
sharedParts <- function(cache) {
  c(length(cache$profiles), length(cache$distances), length(cache$spectral))
}

# Keep the seconds a start of `kind` took to make, where it made nothing
# that the starts share (`shared`, the cache's parts before it): that of
# the next start of its kind.
noteMaking <- function(cache, kind, seconds, shared) {
  if (!identical(sharedParts(cache), shared)) return(invisible(NULL))
  making <- cache$making
  if (is.null(making)) making <- numeric(0)
  making[kind] <- seconds
  cache$making <- making
  invisible(NULL)
}

# The partition of a decided start (see newDecider()), from its stream. `bestClu` is the
# base of perturbations; `cache` keeps the fit's profiles and distances. A
# structural start whose distances are not made by `deadline` is given up
# (NULL), as is a k-means++ start whose seeding is not made by then, and
# either kind or a spectral start when its profiles are not made before it.
makeStart <- function(start, problem, cache, bestClu, deadline) {
  if (start$kind == "given") return(list(kind = "given", clu = start$clu))
  # The profiles that a structural, k-means++ or spectral start reads are
  # made once per fit, in about as long as a few passes (two seconds at a
  # million units): not begun once the budget is spent.
  if (start$kind %in% c("structural", "kmeanspp", "spectral") && is.null(cache$profiles) &&
      now() >= deadline) {
    return(NULL)
  }
  # Without its decomposition (failed, or not made within its share of the
  # time left) a spectral start is a k-means++ start.
  if (start$kind == "spectral" && !spectralReady(problem, cache, deadline)) start$kind <- "kmeanspp"
  seedStream(start$base, start$s)
  clu <- switch(start$kind,
                perturbation = perturbPartition(bestClu, problem$n, problem$nClu, start$share),
                random = drawStart(problem$n, problem$nClu),
                structural = structuralStart(problem, cachedProfiles(cache, problem), start$firstFresh,
                                             cache, deadline),
                kmeanspp = kmeansppStart(problem, cachedProfiles(cache, problem), deadline),
                spectral = spectralStart(problem, cache))
  if (is.null(clu)) return(NULL)
  checkStartFilled(clu, problem$n, problem$nClu, start$kind, start$s)
  list(kind = start$kind, clu = clu)
}

# The start that replaces a given-up start when it must run (the
# fit's first): a random one from its stream.
fallbackStart <- function(start, problem) {
  seedStream(start$base, start$s)
  list(kind = "random", clu = checkStartFilled(drawStart(problem$n, problem$nClu), problem$n,
                                              problem$nClu, "random", start$s))
}

# A start must put every unit into a cluster of its own mode and leave no
# cluster empty before it reaches a routine: a start that does not is a
# fault of its strategy, stopped here with an error that says so.
checkStartFilled <- function(clu, n, nClu, kind, s) {
  offsets <- modeOffsets(nClu)
  firstUnit <- modeOffsets(n)
  fault <- if (!is.numeric(clu) || length(clu) != sum(n) || anyNA(clu)) {
    sprintf("%d cluster numbers for %d units", length(clu), sum(n))
  }
  for (m in seq_along(n)) {
    if (!is.null(fault)) break
    labels <- clu[firstUnit[m] + seq_len(n[m])] - offsets[m]
    outside <- sum(labels < 0 | labels >= nClu[m])
    filled <- sum(tabulate(labels[labels >= 0 & labels < nClu[m]] + 1L, nClu[m]) > 0L)
    if (outside || filled != nClu[m]) {
      fault <- sprintf("%d units outside the %d clusters of mode %d and %d of them filled",
                       outside, nClu[m], m, filled)
    }
  }
  if (!is.null(fault)) {
    stop("internal error: ", strategyWords[[kind]], " ", s, " has ", fault,
         "; it was stopped before the clustering routine. Please report this.", call. = FALSE)
  }
  invisible(clu)
}

# Problems handed to cluster workers once per fit, looked up by key.
workerStore <- new.env(parent = emptyenv())

# Loads the package on a cluster worker. Its environment is the base
# environment, so that it travels to a worker that has not loaded the package.
workerLoad <- local(function(libDirs) {
  ok <- !inherits(try(loadNamespace("tavik", lib.loc = libDirs), silent = TRUE), "try-error") ||
    requireNamespace("tavik", quietly = TRUE)
  if (ok) as.character(getNamespaceVersion("tavik")) else NA_character_
}, baseenv())

# A worker keeps the problem of a fit (sent packed, see packProblem()) with
# the profiles and distances the session had made for it (a cache of its own
# from then on).
workerStoreProblem <- function(key, problem, cache = newPlanCache()) {
  # A problem left by an interrupted fit, or by an earlier fit, is of no
  # further use.
  rm(list = ls(workerStore, all.names = TRUE), envir = workerStore)
  if (inherits(problem, "tavikPackedProblem")) problem <- unpackProblem(problem)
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

# A worker of a socket cluster serves the jobs of a fit itself, over its
# connection to the session, until the session ends the fit: every
# message, each way, is one write. The parallel package writes a message
# in many small pieces, and on a connection without no-delay (which R sets
# only when a connection is made, so a user's cluster lacks it) each piece
# after the first waits for the other side's delayed acknowledgement: a
# round trip of a job took 89 ms on one machine, against 0.2 ms in one
# piece. First it says that it serves (or returns FALSE where it cannot
# tell its connection to the session: it looks for the only socket
# connection of the process).
workerServe <- function(key, tag) {
  socks <- Filter(function(i) identical(summary(getConnection(i))$class, "sockconn"),
                  as.integer(rownames(showConnections(all = TRUE))))
  if (length(socks) != 1L || !exists(key, envir = workerStore, inherits = FALSE)) return(FALSE)
  con <- getConnection(socks)
  writeMessage(con, list(type = "VALUE", value = "serving", success = TRUE, tag = tag))
  serveJobs(con, get(key, envir = workerStore))
  TRUE
}

# Run the jobs that come over `con` on the problem of `entry`, replying to
# each, until a message that is no job ends the fit.
serveJobs <- function(con, entry) {
  repeat {
    message <- unserialize(con)
    if (!is.list(message) || !identical(message$type, "tavikJob")) break
    value <- tryCatch(runChunk(entry$problem, message$job, message$remaining, isTRUE(message$job$forceFirst),
                               entry$cache), error = function(e) conditionMessage(e))
    writeMessage(con, list(type = "VALUE", value = value, success = !is.character(value), tag = message$tag))
  }
  invisible(TRUE)
}

# A served worker of a future plan: it keeps the fit's problem (`packed`,
# see packProblem()), connects back to the session (`address`: its machine's
# name and the port it listens on; "localhost" from the same machine), with
# no-delay on its side too, says the fit's token and serves the fit's jobs
# until the fit ends. A worker that cannot connect says why.
futureServe <- function(key, packed, address, token) {
  if (!exists(key, envir = workerStore, inherits = FALSE)) workerStoreProblem(key, packed)
  nodename <- Sys.info()[["nodename"]]
  host <- if (identical(nodename, address$nodename)) "localhost" else address$nodename
  con <- tryCatch(suppressWarnings(socketConnection(host, address$port, blocking = TRUE, open = "a+b",
                                                    timeout = address$seconds, options = "no-delay")),
                  error = function(e) e)
  if (inherits(con, "error")) return(list(served = FALSE, why = conditionMessage(con)))
  on.exit(close(con))
  writeMessage(con, list(type = "tavikHello", token = token, pid = Sys.getpid(), nodename = nodename))
  # A session that has gone ends the connection: the future ends with it.
  tryCatch(serveJobs(con, get(key, envir = workerStore)), error = function(e) NULL)
  list(served = TRUE)
}

# One message in one write.
writeMessage <- function(con, message) {
  writeBin(serialize(message, NULL, xdr = FALSE), con)
}

workerPid <- function() {
  Sys.getpid()
}

# A job in a future, with the fit's key: a worker that does not hold the
# fit's problem yet stores the packed problem that the future carries, or
# says that it needs it (the session sends the job again with it); a worker
# that serves several futures of a fit keeps the problem and the profiles
# made for it.
futureRunJob <- function(job, key, packed, remaining) {
  if (!exists(key, envir = workerStore, inherits = FALSE)) {
    if (is.null(packed)) return(list(needsProblem = TRUE))
    workerStoreProblem(key, packed)
  }
  entry <- get(key, envir = workerStore)
  runChunk(entry$problem, job, remaining, isTRUE(job$forceFirst), entry$cache)
}
