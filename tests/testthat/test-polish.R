# The exact polish at the end of a fit by the block-sums engine: turned off
# by the control, kept within the time budget, skipped for a large sparse
# network (no dense copy), and the reason a fit was not polished.

# A network of `k` planted clusters of `size` units in all: ties of 3
# within a cluster and 1 between, each present with probability `density`.
plannedNetwork <- function(size, k, seed, density = 0.3) {
  withr::with_seed(seed, {
    planted <- rep_len(seq_len(k), size)
    m <- ifelse(outer(planted, planted, "=="), 3, 1) * (matrix(stats::runif(size^2), size) < density)
    diag(m) <- 0
    m
  })
}

test_that("the polish can be turned off, and the fit is then the engine's best as it stands", {
  m <- plannedNetwork(30, 3, 11)
  on <- fitTavik(m, 3, nStarts = 6, seed = 2)
  off <- fitTavik(m, 3, nStarts = 6, seed = 2, control = tavikControl(polish = FALSE))
  expect_true(on$polished)
  expect_identical(on$search$polish, NA_character_)
  expect_false(off$polished)
  expect_identical(off$search$polish, "off")
  expect_false(off$options$polish)
  # The search is the same; the unpolished fit reports the engine's criterion of its best start.
  expect_identical(off$search$startCriteria, on$search$startCriteria)
  expect_identical(off$tot.withinss, off$search$startCriteria[off$search$bestStart])
  expect_match(paste(capture.output(print(off)), collapse = "\n"), "not polished \\(turned off by the control\\)")
  expect_error(tavikControl(polish = NA), "polish")
  expect_error(tavikControl(polish = "yes"), "polish")
  # The exact routines have no polish to turn off.
  exact <- fitTavik(m, 3, nStarts = 2, seed = 2, control = tavikControl(engine = "exact", polish = FALSE))
  expect_false(exact$polished)
  expect_identical(exact$search$polish, NA_character_)
})

test_that("the polish counts in the time budget, and the fit's elapsed is the call's wall time", {
  # A budget spent by the first start (which always runs) leaves no time to
  # polish: the fit says so rather than polish past the budget.
  m <- plannedNetwork(300, 6, 5)
  wall <- system.time(fit <- fitTavik(m, 6, timeLimit = 1e-3, seed = 1))[["elapsed"]]
  expect_identical(fit$search$nStartsRun, 1L)
  expect_false(fit$polished)
  expect_identical(fit$search$polish, "budget")
  expect_match(paste(capture.output(print(fit)), collapse = "\n"), "not polished \\(the time budget was spent\\)")
  expect_lte(fit$search$elapsed, wall + 0.05)
  expect_gte(fit$search$elapsed, wall - 0.5)
  # Without a budget the same call polishes; a deadline already past stops
  # the polish before its first run, with the engine's best.
  expect_true(fitTavik(m, 6, nStarts = 1, seed = 1)$polished)
  setup <- prepareFit(m, 6, fitArgumentOptions(nStarts = 1, seed = 1, progress = FALSE))
  best <- list(clu = rep(0:5, 50), cf = 1)
  stopped <- polishBest(setup$problem, best, deadline = now() - 1)
  expect_identical(stopped$best$clu, best$clu)
  expect_identical(stopped$best$polishReason, "budget")
  expect_s3_class(stopped$problem, "tavikSumsEngine")
})

test_that("a large sparse network is not made dense for the polish; a small one is polished", {
  skip_if_not_installed("Matrix")
  small <- Matrix::Matrix(plannedNetwork(30, 3, 11), sparse = TRUE)
  expect_true(fitTavik(small, 3, nStarts = 2, seed = 1)$polished)
  # 3000 units: a dense copy (72 MB) is past the size at which a sparse
  # network is polished, and is never made.
  s <- withr::with_seed(1, {
    N <- 3000
    planted <- sample.int(4, N, replace = TRUE)
    from <- sample.int(N, 3e4, replace = TRUE)
    to <- sample.int(N, 3e4, replace = TRUE)
    Matrix::sparseMatrix(i = from, j = to, x = ifelse(planted[from] == planted[to], 3, 1),
                         dims = c(N, N), use.last.ij = TRUE)
  })
  observeSteps(function(step, ...) if (step == "dense") stop("a dense copy was made"))
  fit <- fitTavik(s, 4, nStarts = 2, seed = 1)
  expect_false(fit$polished)
  expect_identical(fit$search$polish, "sparse")
  expect_s4_class(fit$network, "dgCMatrix")
  expect_identical(fit$tot.withinss, fit$search$startCriteria[fit$search$bestStart])
})
