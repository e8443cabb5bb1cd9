# Registration, argument conversion and error translation of the routines.

m3 <- array(c(0, 2, 1, 3, 0, 1, 2, 2, 5), c(3, 3, 1))
w3 <- array(1, dim(m3))

test_that("the three routines are registered first, in table order, with dynamic lookup off", {
  dll <- getLoadedDLLs()[["tavik"]]
  calls <- getDLLRegisteredRoutines(dll)$.Call
  # The block-sums engine's routines follow the three, the unit moves them,
  # and the polish's exact step comes last.
  expect_identical(names(calls), c("_tavik_meanByBlocks", "_tavik_tavik", "_tavik_critFunction",
                                   "_tavik_sumsMeans", "_tavik_sumsCriterion", "_tavik_sumsPass",
                                   "_tavik_sumsClustering", "_tavik_unitMoves", "_tavik_oneModeMoves",
                                   "_tavik_exactStep"))
  expect_identical(vapply(calls, `[[`, integer(1), "numParameters"),
                   c(`_tavik_meanByBlocks` = 10L, `_tavik_tavik` = 11L, `_tavik_critFunction` = 11L,
                     `_tavik_sumsMeans` = 10L, `_tavik_sumsCriterion` = 11L, `_tavik_sumsPass` = 8L,
                     `_tavik_sumsClustering` = 13L, `_tavik_unitMoves` = 8L,
                     `_tavik_oneModeMoves` = 6L, `_tavik_exactStep` = 11L))
  expect_false(unclass(dll)[["dynamicLookup"]])
  for (symbol in c("meansByBlocks", "criterialFunction", "R_init_tavik", "tavik"))
    expect_error(.Call(symbol, PACKAGE = "tavik"), "not available for .Call()", fixed = TRUE)
})

