# The search of a fit: rounds of runs of the clustering routine, each from a
# starting partition (a fresh start by the fit's strategy, or a perturbation
# of the best partition so far), run serially or on workers, until the runs
# or the time budget are spent; and what a worker does with a chunk of
# starts. The session decides what each start is; the process that runs a
# start also makes its partition, from the start's own random stream.

# How much larger the perturbations of a round get for every round before
# it that did not lower the best criterion: slow enough that the search
# first tries a little further out, fast enough that the default range
# (0.15 to 0.4) reaches every unit after seven rounds without a gain.
shareGrowth <- 1.15
# The rounds without a gain after which the shares start again from the
# range asked for: by then the top of the default range moves every unit
# (0.4 * 1.15^7 > 1), and grown further every perturbation would be a fresh
# random start, far from the basins of the best partitions; with the growth
# kept up, a search stuck after 10 s stayed at the same partition for 200 s
# on hard two-mode networks (bench/results/quality-search-note.md).
staleCycle <- 8L

# Rounds without the search (their starts are independent; rounds only pace
# the progress display and bound the partitions held at once): each worker
# takes this many starts a round, so that the rounds' waits for their
# slowest start are few;
startsPerWorker <- 8L
# the partitions of a round hold at most about 2^24 cluster numbers (64 MB
# of integers), however many units and workers.
maxHeldClusterNumbers <- 2^24

# Tuning of the parallel path, in an environment so that the tests can send
# even the shortest starts to workers:
# - minSendSeconds: a fit whose runs are estimated to take less than 5 ms
#   (see estimatedRunSeconds()) stays in this session. Sending a start, reading its reply and folding it in costs
#   the session a few tenths of a millisecond, and every round waits for its
#   slowest start, so below this the workers gain less than they cost;
#   starting them costs some tens of milliseconds more.
# - jobSeconds: starts are sent in jobs of about 20 ms (a job's round trip,
#   about half a millisecond, then costs under 3% of it), never more than a
#   worker's share of a round.
parallelTuning <- new.env(parent = emptyenv())
parallelTuning$minSendSeconds <- 0.005
parallelTuning$jobSeconds <- 0.02

# The random stream of start s: R's default generator seeded with the fit's
# `base` plus s (stream 0 holds the session's decisions, see newDecider()).
# The session draws `base` once per fit; every random number a start's
# partition takes comes from its own stream, so start s is the same
# partition whichever process makes it and in whatever order the starts are
# made.
seedStream <- function(base, s) {
  set.seed((base + s) %% .Machine$integer.max)
}

# The generator's kinds of every stream, set once by the process that draws
# from the streams (seeding with them named costs more than the seeding).
useStreamKinds <- function() {
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
}

# The decider of a fit's starts, in this session and in start order: what
# start s is, without making its partition. The given start is the first;
# then, once there is a best partition and the search is on, start s is a
# perturbation of it unless a uniform draw of the session's generator (the
# fit's stream of decisions, seeded with the fit's base) is below
# `freshShare`; a perturbation takes a second draw, from which its share
# comes once its round begins (see perturbationShare()). Whether a start is
# fresh is known long before its round, so fresh starts can run ahead.
# Fresh starts follow the strategy: "random", "structural", "kmeanspp", or
# "mixed": a structural start first, then k-means++ and random starts in
# turn.
newDecider <- function(first, run, base) {
  fresh <- 0L
  function(s, searching) {
    if (s == 1L && !is.null(first)) return(list(s = s, kind = "given", clu = first))
    if (run$search && searching && stats::runif(1L) >= run$freshShare) {
      u <- if (length(run$perturbShare) == 2L) stats::runif(1L) else NA_real_
      return(list(s = s, kind = "perturbation", base = base, u = u))
    }
    fresh <<- fresh + 1L
    kind <- switch(run$strategy, mixed = if (fresh == 1L) "structural" else if (fresh %% 2L == 0L)
      "kmeanspp" else "random", run$strategy)
    list(s = s, kind = kind, base = base, firstFresh = fresh == 1L)
  }
}

