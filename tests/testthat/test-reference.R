# The native routines against the plain-R reference of helper-reference.R on
# many small random networks, compared with identical(); and the reference
# itself against values worked out by hand, so that the oracle is not merely
# trusted.

# identical(), with a readable difference when it fails.
expectIdenticalTo <- function(native, reference, what) {
  ok <- identical(native, reference)
  expect(ok, if (ok) "" else paste0(
    what, ": native and reference differ\n",
    paste(waldo::compare(native, reference, x_arg = "native",
                         y_arg = "reference"), collapse = "\n")))
}

# Calls body(case, row, borders, what) for every row of the random-case table.
forEachRandomCase <- function(body) {
  grid <- randomCaseTable()
  for (k in seq_len(nrow(grid))) {
    row <- grid[k, ]
    case <- randomCase(row$seed, row$nModes, row$R, row$emptyClusters,
                       row$named)
    what <- sprintf("seed %d (%s, %s, %d modes, %d relations)", row$seed,
                    row$diagonalWord, row$borderWord, row$nModes, row$R)
    body(case, row, caseBorders(case, row), what)
  }
}

deepCopy <- function(x) unserialize(serialize(x, NULL))

test_that("meanByBlocks equals the reference on random networks", {
  forEachRandomCase(function(case, row, borders, what) {
    args <- c(list(case$M, case$clu, case$K, case$n, row$diagonalWord,
                   row$borderWord), borders)
    expectIdenticalTo(do.call(meanByBlocks, args),
                      do.call(refMeansByBlocks, args), what)
  })
})

test_that("critFunction equals the reference on random networks", {
  forEachRandomCase(function(case, row, borders, what) {
    args <- c(list(case$M, case$clu, case$weights, case$K, case$n,
                   row$diagonalWord, row$borderWord), borders)
    expectIdenticalTo(do.call(critFunction, args),
                      do.call(refCritFunction, args), what)
  })
})

test_that("tavik equals the reference on random networks and leaves its arguments alone", {
  forEachRandomCase(function(case, row, borders, what) {
    args <- c(list(case$M, case$clu, case$weights, case$n, case$nClu,
                   row$diagonalWord, row$borderWord), borders)
    before <- deepCopy(args)
    native <- do.call(tavik, args)
    expect(identical(args, before),
           paste0(what, ": tavik changed an argument"))
    expectIdenticalTo(native, do.call(refTavik, args), what)
  })
})

test_that("the reference's relation means match hand-worked values", {
  # Three units, off-diagonal cells chosen so that adding them rows outer,
  # columns inner rounds differently from columns outer and from sum().
  orderCells <- c(0.1, 0.7, 2.2, 0.1, 0.2, 1 / 3)
  orderNet <- byRows(c(9, orderCells[1], orderCells[2],
                       orderCells[3], 9, orderCells[4],
                       orderCells[5], orderCells[6], 9), 3L)
  rowsOuter <- (((((0.1 + 0.7) + 2.2) + 0.1) + 0.2) + 1 / 3) / 6
  colsOuter <- (((((2.2 + 0.2) + 0.1) + 1 / 3) + 0.7) + 0.1) / 6
  expect_false(rowsOuter == colsOuter)
  # (valgrind runs R's long-double sum() in double precision.)
  if (!nzchar(Sys.getenv("TAVIK_UNDER_VALGRIND"))) {
    expect_false(rowsOuter == sum(orderCells) / 6)
  }

  twoModes <- byRows(1:25, 5L)
  twoModesNewDiagonal <- twoModes
  for (u in 1:5) twoModesNewDiagonal[u, u, 1] <- -100

  cases <- list(
    list(what = "rows (9, 1) and (3, 9)", M = byRows(c(9, 1, 3, 9), 2L),
         n = 2L, expected = matrix(2, 1, 1)),
    list(what = "modes of 2 and 3 units", M = twoModes, n = c(2L, 3L),
         expected = matrix(c((2 + 6) / 2,
                             (14 + 15 + 18 + 20 + 23 + 24) / 6), 2, 1)),
    list(what = "diagonal cells changed", M = twoModesNewDiagonal,
         n = c(2L, 3L),
         expected = matrix(c(4, 19), 2, 1)),
    list(what = "a mode of one unit, two relations",
         M = array(c(byRows(1:9, 3L), byRows(11:19, 3L)), c(3, 3, 2)),
         n = c(1L, 2L),
         expected = matrix(c(NaN, (6 + 8) / 2, NaN, (16 + 18) / 2), 2, 2)),
    list(what = "fractions 1.5 and -0.5", M = byRows(c(7, 1.5, -0.5, 7), 2L),
         n = 2L, expected = matrix(0.5, 1, 1)),
    list(what = "units past the last mode take part in no mean",
         M = byRows(c(0, 4, 100, 2, 0, 100, 100, 100, 100), 3L), n = 2L,
         expected = matrix(3, 1, 1)),
    list(what = "rows outer, columns inner", M = orderNet, n = 3L,
         expected = matrix(rowsOuter, 1, 1))
  )
  for (case in cases) {
    expect_identical(refRelationsMeans(case$M, case$n), case$expected,
                     label = case$what)
  }
})