test_that("arguments are converted in position order with the conversions' own messages", {
  cases <- list(
    list(quote(critFunction(array(1:9, c(3, 3, 1)) + 0.5, c(0, 1, 1), w3, 2L, 3L)), NA),
    list(quote(critFunction(m3, c("a", "b", "c"), "not a cube", 2L, 3L)),
         "Not compatible with requested type: [type=character; target=integer]."),
    list(quote(critFunction(matrix(1, 3, 3), c(0L, 1L, 1L), w3, 2L, 3L)),
         "Error converting object to arma::Cube<T>:\nInput array must have exactly 3 dimensions.\n"),
    list(quote(critFunction(1:9, c(0L, 1L, 1L), w3, 2L, 3L)),
         "Not compatible with requested type: [type=NULL; target=integer]."),
    list(quote(critFunction(array("x", c(3, 3, 1)), c(0L, 1L, 1L), w3, 2L, 3L)),
         "Not compatible with requested type: [type=character; target=double]."),
    list(quote(critFunction(m3, c(0L, 1L, 1L), w3, 1:2, 3L)),
         "Expecting a single value: [extent=2]."),
    list(quote(meanByBlocks(m3, c(0L, 1L, 1L), 2L, 3L, c("same", "same"))),
         "Expecting a single string value: [type=character; extent=2]."),
    list(quote(tavik(m3, c(0L, 1L, 1L), w3, 3L, 2L, "same", 1)),
         "Expecting a single string value: [type=double; extent=1].")
  )
  for (case in cases) {
    if (is.na(case[[2]])) expect_no_error(eval(case[[1]]))
    else expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("coerced arguments give the same results as doubles and integers", {
  clu <- c(0L, 1L, 1L)
  base <- critFunction(m3, clu, w3, 2L, 3L, "same")
  expect_identical(critFunction(m3, c(0, 1.9, 1), w3, 2L, 3L, "same"), base)
  expect_identical(critFunction(m3, clu, array(TRUE, dim(m3)), 2, 3, "same"), base)
  mi <- array(c(0L, 2L, 1L, 3L, 0L, 1L, 2L, 2L, 5L), c(3, 3, 1))
  expect_identical(critFunction(mi, clu, w3, 2L, 3L, "same"), base)
})

test_that("coerced cubes stay protected while they are read", {
  mi <- array(c(0L, 2L, 1L, 3L, 0L, 1L, 2L, 2L, 5L), c(3, 3, 1))
  expected <- tavik(m3, c(0L, 1L, 1L), w3, 3L, 2L, "ignore")
  gctorture(TRUE)
  got <- tavik(mi, c(0L, 1L, 1L), array(1L, dim(mi)), 3L, 2L, "ignore")
  gctorture(FALSE)
  expect_identical(got, expected)
})

test_that("errors carry the library's text and the calling R function", {
  e <- tryCatch(critFunction(m3, c(0L, 1L, 1L), w3, 2L, 3L, "separate"), error = identity)
  expect_identical(conditionMessage(e), "Unknow diagonal parameter\nOptions are: [ same, ignore, seperate ]\n")
  expect_identical(conditionCall(e)[[1]], as.name("critFunction"))
  expect_s3_class(e, "C++Error")
})

test_that("no argument is modified", {
  clu <- c(a = 1L, b = 0L, c = 1L)
  args <- list(m3, clu, w3, 3L, 2L)
  before <- lapply(args, function(x) x + 0L)
  fit <- tavik(m3, clu, w3, 3L, 2L, "same")
  fit2 <- tavik(m3, clu, w3, 3L, 2L, "seperate")
  expect_identical(args, before)
  expect_identical(names(fit$bestClu), names(clu))
})

test_that("the routines leave R's random state alone", {
  # None of them draws a random number: without a .Random.seed none is
  # created, and an existing one is left exactly as it was.
  calls <- list(
    quote(critFunction(m3, c(0L, 1L, 1L), w3, 2L, 3L, "seperate")),
    quote(meanByBlocks(m3, c(0L, 1L, 1L), 2L, 3L, "ignore")),
    quote(tavik(m3, c(0L, 1L, 1L), w3, 3L, 2L, "same")),
    # A call that fails leaves it alone too.
    quote(try(critFunction(m3, c(0L, 1L, 1L), w3, 2L, 3L, "separate"), silent = TRUE)))
  dropSeed <- function()
    if (exists(".Random.seed", globalenv(), inherits = FALSE)) rm(list = ".Random.seed", envir = globalenv())
  saved <- get0(".Random.seed", globalenv(), inherits = FALSE)
  withr::defer(if (is.null(saved)) dropSeed() else assign(".Random.seed", saved, envir = globalenv()))
  for (call in calls) {
    dropSeed()
    eval(call)
    expect_false(exists(".Random.seed", globalenv(), inherits = FALSE), info = deparse(call))
    set.seed(7)
    before <- .Random.seed
    eval(call)
    expect_identical(.Random.seed, before, info = deparse(call))
  }
})

test_that("the polish's exact step fails as the clustering routine does, and otherwise is its first step", {
  # Malformed arguments: the step takes the clustering routine's arguments
  # and must refuse them with its very messages, crashing on none.
  bad <- list(
    list(m3, c("a", "b", "c"), w3, 3L, 2L),
    list(matrix(1, 3, 3), c(0L, 1L, 1L), w3, 3L, 2L),
    list(m3, c(0L, 1L, 1L), w3[, , 1], 3L, 2L),
    list(m3, c(0L, 1L, 5L), w3, 3L, 2L),
    list(m3, c(0L, NA, 1L), w3, 3L, 2L),
    list(m3, c(0L, 1L), w3, 3L, 2L),
    list(m3, c(0L, 1L, 1L), w3, 2L, 2L),
    list(m3, c(0L, 1L, 1L), w3, 3L, 4L),
    list(m3, c(0L, 1L, 1L), w3, 3L, 2L, "separate"),
    list(m3, c(0L, 1L, 1L), w3, 3L, 2L, "same", "inside"))
  for (i in seq_along(bad)) {
    expected <- tryCatch(do.call(tavik, bad[[i]]), error = conditionMessage)
    got <- tryCatch(do.call(exactStep, bad[[i]]), error = conditionMessage)
    expect_type(expected, "character")
    expect_identical(got, expected, info = i)
  }
  # Random small problems: the step's criterion is the criterion routine's
  # to the last bit, no argument is modified, and a partition the step
  # leaves as it is, the clustering returns as it is.
  for (seed in 1:40) {
    withr::with_seed(seed, {
      N <- sample(4:12, 1L)
      k <- sample(2:3, 1L)
      R <- sample(1:2, 1L)
      M <- array(sample(c(0, 0, 1, 2, 3.5), N * N * R, TRUE), c(N, N, R))
      W <- array(sample(c(1, 1, 2), N * N * R, TRUE), dim(M))
      clu <- sample(c(0:(k - 1L), sample.int(k, N - k, TRUE) - 1L))
      diagonal <- sample(c("same", "ignore", "seperate"), 1L)
    })
    before <- list(M + 0, clu + 0L, W + 0)
    step <- exactStep(M, clu, W, N, k, diagonal)
    expect_identical(list(M, clu, W), before)
    expect_identical(step$cf, critFunction(M, clu, W, k, N, diagonal), info = seed)
    run <- tavik(M, clu, W, N, k, diagonal)
    if (identical(step$clu, clu) && length(run$bestClu)) expect_identical(run$bestClu, clu, info = seed)
    if (length(run$bestClu) && !identical(run$bestClu, clu)) expect_false(identical(step$clu, clu), info = seed)
  }
})
