# The search of a fit: rounds of runs of the clustering routine, each from a
# starting partition planned in the calling session (a fresh start by the
# fit's strategy, or a perturbation of the best partition so far), run
# serially or on workers, until the runs or the time budget are spent.

# How much larger the perturbations of a round get for every round before
# it that did not lower the best criterion.
shareGrowth <- 1.15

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
    if (is.null(state$profiles)) state$profiles <- unitProfiles(problem)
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
  list(plan = plan)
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
# Without the search the starts are independent and rounds only pace the
# progress bar and bound the partitions held at once.
runSearch <- function(problem, first, run) {
  nStarts <- run$nStarts
  timeLimit <- run$timeLimit
  if (!is.null(run$seed)) {
    callerState <- saveRandomState()
    on.exit(restoreRandomState(callerState), add = TRUE)
    set.seed(run$seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  }
  clock <- now()
  backend <- run$backend
  workers <- min(backend$workers, nStarts)
  progress <- run$progress
  if (run$search) {
    roundSize <- run$roundSize
  } else {
    roundSize <- if (!progress) 8L * workers else if (workers == 1L) 1L else
      workers * max(1L, ceiling(nStarts / (workers * 20)))
    # A round's partitions are held at once: at most about 2^24 cluster numbers.
    roundSize <- min(roundSize, max(workers, workers * floor(2^24 / (workers * sum(problem$n)))))
  }
  bar <- NULL
  if (progress) {
    bar <- utils::txtProgressBar(min = 0, max = nStarts, style = 3, file = stderr())
    on.exit(close(bar), add = TRUE)
  }
  planner <- newPlanner(problem, first, run)
  running <- startBackend(backend, problem)
  on.exit(running$stop(), add = TRUE)
  cf <- rep(NA_real_, nStarts)
  ran <- logical(nStarts)
  kinds <- rep(NA_character_, nStarts)
  best <- NULL
  # Rounds in a row after which the best partition stayed the same.
  stale <- 0L
  done <- 0L
  while (done < nStarts) {
    if (done > 0L && now() - clock >= timeLimit) break
    index <- seq.int(done + 1L, min(done + roundSize, nStarts))
    planned <- planner$plan(index, best, stale)
    kinds[index] <- vapply(planned, `[[`, character(1), "kind")
    starts <- lapply(planned, `[[`, "clu")
    parts <- parallel::splitIndices(length(index), min(workers, length(index)))
    chunks <- lapply(parts, function(p) list(index = index[p], starts = starts[p]))
    # Forked workers may touch the generator's state: keep the master's.
    roundState <- saveRandomState()
    results <- runChunks(running, problem, chunks, timeLimit - (now() - clock), 1L)
    restoreRandomState(roundState)
    for (r in results) {
      cf[r$index] <- r$cf
      ran[r$index] <- r$ran
    }
    noPass <- Filter(Negate(is.null), lapply(results, `[[`, "noPass"))
    if (length(noPass)) {
      s <- min(vapply(noPass, `[[`, numeric(1), "start"))
      startCf <- noPass[[which(vapply(noPass, `[[`, numeric(1), "start") == s)]]$cf
      what <- strategyWords[[kinds[s]]]
      stopUser("the criterion of ", if (kinds[s] == "given") what else paste(what, s), " is ",
               format(startCf), ", not a finite number, so the clustering routine ran no pass. ",
               "Bounds that push block means to infinity (borderType \"outside\" with -Inf or Inf ",
               "bounds) cause this; give finite bounds.")
    }
    before <- best
    best <- pickBest(c(list(best), lapply(results, `[[`, "best")))
    stale <- if (!is.null(before) && identical(best$index, before$index)) stale + 1L else 0L
    done <- max(index)
    if (!is.null(bar)) {
      utils::setTxtProgressBar(bar, max(done, min(nStarts, floor(nStarts * (now() - clock) / timeLimit))))
    }
  }
  kinds[!ran] <- NA_character_
  list(cf = cf, ran = ran, kinds = kinds, best = best, elapsed = now() - clock, workers = workers)
}
