# Between R's labels (1..k within each mode) and the routines' cluster
# numbers (counted from 0 over all modes, mode by mode).

test_that("labels per mode map to cluster numbers counted from 0 and back", {
  # modes of 3 and 2 units with 2 clusters each: mode 2 owns numbers 2 and 3
  labels <- list(c(1L, 2L, 2L), c(2L, 1L))
  clu0 <- toRoutineClu(labels, c(2L, 2L))
  expect_identical(clu0, c(0L, 1L, 1L, 3L, 2L))
  expect_identical(fromRoutineClu(clu0, c(3L, 2L), c(2L, 2L)), labels)
  expect_identical(toRoutineClu(list(c(3L, 1L, 2L)), 3L), c(2L, 0L, 1L))
  # a unit in a cluster of another mode is a fault of the routine, not a label
  expect_error(fromRoutineClu(c(0L, 1L, 1L, 1L, 2L), c(3L, 2L), c(2L, 2L)),
               "put unit 4 into cluster 1, which is not a cluster of its mode 2", fixed = TRUE)
})

test_that("a start given as a vector, a list or a factor is the same partition", {
  x <- fitBlocks
  vec <- c(1, 1, 2, 2, 1, 2)
  # the diagonal as ordinary cells, as the routine below takes it by default;
  # no unit moves, which would carry the fit past the routine's result
  fit <- function(...) fitTavik(x, ..., diagonal = "same", control = tavikControl(unitMoves = FALSE))
  fromVector <- fit(2, start = vec)
  expect_identical(fit(2, start = factor(c("a", "a", "b", "b", "a", "b")))$cluster, fromVector$cluster)
  expect_identical(fit(2, start = list(vec))$cluster, fromVector$cluster)
  # nClu follows from the start when left out
  expect_identical(fit(start = vec)$cluster, fromVector$cluster)
  # and the fit is the routine's result from the start counted from 0
  direct <- tavik(array(x, c(6, 6, 1)), as.integer(vec - 1), array(1, c(6, 6, 1)), 6L, 2L)
  expect_identical(unname(fromVector$cluster), direct$bestClu + 1L)
  expect_identical(fromVector$search$nStartsRun, 1L)
})

test_that("several modes: labels restart at 1 in every mode and match the routines", {
  cube <- array(fitBlocks, c(6, 6, 1))
  start <- list(c(1, 2, 1), c(2, 2, 1))
  fit <- fitTavik(fitBlocks, nClu = c(2, 2), n = c(3, 3), start = start)
  clu0 <- c(0L, 1L, 0L, 3L, 3L, 2L)
  direct <- tavik(cube, clu0, array(1, dim(cube)), c(3L, 3L), c(2L, 2L))
  expect_identical(unname(unlist(fit$cluByMode)), c(direct$bestClu[1:3] + 1L, direct$bestClu[4:6] - 1L))
  expect_identical(names(fit$cluByMode), c("mode1", "mode2"))
  expect_identical(dimnames(fit$centers)[[1]], c("mode1.1", "mode1.2", "mode2.1", "mode2.2"))
  # the vector form over all units reads the same labels
  expect_identical(fitTavik(fitBlocks, c(2, 2), n = c(3, 3), start = unlist(start))$cluster, fit$cluster)
  # names of n name the modes
  named <- fitTavik(fitBlocks, nClu = c(2, 2), n = c(a = 3, b = 3), start = start)
  expect_identical(names(named$nClu), c("a", "b"))
  expect_identical(names(fitTavik(fitTwoMode, c(women = 2, events = 2), nStarts = 2, seed = 1)$cluByMode),
                   c("women", "events"))
})

test_that("block means, diagonal means and criteria are those of the routines", {
  cube <- array(baker, c(20, 20, 1))
  w <- array(1, dim(cube))
  for (diagonal in c("same", "ignore", "seperate")) {
    fit <- fitTavik(baker, nClu = 3, diagonal = diagonal, nStarts = 3, seed = 9)
    clu0 <- unname(fit$cluster) - 1L
    means <- meanByBlocks(cube, clu0, 3L, 20L, diagonal)
    expect_identical(unname(fit$centers), means$meansByBlocs, label = diagonal)
    expect_identical(unname(fit$diagMeans), means$meansByCluDiag, label = diagonal)
    expect_identical(fit$tot.withinss, critFunction(cube, clu0, w, 3L, 20L, diagonal), label = diagonal)
    expect_identical(partitionCriterion(baker, fit$cluster, diagonal = diagonal), fit$tot.withinss)
    expect_identical(partitionMeans(baker, fit$cluster, diagonal = diagonal)$blockMeans, fit$centers)
  }
  expect_identical(dimnames(fit$diagMeans), list(c("1", "2", "3"), "relation1"))
})

test_that("helpers take partitions with empty clusters and several modes", {
  # with the diagonal as ordinary cells every block of an empty cluster is NaN
  means <- partitionMeans(fitBlocks, c(1, 1, 1, 3, 3, 3), nClu = 3, diagonal = "same")$blockMeans
  expect_true(all(is.nan(means[2, , 1])))
  expect_equal(means[1, 3, 1], mean(fitBlocks[1:3, 4:6]))
  crit <- partitionCriterion(fitBlocks, list(c(1, 1, 2), c(1, 2, 2)), n = c(3, 3), diagonal = "same")
  expect_identical(crit, critFunction(array(fitBlocks, c(6, 6, 1)), c(0L, 0L, 1L, 2L, 3L, 3L),
                                      array(1, c(6, 6, 1)), 4L, c(3L, 3L)))
  w <- matrix(2, 6, 6)
  expect_equal(partitionCriterion(fitBlocks, rep(1:2, 3), weights = w),
               2 * partitionCriterion(fitBlocks, rep(1:2, 3)))
})

