# The problem as it goes to the workers of a cluster or a future plan:
# packed to about the network's own size or less, given back bit for bit,
# and sent once to each worker.

`%||%` <- function(x, y) if (is.null(x)) y else x

# The problem of a fit of `network` (see prepareFit()), as the search gets it.
problemOf <- function(network, nClu, engine, diagonal = "same") {
  prepareFit(network, nClu, fitArgumentOptions(progress = FALSE, diagonal = diagonal,
                                               control = tavikControl(engine = engine)))$problem
}

test_that("a packed problem is unpacked to the very problem, in fewer bytes where cells are whole numbers", {
  counts <- withr::with_seed(3, matrix(rpois(40^2, 2), 40))
  large <- counts * 1e300
  negativeZero <- counts
  negativeZero[2] <- -0
  cases <- list(
    list(name = "counts, block sums", network = counts, engine = "sums", within = 1),
    list(name = "counts, exact", network = counts, engine = "exact", within = 1),
    # integers of four bytes, and the weights as one number
    list(name = "counts beyond a byte", network = counts * 1000L, engine = "sums", within = 1.5),
    list(name = "fractions", network = counts / 7, engine = "sums", within = NA),
    # values scaled by a power of two: whole numbers once scaled back
    list(name = "huge values", network = large, engine = "sums", within = NA),
    # a negative zero has no integer form
    list(name = "a negative zero", network = negativeZero, engine = "exact", within = NA),
    # the cells of every unit with every other, rows and columns alike
    list(name = "two-mode", network = counts[, 1:25], nClu = c(2, 2), engine = "sums", within = NA),
    list(name = "sparse", network = Matrix::Matrix(counts * (counts > 3), sparse = TRUE), engine = "sums",
         within = 1))
  for (case in cases) {
    problem <- problemOf(case$network, case$nClu %||% 3, engine = case$engine, diagonal = if (ncol(case$network) == 40) "seperate" else "same")
    packed <- packProblem(problem)
    expect_identical(unpackProblem(packed), problem, label = case$name)
    unpacked <- unpackProblem(packed)
    if (!is.null(problem$M)) expect_identical(sign(1 / unpacked$M), sign(1 / problem$M), label = case$name)
    sizes <- c(packed = length(serialize(packed, NULL)), problem = length(serialize(problem, NULL)))
    if (!is.na(case$within)) {
      expect_lt(sizes[["packed"]], case$within * length(serialize(case$network, NULL)), label = case$name)
    } else {
      expect_lt(sizes[["packed"]], sizes[["problem"]], label = case$name)
    }
  }
  expect_true(problemOf(large, 3, engine = "sums")$valueExponent != 0L)
})

test_that("each worker of a cluster or a future plan is sent the problem once, a job at a time after it", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future")
  sendEveryStart()
  counts <- withr::with_seed(4, matrix(rpois(80^2, 2), 80))
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  oldPlan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oldPlan), add = TRUE)
  on.exit(assign("serve", TRUE, envir = futureTuning), add = TRUE)
  # the futures of jobs go to whichever worker is free: one that gets the
  # first futures twice leaves another to ask for the problem once more
  cases <- list(list(name = "socket", parallel = cl, serve = TRUE, problems = 2:2),
                list(name = "served future", parallel = "future", serve = TRUE, problems = 2:2),
                list(name = "job futures", parallel = "future", serve = FALSE, problems = 2:4))
  serial <- fitTavik(counts, 3, nStarts = 40, seed = 2, progress = FALSE)
  for (case in cases) {
    sends <- list()
    observeSteps(function(step, problem = NULL, bytes = NULL, ...) {
      if (step == "send") sends[[length(sends) + 1L]] <<- c(problem = problem, bytes = bytes)
    })
    futureTuning$serve <- case$serve
    fit <- fitTavik(counts, 3, nStarts = 40, seed = 2, progress = FALSE, parallel = case$parallel)
    futureTuning$serve <- TRUE
    expect_identical(fit$search$startCriteria, serial$search$startCriteria, label = case$name)
    sent <- do.call(rbind, sends)
    withProblem <- sent[, "problem"] == 1
    expect_true(sum(withProblem) %in% case$problems, label = case$name)
    # the problem, packed, is smaller than the network as the user gave it
    expect_true(all(sent[withProblem, "bytes"] < length(serialize(counts, NULL))), label = case$name)
    if (!case$serve) {
      expect_gt(sum(!withProblem), 4)
      expect_true(all(sent[!withProblem, "bytes"] < min(sent[withProblem, "bytes"]) / 2), label = case$name)
    }
  }
})
