# Option words, bound arguments and the order of the set-up's errors.

m3 <- array(c(0, 2, 1, 3, 0, 1, 2, 2, 5), c(3, 3, 1))
w3 <- array(1, dim(m3))
clu3 <- c(0L, 1L, 1L)
diagMessage <- "Unknow diagonal parameter\nOptions are: [ same, ignore, seperate ]\n"
borderMessage <- "Unknown border type parameter\nOptions are: [ none, inside, outside ]\n"
cube2 <- array(0, c(2, 2, 1))
mat2 <- matrix(0, 2, 1)

crit <- function(diagonal = "same", borderType = "none", ...)
  critFunction(m3, clu3, w3, 2L, 3L, diagonal, borderType, ...)

test_that("option words are matched in any letter case, without trimming", {
  for (word in c("same", "SAME", "sAmE", "ignore", "IGNORE", "seperate", "Seperate", "SEPERATE")) {
    expect_identical(crit(word), crit(tolower(word)))
  }
  expect_false(identical(crit("same"), crit("ignore")))
  for (word in c("separate", " same", "same ", "", NA, "seperate\n"))
    expect_error(crit(word), diagMessage, fixed = TRUE)
  expect_identical(crit("same", "OUTSIDE", cube2, cube2), crit("same", "outside", cube2, cube2))
  for (word in c("seperate", "inside ", "", "in"))
    expect_error(crit("same", word, cube2, cube2), borderMessage, fixed = TRUE)
  expect_error(crit("separate", "sideways"), diagMessage, fixed = TRUE)
})

test_that("bound arguments are required only as the options need them", {
  cases <- list(
    list("same", "inside", list(NULL, NULL, NULL, NULL), "Invalid argument: bordersMatLower is null"),
    list("same", "inside", list(cube2, NULL, NULL, NULL), "Invalid argument: bordersMatUpper is null"),
    list("same", "inside", list(cube2, cube2, NULL, NULL), NA),
    list("ignore", "outside", list(cube2, cube2, NULL, NULL), NA),
    list("seperate", "outside", list(cube2, cube2, mat2, NULL), "Invalid argument: bordersSeperateUpper is null"),
    list("seperate", "inside", list(cube2, cube2, NULL, mat2), "Invalid argument: bordersSeperateLower is null"),
    list("seperate", "inside", list(NULL, cube2, mat2, NULL), "Invalid argument: bordersMatLower is null"),
    list("seperate", "inside", list(cube2, cube2, mat2, mat2), NA),
    # With no bounds asked for, the arguments are never looked at.
    list("seperate", "none", list("a", 1, "b", list()), NA)
  )
  for (case in cases) {
    call <- function() do.call(crit, c(list(case[[1]], case[[2]]), case[[3]]))
    if (is.na(case[[4]])) expect_no_error(call()) else expect_error(call(), case[[4]], fixed = TRUE)
  }
  expect_identical(crit("seperate", "none", "a", 1, "b", list()), crit("seperate"))
})

test_that("bounds are converted upper before lower, matrices before cubes", {
  cases <- list(
    list("same", list(1:3, cube2), "Not compatible with requested type: [type=NULL; target=integer]."),
    list("same", list(1:3, matrix(0, 2, 2)),
         "Error converting object to arma::Cube<T>:\nInput array must have exactly 3 dimensions.\n"),
    list("seperate", list(1:3, 1:3, 1:3, matrix("a", 2, 1)),
         "Not compatible with requested type: [type=character; target=double]."),
    list("seperate", list(1:3, 1:3, 1:3, mat2), "Not a matrix."),
    list("seperate", list(1:3, 1:3, mat2, mat2), "Not compatible with requested type: [type=NULL; target=integer].")
  )
  for (case in cases) {
    bounds <- c(case[[2]], rep(list(NULL), 4 - length(case[[2]])))
    expect_error(do.call(crit, c(list(case[[1]], "inside"), bounds)), case[[3]], fixed = TRUE)
  }
})

