# The descent by single-unit moves that ends the runs of two-mode fits on the
# block-sums engine: where it runs, and that it ends where no single move
# lowers the criterion of the exact criterion routine.

# A two-mode problem prepared as fitTavik() prepares it.
unitMoveProblem <- function(x, nClu, ...) {
  options <- fitArgumentOptions(twoMode = TRUE, progress = FALSE, ...)
  prepareFit(x, nClu, options)$problem
}

# A filled random partition (counted from 0) of the problem's units.
filledStart <- function(problem) {
  offsets <- modeOffsets(problem$nClu)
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
    moved <- descendByUnitMoves(problem, start)
    criterion <- function(clu) runRoutine(problem, "critFunction", clu)
    cf <- criterion(moved$clu)
    expect_gt(moved$moves, 0L, label = case$name)
    expect_lt(cf, criterion(start), label = case$name)
    expect_identical(tabulate(moved$clu + 1L, problem$K) > 0L, rep(TRUE, problem$K), label = case$name)
    # Every other cluster of a unit's mode, by the exact criterion routine.
    modeOf <- rep(seq_along(problem$n), problem$n)
    offsets <- modeOffsets(problem$nClu)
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
    list(name = "unitMoves = FALSE", problem = unitMoveProblem(fitTwoMode, c(2, 2), control = list(unitMoves = FALSE)),
         blocks = NULL),
    list(name = "exact engine", problem = unitMoveProblem(fitTwoMode, c(2, 2), control = list(engine = "exact")), blocks = NULL),
    list(name = "bounds", problem = unitMoveProblem(fitTwoMode, c(2, 2),
                                                      bounds = tavikBounds("inside", lower = 0.2, upper = 0.8)), blocks = NULL),
    list(name = "one-mode", problem = prepareFit(one, 2, fitArgumentOptions())$problem,
         blocks = 1L, oneMode = TRUE),
    list(name = "one-mode, two relations, one of weight 0",
         problem = prepareFit(list(one, one), 2, fitArgumentOptions(weights = c(0, 2)))$problem,
         blocks = 2L, oneMode = TRUE),
    list(name = "one-mode, no relation weighed",
         problem = prepareFit(one, 2, fitArgumentOptions(weights = 0))$problem, blocks = NULL),
    list(name = "one-mode with bounds", problem = prepareFit(one, 2, fitArgumentOptions(
      bounds = tavikBounds("inside", lower = 0.2, upper = 0.8)))$problem, blocks = NULL),
    list(name = "one-mode, exact engine",
         problem = prepareFit(one, 2, fitArgumentOptions(control = list(engine = "exact")))$problem,
         blocks = NULL)
  )
  for (case in cases) {
    blocks <- case$problem$unitMoveBlocks
    if (is.null(case$blocks)) {
      expect_null(blocks, label = case$name)
    } else if (isTRUE(case$oneMode)) {
      # One row per relation, in order, whatever its weight.
      expect_identical(blocks$r, seq_len(case$blocks), label = case$name)
      expect_true(all(blocks$from == 1 & blocks$to == 1), label = case$name)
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
  expect_identical(fit$tot.withinss, again$tot.withinss)
  expect_true(fit$polished)
  expect_equal(fit$tot.withinss, partitionCriterion(davis, fit$cluByMode, twoMode = TRUE), tolerance = 1e-12)
  off <- fitTavik(davis, nClu = c(3, 3), nStarts = 12, seed = 3, control = tavikControl(unitMoves = FALSE))
  expect_equal(off$options$unitMoves, FALSE)
  expect_equal(fit$options$unitMoves, TRUE)
})

test_that("a wrong unitMoves is refused before any routine runs", {
  cases <- list(
    failingCall(fitTavik(fitTwoMode, c(2, 2), control = tavikControl(unitMoves = NA)),
                "unitMoves must be TRUE or FALSE; it is a logical vector of length 1."),
    failingCall(fitTavik(fitTwoMode, c(2, 2), control = tavikControl(unitMoves = "yes")),
                "unitMoves must be TRUE or FALSE; it is a character vector of length 1."),
    failingCall(fitTavik(fitTwoMode, c(2, 2), control = tavikControl(unitMoves = c(TRUE, FALSE))),
                "unitMoves must be TRUE or FALSE; it is a logical vector of length 2.")
  )
  for (case in cases) {
    expect_error(eval(case$expr), case$message, fixed = TRUE)
  }
})

