# Reassignment, empty-cluster repair and the clustering loop.

notes <- array(notesBorrowing, c(13, 13, 1))
notesW <- array(1, dim(notes))

test_that("the result holds the partition of the last pass and its own block means", {
  for (diagonal in c("same", "ignore", "seperate")) {
    for (seed in 1:15) {
      set.seed(seed)
      clu <- sample(rep(0:3, length.out = 13))
      fit <- tavik(notes, clu, notesW, 13L, 4L, diagonal)
      expect_identical(fit$IM, meanByBlocks(notes, fit$bestClu, 4L, 13L, diagonal)$meansByBlocs)
      expect_equal(critFunction(notes, fit$bestClu, notesW, 4L, 13L, diagonal), fit$bestCf)
      expect_lte(fit$bestCf, critFunction(notes, clu, notesW, 4L, 13L, diagonal))
      expect_setequal(fit$bestClu, 0:3)
    }
  }
})

test_that("a partition that reassignment leaves alone gives one pass at its own criterion", {
  clu <- c(0L, 0L, 1L, 1L)
  m <- array(c(5, 5, 0, 0, 5, 5, 0, 0, 0, 0, 5, 5, 0, 0, 5, 5), c(4, 4, 1))
  fit <- tavik(m, clu, array(1, dim(m)), 4L, 2L, "same")
  expect_identical(fit, list(bestCf = critFunction(m, clu, array(1, dim(m)), 2L, 4L, "same"),
                             bestClu = clu, IM = meanByBlocks(m, clu, 2L, 4L, "same")$meansByBlocs))
})

test_that("ties go to the lowest-numbered cluster and the repair takes spare units in order", {
  # No relations: every cost is 0, so the pass puts every unit into the
  # first cluster; the repair then moves unit 0 into cluster 1, passes it
  # over for cluster 2 (its cluster would empty) and moves unit 1 there.
  m0 <- array(0, c(5, 5, 0))
  fit <- tavik(m0, c(0L, 1L, 2L, 0L, 1L), m0, 5L, 3L, "same")
  expect_identical(fit, list(bestCf = 0, bestClu = c(1L, 2L, 0L, 0L, 0L), IM = array(0, c(3, 3, 0))))
  # The same in each of two modes, which never touch each other.
  fit <- tavik(array(0, c(6, 6, 0)), c(0L, 1L, 0L, 2L, 3L, 2L), array(0, c(6, 6, 0)),
               c(3L, 3L), c(2L, 2L), "ignore")
  expect_identical(fit$bestClu, c(1L, 0L, 0L, 3L, 2L, 2L))
  # An all-zero network with one relation behaves alike.
  z <- array(0, c(4, 4, 1))
  expect_identical(tavik(z, c(0L, 0L, 1L, 1L), z + 1, 4L, 2L, "same")$bestClu, c(1L, 0L, 0L, 0L))
})

test_that("no pass runs when the starting criterion is not finite", {
  for (bad in c(NaN, Inf)) {
    m <- notes
    m[2, 3, 1] <- bad
    clu <- rep(0:2, length.out = 13)
    fit <- tavik(m, clu, notesW, 13L, 3L, "same")
    expect_identical(fit, list(bestCf = .Machine$double.xmax, bestClu = integer(0),
                               IM = meanByBlocks(m, clu, 3L, 13L, "same")$meansByBlocs))
  }
})

test_that("partitions and mode sizes the reassignment cannot work with are errors", {
  m0 <- array(0, c(4, 4, 0))
  z <- array(0, c(2, 2, 1))
  cases <- list(
    list(quote(tavik(z, c(0L, 1L), z + 1, 2L, 3L, "same")),
         "Invalid argument: mode 0 (counted from 0) has 2 units but 3 clusters; every cluster needs a unit"),
    list(quote(tavik(array(0, c(2, 2, 0)), c(0L, 1L), array(0, c(2, 2, 0)), 2L, 2L^30L)),
         "Invalid argument: mode 0 (counted from 0) has 2 units but 1073741824 clusters"),
    list(quote(tavik(m0, c(0L, 1L, 1L, 1L), m0, c(2L, 2L), c(1L, 1L), "same")),
         "Invalid argument: unit 1 of mode 0 is in cluster 1, which is not a cluster of that mode (units, modes and clusters counted from 0)"),
    list(quote(tavik(m0, c(-1L, 0L, 1L, 1L), m0, c(2L, 2L), c(1L, 1L), "same")),
         "Invalid argument: unit 0 of mode 0 is in cluster -1, which is not a cluster of that mode"),
    list(quote(tavik(m0, c(2L, 0L, 1L, 1L), m0, c(2L, 2L), c(1L, 1L), "same")),
         "Index out of bounds: [index=2; extent=2]."),
    list(quote(tavik(m0, c(0L, 0L, 1L, 1L), m0, c(2L, 2L), 2L, "same")),
         "Index out of bounds: [index=1; extent=1]."),
    list(quote(tavik(m0, c(0L, 0L, 1L, 1L), m0, c(2L, 1L), c(1L, 1L), "same")),
         "Invalid argument: n adds up to 3 units but clu has 4"),
    list(quote(tavik(m0, c(0L, 0L, 1L, 1L), m0, c(5L, -1L), c(1L, 1L), "same")),
         "Invalid argument: n gives mode 1 (counted from 0) a negative or NA number of units"),
    list(quote(tavik(m0, c(0L, 0L, 1L, 1L), m0, c(2L, 2L), c(3L, -1L), "same")),
         "Invalid argument: nClu gives mode 1 (counted from 0) a negative or NA number of clusters"),
    list(quote(tavik(array(0, c(4, 4, 1)), c(0L, 0L, 1L, 4L), array(1, c(4, 4, 1)), 4L, 2L, "same")),
         "Cube::operator(): index out of bounds"),
    list(quote(tavik(notes, rep(0:2, length.out = 13), notesW[, , 0, drop = FALSE], 13L, 3L, "same")),
         "Cube::operator(): index out of bounds")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})
