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

# The polish as it ran before its first exact step existed, in plain R: the
# exact routine from the partition, again from its result while that changes
# the partition and lowers the criterion routine's value.
referencePolish <- function(cube, w, clu, k) {
  N <- dim(cube)[1L]
  repeat {
    run <- tavik(cube, clu, w, N, k)$bestClu
    if (!length(run) || identical(run, clu)) break
    if (!(critFunction(cube, run, w, k, N) <= critFunction(cube, clu, w, k, N))) break
    clu <- run
  }
  list(clu = clu, cf = critFunction(cube, clu, w, k, N))
}

test_that("the polish of the exact routine's fixed point is one exact step; from elsewhere it is the exact runs' fixed point", {
  m <- plannedNetwork(60, 4, 21)
  cube <- array(m, c(60, 60, 1))
  w <- array(1, dim(cube))
  setup <- prepareFit(m, 4, fitArgumentOptions(nStarts = 1, seed = 1, progress = FALSE, diagonal = "same"))
  fixed <- tavik(cube, withr::with_seed(3, sample(rep(0:3, 15))), w, 60L, 4L)$bestClu
  fixed <- referencePolish(cube, w, fixed, 4L)$clu
  starts <- list(fixed = fixed, random = withr::with_seed(4, sample(rep(0:3, 15))),
                 nearFixed = replace(fixed, 1:12, (fixed[1:12] + 1L) %% 4L))
  for (name in names(starts)) {
    steps <- character(0)
    costed <- list()
    observeSteps(function(step, clu = NULL, ...) {
      steps <<- c(steps, step)
      if (step == "exactStep") costed[[length(costed) + 1L]] <<- clu
    })
    polished <- polishBest(setup$problem, list(clu = starts[[name]], cf = 1))
    observeSteps(NULL)
    expected <- referencePolish(cube, w, starts[[name]], 4L)
    expect_identical(polished$best$clu, expected$clu, info = name)
    # Scaled by a power of two, the criterion is the criterion routine's to the bit.
    expect_identical(unscaleCriterion(polished$best$cf, setup$problem), expected$cf, info = name)
    expect_true(polished$best$polished, info = name)
    # No partition is costed twice, and the criterion routine never runs.
    expect_false(any(duplicated(costed)), info = name)
    expect_false("criterion" %in% steps, info = name)
    if (name == "fixed") expect_identical(steps, "exactStep")
    else expect_gte(sum(steps == "routine"), 1L)
  }
})

test_that("a budget keeps one and a half exact steps for the polish where that is cheap against it", {
  m <- plannedNetwork(200, 4, 22)
  sumsSetup <- prepareFit(m, 4, fitArgumentOptions(nStarts = 1, seed = 1, progress = FALSE))
  exactSetup <- prepareFit(m, 4, fitArgumentOptions(nStarts = 1, seed = 1, progress = FALSE,
                                                   control = tavikControl(engine = "exact")))
  steps <- 0L
  observeSteps(function(step, ...) if (step == "exactStep") steps <<- steps + 1L)
  cases <- list(list(setup = sumsSetup, polish = TRUE, limit = 100, kept = TRUE, steps = 1L),
                # A budget far too short for a step is not spent on measuring one.
                list(setup = sumsSetup, polish = TRUE, limit = 1e-9, kept = FALSE, steps = 0L),
                list(setup = sumsSetup, polish = TRUE, limit = Inf, kept = FALSE, steps = 0L),
                list(setup = sumsSetup, polish = FALSE, limit = 100, kept = FALSE, steps = 0L),
                list(setup = exactSetup, polish = TRUE, limit = 100, kept = FALSE, steps = 0L))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    steps <- 0L
    reserve <- polishReserve(case$setup$problem, case$polish, case$limit)
    expect_identical(reserve > 0, case$kept, info = i)
    expect_lte(reserve, 0.1 * case$limit)
    expect_identical(steps, case$steps, info = i)
  }
  observeSteps(NULL)
  # A fit records what its search kept; none without a budget.
  budgeted <- fitTavik(m, 4, timeLimit = 30, nStarts = 2, seed = 1)
  expect_gt(budgeted$search$polishReserve, 0)
  expect_true(budgeted$polished)
  expect_identical(fitTavik(m, 4, nStarts = 2, seed = 1)$search$polishReserve, 0)
  expect_identical(fitTavik(m, 4, nStarts = 2, seed = 1, timeLimit = 30,
                            control = tavikControl(engine = "exact"))$search$polishReserve, 0)
})