# The share of the units a perturbation moves, set when its round begins:
# from the range `perturbShare` (a draw `u` of its stream places it in a
# range of two numbers), times `shareGrowth^(stale %% staleCycle)` after
# `stale` rounds in a row that did not lower the best criterion, at most 1.
perturbationShare <- function(start, run, stale) {
  range <- pmin(1, run$perturbShare * shareGrowth^(stale %% staleCycle))
  start$share <- if (length(range) == 2L) range[1L] + (range[2L] - range[1L]) * start$u else range
  start
}

# The partition of a decided start (see newDecider()), from its stream. `bestClu` is the
# base of perturbations; `cache` keeps the fit's profiles and distances. A
# structural start whose distances are not made by `deadline` is given up
# (NULL).
makeStart <- function(start, problem, cache, bestClu, deadline) {
  if (start$kind == "given") return(list(kind = "given", clu = start$clu))
  # Without its decomposition a spectral start is a k-means++ start.
  if (start$kind == "spectral" && !spectralReady(problem, cache)) start$kind <- "kmeanspp"
  seedStream(start$base, start$s)
  clu <- switch(start$kind,
                perturbation = perturbPartition(bestClu, problem$n, problem$nClu, start$share),
                random = drawStart(problem$n, problem$nClu),
                structural = structuralStart(problem, cachedProfiles(cache, problem), start$firstFresh,
                                             cache, deadline),
                kmeanspp = kmeansppStart(problem, cachedProfiles(cache, problem)),
                spectral = spectralStart(problem, cache))
  if (is.null(clu)) return(NULL)
  checkStartFilled(clu, problem$n, problem$nClu, start$kind, start$s)
  list(kind = start$kind, clu = clu)
}

# The start that replaces a given-up structural start when it must run (the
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

# Run the starts of a fit and keep the best. With a seed, every random number
# comes from R's default generator seeded with it, and the caller's random
# state is restored afterwards; without one the fit's streams are based on
# one draw from the caller's stream, which advances by it.
#
# Rounds: the best after a round (lowest criterion, then lowest start
# number) is the base of the next round's perturbations. With the search on,
# every round has `roundSize` starts whatever the number of workers, so the
# result does not depend on it. When the starts are long enough to be
# worth sending (see parallelTuning), the workers are started, once for the
# fit. `live`, an environment, holds the search's state as it goes (see
# runFit()).
runSearch <- function(problem, first, run, live = new.env(parent = emptyenv())) {
  callerState <- if (!is.null(run$seed)) seedRandomState(run$seed)
  base <- sample.int(.Machine$integer.max, 1L)
  if (is.null(callerState)) callerState <- saveRandomState()
  on.exit(restoreRandomState(callerState), add = TRUE)
  useStreamKinds()
  seedStream(base, 0L)
  live$clock <- now()
  live$deadline <- live$clock + run$timeLimit
  live$nStarts <- run$nStarts
  live$records <- startRecords(min(run$nStarts, firstRecords))
  live$best <- live$roundBest <- live$freshBest <- NULL
  live$stale <- 0L
  live$done <- 0L
  live$workers <- 1L
  live$runSeconds <- c(0, 0)
  live$guessedJobs <- live$failedGuesses <- live$restarts <- 0L
  bar <- newProgress(run$progress, run$nStarts, run$timeLimit, live$clock,
                     function(cf) unscaleCriterion(cf, problem))
  on.exit(bar$close(), add = TRUE)
  live$fold <- function(result) {
    foldResult(live, result)
    bar$update(live$done, live$best$cf)
  }
  cache <- newPlanCache()
  decide <- newDecider(first, run, base)
  running <- serialBackend(problem, cache)
  # No more local cores than starts after the first.
  backend <- run$backend
  if (backend$type == "fork") backend$workers <- min(backend$workers, run$nStarts - 1L)
  if (backend$workers > 1L && estimatedRunSeconds(problem) >= parallelTuning$minSendSeconds) {
    running <- startBackend(backend, problem, cache)
    on.exit(running$stop(), add = TRUE)
    live$workers <- running$workers
  }
  roundSize <- searchRoundSize(run, running$workers, sum(problem$n))
  if (is.null(running$runScheduled)) {
    roundSearch(live, problem, run, decide, running, roundSize, cache)
  } else {
    scheduledSearch(live, problem, run, decide, running, roundSize)
  }
  # The records end at the last start that ran.
  records <- lapply(live$records, `[`, seq_len(max(0L, which(live$records$ran))))
  records$kinds[!records$ran] <- NA_character_
  list(cf = records$cf, ran = records$ran, kept = records$kept, kinds = records$kinds,
       best = live$best, elapsed = now() - live$clock, workers = live$workers, restarts = live$restarts)
}