test_that("block means match hand-worked values, in the reference and natively", {
  # threeUnits: rows (1, 2, 10), (4, 3, 20), (6, 8, 7); clu = (0, 0, 1).
  # The relation mean of its one mode is (2 + 10 + 4 + 20 + 6 + 8) / 6.
  relMean <- 50 / 6
  cube <- function(values) array(values, c(2L, 2L, 1L))
  infinite <- list(cube(-Inf), cube(Inf))

  # Eight units in modes of four, two clusters each; mode 0 holds 1 among
  # its units, mode 1 holds 5, and cells between the modes are 0. A cluster's
  # own block left without cells takes the relation mean of the mode of its
  # first unit, or, when it has none, that of the nearest lower cluster with
  # units.
  twoModes <- array(0, c(8L, 8L, 1L))
  twoModes[1:4, 1:4, 1] <- 1
  twoModes[5:8, 5:8, 1] <- 5

  # One unit per cluster under "same": each block mean is one cell, so the
  # bound rules show cell by cell (cells filled row by row).
  cells <- c(0.5, 2.5, 1.5,
             1, 2, 1.4,
             2.6, 3, 0.5)
  single <- byRows(cells, 3L)
  bounds <- function(lo, hi) {
    list(array(lo, c(3L, 3L, 1L)), array(hi, c(3L, 3L, 1L)))
  }
  singleMeans <- function(values) byRows(values, 3L)

  cases <- list(
    list(what = "same", args = list(threeUnits$M, threeUnits$clu, 2L, 3L,
                                    "same"),
         expected = list(meansByBlocs = cube(c(2.5, 7, 15, 7)))),
    list(what = "ignore", args = list(threeUnits$M, threeUnits$clu, 2L, 3L,
                                      "ignore"),
         expected = list(meansByBlocs = cube(c(3, 7, 15, relMean)))),
    list(what = "seperate", args = list(threeUnits$M, threeUnits$clu, 2L, 3L,
                                        "SEPERATE"),
         expected = list(meansByBlocs = cube(c(3, 7, 15, relMean)),
                         meansByCluDiag = matrix(c(2, 7), 2L, 1L))),
    list(what = "an empty cluster under ignore",
         args = list(threeUnits$M, c(0L, 0L, 0L), 2L, 3L, "Ignore"),
         expected = list(meansByBlocs = cube(c(50 / 6, NaN, NaN, relMean)))),
    list(what = "seperate, diagonal means held inside",
         args = c(list(threeUnits$M, threeUnits$clu, 2L, 3L, "seperate",
                       "inside"), infinite,
                  list(matrix(2.5, 2L, 1L), matrix(5, 2L, 1L))),
         expected = list(meansByBlocs = cube(c(3, 7, 15, relMean)),
                         meansByCluDiag = matrix(c(2.5, 5), 2L, 1L))),
    list(what = "seperate, diagonal means pushed outside",
         args = c(list(threeUnits$M, threeUnits$clu, 2L, 3L, "seperate",
                       "outside"), list(cube(-1), cube(0)),
                  list(matrix(1, 2L, 1L), matrix(10, 2L, 1L))),
         expected = list(meansByBlocs = cube(c(3, 7, 15, relMean)),
                         meansByCluDiag = matrix(c(1, 10), 2L, 1L))),
    list(what = "the relation mean is bounded too",
         args = c(list(threeUnits$M, threeUnits$clu, 2L, 3L, "ignore",
                       "inside"), list(cube(-Inf), cube(8))),
         expected = list(meansByBlocs = cube(c(3, 7, 8, 8)))),
    list(what = "singleton cluster in mode 1",
         args = list(twoModes, c(0L, 0L, 1L, 1L, 2L, 2L, 2L, 3L), 4L,
                     c(4L, 4L), "ignore"),
         expected = list(meansByBlocs = array(
           c(1, 1, 0, 0,  1, 1, 0, 0,  0, 0, 5, 5,  0, 0, 5, 5), c(4, 4, 1)))),
    list(what = "empty last cluster of mode 1",
         args = list(twoModes, c(0L, 0L, 1L, 1L, 2L, 2L, 2L, 2L), 4L,
                     c(4L, 4L), "ignore"),
         expected = list(meansByBlocs = array(
           c(1, 1, 0, NaN,  1, 1, 0, NaN,  0, 0, 5, NaN,  NaN, NaN, NaN, 5),
           c(4, 4, 1)))),
    list(what = "empty first cluster of mode 1",
         args = list(twoModes, c(0L, 0L, 1L, 1L, 3L, 3L, 3L, 3L), 4L,
                     c(4L, 4L), "ignore"),
         expected = list(meansByBlocs = array(
           c(1, 1, NaN, 0,  1, 1, NaN, 0,  NaN, NaN, 1, NaN,  0, 0, NaN, 5),
           c(4, 4, 1)))),
    list(what = "inside 1 .. 2",
         args = c(list(single, 0:2, 3L, 3L, "same", "inside"), bounds(1, 2)),
         expected = list(meansByBlocs = singleMeans(
           c(1, 2, 1.5, 1, 2, 1.4, 2, 2, 1)))),
    list(what = "outside 1 .. 3",
         args = c(list(single, 0:2, 3L, 3L, "same", "outside"), bounds(1, 3)),
         expected = list(meansByBlocs = singleMeans(
           c(0.5, 3, 1, 1, 3, 1, 3, 3, 0.5)))),
    list(what = "outside -Inf .. Inf",
         args = c(list(single, 0:2, 3L, 3L, "same", "OUTSIDE"),
                  bounds(-Inf, Inf)),
         expected = list(meansByBlocs = singleMeans(rep(Inf, 9)))),
    list(what = "inside -Inf .. Inf",
         args = c(list(single, 0:2, 3L, 3L, "same", "Inside"),
                  bounds(-Inf, Inf)),
         expected = list(meansByBlocs = single)),
    list(what = "inside with the lower bound 2 above the upper bound 1",
         args = c(list(single, 0:2, 3L, 3L, "same", "inside"), bounds(2, 1)),
         expected = list(meansByBlocs = singleMeans(
           c(2, 1, 2, 2, 1, 2, 1, 1, 2))))
  )
  for (case in cases) {
    expect_identical(do.call(refMeansByBlocks, case$args), case$expected,
                     label = paste("reference,", case$what))
    expect_identical(do.call(meanByBlocks, case$args), case$expected,
                     label = paste("native,", case$what))
  }
})