test_that("supplied bounds smaller than the means they bound are rejected", {
  big <- array(0, c(3, 3, 2))
  cases <- list(
    list(list(array(0, c(1, 2, 1)), big, mat2, mat2), "bordersMatLower must be at least 2 x 2 x 1 (clusters x clusters x relations) but is 1 x 2 x 1"),
    list(list(big, array(0, c(2, 1, 1)), mat2, mat2), "bordersMatUpper must be at least 2 x 2 x 1 (clusters x clusters x relations) but is 2 x 1 x 1"),
    list(list(big, array(0, c(2, 2, 0)), mat2, mat2), "bordersMatUpper must be at least 2 x 2 x 1 (clusters x clusters x relations) but is 2 x 2 x 0"),
    list(list(big, big, matrix(0, 1, 1), matrix(0, 2, 1)), "bordersSeperateLower must be at least 2 x 1 (clusters x relations) but is 1 x 1"),
    list(list(big, big, matrix(0, 2, 1), matrix(0, 2, 0)), "bordersSeperateUpper must be at least 2 x 1 (clusters x relations) but is 2 x 0")
  )
  for (case in cases) {
    expect_error(do.call(crit, c(list("seperate", "inside"), case[[1]])),
                 paste("Invalid argument:", case[[2]]), fixed = TRUE)
  }
  # Larger bounds are fine: only the leading K x K x R part is read.
  expect_identical(crit("seperate", "inside", big, big, matrix(0, 4, 2), matrix(0, 4, 2)),
                   crit("seperate", "inside", cube2, cube2, mat2, mat2))
})

test_that("a negative or NA number of clusters is refused before anything is sized by it", {
  m1 <- m3
  m2 <- array(c(m3, m3), c(3, 3, 2))
  m0 <- array(0, c(3, 3, 0))
  m5 <- array(rep(m3, 5), c(3, 3, 5))
  init <- "Cube::init(): requested size is too large"
  acquire <- "arma::memory::acquire(): requested size is too large"
  cases <- list(
    # default bounds are sized by K taken as an unsigned 32-bit count
    list(m1, NA_integer_, "none", "seperate", acquire),
    list(m1, -1L, "none", "same", acquire),
    list(m2, -1L, "none", "seperate", init),
    list(m5, NA_integer_, "none", "ignore", init),
    # supplied bounds: the block means are the first thing sized by K
    list(m1, -1L, "inside", "same", init),
    list(m2, NA_integer_, "outside", "ignore", init),
    # no relations: nothing in Armadillo refuses it
    list(m0, -1L, "none", "same", "Invalid argument: the number of clusters K is -1; it must be 0 or more"),
    list(m0, NA_integer_, "none", "seperate", "Invalid argument: the number of clusters K is NA")
  )
  for (case in cases) {
    M <- case[[1]]
    bounds <- if (case[[3]] == "none") list() else
      list(array(0, c(2, 2, 2)), array(0, c(2, 2, 2)), matrix(0, 2, 2), matrix(0, 2, 2))
    expect_error(do.call(critFunction, c(list(M, clu3, array(1, dim(M)), case[[2]], 3L, case[[4]], case[[3]]), bounds)),
                 case[[5]], fixed = TRUE)
    expect_error(do.call(meanByBlocks, c(list(M, clu3, case[[2]], 3L, case[[4]], case[[3]]), bounds)),
                 case[[5]], fixed = TRUE)
  }
  expect_error(tavik(m1, clu3, w3, 3L, c(2L, NA, 3L), "seperate"), acquire, fixed = TRUE)
  expect_error(tavik(m0, clu3, array(1, dim(m0)), 3L, c(1L, NA), "same"),
               "Invalid argument: the number of clusters K is NA", fixed = TRUE)
  expect_error(tavik(m1, clu3, w3, 3L, c(.Machine$integer.max, 1L), "same"),
               "Invalid argument: the numbers of clusters in nClu add up to more than 2147483647", fixed = TRUE)
})

test_that("the clustering routine sums nClu into K", {
  m <- array(seq_len(25) %% 4, c(5, 5, 1))
  w <- array(1, dim(m))
  fit <- tavik(m, c(0L, 1L, 2L, 3L, 4L), w, c(2L, 3L), c(2L, 3L), "same")
  expect_identical(dim(fit$IM), c(5L, 5L, 1L))
  empty <- tavik(array(0, c(0, 0, 1)), integer(0), array(0, c(0, 0, 1)), integer(0), integer(0), "same")
  expect_identical(empty, list(bestCf = 0, bestClu = integer(0), IM = array(0, c(0, 0, 1))))
})