# How long a run from a random start may take: `runsPerCriterion` times the
# quickest of three evaluations of the criterion on a partition that
# takes no random numbers. Runs from random starts took 5 to 35 times as
# long as an evaluation (the bundled networks, planted ones of 300 and 1000
# units): 10 errs on the short side, so that workers are started only for
# starts that surely pay for them.
runsPerCriterion <- 10

estimatedRunSeconds <- function(problem) {
  clu <- unlist(lapply(seq_along(problem$n), function(m) {
    (seq_len(problem$n[m]) - 1L) %% problem$nClu[m] + modeOffsets(problem$nClu)[m]
  }))
  runsPerCriterion * min(vapply(1:3, function(i) {
    started <- now()
    problemCriterion(problem, clu)
    now() - started
  }, numeric(1)))
}

# The search in rounds, serially or through the future plan: the first start
# alone, then every round's starts decided, run, and the round ended before
# the next is decided.
roundSearch <- function(live, problem, run, decide, running, roundSize, cache) {
  firstResult <- runChunk(problem, list(index = 1L, starts = list(decide(1L, FALSE))), run$timeLimit,
                          TRUE, cache)
  live$fold(firstResult)
  stopOnNoPass(list(firstResult), live$records$kinds, problem)
  last <- 1L
  roundEnd <- min(roundSize, run$nStarts)
  repeat {
    if (now() >= live$deadline) break
    starts <- list()
    for (s in seq_len(roundEnd - last) + last) {
      if (now() >= live$deadline) break
      start <- decide(s, !is.null(live$roundBest))
      if (start$kind == "perturbation") start <- perturbationShare(start, run, live$stale)
      starts[[length(starts) + 1L]] <- start
    }
    jobs <- makeJobs(starts, live$roundBest$clu, running$workers, firstResult$seconds[1L])
    results <- running$runJobs(jobs, live$deadline - now(), live$fold)
    stopOnNoPass(results, live$records$kinds, problem)
    # The fit's first start belongs to its first round.
    if (last == 1L) results <- c(list(firstResult), results)
    endRound(live, run, pickBest(lapply(results, `[[`, "best")),
             pickBest(lapply(results, `[[`, "bestFresh")))
    last <- roundEnd
    if (last >= run$nStarts) break
    roundEnd <- min(last + roundSize, run$nStarts)
  }
  invisible(live)
}

# Rounds ahead of the current one whose fresh starts may run before it ends:
# a round waits for its slowest start (and the first round for the
# structural start, which takes longest), and the workers fill the wait
# with fresh starts of later rounds, whose partitions do not depend on the
# best so far. Sixteen rounds hold about 32 fresh starts with the default
# shares, enough to cover the first structural start of 1000 units on 4
# workers, and few enough that a time budget ends with the search, not with
# fresh starts run far ahead.
lookaheadRounds <- 16L

