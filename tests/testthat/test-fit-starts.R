# Random starts: their drawing, the best-of-starts rule, seeds, workers and
# the time budget.

test_that("every random start fills every cluster of every mode", {
  set.seed(1)
  n <- c(5L, 3L, 4L)
  nClu <- c(4L, 3L, 1L)
  draws <- replicate(200, drawStart(n, nClu))
  # mode 1 owns clusters 0..3, mode 2 (as many clusters as units) 4..6, mode 3 just 7
  expect_true(all(apply(draws[1:5, ], 2, function(clu) setequal(clu, 0:3))))
  expect_true(all(apply(draws[6:8, ], 2, function(clu) setequal(clu, 4:6))))
  expect_true(all(draws[9:12, ] == 7L))
  # and the draws differ: every unit of mode 1 meets every cluster of its mode
  expect_true(all(apply(draws[1:5, ], 1, function(unit) setequal(unit, 0:3))))
})

test_that("the best start wins, the first one on ties, whatever the chunks", {
  best <- function(index, cf) list(index = index, cf = cf, clu = index)
  bests <- list(best(7, 2.5), best(3, 2.5), NULL, best(1, NA), best(5, 4))
  for (ord in list(1:5, 5:1, c(2, 4, 1, 5, 3))) {
    expect_identical(pickBest(bests[ord])$index, 3)
  }
  expect_null(pickBest(list(NULL)))
})

test_that("the fit is the best of its starts, replayed with the routines themselves", {
  cube <- array(notesBorrowing, c(13, 13, 1))
  w <- array(1, dim(cube))
  # the diagonal as ordinary cells, as the routines take it by default
  fit <- fitTavik(notesBorrowing, nClu = 3, nStarts = 8, seed = 21,
                  diagonal = "same", control = tavikControl(strategy = "random", search = FALSE, engine = "exact"))
  # start s draws from its own stream: the generator seeded with the fit's
  # first draw plus s
  mersenne <- function(seed) set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
                                      sample.kind = "Rejection")
  mersenne(21)
  base <- sample.int(.Machine$integer.max, 1L)
  replay <- lapply(1:8, function(s) {
    mersenne((base + s) %% .Machine$integer.max)
    result <- tavik(cube, drawStart(13L, 3L), w, 13L, 3L)
    list(cf = critFunction(cube, result$bestClu, w, 3L, 13L), clu = result$bestClu)
  })
  cf <- vapply(replay, `[[`, numeric(1), "cf")
  expect_identical(fit$search$startCriteria, cf)
  expect_gt(sum(cf == min(cf)), 1)
  expect_identical(fit$search$bestStart, which.min(cf))
  expect_identical(unname(fit$cluster), replay[[which.min(cf)]]$clu + 1L)
  expect_identical(fit$tot.withinss, min(cf))
  expect_identical(summary(fit)$nBest, sum(cf == min(cf)))
})

test_that("no run returns a partition worse than its start, whatever the weights", {
  # The routine's block means are unweighted: with a cell of weight 0 far
  # from its block, its pass makes the weighted criterion much worse.
  x <- matrix(1, 4, 4)
  x[1, 2] <- 1000
  w <- matrix(1, 4, 4)
  w[1, 2] <- 0
  uneven <- matrix(c(5, 0.1, 3, 1, 0, 2, 4, 0.5, 1, 1, 6, 0, 2, 3, 0.2, 1), 4)
  cases <- list(
    list(name = "weight 0 on a far cell", x = x, w = w, start = c(1, 1, 1, 2)),
    list(name = "uneven weights", x = x, w = uneven, start = c(1, 2, 1, 2)),
    list(name = "equal weights", x = x, w = matrix(1, 4, 4), start = c(1, 1, 1, 2)))
  for (case in cases) {
    startCf <- partitionCriterion(case$x, case$start, weights = case$w)
    fit <- fitTavik(case$x, start = case$start, weights = case$w)
    expect_lte(fit$tot.withinss, startCf, label = case$name)
    expect_identical(fit$tot.withinss, partitionCriterion(case$x, fit$cluster, weights = case$w), label = case$name)
  }
  kept <- fitTavik(x, start = c(1, 1, 1, 2), weights = w, diagonal = "same")
  expect_identical(kept$tot.withinss, 98568)
  expect_identical(unname(kept$cluster), c(1L, 1L, 1L, 2L))
  expect_identical(kept$search$startsKept, 1L)
  # in the search, every run ends at or below the criterion of the partition
  # it started from, and the best never gets worse
  counter <- routineCounter()
  observeSteps(counter$observer)
  far <- cbind(c(1, 5, 9, 12), c(3, 7, 2, 10))
  net <- notesBorrowing
  net[far] <- 500
  weights <- matrix(1, 13, 13)
  weights[far] <- 0
  fit <- fitTavik(net, 3, weights = weights, diagonal = "same", nStarts = 24, seed = 3, control = tavikControl(roundSize = 4))
  cube <- array(net, c(13, 13, 1))
  seen <- counter$starts
  startCf <- vapply(seen, function(clu) critFunction(cube, clu, array(weights, dim(cube)), 3L, 13L),
                    numeric(1))
  expect_length(seen, 24)
  expect_true(all(fit$search$startCriteria <= startCf))
  expect_true(length(fit$search$startsKept) > 0)
  expect_identical(fit$search$startCriteria[fit$search$startsKept], startCf[fit$search$startsKept])
  bestSoFar <- cummin(fit$search$startCriteria)
  expect_identical(fit$tot.withinss, bestSoFar[24])
})