# A problem of hand-made modes for the native descent and its reference: the
# cube, the units and clusters of each mode and the blocks table.
handMadeProblem <- function(M, n, nClu, blocks) {
  list(M = M, n = as.integer(n), nClu = as.integer(nClu), unitMoveBlocks = blocks,
       sumsNet = sumsNetwork(M))
}

test_that("the native descent makes the moves of the plain R descent, to the last unit and move", {
  cases <- list(
    list(name = "binary 30 x 24", rows = 30, cols = 24, nClu = c(4, 3), values = c(0, 1), R = 1,
         weights = NULL),
    list(name = "binary 60 x 50, many clusters", rows = 60, cols = 50, nClu = c(8, 7), values = c(0, 1),
         R = 1, weights = NULL),
    list(name = "valued, two relations of different weights", rows = 25, cols = 20, nClu = c(3, 4),
         values = c(0, 0.1, 1 / 3, 0.7, 2.2, 5), R = 2, weights = c(1, 0.37)),
    list(name = "valued, three relations", rows = 15, cols = 18, nClu = c(2, 5), values = c(0, 1, 2, 9),
         R = 3, weights = c(2, 0.5, 1)),
    list(name = "a mode of one unit", rows = 1, cols = 12, nClu = c(1, 4), values = c(0, 1, 3), R = 1,
         weights = NULL),
    list(name = "clusters of one unit", rows = 6, cols = 9, nClu = c(6, 2), values = c(0, 1, 4), R = 1,
         weights = 3),
    list(name = "one cluster of rows", rows = 10, cols = 10, nClu = c(1, 3), values = c(0, 1), R = 1,
         weights = NULL)
  )
  for (case in cases) for (seed in 1:3) {
    label <- paste(case$name, "seed", seed)
    withr::with_seed(seed, {
      x <- array(sample(case$values, case$rows * case$cols * case$R, replace = TRUE),
                 c(case$rows, case$cols, case$R))
      if (case$R == 1) x <- matrix(x, case$rows)
      problem <- unitMoveProblem(x, case$nClu, weights = case$weights)
      start <- filledStart(problem)
    })
    expect_false(is.null(problem$unitMoveBlocks), label = label)
    native <- descendByUnitMoves(problem, start)
    reference <- referenceUnitMoves(problem, start)
    expect_identical(native$clu, reference$clu, label = label)
    expect_identical(native$moves, as.numeric(reference$moves), label = label)
  }
})

test_that("the native descent follows the blocks it is given, both ways and over three modes", {
  withr::with_seed(11, {
    n <- c(9, 7, 8)
    M <- array(0, c(24, 24, 2))
    first <- c(0, cumsum(n))
    fill <- function(a, b, r) {
      rows <- first[a] + seq_len(n[a])
      cols <- first[b] + seq_len(n[b])
      M[rows, cols, r] <<- sample(c(0, 1, 2.5), n[a] * n[b], replace = TRUE)
    }
    fill(1, 2, 1)
    fill(2, 1, 1)
    fill(3, 1, 2)
    fill(2, 3, 2)
    blocks <- data.frame(from = c(1, 2, 3, 2), to = c(2, 1, 1, 3), r = c(1, 1, 2, 2), w = c(1, 0.5, 2, 1.25))
    problem <- handMadeProblem(M, n, c(3, 2, 3), blocks)
    start <- c(sample(rep_len(0:2, 9)), sample(rep_len(3:4, 7)), sample(rep_len(5:7, 8)))
  })
  native <- descendByUnitMoves(problem, start)
  reference <- referenceUnitMoves(problem, start)
  expect_gt(native$moves, 0)
  expect_identical(native$clu, reference$clu)
  expect_identical(native$moves, as.numeric(reference$moves))
  # The sparse form of the network gives the same moves.
  sparse <- problem
  sparse$sumsNet <- sumsNetwork(lapply(1:2, function(r) Matrix::Matrix(M[, , r], sparse = TRUE)))
  expect_identical(descendByUnitMoves(sparse, start), native)
  # A mode that no block weighs has no sums and makes no move; with no
  # blocks at all nothing moves.
  some <- problem
  some$unitMoveBlocks <- problem$unitMoveBlocks[1:2, ]
  moved <- descendByUnitMoves(some, start)
  expect_gt(moved$moves, 0)
  expect_identical(moved$clu[17:24], start[17:24])
  none <- problem
  none$unitMoveBlocks <- problem$unitMoveBlocks[0, ]
  expect_identical(descendByUnitMoves(none, start), list(clu = as.integer(start), moves = 0))
  # A mode with an empty cluster is left as it is; the others still move.
  empty <- start
  empty[empty == 4L] <- 3L
  moved <- descendByUnitMoves(problem, empty)
  expect_identical(moved$clu[10:16], empty[10:16])
  expect_identical(moved, {
    r <- referenceUnitMoves(problem, empty)
    list(clu = r$clu, moves = as.numeric(r$moves))
  })
})

