# The criterion of a partition at its own block means.

m <- matrix(c(1, 2, 3,
              4, 5, 6,
              7, 8, 10), 3, byrow = TRUE)
M <- array(m, c(3, 3, 1))
W <- array(1, dim(M))
crit <- function(diagonal, clu = c(0L, 0L, 1L), weights = W, K = 2L, network = M, ...)
  critFunction(network, clu, weights, K, 3L, diagonal, ...)

test_that("the criterion of a three-unit network under each diagonal option", {
  # Same: block (0,0) holds 1,2,4,5 around 3; (0,1) 3,6 around 4.5; (1,0) 7,8
  # around 7.5; (1,1) 10 alone.
  expect_identical(crit("same"), 15)
  expect_identical(crit("ignore"), 7)
  expect_identical(crit("seperate"), 15)
  expect_identical(crit("same", weights = array(c(2, 1, 1, 1, 0, 1, 3, 1, 1), c(3, 3, 1))),
                   4 * 2 + 1 + 1 + 0 + 2.25 * 3 + 2.25 + 0.25 + 0.25)
})

test_that("the diagonal cells count only as the option says", {
  noisy <- M
  noisy[1, 1, 1] <- NaN
  noisy[3, 3, 1] <- 1e300
  heavy <- W
  diag(heavy[, , 1]) <- c(NaN, 1e9, Inf)
  expect_identical(crit("ignore", network = noisy, weights = heavy), crit("ignore"))
  expect_true(is.nan(crit("same", network = noisy)))
  # Under seperate the diagonal cells are compared with their own means, so
  # the block mean of a cluster with itself has no say on them.
  expect_identical(crit("seperate", c(0L, 1L, 2L), K = 3L), 0)
})

test_that("degenerate networks and weights", {
  expect_identical(critFunction(array(0, c(0, 0, 1)), integer(0), array(0, c(0, 0, 1)), 0L, integer(0), "same"), 0)
  expect_identical(critFunction(array(0, c(3, 3, 0)), integer(0), array(0, c(3, 3, 0)), 2L, 3L, "same"), 0)
  expect_identical(crit("same", weights = array(0, dim(M))), 0)
  expect_identical(crit("same", c(0L, 1L, 2L), K = 3L), 0)
  nan <- M
  nan[1, 2, 1] <- NaN
  zero <- W
  zero[1, 2, 1] <- 0
  expect_true(is.nan(crit("same", network = nan, weights = zero)))
  # Entries of clu past the units of the network are never read.
  expect_identical(crit("same", c(0L, 0L, 1L, 99L)), crit("same"))
})

test_that("reads outside the partition, the means and the weights are errors", {
  cases <- list(
    list(quote(crit("same", c(0L, 0L, 2L))), "Cube::operator(): index out of bounds"),
    list(quote(crit("ignore", c(-1L, 0L, 1L))), "Cube::operator(): index out of bounds"),
    list(quote(crit("same", weights = array(1, c(3, 3, 0)))), "Cube::operator(): index out of bounds"),
    list(quote(crit("same", weights = array(1, c(2, 3, 1)))), "Cube::operator(): index out of bounds"),
    list(quote(crit("same", c(0L, 1L))), "Index out of bounds: [index=2; extent=2].")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})