test_that("the same seed gives the same fit serially and on 2 workers", {
  sendEveryStart()
  serial <- fitTavik(notesBorrowing, nClu = 3, nStarts = 9, seed = 5)
  withBar <- NULL
  capture.output(withBar <- fitTavik(notesBorrowing, nClu = 3, nStarts = 9, seed = 5, progress = TRUE),
                 type = "message")
  expect_identical(withBar$search$startCriteria, serial$search$startCriteria)
  runs <- list()
  if (.Platform$OS.type != "windows") {
    runs$cores <- fitTavik(notesBorrowing, nClu = 3, nStarts = 9, seed = 5, parallel = 2)
  }
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  runs$cluster <- fitTavik(notesBorrowing, nClu = 3, nStarts = 9, seed = 5, parallel = cl)
  capture.output(runs$clusterBar <- fitTavik(notesBorrowing, nClu = 3, nStarts = 9, seed = 5,
                                             parallel = cl, progress = TRUE), type = "message")
  for (run in names(runs)) {
    expect_identical(runs[[run]]$search$startCriteria, serial$search$startCriteria, label = run)
    expect_identical(runs[[run]]$cluster, serial$cluster, label = run)
    expect_identical(runs[[run]]$search$bestStart, serial$search$bestStart, label = run)
  }
  expect_identical(runs$cluster$options$workers, 2L)
  # the workers hold no problem once the fit is over
  expect_identical(workerStoreSizes(cl), c(0L, 0L))
})

test_that("a lost worker never passes unnoticed: its starts run again, or the fit says what happened", {
  skip_on_os("windows")
  sendEveryStart()
  master <- Sys.getpid()
  flag <- tempfile()
  # A forked core kills itself in its first start: once (flag file), or in
  # every attempt.
  killers <- list(
    once = function() if (Sys.getpid() != master && dir.create(flag, showWarnings = FALSE))
      tools::pskill(Sys.getpid(), tools::SIGKILL),
    always = function() if (Sys.getpid() != master) tools::pskill(Sys.getpid(), tools::SIGKILL))
  serial <- fitTavik(notesBorrowing, 3, nStarts = 40, seed = 1)
  for (name in names(killers)) {
    unlink(flag, recursive = TRUE)
    killer <- function(step, ...) if (step == "start") killers[[name]]()
    outcome <- withr::with_options(list(tavik.observer = killer),
      tryCatch(fitTavik(notesBorrowing, 3, nStarts = 40, seed = 1, parallel = 2), error = conditionMessage))
    if (name == "once") {
      expect_identical(outcome$search$nStartsRun, 40L)
      expect_identical(outcome$search$startCriteria, serial$search$startCriteria)
      expect_identical(outcome$cluster, serial$cluster)
    } else {
      # start 1 runs in the session; the cores take the others in jobs
      expect_match(outcome, paste(
        "^parallel: a local core running starts? [0-9]+( to [0-9]+)? was lost twice \\(killed, for lack of memory\\?\\)",
        "and delivered no result; fit with fewer cores \\(parallel\\) or a smaller network\\.$"))
    }
  }
})

test_that("replies left on their way by an interrupted fit never answer a later fit", {
  # An interrupt leaves the replies of the calls the workers are running on
  # their way, as these calls sent and never read do; before, the next fit
  # read them as its answers ("worker 1 has tavik TRUE").
  sendEveryStart()
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  send <- utils::getFromNamespace("sendCall", "parallel")
  serial <- fitTavik(notesBorrowing, 3, nStarts = 9, seed = 5)
  stale <- list(
    untagged = function() {
      send(cl[[1]], function() {
        Sys.sleep(0.5)
        TRUE
      }, list())
      send(cl[[2]], function() TRUE, list())
    },
    tagged = function() sendWorkerCall(cl[[2]], function() "0.0.1", list(), "tavik_0_1"),
    twice = function() for (i in 1:2) send(cl[[1]], function() list(index = 1), list()))
  for (name in names(stale)) {
    stale[[name]]()
    fit <- fitTavik(notesBorrowing, 3, nStarts = 9, seed = 5, parallel = cl)
    expect_identical(fit$cluster, serial$cluster, label = name)
    expect_identical(fit$search$startCriteria, serial$search$startCriteria, label = name)
  }
  # a fit whose replies are still on their way leaves its problem for the
  # next hand-over to drop
  expect_identical(workerStoreSizes(cl), c(0L, 0L))
})

