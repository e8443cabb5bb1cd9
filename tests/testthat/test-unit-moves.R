# The descent by single-unit moves that ends the runs of two-mode fits on the
# block-sums engine: where it runs, and that it ends where no single move
# lowers the criterion of the exact criterion routine.

# A two-mode problem prepared as fitTavik() prepares it.
unitMoveProblem <- function(x, nClu, ...) {
  options <- tavik:::fitOptions(list(twoMode = TRUE, progress = FALSE, ...))
  tavik:::prepareFit(x, nClu, options)$problem
}

# A filled random partition (counted from 0) of the problem's units.
filledStart <- function(problem) {
  offsets <- tavik:::modeOffsets(problem$nClu)
  unlist(lapply(seq_along(problem$n), function(m) {
    sample(rep_len(seq_len(problem$nClu[m]) - 1L, problem$n[m])) + offsets[m]
  }))
}

test_that("the descent ends where no single-unit move lowers the criterion, and never raises it", {
  cases <- list(
    list(name = "binary", rows = 12, cols = 9, nClu = c(3, 3), values = c(0, 1), R = 1, weights = NULL),
    list(name = "fractions, two relations, weights", rows = 10, cols = 8, nClu = c(3, 2),
         values = c(0, 0.1, 1 / 3, 0.7, 2.2), R = 2, weights = c(1, 0.5)),
    list(name = "one cluster of columns", rows = 9, cols = 6, nClu = c(3, 1), values = c(0, 1, 2), R = 1,
         weights = NULL),
    list(name = "clusters of one unit", rows = 5, cols = 7, nClu = c(4, 2), values = c(0, 1, 3), R = 1,
         weights = 2),
    list(name = "a mode of one unit", rows = 1, cols = 8, nClu = c(1, 3), values = c(0, 1, 2, 5), R = 1,
         weights = NULL)
  )
  for (case in cases) {
    withr::with_seed(7, {
      x <- array(sample(case$values, case$rows * case$cols * case$R, replace = TRUE),
                 c(case$rows, case$cols, case$R))
      if (case$R == 1) x <- matrix(x, case$rows)
      problem <- unitMoveProblem(x, case$nClu, weights = case$weights)
      start <- filledStart(problem)
    })
    expect_false(is.null(problem$unitMoveBlocks), label = case$name)
    moved <- tavik:::descendByUnitMoves(problem, start)
    criterion <- function(clu) tavik:::runRoutine(problem, "critFunction", clu)
    cf <- criterion(moved$clu)
    expect_gt(moved$moves, 0L, label = case$name)
    expect_lt(cf, criterion(start), label = case$name)
    expect_identical(tabulate(moved$clu + 1L, problem$K) > 0L, rep(TRUE, problem$K), label = case$name)
    # Every other cluster of a unit's mode, by the exact criterion routine.
    modeOf <- rep(seq_along(problem$n), problem$n)
    offsets <- tavik:::modeOffsets(problem$nClu)
    for (u in seq_along(moved$clu)) {
      if (sum(moved$clu == moved$clu[u]) == 1L) next
      for (l in offsets[modeOf[u]] + seq_len(problem$nClu[modeOf[u]]) - 1L) {
        if (l == moved$clu[u]) next
        other <- moved$clu
        other[u] <- l
        expect_gte(criterion(other), cf - 1e-9 * cf, label = paste(case$name, "unit", u, "to", l))
      }
    }
  }
})

test_that("unit moves are made only where their change of the criterion is exact", {
  one <- matrix(c(0, 1, 1, 0, 1, 0, 0, 1, 1), 3)
  cases <- list(
    list(name = "two-mode", problem = unitMoveProblem(fitTwoMode, c(2, 2)), blocks = 1L),
    list(name = "two-mode, two weighted relations",
         problem = unitMoveProblem(list(fitTwoMode, fitTwoMode * 2), c(2, 2), weights = c(1, 3)), blocks = 2L),
    list(name = "unitMoves = FALSE", problem = unitMoveProblem(fitTwoMode, c(2, 2), unitMoves = FALSE),
         blocks = NULL),
    list(name = "exact engine", problem = unitMoveProblem(fitTwoMode, c(2, 2), engine = "exact"), blocks = NULL),
    list(name = "bounds", problem = unitMoveProblem(fitTwoMode, c(2, 2), borderType = "inside", lower = 0.2,
                                                      upper = 0.8), blocks = NULL),
    list(name = "one-mode", problem = tavik:::prepareFit(one, 2, tavik:::fitOptions(list()))$problem,
         blocks = NULL)
  )
  for (case in cases) {
    blocks <- case$problem$unitMoveBlocks
    if (is.null(case$blocks)) {
      expect_null(blocks, label = case$name)
    } else {
      # The cells from the columns to the rows are all 0 and are left out.
      expect_identical(nrow(blocks), case$blocks, label = case$name)
      expect_true(all(blocks$from == 1 & blocks$to == 2), label = case$name)
    }
  }
})

test_that("a fit with unit moves is reproducible and polished, its criterion that of its partition", {
  fit <- fitTavik(davis, nClu = c(3, 3), nStarts = 12, seed = 3)
  again <- fitTavik(davis, nClu = c(3, 3), nStarts = 12, seed = 3)
  expect_identical(fit$cluByMode, again$cluByMode)
  expect_identical(fit$criterion, again$criterion)
  expect_true(fit$polished)
  expect_equal(fit$criterion, partitionCriterion(davis, fit$cluByMode, twoMode = TRUE), tolerance = 1e-12)
  off <- fitTavik(davis, nClu = c(3, 3), nStarts = 12, seed = 3, unitMoves = FALSE)
  expect_equal(off$options$unitMoves, FALSE)
  expect_equal(fit$options$unitMoves, TRUE)
})

test_that("a wrong unitMoves is refused before any routine runs", {
  cases <- list(
    failingCall(fitTavik(fitTwoMode, c(2, 2), unitMoves = NA),
                "unitMoves must be TRUE or FALSE; it is a logical vector of length 1."),
    failingCall(fitTavik(fitTwoMode, c(2, 2), unitMoves = "yes"),
                "unitMoves must be TRUE or FALSE; it is a character vector of length 1."),
    failingCall(fitTavik(fitTwoMode, c(2, 2), unitMoves = c(TRUE, FALSE)),
                "unitMoves must be TRUE or FALSE; it is a logical vector of length 2.")
  )
  for (case in cases) {
    expect_error(eval(case$expr), case$message, fixed = TRUE)
  }
})
