# Random starts: their drawing, the best-of-starts rule, seeds, workers and
# the time budget.

test_that("every random start fills every cluster of every mode", {
  set.seed(1)
  n <- c(5L, 3L, 4L)
  nClu <- c(4L, 3L, 1L)
  draws <- replicate(200, tavik:::drawStart(n, nClu))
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
    expect_identical(tavik:::pickBest(bests[ord])$index, 3)
  }
  expect_null(tavik:::pickBest(list(NULL)))
})

test_that("the fit is the best of its starts, replayed with the routines themselves", {
  cube <- array(notesBorrowing, c(13, 13, 1))
  w <- array(1, dim(cube))
  # the diagonal as ordinary cells, as the routines take it by default
  fit <- fitTavik(notesBorrowing, nClu = 3, nStarts = 8, seed = 21, strategy = "random", search = FALSE,
                  diagonal = "same")
  set.seed(21, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  replay <- lapply(1:8, function(s) {
    result <- tavik(cube, tavik:::drawStart(13L, 3L), w, 13L, 3L)
    list(cf = critFunction(cube, result$bestClu, w, 3L, 13L), clu = result$bestClu)
  })
  cf <- vapply(replay, `[[`, numeric(1), "cf")
  expect_identical(fit$startCriteria, cf)
  expect_gt(sum(cf == min(cf)), 1)
  expect_identical(fit$bestStart, which.min(cf))
  expect_identical(unname(fit$clu), replay[[which.min(cf)]]$clu + 1L)
  expect_identical(fit$criterion, min(cf))
  expect_identical(summary(fit)$nBest, sum(cf == min(cf)))
})

test_that("the same seed gives the same fit serially and on 2 workers", {
  serial <- fitTavik(notesBorrowing, nClu = 3, nStarts = 9, seed = 5)
  withBar <- NULL
  capture.output(withBar <- fitTavik(notesBorrowing, nClu = 3, nStarts = 9, seed = 5, progress = TRUE),
                 type = "message")
  expect_identical(withBar$startCriteria, serial$startCriteria)
  runs <- list()
  if (.Platform$OS.type != "windows") {
    runs$cores <- fitTavik(notesBorrowing, nClu = 3, nStarts = 9, seed = 5, parallel = 2)
  }
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl))
  runs$cluster <- fitTavik(notesBorrowing, nClu = 3, nStarts = 9, seed = 5, parallel = cl)
  capture.output(runs$clusterBar <- fitTavik(notesBorrowing, nClu = 3, nStarts = 9, seed = 5,
                                             parallel = cl, progress = TRUE), type = "message")
  for (run in names(runs)) {
    expect_identical(runs[[run]]$startCriteria, serial$startCriteria, label = run)
    expect_identical(runs[[run]]$clu, serial$clu, label = run)
    expect_identical(runs[[run]]$bestStart, serial$bestStart, label = run)
  }
  expect_identical(runs$cluster$options$workers, 2L)
  # the workers hold no problem once the fit is over
  expect_identical(unlist(parallel::clusterCall(cl, function() length(ls(tavik:::workerStore)))),
                   c(0L, 0L))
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
  expect_identical(b$startCriteria, a$startCriteria)
})

test_that("without a seed the starts come from the caller's stream, which advances", {
  set.seed(42)
  before <- .Random.seed
  a <- fitTavik(notesBorrowing, 3, nStarts = 6)
  expect_false(identical(.Random.seed, before))
  set.seed(42)
  b <- fitTavik(notesBorrowing, 3, nStarts = 6)
  expect_identical(b$startCriteria, a$startCriteria)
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
    expect_identical(fit$nStartsRun, 1L, label = run)
    expect_identical(is.na(fit$startCriteria), c(FALSE, rep(TRUE, 5)), label = run)
    expect_identical(fit$bestStart, 1L, label = run)
  }
  expect_identical(fitTavik(notesBorrowing, 3, nStarts = 6, timeLimit = 3600, seed = 1)$nStartsRun, 6L)
})

test_that("a given start is the first of the starts, the others are random", {
  start <- rep(1:3, length.out = 13)
  alone <- fitTavik(notesBorrowing, 3, start = start)
  more <- fitTavik(notesBorrowing, 3, start = start, nStarts = 4, seed = 8)
  expect_identical(more$startCriteria[1], alone$criterion)
  expect_identical(sum(!is.na(more$startCriteria)), 4L)
})