test_that("a seed leaves the caller's random state as it was, whatever its kind", {
  set.seed(99)
  before <- .Random.seed
  a <- fitTavik(fitBlocks, 2, nStarts = 4, seed = 3)
  expect_identical(.Random.seed, before)
  old <- RNGkind("L'Ecuyer-CMRG")
  on.exit(RNGkind(old[1], old[2], old[3]))
  set.seed(99)
  before <- .Random.seed
  b <- fitTavik(fitBlocks, 2, nStarts = 4, seed = 3)
  expect_identical(.Random.seed, before)
  expect_identical(RNGkind()[1], "L'Ecuyer-CMRG")
  expect_identical(b$search$startCriteria, a$search$startCriteria)
})

test_that("without a seed the starts come from the caller's stream, which advances", {
  set.seed(42)
  before <- .Random.seed
  a <- fitTavik(notesBorrowing, 3, nStarts = 6)
  expect_false(identical(.Random.seed, before))
  set.seed(42)
  b <- fitTavik(notesBorrowing, 3, nStarts = 6)
  expect_identical(b$search$startCriteria, a$search$startCriteria)
  # helpers draw nothing
  set.seed(42)
  before <- .Random.seed
  partitionCriterion(notesBorrowing, rep(1:3, length.out = 13))
  partitionMeans(notesBorrowing, rep(1:3, length.out = 13))
  expect_identical(.Random.seed, before)
})

test_that("a spent time budget lets no new start begin, but the first start always runs", {
  budgets <- list(serial = NULL, cores = 2)
  if (.Platform$OS.type == "windows") budgets$cores <- NULL
  for (run in names(budgets)) {
    fit <- fitTavik(notesBorrowing, 3, nStarts = 6, timeLimit = 1e-9, seed = 1,
                    parallel = budgets[[run]])
    expect_identical(fit$search$nStartsRun, 1L, label = run)
    # the per-start records end at the last start that ran
    expect_identical(is.na(fit$search$startCriteria), FALSE, label = run)
    expect_identical(fit$search$bestStart, 1L, label = run)
    # and the engine's run of that start is cut after its first pass
    expect_identical(fit$search$startsCut, 1L, label = run)
  }
  expect_identical(fitTavik(notesBorrowing, 3, nStarts = 6, timeLimit = 3600, seed = 1)$search$nStartsRun, 6L)
})

test_that("under a spent budget the engine's first run is cut after one pass and is still a whole fit", {
  set.seed(12)
  sparse <- Matrix::rsparsematrix(60, 60, 0.1, rand.x = function(k) rpois(k, 3) + 1)
  cases <- list(
    list(name = "one mode", network = lesMiserables, nClu = 4),
    list(name = "sparse", network = sparse, nClu = 3),
    list(name = "two modes, with unit moves", network = davis, nClu = c(2, 3), args = list(twoMode = TRUE)),
    list(name = "the diagonal apart", network = baker, nClu = 3, args = list(diagonal = "seperate")))
  for (case in cases) {
    fit <- do.call(fitTavik, c(list(case$network, case$nClu, timeLimit = 1e-9, nStarts = 5, seed = 3,
                                    control = tavikControl(engine = "sums")), case$args))
    expect_identical(fit$search$nStartsRun, 1L, label = case$name)
    expect_identical(fit$search$startsCut, 1L, label = case$name)
    # the criterion is that of the partition returned, every cluster filled
    again <- do.call(partitionCriterion, c(list(case$network, fit$cluster), case$args))
    expect_equal(fit$tot.withinss, again, tolerance = 1e-12, label = case$name)
    expect_true(all(fit$size > 0), label = case$name)
    expect_output(print(summary(fit)), "Runs cut by the time limit between two passes: 1", fixed = TRUE)
    expect_identical(glance(fit)$n.starts.cut, 1L, label = case$name)
    # a budget that is not reached cuts nothing and changes nothing
    whole <- do.call(fitTavik, c(list(case$network, case$nClu, nStarts = 5, seed = 3,
                                      control = tavikControl(engine = "sums")), case$args))
    ample <- do.call(fitTavik, c(list(case$network, case$nClu, timeLimit = 3600, nStarts = 5, seed = 3,
                                      control = tavikControl(engine = "sums")), case$args))
    expect_identical(whole$search$startsCut, 0L, label = case$name)
    expect_identical(ample$search$startsCut, 0L, label = case$name)
    expect_identical(ample$cluster, whole$cluster, label = case$name)
    expect_identical(ample$search$startCriteria, whole$search$startCriteria, label = case$name)
    expect_false(any(grepl("Runs cut", capture.output(print(summary(whole))))), label = case$name)
  }
  # the exact routines finish every run they begin
  exact <- fitTavik(lesMiserables, 4, timeLimit = 1e-9, seed = 3, control = tavikControl(engine = "exact"))
  expect_identical(exact$search$startsCut, 0L)
})

