# The search of a fit: rounds of runs of the clustering routine, each from a
# starting partition (a fresh start by the fit's strategy, or a perturbation
# of the best partition so far), run serially or on workers, until the runs
# or the time budget are spent. The session decides what each start is; the
# process that runs a start makes its partition, from the start's own random
# stream (worker.R); the rounds are scheduled over the back-end in
# schedule.R.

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
# - lateSeconds: a worker whose job has not answered 5 s (plus twice the
#   longest start so far) after the end of the job's budget is taken for
#   lost (see answerDue()), so that a host that stops answering cannot hold
#   a fit with a time limit much beyond it; a healthy worker answers within
#   one start's run of the end.
parallelTuning$lateSeconds <- 5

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
# Fresh starts follow the strategy (see freshKind()).
newDecider <- function(first, run, base) {
  fresh <- 0L
  function(s, searching) {
    if (s == 1L && !is.null(first)) return(list(s = s, kind = "given", clu = first))
    if (run$search && searching && stats::runif(1L) >= run$freshShare) {
      u <- if (length(run$perturbShare) == 2L) stats::runif(1L) else NA_real_
      return(list(s = s, kind = "perturbation", base = base, u = u))
    }
    fresh <<- fresh + 1L
    kind <- freshKind(run$strategy, fresh, isTRUE(run$atScale))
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
# runFit()). No start begins after `deadline` (by default the budget from
# now; a fit's counts from the call's start, so that it bounds the reading
# of the network and the model too). `budgetEnd` is when the call's budget
# ends (the deadline plus what is kept for the polish and the result): the
# progress display tells the time left to it.
runSearch <- function(problem, first, run, live = new.env(parent = emptyenv()),
                      deadline = now() + run$timeLimit, budgetEnd = deadline) {
  callerState <- if (!is.null(run$seed)) seedRandomState(run$seed)
  base <- sample.int(.Machine$integer.max, 1L)
  if (is.null(callerState)) callerState <- saveRandomState()
  on.exit(restoreRandomState(callerState), add = TRUE)
  useStreamKinds()
  seedStream(base, 0L)
  live$clock <- now()
  live$deadline <- deadline
  live$nStarts <- run$nStarts
  live$records <- startRecords(min(run$nStarts, firstRecords))
  live$best <- live$roundBest <- live$freshBest <- NULL
  live$stale <- 0L
  live$done <- 0L
  live$workers <- 1L
  live$runSeconds <- c(0, 0)
  live$guessedJobs <- live$failedGuesses <- live$restarts <- 0L
  live$interrupted <- FALSE
  live$endedBest <- NULL
  live$sinceGain <- 0L
  live$stoppedNoGain <- FALSE
  live$lastCounted <- run$nStarts
  bar <- newProgress(run$progress, run$nStarts, run$timeLimit, budgetEnd,
                     function(cf) unscaleCriterion(cf, problem))
  on.exit(bar$close(), add = TRUE)
  live$fold <- function(result) {
    foldResult(live, result)
    bar$update(live$done, live$best$cf)
  }
  cache <- newPlanCache()
  backend <- searchBackend(run$backend, problem, cache, run$nStarts)
  on.exit(backend$stop(), add = TRUE)
  live$workers <- backend$workers
  roundSize <- searchRoundSize(run, backend$workers, sum(problem$n))
  searchRounds(live, problem, run, newDecider(first, run, base), backend, roundSize)
  if (live$stoppedNoGain) {
    # Workers may have run fresh starts of rounds after the last one: the
    # fit is that of the rounds up to it, as a serial search makes it.
    live$best <- live$endedBest
    live$records$ran[seq_along(live$records$ran) > live$lastCounted] <- FALSE
  }
  # The records end at the last start that ran.
  records <- lapply(live$records, `[`, seq_len(max(0L, which(live$records$ran))))
  records$kinds[!records$ran] <- NA_character_
  list(cf = records$cf, ran = records$ran, kept = records$kept, cut = records$cut, kinds = records$kinds,
       best = live$best, elapsed = now() - live$clock, workers = live$workers, restarts = live$restarts,
       interrupted = isTRUE(live$interrupted), stoppedNoGain = live$stoppedNoGain,
       stopRounds = run$stopRounds)
}

# The back-end a fit's starts run on: the one asked for, started once for
# the fit, when the starts are long enough to be worth sending (see
# parallelTuning), else this session. No more local cores than starts after
# the first.
searchBackend <- function(backend, problem, cache, nStarts) {
  if (backend$type == "fork") backend$workers <- min(backend$workers, nStarts - 1L)
  if (backend$workers > 1L && (runSeconds <- estimatedRunSeconds(problem)) >= parallelTuning$minSendSeconds) {
    return(startBackend(backend, problem, cache, runSeconds))
  }
  serialBackend(problem, cache)
}

# How long a run from a random start may take: `runsPerCriterion` times the
# quickest of three evaluations of the criterion on a partition that
# takes no random numbers. Runs from random starts took 5 to 35 times as
# long as an evaluation (the bundled networks, planted ones of 300 and 1000
# units): 10 errs on the short side, so that workers are started only for
# starts that surely pay for them.
runsPerCriterion <- 10

estimatedRunSeconds <- function(problem) {
  clu <- dealtPartition(problem)
  runsPerCriterion * min(vapply(1:3, function(i) {
    started <- now()
    problemCriterion(problem, clu)
    now() - started
  }, numeric(1)))
}

# The partition of the units of every mode dealt round its clusters in
# turn (counted from 0 as the routines count): every cluster filled where
# a mode has as many units as clusters, and no random number taken.
dealtPartition <- function(problem) {
  unlist(lapply(seq_along(problem$n), function(m) {
    (seq_len(problem$n[m]) - 1L) %% problem$nClu[m] + modeOffsets(problem$nClu)[m]
  }))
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
    live$records$cut[ran] <- result$cut[at]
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
# its fresh ones. The best of the rounds ended so far (`endedBest`) and the
# rounds in a row that did not lower it are kept for the rule that ends the
# default search (`stopRounds`, infinite with nStarts or timeLimit): rounds
# end in order, so it stops after the same round on every back-end.
# Then the better of `best` and the base of its perturbations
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
  endedBest <- live$endedBest
  live$endedBest <- pickBest(list(endedBest, best))
  gained <- !identical(live$endedBest$index, endedBest$index)
  live$sinceGain <- if (gained) 0L else live$sinceGain + 1L
  if (live$sinceGain >= run$stopRounds) live$stoppedNoGain <- TRUE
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

# The records of the starts (criterion, whether it ran, whether it kept its
# start, whether the budget cut its run, how it was made) are allocated for this many starts at first and
# doubled as starts run, so that memory grows with the starts run, not with
# nStarts: a cap of 1e9 starts with a time budget allocates nothing for it.
firstRecords <- 1024L

startRecords <- function(size) {
  list(cf = rep(NA_real_, size), ran = logical(size), kept = logical(size), cut = logical(size),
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
  # The rule that ends the default search counts rounds, which must not
  # depend on the workers.
  if (run$search || is.finite(run$stopRounds)) return(run$roundSize)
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
