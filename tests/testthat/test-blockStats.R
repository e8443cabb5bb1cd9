# Relation means, block means under each diagonal option and border type.

m <- matrix(c(1, 2, 3,
              4, 5, 6,
              7, 8, 10), 3, byrow = TRUE)
M <- array(m, c(3, 3, 1))
blocks <- function(diagonal, clu = c(0L, 0L, 1L), K = 2L, n = 3L, ...)
  meanByBlocks(M, clu, K, n, diagonal, ...)

test_that("block means of a three-unit network under each diagonal option", {
  same <- blocks("same")
  expect_identical(same, list(meansByBlocs = array(c(3, 7.5, 4.5, 10), c(2, 2, 1))))
  # Without its diagonal, the one-unit cluster's own block takes the mean of
  # the six off-diagonal cells of its mode.
  ignore <- blocks("ignore")
  expect_identical(ignore, list(meansByBlocs = array(c(3, 7.5, 4.5, 5), c(2, 2, 1))))
  seperate <- blocks("seperate")
  expect_identical(seperate, list(meansByBlocs = ignore$meansByBlocs,
                                  meansByCluDiag = matrix(c(3, 10), 2, 1)))
})

test_that("the result holds diagonal means exactly under seperate with clusters and relations", {
  M2 <- array(c(m, 2 * m), c(3, 3, 2))
  res <- meanByBlocks(M2, c(0L, 1L, 2L), 3L, 3L, "seperate")
  expect_named(res, c("meansByBlocs", "meansByCluDiag"))
  expect_identical(dim(res$meansByBlocs), c(3L, 3L, 2L))
  expect_identical(res$meansByCluDiag, matrix(c(1, 5, 10, 2, 10, 20), 3, 2))
  expect_named(meanByBlocks(M2, c(0L, 1L, 2L), 3L, 3L, "ignore", "inside", M2, M2), "meansByBlocs")
  expect_named(meanByBlocks(array(0, c(3, 3, 0)), c(0L, 1L, 2L), 3L, 3L, "seperate"), "meansByBlocs")
})

test_that("a one-unit cluster takes the relation mean of its own unit's mode", {
  # Two modes of four units each, two clusters each; cluster 3 holds a single
  # unit of mode 1, so its own block takes mode 1's relation mean.
  m8 <- matrix(0, 8, 8)
  m8[1:4, 1:4] <- 1
  m8[5:8, 5:8] <- 3
  m8[5:7, 5:7] <- 6
  diag(m8) <- 9
  M8 <- array(m8, c(8, 8, 1))
  clu <- c(0L, 0L, 1L, 1L, 2L, 2L, 2L, 3L)
  res <- meanByBlocks(M8, clu, 4L, c(4L, 4L), "ignore")$meansByBlocs
  mode1 <- (6 * 6 + 6 * 3) / 12
  expect_identical(res[4, 4, 1], mode1)
  expect_identical(res[1, 1, 1], 1)
  # In a one-mode network, clusters beyond the units take mode 0's mean.
  res <- meanByBlocks(M, c(0L, 1L, 2L), 5L, 3L, "ignore")$meansByBlocs[, , 1]
  expect_identical(diag(res), c(5, 5, 5, 5, 5))
  expect_true(all(is.nan(res[4:5, 1:3])) && all(is.nan(res[1:3, 4:5])))
  expect_true(is.nan(res[4, 5]) && is.nan(res[5, 4]))
  res <- meanByBlocks(M, c(0L, 1L, 2L), 5L, 3L, "seperate")$meansByCluDiag
  expect_identical(res, matrix(c(1, 5, 10, NaN, NaN), 5, 1))
})