test_that("criterion values match hand-worked values, in the reference and natively", {
  # One cluster of two units: rows (1, 2) and (4, 3); the cell (1, 0) weighs
  # 2. Block mean 2.5 with the diagonal, 3 without; diagonal mean 2.
  M <- byRows(c(1, 2, 4, 3), 2L)
  W <- byRows(c(1, 1, 2, 1), 2L)
  nanDiagonal <- M
  nanDiagonal[1, 1, 1] <- NaN
  nanWeights <- W
  nanWeights[2, 2, 1] <- NaN
  cases <- list(
    list(what = "same", M = M, W = W, diagonal = "same",
         expected = 2.25 + 0.25 + 2 * 2.25 + 0.25),
    list(what = "ignore", M = M, W = W, diagonal = "ignore",
         expected = 1 + 2 * 1),
    list(what = "seperate", M = M, W = W, diagonal = "seperate",
         expected = 1 + 1 + 2 * 1 + 1),
    list(what = "ignore reads no diagonal cell", M = nanDiagonal,
         W = nanWeights, diagonal = "ignore", expected = 3),
    list(what = "zero weights", M = M, W = W * 0, diagonal = "same",
         expected = 0),
    list(what = "a NaN cell of weight 0", M = nanDiagonal,
         W = byRows(c(0, 1, 2, 1), 2L), diagonal = "same", expected = NaN)
  )
  for (case in cases) {
    args <- list(case$M, c(0L, 0L), case$W, 1L, 2L, case$diagonal)
    expect_identical(do.call(refCritFunction, args), case$expected,
                     label = paste("reference,", case$what))
    expect_identical(do.call(critFunction, args), case$expected,
                     label = paste("native,", case$what))
  }

  # Given block means of 0, the terms are the squared cells. These cells
  # round differently when the relations are not the innermost loop.
  cells <- array(c(1 / 3, 0.2, 0.7, 0.6, 0.7, 0.2, 1.1, 0.3), c(2L, 2L, 2L))
  relationsInnermost <- 0
  for (i in 1:2) for (j in 1:2) for (r in 1:2) {
    relationsInnermost <- relationsInnermost + cells[i, j, r]^2
  }
  relationsOutermost <- 0
  for (r in 1:2) for (i in 1:2) for (j in 1:2) {
    relationsOutermost <- relationsOutermost + cells[i, j, r]^2
  }
  expect_false(relationsInnermost == relationsOutermost)
  expect_identical(
    refCriterion(cells, c(0L, 0L), array(1, c(2L, 2L, 2L)),
                 array(0, c(1L, 1L, 2L)), NULL, "same"),
    relationsInnermost)
})