test_that("no start begins that would not be made within the budget, and the search ends there", {
  # Each random start takes 3 s to make on the fit's clock (its runs none):
  # with 10 s, starts 2 and 3 are begun at 3 and 6 s, while start 4, at 9 s,
  # would end after the budget (the one before it took 3 s), so the search
  # ends at 9 s. Before, it began at 9 s and the fit ended at 12 s.
  clock <- fakeClock()
  observeSteps(function(step, ...) if (step == "draw") clock$advance(3))
  cases <- list(list(name = "independent starts", control = list(search = FALSE)),
                list(name = "the search", control = list()))
  for (case in cases) {
    began <- clock$time
    fit <- fitTavik(notesBorrowing, 3, nStarts = 100, timeLimit = 10, seed = 1,
                    control = do.call(tavikControl, c(list(strategy = "random", engine = "exact"), case$control)))
    expect_identical(fit$search$nStartsRun, 3L, label = case$name)
    expect_identical(fit$search$startStrategies, rep("random", 3L), label = case$name)
    expect_identical(fit$search$stopped, "timeLimit", label = case$name)
    expect_identical(fit$search$elapsed, 9, label = case$name)
    expect_identical(clock$time - began, 9, label = case$name)
  }
  # a start that would end just within the budget is begun: 4 starts in 12 s
  fit <- fitTavik(notesBorrowing, 3, nStarts = 100, timeLimit = 12.5, seed = 1,
                  control = tavikControl(strategy = "random", engine = "exact", search = FALSE))
  expect_identical(fit$search$nStartsRun, 4L)
})

test_that("a spent budget plans no more starts, and the records grow with the starts run", {
  # Both rest on how long a start takes, which valgrind stretches many times over.
  skip_if(nzchar(Sys.getenv("TAVIK_UNDER_VALGRIND")), "start timings under valgrind")
  # Before, a whole round was planned before the budget was looked at, and
  # the records were allocated for nStarts (763 MB for 5e7 starts).
  draws <- 0L
  observeSteps(function(step, ...) if (step == "draw") draws <<- draws + 1L)
  cases <- list(
    list(name = "search, a huge round", control = list(roundSize = 10000)),
    list(name = "independent starts", control = list(search = FALSE, roundSize = 10000)),
    list(name = "a huge cap", args = list(nStarts = 1e9)),
    list(name = "two cores", control = list(search = FALSE),
         args = list(parallel = if (.Platform$OS.type != "windows") 2)))
  for (case in cases) {
    draws <- 0L
    fit <- do.call(fitTavik, c(list(notesBorrowing, 3, timeLimit = 1e-9, seed = 1,
                                    control = c(list(strategy = "random"), case$control)), case$args))
    expect_identical(draws, 1L, label = case$name)
    expect_identical(fit$search$nStartsRun, 1L, label = case$name)
    expect_length(fit$search$startCriteria, 1L)
    expect_length(fit$search$startStrategies, 1L)
  }
  # with a budget that runs many starts, the records hold the starts that ran
  fit <- fitTavik(notesBorrowing, 3, nStarts = 1e9, timeLimit = 0.3, seed = 1)
  expect_identical(fit$search$nStarts, 1000000000L)
  expect_identical(length(fit$search$startCriteria), fit$search$nStartsRun)
  expect_false(anyNA(fit$search$startCriteria))
  expect_lt(as.numeric(object.size(fit)), 50 * fit$search$nStartsRun + 1e5)
})

test_that("a given start is the first of the starts, the others are random", {
  start <- rep(1:3, length.out = 13)
  alone <- fitTavik(notesBorrowing, 3, start = start, control = tavikControl(engine = "exact"))
  more <- fitTavik(notesBorrowing, 3, start = start, nStarts = 4, seed = 8, control = tavikControl(engine = "exact"))
  expect_identical(more$search$startCriteria[1], alone$tot.withinss)
  expect_identical(sum(!is.na(more$search$startCriteria)), 4L)
})