test_that("a cluster whose mode cannot be told is an error, not a read past the relation means", {
  expect_error(blocks("ignore", n = 2L),
               "Invalid argument: n accounts for 2 units, so unit 2 (counted from 0) of cluster 1 belongs to no mode",
               fixed = TRUE)
  expect_error(blocks("seperate", c(0L, 0L, 1L), 3L, integer(0)),
               "Invalid argument: n accounts for 0 units, so unit 2 (counted from 0) of cluster 1 belongs to no mode",
               fixed = TRUE)
  # With the diagonal an ordinary cell no relation mean is needed.
  expect_no_error(blocks("same", n = 2L))
})

test_that("bounds hold means inside or push them outside", {
  # Every unit its own cluster: the block means are the cells themselves.
  vals <- c(0.5, 2.5, 1.5, 1, 2, 1.4, 2.6, 3, NaN)
  V <- array(vals, c(3, 3, 1))
  one <- function(borderType, lo, hi, diagonal = "same") {
    b <- function(x) array(x, c(3, 3, 1))
    d <- function(x) matrix(x, 3, 1)
    meanByBlocks(V, 0:2, 3L, 3L, diagonal, borderType, b(lo), b(hi), d(lo), d(hi))
  }
  expect_identical(as.vector(one("inside", 1, 2)$meansByBlocs),
                   c(1, 2, 1.5, 1, 2, 1.4, 2, 2, NaN))
  expect_identical(as.vector(one("outside", 1, 3)$meansByBlocs),
                   c(0.5, 3, 1, 1, 3, 1, 3, 3, NaN))
  expect_identical(as.vector(one("outside", -Inf, Inf)$meansByBlocs),
                   c(rep(Inf, 8), NaN))
  expect_identical(one("inside", -Inf, Inf)$meansByBlocs, V)
  # A lower bound above the upper one: the lower test comes first.
  expect_identical(as.vector(one("inside", 2, 1)$meansByBlocs),
                   c(2, 1, 2, 2, 1, 2, 1, 1, NaN))
  # The diagonal means follow the same rules under seperate.
  expect_identical(as.vector(one("inside", 1, 2, "seperate")$meansByCluDiag), c(1, 2, NaN))
  expect_identical(as.vector(one("outside", 1, 3, "seperate")$meansByCluDiag), c(0.5, 3, NaN))
  # A NaN bound never moves a mean by itself.
  expect_identical(one("inside", NaN, NaN)$meansByBlocs, V)
  expect_identical(one("outside", NaN, 3)$meansByBlocs, V)
})

test_that("bad partitions and mode sizes fail with the checked reads' messages", {
  cases <- list(
    list(quote(blocks("same", c(0L, 0L, 2L))), "Cube::operator(): index out of bounds"),
    list(quote(blocks("same", c(0L, -1L, 1L))), "Cube::operator(): index out of bounds"),
    list(quote(blocks("same", c(0L, NA, 1L))), "Cube::operator(): index out of bounds"),
    list(quote(blocks("seperate", c(2L, 0L, 1L))), "Mat::operator(): index out of bounds"),
    list(quote(blocks("same", c(0L, 1L))), "Index out of bounds: [index=2; extent=2]."),
    list(quote(blocks("same", n = c(3L, 0L))), "Cube::subcube(): indices out of bounds or incorrectly used"),
    list(quote(blocks("same", n = c(2L, 2L))), "Cube::subcube(): indices out of bounds or incorrectly used"),
    list(quote(blocks("same", n = c(NA, 3L))), "Cube::subcube(): indices out of bounds or incorrectly used"),
    list(quote(blocks("same", n = c(-1L, 4L))), "Cube::subcube(): indices out of bounds or incorrectly used"),
    list(quote(blocks("same", n = c(.Machine$integer.max, .Machine$integer.max))),
         "Cube::subcube(): indices out of bounds or incorrectly used")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  # With no relations nothing is read, whatever n holds.
  expect_identical(meanByBlocks(array(0, c(3, 3, 0)), c(0L, 0L, 1L), 2L, c(-5L, NA), "same"),
                   list(meansByBlocs = array(0, c(2, 2, 0))))
})