# Rounds ahead of the current one whose perturbations may run before it
# ends, on the guess that the rounds before them bring no gain (most rounds
# of a long search bring none): such a start is perturbed from the best so
# far with the share that many more stale rounds give. When its round
# begins, a start whose guess held counts as if it had been sent then (it is
# the same start: the same base, share and stream); one whose guess failed
# is dropped and sent again. With rounds of 8 starts, of which about 6 are
# perturbations, 8 workers otherwise idle while a round waits for its
# slowest start (4.8 times the serial starts on 8 cores); two rounds keep
# them busy and bound what a gain throws away to two rounds' perturbations.
guessedRounds <- 2L

# The search on workers that take one job after another: the starts of the
# current round (its perturbations once the round before it has ended),
# then those of up to `lookaheadRounds` later rounds that may run before it
# (see openStarts()), each job sent to the first idle worker. A round ends
# when all its starts have reported; its best (with those before) is the
# base of the next round, so the fit does not depend on the order in which
# the results come, nor on the number of workers.
scheduledSearch <- function(live, problem, run, decide, running, roundSize) {
  nStarts <- run$nStarts
  # The rounds decided and not yet ended, by number; an ended round is
  # dropped, so that memory does not grow with the rounds.
  rounds <- new.env(parent = emptyenv())
  # Guessed jobs still out whose guess failed, by id: their results are dropped.
  failed <- new.env(parent = emptyenv())
  decided <- 0L
  current <- 1L
  jobs <- 0L
  lastRound <- (nStarts - 1L) %/% roundSize + 1L
  noPass <- FALSE
  results <- list()
  key <- function(r) as.character(r)
  decideRound <- function(r) {
    index <- seq.int((r - 1L) * roundSize + 1L, min(r * roundSize, nStarts))
    starts <- lapply(index, function(s) decide(s, r > 1L))
    assign(key(r), list(starts = starts, kinds = vapply(starts, `[[`, character(1), "kind"), index = index,
                        sent = logical(length(index)), left = length(index), best = NULL, fresh = NULL,
                        guesses = list()),
           envir = rounds)
    decided <<- r
  }
  # The starts of round r that may be sent now: any of the current round;
  # of a later round its fresh starts, or once they are sent, within
  # `guessedRounds` and with a best partition to perturb, its perturbations
  # on a guess.
  openStarts <- function(r, round) {
    unsent <- !round$sent
    if (r == current) return(which(unsent))
    fresh <- which(unsent & round$kinds != "perturbation")
    if (length(fresh) || r > current + guessedRounds || is.null(live$roundBest)) return(fresh)
    which(unsent)
  }
  nextJob <- function() {
    if (noPass || current > lastRound) return(NULL)
    first <- decided == 0L || (current == 1L && !rounds[["1"]]$sent[1L])
    if (!first && now() >= live$deadline) return(NULL)
    for (r in seq.int(current, min(lastRound, current + lookaheadRounds))) {
      if (decided < r) decideRound(r)
      round <- rounds[[key(r)]]
      open <- openStarts(r, round)
      if (!length(open)) next
      open <- open[seq_len(if (first) 1L else min(length(open), startsPerJob(live)))]
      round$sent[open] <- TRUE
      stale <- live$stale + (r - current)
      starts <- lapply(round$starts[open], function(start) {
        if (start$kind == "perturbation") perturbationShare(start, run, stale) else start
      })
      jobs <<- jobs + 1L
      job <- list(index = round$index[open], starts = starts, forceFirst = first, id = jobs)
      if (any(round$kinds[open] == "perturbation")) {
        job$bestClu <- live$roundBest$clu
        if (r > current) {
          job$guessedRound <- r
          round$guesses[[key(jobs)]] <- list(open = open, base = live$roundBest$index, stale = stale)
          live$guessedJobs <- live$guessedJobs + 1L
        }
      }
      assign(key(r), round, envir = rounds)
      return(job)
    }
    NULL
  }
  # A result counts in its round and in the search.
  count <- function(result) {
    live$fold(result)
    if (!is.null(result$noPass)) {
      noPass <<- TRUE
      results[[length(results) + 1L]] <<- result
    }
    r <- key((result$index[1L] - 1L) %/% roundSize + 1L)
    round <- rounds[[r]]
    round$left <- round$left - length(result$index)
    round$best <- pickBest(list(round$best, result$best))
    round$fresh <- pickBest(list(round$fresh, result$bestFresh))
    assign(r, round, envir = rounds)
  }
  # End the rounds that have all their results, in order, settling the
  # guesses of each round as it becomes the current one.
  endRounds <- function() {
    while (current <= decided && rounds[[key(current)]]$left == 0L) {
      ended <- rounds[[key(current)]]
      endRound(live, run, ended$best, ended$fresh)
      rm(list = key(current), envir = rounds)
      current <<- current + 1L
      if (current <= decided) settleGuesses(current)
    }
  }
  # Round r has begun: a guessed job whose base and share are those of the
  # round counts (its result now, or when it comes); the starts of one whose
  # guess failed are sent again, and its result is dropped.
  settleGuesses <- function(r) {
    round <- rounds[[key(r)]]
    held <- list()
    for (id in names(round$guesses)) {
      guess <- round$guesses[[id]]
      if (identical(guess$base, live$roundBest$index) && guess$stale == live$stale) {
        if (!is.null(guess$result)) held[[length(held) + 1L]] <- guess$result
        next
      }
      round$sent[guess$open] <- FALSE
      if (is.null(guess$result)) assign(id, TRUE, envir = failed)
      live$failedGuesses <- live$failedGuesses + 1L
    }
    round$guesses <- list()
    assign(key(r), round, envir = rounds)
    for (result in held) count(result)
  }
  fold <- function(result, job) {
    id <- key(job$id)
    if (exists(id, envir = failed, inherits = FALSE)) {
      rm(list = id, envir = failed)
      return(invisible(NULL))
    }
    r <- job$guessedRound
    if (!is.null(r) && r > current) {
      # still a guess: held until its round begins
      round <- rounds[[key(r)]]
      round$guesses[[id]]$result <- result
      assign(key(r), round, envir = rounds)
      return(invisible(NULL))
    }
    count(result)
    endRounds()
  }
  running$runScheduled(nextJob, fold, live$deadline)
  stopOnNoPass(results, live$records$kinds, problem)
  invisible(live)
}