test_that("the reference's reassignment matches hand-worked partitions", {
  # Four units in one mode, three clusters, one relation, weights 1. Cluster
  # 1 is empty (NaN block means). Units 0-2 fit cluster 0 (cost 2) and unit
  # 3, with its diagonal cell 5, fits cluster 2 (cost 6, the largest). The
  # repair passes unit 3 over, since its cluster would become empty, and
  # moves unit 0, the lowest-numbered of the tied units 0-2, into cluster 1.
  zeros <- array(0, c(4L, 4L, 1L))
  ones <- array(1, c(4L, 4L, 1L))
  diagonalFive <- zeros
  diagonalFive[4, 4, 1] <- 5
  oneEmpty <- array(c(0, NaN, 1,  NaN, NaN, NaN,  1, NaN, 5), c(3L, 3L, 1L))

  cases <- list(
    list(what = "a unit passed over in the repair", M = diagonalFive,
         clu = c(0L, 0L, 0L, 2L), blockMeans = oneEmpty,
         expected = c(1L, 0L, 0L, 2L)),
    # Equal means everywhere: every cost ties (7), so the pass puts all
    # units into cluster 0; the repair fills cluster 1 with unit 0 (cost now
    # 0) and cluster 2 with unit 1, the first of the tied units 1-3.
    list(what = "every cost tied", M = zeros, clu = c(2L, 1L, 0L, 2L),
         blockMeans = array(1, c(3L, 3L, 1L)), expected = c(1L, 2L, 0L, 0L)),
    # No relations: every cost is 0. Unit 0 fills cluster 1; for cluster 2
    # the tie falls on unit 0 again, which is passed over (now alone), and
    # unit 1 fills it.
    list(what = "no relations", M = array(0, c(4L, 4L, 0L)),
         clu = c(2L, 1L, 0L, 2L), blockMeans = array(0, c(3L, 3L, 0L)),
         expected = c(1L, 2L, 0L, 0L)),
    # Infinite means: no cost is below the largest double, so every unit
    # keeps the cluster it has.
    list(what = "no finite cost", M = zeros, clu = c(1L, 0L, 1L, 0L),
         nClu = 2L, blockMeans = array(Inf, c(2L, 2L, 1L)),
         expected = c(1L, 0L, 1L, 0L))
  )
  for (case in cases) {
    nClu <- if (is.null(case$nClu)) 3L else case$nClu
    weights <- array(1, dim(case$M))
    expect_identical(
      refSetGroups(case$M, case$clu, weights, case$blockMeans, nClu, 4L,
                   NULL, "same"),
      case$expected, label = case$what)
  }
})

test_that("tavik results match hand-worked values, in the reference and natively", {
  # Two blocks of two units: 1 within, 0 between, diagonal included. The
  # starting partition fits exactly, so one pass runs and keeps it.
  blocks <- byRows(c(1, 1, 0, 0,
                     1, 1, 0, 0,
                     0, 0, 1, 1,
                     0, 0, 1, 1), 4L)
  weights <- array(1, dim(blocks))
  clu <- c(a = 0L, b = 0L, c = 1L, d = 1L)
  infinite <- list(array(-Inf, c(2L, 2L, 1L)), array(Inf, c(2L, 2L, 1L)))
  cases <- list(
    list(what = "a fitting partition",
         args = list(blocks, clu, weights, 4L, 2L, "same"),
         expected = list(bestCf = 0, bestClu = clu,
                         IM = array(c(1, 0, 0, 1), c(2L, 2L, 1L)))),
    # Every block mean is pushed to +Inf, so the first criterion is +Inf
    # and no pass runs.
    list(what = "an infinite first criterion",
         args = c(list(blocks, clu, weights, 4L, 2L, "same", "outside"),
                  infinite),
         expected = list(bestCf = .Machine$double.xmax, bestClu = integer(0),
                         IM = array(Inf, c(2L, 2L, 1L)))),
    # No relations: every criterion is 0. One pass runs; it records the
    # partition the first reassignment made, as in the reassignment test.
    list(what = "no relations",
         args = list(array(0, c(4L, 4L, 0L)), c(2L, 1L, 0L, 2L),
                     array(0, c(4L, 4L, 0L)), 4L, 3L, "ignore"),
         expected = list(bestCf = 0, bestClu = c(1L, 2L, 0L, 0L),
                         IM = array(0, c(3L, 3L, 0L))))
  )
  for (case in cases) {
    expect_identical(do.call(refTavik, case$args), case$expected,
                     label = paste("reference,", case$what))
    expect_identical(do.call(tavik, case$args), case$expected,
                     label = paste("native,", case$what))
  }
})
