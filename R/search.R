# The search of a fit: rounds of runs of the clustering routine, each from a
# starting partition planned in the calling session (a fresh start by the
# fit's strategy, or a perturbation of the best partition so far), run
# serially or on workers, until the runs or the time budget are spent; and
# what a worker does with a chunk of starts.

# How much larger the perturbations of a round get for every round before
# it that did not lower the best criterion: slow enough that the search
# first tries a little further out, fast enough that the default range
# (0.15 to 0.4) reaches every unit after seven rounds without a gain.
shareGrowth <- 1.15

# Rounds without the search (their starts are independent; rounds only pace
# the progress bar and bound the partitions held at once):
# - without a progress bar, each worker takes this many starts a round, so
#   that a round's cost of reaching the workers is spread over several runs;
startsPerWorker <- 8L
# - with one, several workers get rounds of about 1/20 of the starts, so
#   that the bar moves in about 20 steps;
progressSteps <- 20
# - the partitions of a round hold at most about 2^24 cluster numbers (64 MB
#   of integers), however many units and workers.
maxHeldClusterNumbers <- 2^24

# The planner of a fit's starting partitions. It draws every random number
# it needs from R's generator in the calling session, in start order, so
# that start s is the same partition whatever runs it. Fresh starts follow
# the strategy: "random", "structural" (Ward's method on the units'
# profiles, see structuralStart()), "kmeanspp" (k-means++ seeding on the
# profiles), or "mixed": a structural start first, then k-means++ and
# random starts in turn. The profiles are made once, when first needed.
newPlanner <- function(problem, first, run) {
  state <- new.env(parent = emptyenv())
  state$fresh <- 0L
  state$profiles <- NULL
  profiles <- function() {
    if (is.null(state$profiles)) state$profiles <- startProfiles(problem)
    state$profiles
  }
  freshStart <- function() {
    state$fresh <- state$fresh + 1L
    f <- state$fresh
    kind <- switch(run$strategy, mixed = if (f == 1L) "structural" else if (f %% 2L == 0L)
      "kmeanspp" else "random", run$strategy)
    clu <- switch(kind,
                  random = drawStart(problem$n, problem$nClu),
                  structural = structuralStart(problem, profiles(), first = f == 1L),
                  kmeanspp = kmeansppStart(problem, profiles()))
    list(kind = kind, clu = clu)
  }
  # The starts s in `index`: the given start first; then, once there is a
  # best partition and the search is on, each start is a perturbation of it
  # unless a uniform draw below `freshShare` makes it a fresh start. After
  # `stale` rounds in a row that did not lower the best criterion, the
  # shares are `shareGrowth^stale` times larger (at most 1): the search
  # reaches ever further from a partition it cannot improve, and in the end
  # draws nearly fresh partitions.
  plan <- function(index, best, stale) {
    lapply(index, function(s) {
      if (s == 1L && !is.null(first)) return(list(kind = "given", clu = first))
      if (run$search && !is.null(best) && stats::runif(1L) >= run$freshShare) {
        range <- pmin(1, run$perturbShare * shareGrowth^stale)
        share <- if (length(range) == 2L) stats::runif(1L, range[1L], range[2L]) else range
        return(list(kind = "perturbation",
                    clu = perturbPartition(best$clu, problem$n, problem$nClu, share)))
      }
      freshStart()
    })
  }
  # Starts are planned one by one until `deadline` (seconds on this
  # machine's clock) has passed, so that planning a large round never
  # spends the time budget; the fit's first start is always planned.
  list(plan = function(index, best, stale, deadline = Inf) {
    planned <- list()
    for (s in index) {
      if (s > 1L && now() >= deadline) break
      start <- plan(s, best, stale)[[1L]]
      checkStartFilled(start$clu, problem$n, problem$nClu, start$kind, s)
      planned[[length(planned) + 1L]] <- start
    }
    planned
  })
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
# state is restored afterwards; without one it comes from the caller's
# stream, which advances as usual.
#
# Rounds: the starts of a round are planned before the round runs, split
# into chunks over the workers, and the best after the round (lowest
# criterion, then lowest start number) is the base of the next round's
# perturbations. With the search on, every round has `roundSize` starts
# whatever the number of workers, so the result does not depend on it.
runSearch <- function(problem, first, run) {
  nStarts <- run$nStarts
  timeLimit <- run$timeLimit
  if (!is.null(run$seed)) {
    callerState <- seedRandomState(run$seed)
    on.exit(restoreRandomState(callerState), add = TRUE)
  }
  clock <- now()
  workers <- min(run$backend$workers, nStarts)
  roundSize <- searchRoundSize(run, workers, sum(problem$n))
  bar <- NULL
  if (run$progress) {
    bar <- utils::txtProgressBar(min = 0, max = nStarts, style = 3, file = stderr())
    on.exit(close(bar), add = TRUE)
  }
  planner <- newPlanner(problem, first, run)
  running <- startBackend(run$backend, problem)
  on.exit(running$stop(), add = TRUE)
  state <- list(records = startRecords(min(nStarts, firstRecords)), best = NULL, stale = 0L,
                nStarts = nStarts, done = 0L, spent = FALSE)
  # Independent starts under a time budget begin in rounds of one start per
  # worker, doubling up to the round size, so that a budget far shorter
  # than a round is not spent on starts that never run.
  roundCap <- roundSize
  if (!run$search && is.finite(timeLimit)) roundSize <- min(roundCap, workers)
  while (state$done < nStarts && !state$spent) {
    if (state$done > 0L && now() - clock >= timeLimit) break
    index <- seq.int(state$done + 1L, min(state$done + roundSize, nStarts))
    state <- runRound(state, index, planner, running, problem, workers, clock, timeLimit)
    if (!run$search && is.finite(timeLimit)) roundSize <- min(roundCap, 2L * roundSize)
    if (!is.null(bar)) {
      utils::setTxtProgressBar(bar, max(state$done,
                                        min(nStarts, floor(nStarts * (now() - clock) / timeLimit))))
    }
  }
  # The records end at the last start that ran.
  records <- lapply(state$records, `[`, seq_len(max(0L, which(state$records$ran))))
  records$kinds[!records$ran] <- NA_character_
  list(cf = records$cf, ran = records$ran, kept = records$kept, kinds = records$kinds,
       best = state$best, elapsed = now() - clock, workers = workers)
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
# for the workers and the progress bar, within the partitions held at once.
searchRoundSize <- function(run, workers, nUnits) {
  if (run$search) return(run$roundSize)
  roundSize <- if (!run$progress) startsPerWorker * workers else if (workers == 1L) 1L else
    workers * max(1L, ceiling(run$nStarts / (workers * progressSteps)))
  min(roundSize, max(workers, workers * floor(maxHeldClusterNumbers / (workers * nUnits))))
}

# One round: plan the starts `index` while the budget of `timeLimit`
# seconds from `clock` lasts, run them in chunks over the workers with what
# is left of it, and fold their results into the search's state (the
# records of the starts, the best start, the rounds in a row without a
# better one, and the last start planned). A budget spent before the
# round's first start was planned ends the search.
runRound <- function(state, index, planner, running, problem, workers, clock, timeLimit) {
  planned <- planner$plan(index, state$best, state$stale, deadline = clock + timeLimit)
  if (!length(planned)) {
    state$spent <- TRUE
    return(state)
  }
  index <- index[seq_along(planned)]
  state$records <- growRecords(state$records, max(index), state$nStarts)
  state$records$kinds[index] <- vapply(planned, `[[`, character(1), "kind")
  starts <- lapply(planned, `[[`, "clu")
  parts <- parallel::splitIndices(length(index), min(workers, length(index)))
  chunks <- lapply(parts, function(p) list(index = index[p], starts = starts[p]))
  # Forked workers may touch the generator's state: keep the master's.
  roundState <- saveRandomState()
  results <- runChunks(running, problem, chunks, timeLimit - (now() - clock), 1L)
  restoreRandomState(roundState)
  for (r in results) {
    state$records$cf[r$index] <- r$cf
    state$records$ran[r$index] <- r$ran
    state$records$kept[r$index] <- r$kept
  }
  stopOnNoPass(results, state$records$kinds, problem)
  before <- state$best
  state$best <- pickBest(c(list(before), lapply(results, `[[`, "best")))
  state$stale <- if (!is.null(before) && identical(state$best$index, before$index)) state$stale + 1L else 0L
  state$done <- max(index)
  state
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
# ties). A start begins only while the chunk's own clock is below `remaining`
# seconds; the clock is the worker's, so clocks of other machines never
# matter. `forceFirst`: the chunk's first start runs whatever the clock says
# (it is the fit's first start, so that every fit has a result).
runChunk <- function(problem, chunk, remaining, forceFirst) {
  started <- now()
  cf <- rep(NA_real_, length(chunk$index))
  ran <- kept <- logical(length(chunk$index))
  best <- NULL
  for (s in seq_along(chunk$index)) {
    if (!(s == 1L && forceFirst) && now() - started >= remaining) break
    result <- runStart(problem, chunk$starts[[s]])
    ran[s] <- TRUE
    if (result$noPass) {
      return(list(index = chunk$index, cf = cf, ran = ran, kept = kept, best = best,
                  noPass = list(start = chunk$index[s], cf = result$startCf)))
    }
    cf[s] <- result$cf
    kept[s] <- result$kept
    if (is.null(best) || (!is.na(result$cf) && (is.na(best$cf) || result$cf < best$cf))) {
      best <- list(index = chunk$index[s], cf = result$cf, clu = result$clu)
    }
  }
  list(index = chunk$index, cf = cf, ran = ran, kept = kept, best = best, noPass = NULL)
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
