# The round scheduler of the search, over any back-end that offers submit
# (a job to an idle worker) and collect (the jobs finished since): the
# starts of the current round (its perturbations once the round before it
# has ended), then those of up to `lookaheadRounds` later rounds that may
# run before it (see openStarts()), each job given to the first idle
# worker. A round ends when all its starts have reported; its best (with
# those before) is the base of the next round, so the fit depends neither
# on the order in which the results come nor on the number of workers.
# Serially the same steps run one job at a time.
#
# A back-end is a list: `workers` (at the start of the fit), `capacity()`
# (the workers it has now), `submit(job, remaining)` (remaining: the
# seconds of the budget left), `collect()` (waits until some job has
# finished and returns list(job = , result = ) for each) and `stop()`; it
# may size its jobs itself (`startsPerJob(live)`, the starts a job holds).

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

# The scheduler's state: `rounds` holds the rounds decided and not yet
# ended, by number (an ended round is dropped, so that memory does not grow
# with the rounds); `failed` the ids of guessed jobs still out whose guess
# failed (their results are dropped); `noPass` the results of starts that
# ran no pass.
newSchedule <- function(live, run, decide, roundSize, startsPerJob) {
  state <- new.env(parent = emptyenv())
  state$live <- live
  state$run <- run
  state$decide <- decide
  state$roundSize <- roundSize
  state$startsPerJob <- startsPerJob
  state$lastRound <- (run$nStarts - 1L) %/% roundSize + 1L
  state$rounds <- new.env(parent = emptyenv())
  state$failed <- new.env(parent = emptyenv())
  state$decided <- 0L
  state$current <- 1L
  state$jobs <- 0L
  state$out <- 0L
  state$noPass <- list()
  state
}

roundKey <- function(r) as.character(r)

roundOf <- function(state, s) (s - 1L) %/% state$roundSize + 1L

# Decide the starts of round r (after those of every round before it: the
# session's decisions are drawn in start order).
decideRound <- function(state, r) {
  index <- seq.int((r - 1L) * state$roundSize + 1L, min(r * state$roundSize, state$run$nStarts))
  decide <- state$decide
  starts <- lapply(index, function(s) decide(s, r > 1L))
  assign(roundKey(r), list(starts = starts, kinds = vapply(starts, `[[`, character(1), "kind"),
                           index = index, sent = logical(length(index)), left = length(index),
                           best = NULL, fresh = NULL, guesses = list()),
         envir = state$rounds)
  state$decided <- r
}

# The starts of round r that may be sent now: any of the current round; of
# a later round its fresh starts, or once they are sent, within
# `guessedRounds` and with a best partition to perturb, its perturbations
# on a guess.
openStarts <- function(state, r, round) {
  unsent <- !round$sent
  if (r == state$current) return(which(unsent))
  fresh <- which(unsent & round$kinds != "perturbation")
  if (length(fresh) || r > state$current + guessedRounds || is.null(state$live$roundBest)) return(fresh)
  which(unsent)
}

# The next job to send, or NULL when there is none for now. The fit's first
# start goes alone and runs whatever the clock says, so that every fit has a
# result; past the deadline nothing else is sent.
nextJob <- function(state) {
  if (length(state$noPass) || state$current > state$lastRound) return(NULL)
  first <- state$decided == 0L || (state$current == 1L && !state$rounds[["1"]]$sent[1L])
  if (!first && now() >= state$live$deadline) return(NULL)
  for (r in seq.int(state$current, min(state$lastRound, state$current + lookaheadRounds))) {
    if (state$decided < r) decideRound(state, r)
    open <- openStarts(state, r, state$rounds[[roundKey(r)]])
    if (!length(open)) next
    return(makeJob(state, r, open[seq_len(if (first) 1L else min(length(open), state$startsPerJob()))],
                   first))
  }
  NULL
}

# A job of the starts `open` of round r, marked as sent. Its perturbations
# carry their base and the share of the stale rounds so far, plus those
# guessed to come before round r; a job of a later round holds its guess.
makeJob <- function(state, r, open, first) {
  live <- state$live
  round <- state$rounds[[roundKey(r)]]
  round$sent[open] <- TRUE
  stale <- live$stale + (r - state$current)
  starts <- lapply(round$starts[open], function(start) {
    if (start$kind == "perturbation") perturbationShare(start, state$run, stale) else start
  })
  state$jobs <- state$jobs + 1L
  job <- list(index = round$index[open], starts = starts, forceFirst = first, id = state$jobs)
  if (any(round$kinds[open] == "perturbation")) {
    job$bestClu <- live$roundBest$clu
    if (r > state$current) {
      job$guessedRound <- r
      round$guesses[[roundKey(job$id)]] <- list(open = open, base = live$roundBest$index, stale = stale)
      live$guessedJobs <- live$guessedJobs + 1L
    }
  }
  assign(roundKey(r), round, envir = state$rounds)
  job
}