# Starts in a job on the workers: one while a run takes `jobSeconds` or
# more (judged by the runs so far), else as many as take about that long.
startsPerJob <- function(live) {
  if (live$runSeconds[2L] == 0) return(1L)
  mean <- live$runSeconds[1L] / live$runSeconds[2L]
  max(1L, as.integer(floor(parallelTuning$jobSeconds / max(mean, 1e-6))))
}

# Fold one chunk's result into the search's state: its records, and the
# best so far (which the next round's perturbations take as their base only
# once the round is over, see endRound()).
foldResult <- function(live, result) {
  ran <- result$index[result$ran]
  if (length(ran)) {
    live$records <- growRecords(live$records, max(ran), live$nStarts)
    at <- match(ran, result$index)
    live$records$cf[ran] <- result$cf[at]
    live$records$kept[ran] <- result$kept[at]
    live$records$kinds[ran] <- result$kinds[at]
    live$records$ran[ran] <- TRUE
  }
  live$best <- pickBest(list(live$best, result$best))
  live$done <- live$done + length(ran)
  seconds <- result$seconds[!is.na(result$seconds)]
  live$runSeconds <- live$runSeconds + c(sum(seconds), length(seconds))
  invisible(live)
}

# The end of a round, `best` the best of its starts and `fresh` the best of
# its fresh ones: the better of `best` and the base of its perturbations
# becomes the base of the next round's, and the rounds in a row without a
# better one are counted. After `restartRounds` of them the search begins
# again from the best fresh start since it last began (once there is one
# other than the base),
# as a new fit would from the best of its fresh starts: the base and the
# count start anew, while the fit's best partition (`live$best`) is kept. A
# search stuck in one basin for that long seldom leaves it, and on hard
# networks fits that began again in this way reached the best known
# partitions more often than one search of the same time
# (bench/results/quality-restarts-note.md).
endRound <- function(live, run, best, fresh) {
  before <- live$roundBest
  live$roundBest <- pickBest(list(before, best))
  live$stale <- if (!is.null(before) && identical(live$roundBest$index, before$index)) live$stale + 1L else 0L
  # A fresh start that is the base itself is no place to begin again from.
  if (!is.null(fresh) && !identical(fresh$index, live$roundBest$index)) {
    live$freshBest <- pickBest(list(live$freshBest, fresh))
  }
  if (run$search && live$stale >= run$restartRounds && !is.null(live$freshBest)) {
    live$roundBest <- live$freshBest
    live$freshBest <- NULL
    live$stale <- 0L
    live$restarts <- live$restarts + 1L
  }
  invisible(live)
}