test_that("bounds in the user's terms reach the routines as full arrays", {
  fit <- fitTavik(fitBlocks, 2, start = c(1, 1, 1, 2, 2, 2), bounds = tavikBounds("inside", lower = 1, upper = 5))
  expect_true(all(fit$centers >= 1 & fit$centers <= 5))
  expect_identical(fit$options$lower, array(1, c(2, 2, 1), list(c("1", "2"), c("1", "2"), "relation1")))
  # a two-mode network is bounded in its rows x columns blocks only
  two <- fitTavik(fitTwoMode, c(2, 2),
                  nStarts = 3, seed = 1, bounds = tavikBounds("outside", lower = 0.2, upper = 0.8))
  expect_true(all(two$centers <= 0.2 | two$centers >= 0.8))
  # a matrix of bounds holds for every relation
  cube <- array(c(fitBlocks, fitBlocks / 2), c(6, 6, 2))
  lower <- matrix(c(0, 2, 2, 0), 2)
  a <- fitTavik(cube, 2, start = rep(1:2, each = 3), bounds = tavikBounds("inside", lower = lower, upper = 10))
  b <- fitTavik(cube, 2,
                start = rep(1:2, each = 3), bounds = tavikBounds("inside", lower = array(lower, c(2, 2, 2)), upper = 10))
  expect_identical(a$centers, b$centers)
})

test_that("arguments come back unchanged", {
  x <- fitBlocks
  start <- c(1L, 1L, 2L, 2L, 1L, 2L)
  w <- matrix(1, 6, 6)
  before <- list(x, start, w)
  fitTavik(x, 2, start = start, weights = w, nStarts = 3, seed = 1)
  partitionCriterion(x, start, weights = w)
  expect_identical(list(x, start, w), before)
})

test_that("fit$cluster is the partition, not a partial match of another field", {
  fit <- fitTavik(fitBlocks, 2, nStarts = 3, seed = 1)
  expect_null(fit$clu)
  expect_type(fit$cluster, "integer")
  expect_named(fit$cluster, rownames(fitBlocks))
  two <- fitTavik(fitTwoMode, c(2, 2), nStarts = 2, seed = 1)
  expect_identical(two$cluster, unlist(unname(two$cluByMode)))
})

test_that("blockCells counts the cells behind every block mean", {
  # counted cell by cell: the pairs of units (i in cluster k, j in cluster l),
  # without i == j unless the diagonal holds ordinary cells
  plainCells <- function(rows, cols, keepDiagonal, oneMode) {
    outer(seq_len(max(rows)), seq_len(max(cols)), Vectorize(function(k, l) {
      pairs <- expand.grid(i = which(rows == k), j = which(cols == l))
      if (oneMode && !keepDiagonal) pairs <- pairs[pairs$i != pairs$j, ]
      as.numeric(nrow(pairs))
    }))
  }
  clu <- c(1, 1, 2, 3, 3, 3)
  for (diagonal in c("same", "ignore", "seperate")) {
    means <- partitionMeans(fitBlocks, clu, diagonal = diagonal)
    expect_identical(unname(means$blockCells[, , 1]), plainCells(clu, clu, diagonal == "same", TRUE),
                     label = diagonal)
    expect_identical(dimnames(means$blockCells), dimnames(means$blockMeans))
  }
  expect_identical(unname(partitionMeans(baker, rep(1:2, 10), diagonal = "seperate")$diagCells),
                   matrix(c(10, 10), 2, 1))
  expect_null(partitionMeans(baker, rep(1:2, 10))$diagCells)
  # two-mode: rows x columns blocks; several relations: the same counts in each
  two <- fitTavik(fitTwoMode, c(2, 2), nStarts = 2, seed = 1)
  expect_identical(unname(two$blockCells[, , 1]),
                   plainCells(two$cluByMode$rows, two$cluByMode$columns, TRUE, FALSE))
  cube2 <- array(c(fitBlocks, fitBlocks), c(6, 6, 2))
  cells2 <- partitionMeans(cube2, clu)$blockCells
  expect_identical(cells2[, , 1], cells2[, , 2])
  # a one-unit cluster's block with itself has no cells without the diagonal;
  # its mean is the stand-in the docs state: the mean of the relation's ties
  # between distinct units
  lone <- partitionMeans(fitBlocks, clu)
  expect_identical(lone$blockCells[2, 2, 1], 0)
  expect_equal(lone$blockMeans[2, 2, 1], sum(fitBlocks) / 30)
  # an empty cluster's blocks have no cells and mean NaN (but for its own
  # block without the diagonal, which takes the stand-in)
  empty <- partitionMeans(fitBlocks, c(1, 1, 1, 3, 3, 3), nClu = 3)
  expect_true(all(empty$blockCells[2, , 1] == 0 & empty$blockCells[, 2, 1] == 0))
  expect_true(all(is.nan(empty$blockMeans[2, -2, 1])))
})