# A job's result has come: dropped if its guess failed, held while its
# round has not begun, else counted, and the rounds it completes ended.
takeResult <- function(state, result, job) {
  # A worker that could not make its next start in the time left ends the
  # search: no further job is sent.
  if (isTRUE(result$timeUp)) state$live$deadline <- min(state$live$deadline, now())
  # After the round that ended the search, results only come from starts
  # run ahead of their round, which the fit does not count.
  if (state$live$stoppedNoGain) return(invisible(state))
  id <- roundKey(job$id)
  if (exists(id, envir = state$failed, inherits = FALSE)) {
    rm(list = id, envir = state$failed)
    return(invisible(state))
  }
  r <- job$guessedRound
  if (!is.null(r) && r > state$current) {
    round <- state$rounds[[roundKey(r)]]
    round$guesses[[id]]$result <- result
    assign(roundKey(r), round, envir = state$rounds)
    return(invisible(state))
  }
  countResult(state, result)
  endRounds(state)
}

# A result counts in its round and in the search.
countResult <- function(state, result) {
  state$live$fold(result)
  if (!is.null(result$noPass)) state$noPass[[length(state$noPass) + 1L]] <- result
  key <- roundKey(roundOf(state, result$index[1L]))
  round <- state$rounds[[key]]
  round$left <- round$left - length(result$index)
  round$best <- pickBest(list(round$best, result$best))
  round$fresh <- pickBest(list(round$fresh, result$bestFresh))
  assign(key, round, envir = state$rounds)
}

# End the rounds that have all their results, in order, settling the
# guesses of each round as it becomes the current one.
endRounds <- function(state) {
  while (state$current <= state$decided && state$rounds[[roundKey(state$current)]]$left == 0L) {
    ended <- state$rounds[[roundKey(state$current)]]
    endRound(state$live, state$run, ended$best, ended$fresh)
    rm(list = roundKey(state$current), envir = state$rounds)
    if (state$live$stoppedNoGain) {
      state$lastRound <- state$current
      state$live$lastCounted <- max(ended$index)
      state$current <- state$current + 1L
      break
    }
    state$current <- state$current + 1L
    if (state$current <= state$decided) settleGuesses(state, state$current)
  }
  invisible(state)
}

# Round r has begun: a guessed job whose base and share are those of the
# round counts (its result now, or when it comes); the starts of one whose
# guess failed are sent again, and its result is dropped.
settleGuesses <- function(state, r) {
  live <- state$live
  round <- state$rounds[[roundKey(r)]]
  held <- list()
  for (id in names(round$guesses)) {
    guess <- round$guesses[[id]]
    if (identical(guess$base, live$roundBest$index) && guess$stale == live$stale) {
      if (!is.null(guess$result)) held[[length(held) + 1L]] <- guess$result
      next
    }
    round$sent[guess$open] <- FALSE
    if (is.null(guess$result)) assign(id, TRUE, envir = state$failed)
    live$failedGuesses <- live$failedGuesses + 1L
  }
  round$guesses <- list()
  assign(roundKey(r), round, envir = state$rounds)
  for (result in held) countResult(state, result)
}

# Fill every idle worker of `backend` with a job, collect what has
# finished, and again, until no job is out and none is left to send.
runSchedule <- function(state, backend) {
  repeat {
    while (state$out < backend$capacity()) {
      job <- nextJob(state)
      if (is.null(job)) break
      backend$submit(job, max(0, state$live$deadline - now()))
      state$out <- state$out + 1L
    }
    if (state$out == 0L) break
    for (done in backend$collect()) {
      state$out <- state$out - 1L
      takeResult(state, done$result, done$job)
    }
  }
  invisible(state)
}

# The search of a fit over a back-end (see runSearch()).
searchRounds <- function(live, problem, run, decide, backend, roundSize) {
  perJob <- if (is.null(backend$startsPerJob)) function() startsPerJob(live) else function() backend$startsPerJob(live)
  state <- newSchedule(live, run, decide, roundSize, perJob)
  lost <- tryCatch({
    runSchedule(state, backend)
    NULL
  }, tavikNoWorkers = function(e) e)
  stopOnNoPass(state$noPass, live$records$kinds, problem)
  if (!is.null(lost)) endWithoutWorkers(live, conditionMessage(lost))
  invisible(live)
}

# Every worker was lost: the fit keeps the best of the starts run so far,
# marked as interrupted (lastFit() holds it too, see keepBestOnInterrupt()).
endWithoutWorkers <- function(live, why) {
  if (is.null(live$best)) stopUser("parallel: ", why, " before any start reported; make a new cluster ",
                                   "and fit again.")
  warning("parallel: ", why, "; the fit holds the best of the ", live$done, " starts run before ",
          "(lastFit() returns it as an interrupted fit).", call. = FALSE)
  live$interrupted <- TRUE
  invisible(live)
}

# Starts in a job: one while a run takes `jobSeconds` or more (judged by
# the runs so far), else as many as take about that long.
startsPerJob <- function(live) {
  if (live$runSeconds[2L] == 0) return(1L)
  mean <- live$runSeconds[1L] / live$runSeconds[2L]
  max(1L, as.integer(floor(parallelTuning$jobSeconds / max(mean, 1e-6))))
}