# The decided starts of a round in jobs of consecutive starts: one start a
# job when a start takes `jobSeconds` or more (judged by the first start's
# run of `firstSeconds`), else as many as take about that long, but never
# more than a worker's share of the round. Perturbations carry their base.
makeJobs <- function(starts, bestClu, workers, firstSeconds) {
  if (!length(starts)) return(list())
  perJob <- max(1L, min(ceiling(length(starts) / workers),
                        floor(parallelTuning$jobSeconds / max(firstSeconds, 1e-6))))
  parts <- split(seq_along(starts), (seq_along(starts) - 1L) %/% perJob)
  lapply(unname(parts), function(p) {
    chunk <- list(index = vapply(starts[p], `[[`, numeric(1), "s"), starts = starts[p])
    if (any(vapply(starts[p], `[[`, character(1), "kind") == "perturbation")) chunk$bestClu <- bestClu
    chunk
  })
}

# The records of the starts (criterion, whether it ran, whether it kept its
# start, how it was made) are allocated for this many starts at first and
# doubled as starts run, so that memory grows with the starts run, not with
# nStarts: a cap of 1e9 starts with a time budget allocates nothing for it.
firstRecords <- 1024L

startRecords <- function(size) {
  list(cf = rep(NA_real_, size), ran = logical(size), kept = logical(size),
       kinds = rep(NA_character_, size))
}

growRecords <- function(records, needed, nStarts) {
  size <- length(records$cf)
  if (needed <= size) return(records)
  size <- min(nStarts, max(needed, 2 * size))
  fresh <- startRecords(size - length(records$cf))
  Map(c, records, fresh)
}

# Starts per round: `roundSize` with the search on; without it, rounds sized
# for the workers, within the partitions held at once.
searchRoundSize <- function(run, workers, nUnits) {
  if (run$search) return(run$roundSize)
  roundSize <- startsPerWorker * workers
  min(roundSize, max(workers, workers * floor(maxHeldClusterNumbers / (workers * nUnits))))
}

# A start whose criterion was not finite ran no pass: say which (the first
# in start order) and why.
stopOnNoPass <- function(results, kinds, problem) {
  noPass <- Filter(Negate(is.null), lapply(results, `[[`, "noPass"))
  if (!length(noPass)) return(invisible(NULL))
  s <- min(vapply(noPass, `[[`, numeric(1), "start"))
  startCf <- noPass[[which(vapply(noPass, `[[`, numeric(1), "start") == s)]]$cf
  what <- strategyWords[[kinds[s]]]
  stopUser("the criterion of ", if (kinds[s] == "given") what else paste(what, s), " is ",
           format(startCf), ", not a finite number, so the clustering routine ran no pass. ",
           noPassCause(problem))
}

# Why a criterion is not finite, in the user's terms: infinite bounds with
# borderType "outside", or else values too large for the criterion (which
# the scaling of the problem should have prevented).
noPassCause <- function(problem) {
  bounds <- c(problem$bordersMatLower, problem$bordersMatUpper, problem$bordersSeperateLower,
              problem$bordersSeperateUpper)
  if (problem$borderType == "outside" && any(is.infinite(bounds))) {
    return(paste0("Bounds that push block means to infinity (borderType \"outside\" with -Inf or Inf ",
                  "bounds) cause this; give finite bounds."))
  }
  "The values of network or the weights are too large for the criterion to be computed; divide them by a constant first."
}