test_that("the native descent refuses malformed arguments with an error naming them", {
  net <- sumsNetwork(array(c(0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0), c(4, 4, 1)))
  goodNet <- net
  clu <- c(0L, 1L, 2L, 3L)
  n <- c(2L, 2L)
  nClu <- c(2L, 2L)
  call <- function(net = goodNet, clu = c(0L, 1L, 2L, 3L), n = c(2L, 2L),
                   nClu = c(2L, 2L), from = 0L, to = 1L, relation = 0L, weight = 1) {
    sumsUnitMoves(net, clu, n, nClu, from, to, relation, weight)
  }
  nanNet <- net
  nanNet$M[2, 3, 1] <- NaN
  cases <- list(
    list(quote(call(net = list(form = "dense"))), "net$M must be a numeric array"),
    list(quote(call(net = nanNet)), "net$M holds a value that is not finite"),
    list(quote(call(n = c(2L, 1L))), "n adds up to 3 units but the network has 4"),
    list(quote(call(n = c(NA, 4L))), "n gives mode 0 (counted from 0) a negative or NA number of units"),
    list(quote(call(nClu = 2L)), "nClu must give the clusters of each of the 2 modes of n, but has 1"),
    list(quote(call(nClu = c(3L, 1L))), "mode 0 (counted from 0) has 2 units but 3 clusters"),
    list(quote(call(nClu = c(-1L, 2L))), "nClu gives mode 0 (counted from 0) a negative or NA number"),
    list(quote(call(clu = 0:2)), "clu has 3 units but the network has 4"),
    list(quote(call(clu = c(0L, 2L, 2L, 3L))), "unit 1 of mode 0 is in cluster 2, which is not a cluster"),
    list(quote(call(clu = c(0L, 1L, NA, 3L))), "unit 2 of mode 1 is in cluster NA"),
    list(quote(call(from = c(0L, 1L))), "from, to, relation and weight must have one element per block, but have 2, 1, 1 and 1"),
    list(quote(call(from = 1L)), "block 0 joins modes 1 and 1, but a block must join two different modes of 0 .. 1"),
    list(quote(call(to = 2L)), "block 0 joins modes 0 and 2"),
    list(quote(call(from = NA_integer_)), "block 0 joins modes NA and 1"),
    list(quote(call(relation = 1L)), "block 0 is in relation 1, but the network has relations 0 .. 0"),
    list(quote(call(relation = -1L)), "block 0 is in relation -1"),
    list(quote(call(weight = NA_real_)), "the weight of block 0 (counted from 0) is nan"),
    list(quote(call(weight = -1)), "weights must be finite and 0 or more"),
    list(quote(call(weight = "1")), "weight must be a numeric vector of one weight per block"),
    list(quote(call(from = "a")), "Not compatible with requested type")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
  # A valid call leaves its arguments as they were.
  before <- list(net, clu, n, nClu)
  result <- call(clu = clu)
  expect_identical(list(net, clu, n, nClu), before)
  expect_named(result, c("clu", "moves"))
})

# ---- one-mode networks ----------------------------------------------------------

# A one-mode problem prepared as fitTavik() prepares it, and a random
# network of `units` units and R relations drawn from `values`.
oneModeProblem <- function(x, nClu, ...) {
  prepareFit(x, nClu, fitArgumentOptions(progress = FALSE, ...))$problem
}
randomOneMode <- function(units, R, values) {
  x <- array(sample(values, units * units * R, replace = TRUE), c(units, units, R))
  if (R == 1) matrix(x, units) else lapply(seq_len(R), function(r) x[, , r])
}

oneModeCases <- list(
  list(name = "binary, ignore", units = 24, nClu = 4, values = c(0, 1), R = 1, diagonal = "ignore"),
  list(name = "binary, same", units = 24, nClu = 4, values = c(0, 1), R = 1, diagonal = "same"),
  list(name = "binary, seperate", units = 24, nClu = 4, values = c(0, 1), R = 1, diagonal = "seperate"),
  list(name = "valued, many clusters", units = 30, nClu = 8, values = c(0, 0.1, 1 / 3, 2.2, 7), R = 1,
       diagonal = "ignore"),
  # An odd number of clusters past a few pairs of lanes: the gains of the
  # clusters joined are formed two at a time, the last pair half empty.
  list(name = "valued, eleven clusters, seperate", units = 40, nClu = 11, values = c(0, 0.1, 1 / 3, 2.2, 7),
       R = 1, diagonal = "seperate"),
  list(name = "two weighted relations, same", units = 20, nClu = 3, values = c(0, 1, 2.5), R = 2,
       weights = c(1, 0.37), diagonal = "same"),
  list(name = "two weighted relations, seperate", units = 20, nClu = 5, values = c(0, 1, 2.5), R = 2,
       weights = c(2, 0.5), diagonal = "seperate"),
  list(name = "clusters of one unit", units = 7, nClu = 5, values = c(0, 1, 3), R = 1, diagonal = "ignore"),
  list(name = "every unit alone but one", units = 5, nClu = 4, values = c(0, 1), R = 1, diagonal = "same")
)

test_that("the one-mode descent makes the moves of the plain R descent, dense and sparse alike", {
  for (case in oneModeCases) for (seed in 1:3) {
    label <- paste(case$name, "seed", seed)
    withr::with_seed(seed, {
      x <- randomOneMode(case$units, case$R, case$values)
      problem <- oneModeProblem(x, case$nClu, weights = case$weights, diagonal = case$diagonal)
      start <- sample(rep_len(seq_len(case$nClu) - 1L, case$units))
    })
    expect_false(is.null(problem$unitMoveBlocks), label = label)
    native <- descendByUnitMoves(problem, start)
    reference <- referenceOneModeMoves(problem, start)
    expect_identical(native$clu, reference$clu, label = label)
    expect_identical(native$moves, as.numeric(reference$moves), label = label)
    sparse <- problem
    sparse$sumsNet <- sumsNetwork(lapply(seq_len(case$R), function(r) {
      Matrix::Matrix(problem$M[, , r], sparse = TRUE)
    }))
    expect_identical(descendByUnitMoves(sparse, start), native, label = label)
  }
})

test_that("a one-mode run's own descent, fed the sums its loop left, moves and scores as the separate calls", {
  for (case in oneModeCases) for (seed in 1:2) {
    withr::with_seed(seed, {
      x <- randomOneMode(case$units, case$R, case$values)
      problem <- oneModeProblem(x, case$nClu, weights = case$weights, diagonal = case$diagonal)
      start <- sample(rep_len(seq_len(case$nClu) - 1L, case$units))
    })
    w <- as.numeric(problem$unitMoveBlocks$w)
    args <- list(problem$sumsW, problem$n, problem$nClu, problem$diagonal)
    for (form in names(forms <- sumsForms(problem$M))) {
      label <- paste(case$name, "seed", seed, form)
      net <- forms[[form]]
      plain <- do.call(sumsClustering, c(list(net, start), args))
      run <- do.call(sumsClustering, c(list(net, start), args, list(moveWeights = w)))
      expect_identical(run[names(plain)], plain, label = label)
      expect_named(run, c(names(plain), "moves", "movedClu", "movedCf"))
      if (is.finite(plain$startCf) && !(plain$bestOwnCf <= plain$startCf)) {
        # A run that made its start worse keeps the start: no descent.
        expect_identical(run[c("moves", "movedClu", "movedCf")],
                         list(moves = NA_real_, movedClu = integer(0), movedCf = NA_real_), label = label)
        next
      }
      separate <- sumsOneModeMoves(net, plain$bestClu, problem$n, problem$nClu, w, problem$diagonal)
      expect_identical(run$movedClu, separate$clu, label = label)
      expect_identical(run$moves, separate$moves, label = label)
      expect_identical(run$movedCf, if (separate$moves > 0) {
        do.call(sumsCriterion, c(list(net, separate$clu), args))
      } else NA_real_, label = label)
    }
    # A run cut by its deadline makes no descent.
    cut <- do.call(sumsClustering, c(list(problem$sumsNet, start), args, list(secondsLeft = 0, moveWeights = w)))
    expect_true(cut$cut)
    expect_identical(cut$moves, NA_real_, label = case$name)
  }
})

test_that("a one-mode run refuses moveWeights it cannot serve before any pass", {
  net <- sumsNetwork(array(c(0, 1, 0, 1, 0, 1, 1, 0, 0), c(3, 3, 1)))
  run <- function(moveWeights, n = 3L, nClu = 2L, weights = array(1, c(1, 1, 1)), borderType = "none",
                  lower = NULL) {
    sumsClustering(net, c(0L, 1L, 1L), weights, n, nClu, "ignore", borderType, lower, lower * 0 + 2,
                   secondsLeft = Inf, moveWeights = moveWeights)
  }
  cases <- list(
    list(quote(run(c(1, 1))), "weight must have one element per relation (1), but has 2"),
    list(quote(run(-1)), "weights must be finite and 0 or more"),
    list(quote(run(NA_real_)), "the weight of relation 0 (counted from 0) is nan"),
    list(quote(run("1")), "weight must be a numeric vector of one weight per relation"),
    list(quote(run(1, n = c(1L, 2L), nClu = c(1L, 1L), weights = array(1, c(2, 2, 1)))),
         "moveWeights serve a network of one mode, but n gives 2 modes"),
    list(quote(run(1, borderType = "inside", lower = array(0, c(2, 2, 1)))),
         "moveWeights need borderType \"none\""))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
})

test_that("the one-mode descent ends where no single-unit move lowers the criterion, and never raises it", {
  for (case in oneModeCases) {
    withr::with_seed(5, {
      x <- randomOneMode(case$units, case$R, case$values)
      problem <- oneModeProblem(x, case$nClu, weights = case$weights, diagonal = case$diagonal)
      start <- sample(rep_len(seq_len(case$nClu) - 1L, case$units))
    })
    moved <- descendByUnitMoves(problem, start)
    criterion <- function(clu) runRoutine(asExactEngine(problem), "critFunction", clu)
    cf <- criterion(moved$clu)
    expect_lte(cf, criterion(start), label = case$name)
    if (moved$moves > 0) expect_lt(cf, criterion(start), label = case$name)
    expect_identical(tabulate(moved$clu + 1L, case$nClu) > 0L, rep(TRUE, case$nClu), label = case$name)
    for (u in seq_along(moved$clu)) {
      if (sum(moved$clu == moved$clu[u]) == 1L) next
      for (l in setdiff(seq_len(case$nClu) - 1L, moved$clu[u])) {
        other <- moved$clu
        other[u] <- l
        expect_gte(criterion(other), cf - 1e-9 * cf, label = paste(case$name, "unit", u, "to", l))
      }
    }
  }
})

test_that("a one-mode start with an empty cluster or one cluster makes no move", {
  withr::with_seed(2, x <- randomOneMode(12, 1, c(0, 1)))
  problem <- oneModeProblem(x, 3)
  empty <- rep(c(0L, 2L), 6)
  expect_identical(descendByUnitMoves(problem, empty), list(clu = empty, moves = 0))
  one <- oneModeProblem(x, 1)
  expect_identical(descendByUnitMoves(one, integer(12)), list(clu = integer(12), moves = 0))
})

test_that("a one-mode fit ends its runs with unit moves, and is still polished and reproducible", {
  # lesMiserables with 5 clusters: runs that end at a fixed point of the
  # clustering loop left a better partition one move away.
  fit <- fitTavik(lesMiserables, 5, nStarts = 20, seed = 2)
  again <- fitTavik(lesMiserables, 5, nStarts = 20, seed = 2)
  off <- fitTavik(lesMiserables, 5, nStarts = 20, seed = 2, control = tavikControl(unitMoves = FALSE))
  expect_identical(fit$cluster, again$cluster)
  expect_lte(fit$tot.withinss, off$tot.withinss)
  expect_true(fit$polished)
  expect_equal(fit$tot.withinss, partitionCriterion(lesMiserables, fit$cluster), tolerance = 1e-12)
  # No single move lowers the polished fit's criterion.
  cf <- fit$tot.withinss
  for (u in seq_along(fit$cluster)) {
    if (fit$size[fit$cluster[u]] == 1L) next
    for (l in setdiff(1:5, fit$cluster[u])) {
      other <- fit$cluster
      other[u] <- l
      expect_gte(partitionCriterion(lesMiserables, other), cf - 1e-9 * cf)
    }
  }
})

test_that("the one-mode descent refuses malformed arguments with an error naming them", {
  net <- sumsNetwork(array(c(0, 1, 0, 1, 0, 1, 1, 0, 0), c(3, 3, 1)))
  call <- function(net. = net, clu = c(0L, 1L, 1L), n = 3L, nClu = 2L, weight = 1, diagonal = "ignore") {
    sumsOneModeMoves(net., clu, n, nClu, weight, diagonal)
  }
  nanNet <- net
  nanNet$M[2, 3, 1] <- NaN
  cases <- list(
    list(quote(call(net. = list(form = "dense"))), "net$M must be a numeric array"),
    list(quote(call(net. = nanNet)), "net$M holds a value that is not finite"),
    list(quote(call(n = 2L)), "n adds up to 2 units but the network has 3"),
    list(quote(call(n = c(1L, 2L), nClu = c(1L, 1L))), "n must give the units of one mode, but gives 2 modes"),
    list(quote(call(nClu = 4L)), "mode 0 (counted from 0) has 3 units but 4 clusters"),
    list(quote(call(nClu = NA_integer_)), "nClu gives mode 0 (counted from 0) a negative or NA number"),
    list(quote(call(clu = c(0L, 1L))), "clu has 2 units but the network has 3"),
    list(quote(call(clu = c(0L, 2L, 1L))), "unit 1 of mode 0 is in cluster 2, which is not a cluster"),
    list(quote(call(clu = c(0L, NA, 1L))), "unit 1 of mode 0 is in cluster NA"),
    list(quote(call(weight = c(1, 1))), "weight must have one element per relation (1), but has 2"),
    list(quote(call(weight = NA_real_)), "the weight of relation 0 (counted from 0) is nan"),
    list(quote(call(weight = -1)), "weights must be finite and 0 or more"),
    list(quote(call(weight = "1")), "weight must be a numeric vector of one weight per relation"),
    list(quote(call(diagonal = "none")), "Unknow diagonal parameter"),
    list(quote(call(diagonal = NA_character_)), "Unknow diagonal parameter"),
    list(quote(call(clu = "a")), "Not compatible with requested type")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
  clu <- c(0L, 1L, 1L)
  before <- list(net, clu)
  result <- call(clu = clu)
  expect_identical(list(net, clu), before)
  expect_named(result, c("clu", "moves"))
})