# Run the clustering routine from one partition (counted from 0), then score
# the partition it returns with the criterion routine, so that the criterion
# reported is that of the partition reported.
runStart <- function(problem, clu) {
  if (identical(problem$engine, "sums")) return(runSumsStart(problem, clu))
  fit <- runRoutine(problem, "tavik", clu)
  # No pass runs when the starting criterion is not finite: the routine then
  # returns the largest double and an empty partition.
  if (!length(fit$bestClu) || !(fit$bestCf < .Machine$double.xmax)) {
    startCf <- runRoutine(problem, "critFunction", clu)
    return(list(cf = NA_real_, clu = NULL, noPass = TRUE, startCf = startCf, kept = FALSE))
  }
  cf <- runRoutine(problem, "critFunction", fit$bestClu)
  keepStartIfBetter(problem, clu, list(cf = cf, clu = fit$bestClu, noPass = FALSE, startCf = NA_real_,
                                       kept = FALSE))
}

# The routine's block means are unweighted means of the cells, so with
# unequal weights a pass can raise the weighted criterion: a run may end
# worse than it began. Such a run keeps its starting partition (marked
# `kept`), so that no start, and no step of the search, ever makes a
# partition worse.
keepStartIfBetter <- function(problem, clu, result) {
  startCf <- runRoutine(problem, "critFunction", clu)
  if (is.finite(startCf) && !(result$cf <= startCf)) {
    result$cf <- startCf
    result$clu <- as.integer(clu)
    result$kept <- TRUE
  }
  result
}

# Run a chunk of starts in order and keep the best of them (the first on
# ties): make each start's partition (see makeStart()), run it and record
# how long the run took. A start begins only while the chunk's own clock is
# below `remaining` seconds; the clock is the worker's, so clocks of other
# machines never matter. `forceFirst`: the chunk's first start runs whatever
# the clock says (it is the fit's first start, so that every fit has a
# result). The random state of the process is left as it was.
runChunk <- function(problem, chunk, remaining, forceFirst, cache = newPlanCache()) {
  started <- now()
  deadline <- started + remaining
  randomState <- saveRandomState()
  on.exit(restoreRandomState(randomState))
  useStreamKinds()
  size <- length(chunk$index)
  cf <- seconds <- rep(NA_real_, size)
  ran <- kept <- logical(size)
  kinds <- rep(NA_character_, size)
  best <- bestFresh <- NULL
  for (s in seq_len(size)) {
    forced <- s == 1L && forceFirst
    if (!forced && now() >= deadline) break
    start <- makeStart(chunk$starts[[s]], problem, cache, chunk$bestClu, deadline)
    if (is.null(start) && !forced) break
    if (is.null(start)) start <- fallbackStart(chunk$starts[[s]], problem)
    kinds[s] <- start$kind
    runStarted <- now()
    result <- runStart(problem, start$clu)
    seconds[s] <- now() - runStarted
    ran[s] <- TRUE
    if (result$noPass) {
      return(list(index = chunk$index, cf = cf, ran = ran, kept = kept, kinds = kinds, seconds = seconds,
                  best = best, noPass = list(start = chunk$index[s], cf = result$startCf)))
    }
    cf[s] <- result$cf
    kept[s] <- result$kept
    this <- list(index = chunk$index[s], cf = result$cf, clu = result$clu)
    best <- pickBest(list(best, this))
    if (start$kind != "perturbation") bestFresh <- pickBest(list(bestFresh, this))
  }
  list(index = chunk$index, cf = cf, ran = ran, kept = kept, kinds = kinds, seconds = seconds, best = best,
       bestFresh = bestFresh, noPass = NULL)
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
