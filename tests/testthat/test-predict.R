# predict() of a fit: new units given their ties to the fitted units go to
# the cluster of their mode of least cost at the fit's block means.

# The cost of every cluster for every new unit, in plain R and in the order
# the help gives: relation by relation, the ties from the new unit then
# those to it; within each, the cells without a tie cluster by cluster as
# their number times the mean squared, then the ties in unit order; times
# the relation's weight. `out` and `inTies` are lists of dense matrices new
# units x fitted units (inTies turned so), `means` a list of matrices
# candidates x fitted clusters per relation and side.
oracleCosts <- function(out, inTies, clu, meansOut, meansIn, w) {
  sides <- list(out = out, `in` = inTies)
  U <- nrow(if (length(out)) out[[1]] else inTies[[1]])
  K <- nrow(if (length(out)) meansOut[[1]] else meansIn[[1]])
  L <- max(clu)
  cost <- matrix(0, U, K)
  for (u in seq_len(U)) for (k in seq_len(K)) {
    total <- 0
    for (r in seq_along(w)) for (s in names(sides)) {
      x <- sides[[s]]
      if (!length(x)) next
      mu <- if (s == "out") meansOut[[r]] else meansIn[[r]]
      row <- x[[r]][u, ]
      zeros <- 0
      for (l in seq_len(L)) zeros <- zeros + sum(row[clu == l] == 0) * mu[k, l]^2
      ties <- 0
      for (j in which(row != 0)) ties <- ties + (row[j] - mu[k, clu[j]])^2
      total <- total + w[r] * (zeros + ties)
    }
    cost[u, k] <- total
  }
  cost
}

# The same costs by the plain definition: every cell's weighted squared
# deviation, summed by sum().
plainCosts <- function(out, inTies, clu, meansOut, meansIn, w) {
  U <- nrow(if (length(out)) out[[1]] else inTies[[1]])
  K <- nrow(if (length(out)) meansOut[[1]] else meansIn[[1]])
  outer(seq_len(U), seq_len(K), Vectorize(function(u, k) {
    sum(vapply(seq_along(w), function(r) {
      w[r] * ((if (length(out)) sum((out[[r]][u, ] - meansOut[[r]][k, clu])^2) else 0) +
                (if (length(inTies)) sum((inTies[[r]][u, ] - meansIn[[r]][k, clu])^2) else 0))
    }, 0))
  }))
}

test_that("predict() gives every new unit the cluster of least cost, as a plain R oracle does", {
  set.seed(5)
  cube <- array(round(runif(12 * 12 * 2, 0, 4)) * (runif(12 * 12 * 2) < 0.6), c(12, 12, 2))
  newOut <- array(round(runif(4 * 12 * 2, 0, 4)) * (runif(4 * 12 * 2) < 0.5), c(4, 12, 2))
  newIn <- array(round(runif(12 * 4 * 2, 0, 4)) * (runif(12 * 4 * 2) < 0.5), c(12, 4, 2))
  davisNew <- matrix(rbinom(5 * 14, 1, 0.4), 5, 14)
  davisNewCols <- matrix(rbinom(18 * 3, 1, 0.4), 18, 3)
  oneMode <- fitTavik(cube, 3, nStarts = 3, seed = 1, weights = c(1, 2.5))
  modes <- fitTavik(cube, c(2, 2), n = c(6, 6), nStarts = 3, seed = 1)
  twoMode <- fitTavik(davis, c(3, 2), nStarts = 3, seed = 1)
  rel <- function(a) lapply(seq_len(dim(a)[3]), function(r) a[, , r])
  global <- function(fit) {
    offsets <- c(0, cumsum(fit$nClu))
    unlist(lapply(seq_along(fit$cluByMode), function(m) unname(fit$cluByMode[[m]]) + offsets[m]))
  }
  cases <- list(
    list(name = "one mode, out and in ties, weights per relation", fit = oneMode, newdata = newOut,
         newdataIn = newIn, out = rel(newOut), inTies = lapply(rel(newIn), t), clu = global(oneMode),
         cands = 1:3, w = c(1, 2.5)),
    list(name = "one mode, out ties only, as a list", fit = oneMode, newdata = rel(newOut), out = rel(newOut),
         inTies = list(), clu = global(oneMode), cands = 1:3, w = c(1, 2.5)),
    list(name = "second of two modes", fit = modes, newdata = newOut, newdataIn = newIn, mode = 2,
         out = rel(newOut), inTies = lapply(rel(newIn), t), clu = global(modes), cands = 3:4, w = c(1, 1)),
    list(name = "two-mode, new rows", fit = twoMode, newdata = davisNew, out = list(davisNew), inTies = list(),
         clu = unname(twoMode$cluByMode[[2]]), cands = 1:3, w = 1, rows = TRUE),
    list(name = "two-mode, new columns", fit = twoMode, newdataIn = davisNewCols, out = list(),
         inTies = list(t(davisNewCols)), clu = unname(twoMode$cluByMode[[1]]), cands = 1:2, w = 1, rows = FALSE)
  )
  for (case in cases) {
    fit <- case$fit
    nRel <- dim(fit$centers)[3]
    means <- lapply(seq_len(nRel), function(r) matrix(fit$centers[, , r], dim(fit$centers)[1]))
    meansOut <- if (length(case$out)) lapply(means, function(m) m[case$cands, , drop = FALSE])
    meansIn <- if (length(case$inTies)) lapply(means, function(m) t(m[, case$cands, drop = FALSE]))
    expected <- oracleCosts(case$out, case$inTies, case$clu, meansOut, meansIn, case$w)
    cost <- predict(fit, case[["newdata"]], case[["newdataIn"]], mode = case[["mode"]], type = "cost")
    expect_identical(unname(cost), expected, label = case$name)
    expect_equal(unname(cost), plainCosts(case$out, case$inTies, case$clu, meansOut, meansIn, case$w),
                 tolerance = 1e-12, label = case$name)
    expect_identical(colnames(cost), fit$clusterLabels[case$cands])
    predicted <- predict(fit, case[["newdata"]], case[["newdataIn"]], mode = case[["mode"]])
    expect_identical(unname(predicted), as.integer(max.col(-expected, ties.method = "first")), label = case$name)
    expect_identical(names(predicted), as.character(seq_len(nrow(expected))))
  }
  # equal costs go to the first cluster: a new unit without ties to a fit
  # whose block means are all equal
  flat <- fitTavik(matrix(1, 6, 6), start = rep(1:3, 2))
  expect_identical(predict(flat, matrix(1, 2, 6)), c(`1` = 1L, `2` = 1L))
})

test_that("sparse ties give the same costs to the bit as dense ones", {
  skip_if_not_installed("Matrix")
  set.seed(7)
  x <- matrix(round(runif(30 * 30, 0, 3)) * (runif(900) < 0.3), 30, 30)
  fit <- fitTavik(Matrix::Matrix(x, sparse = TRUE), 3, nStarts = 3, seed = 2)
  out <- matrix(round(runif(6 * 30, 0, 3)) * (runif(180) < 0.3), 6, 30,
                dimnames = list(paste0("new", 1:6), NULL))
  inTies <- t(out[6:1, ])
  colnames(inTies) <- rownames(out)
  dense <- predict(fit, out, inTies, type = "cost")
  sparseOut <- Matrix::Matrix(out, sparse = TRUE)
  sparseIn <- Matrix::Matrix(inTies, sparse = TRUE)
  # an explicit stored zero is a cell without a tie
  withZero <- sparseOut
  withZero@x[1] <- 0
  denseZero <- out
  denseZero[which(out != 0)[1]] <- 0
  expect_identical(predict(fit, sparseOut, sparseIn, type = "cost"), dense)
  expect_identical(predict(fit, withZero, sparseIn, type = "cost"), predict(fit, denseZero, inTies, type = "cost"))
  expect_identical(predict(fit, methods::as(sparseOut, "TsparseMatrix"), sparseIn), predict(fit, out, inTies))
  expect_identical(names(predict(fit, sparseOut)), paste0("new", 1:6))
  # many new units with few ties, read by their stored ties
  big <- Matrix::sparseMatrix(i = c(1, 2e5), j = c(1, 30), x = c(2, 3), dims = c(2e5, 30))
  predicted <- predict(fit, big)
  expect_identical(length(predicted), 200000L)
  expect_identical(unname(predicted[c(1, 2e5)]), unname(predict(fit, as.matrix(big[c(1, 2e5), ]))))
})

test_that("a unit left out of the fit is predicted into the cluster of its block", {
  # Four planted blocks of five units; each unit in turn is left out, the
  # rest fitted, and the unit predicted from its ties to them.
  set.seed(3)
  blocks <- rep(1:4, each = 5)
  levels <- matrix(c(8, 1, 0, 3, 0, 7, 2, 0, 1, 0, 9, 4, 5, 2, 0, 6), 4)
  x <- levels[blocks, blocks] + matrix(runif(400, -0.5, 0.5), 20)
  diag(x) <- 0
  for (u in c(1, 7, 13, 20)) {
    fit <- fitTavik(x[-u, -u], 4, nStarts = 5, seed = 1)
    mates <- unique(fit$cluster[blocks[-u] == blocks[u]])
    expect_length(mates, 1L)
    expect_identical(unname(predict(fit, x[u, -u], x[-u, u])), unname(mates))
    expect_identical(unname(predict(fit, x[u, -u])), unname(mates))
  }
  # two-mode: a woman left out of the fit of davis (whose partition of the
  # others stays that of the whole fit), predicted from the events she
  # attended, joins the cluster the whole fit gives her
  full <- fitTavik(davis, c(2, 2), nStarts = 10, seed = 1)
  without <- fitTavik(davis[-1, ], c(2, 2), start = list(full$cluByMode[[1]][-1], full$cluByMode[[2]]))
  expect_identical(unname(without$cluByMode), unname(list(full$cluByMode[[1]][-1], full$cluByMode[[2]])))
  expect_identical(unname(predict(without, davis[1, ])), unname(full$cluByMode[[1]][1]))
})

test_that("wrong new ties are refused with what is wrong", {
  fit <- fitTavik(notesBorrowing, 3, nStarts = 2, seed = 1)
  twoMode <- fitTavik(davis, c(2, 2), nStarts = 2, seed = 1)
  modes <- fitTavik(fitBlocks, c(2, 2), n = c(3, 3), nStarts = 2, seed = 1)
  weighted <- fitTavik(notesBorrowing, 3, nStarts = 2, seed = 1, weights = matrix(1:169, 13))
  named <- matrix(0, 1, 13, dimnames = list("x", rownames(notesBorrowing)))
  colnames(named)[2] <- "zz"
  cases <- list(
    failingCall(predict(fit), paste("newdata is missing: give the new units' ties to the fitted units (rows:",
                                    "new units, columns: the fitted units).")),
    failingCall(predict(fit, matrix(0, 2, 12)),
                "newdata has 12 columns, but the fit has 13 units its ties can reach; give one column per fitted unit."),
    failingCall(predict(fit, matrix(0, 2, 13), matrix(0, 13, 3)),
                "newdata has 2 new units (rows) but newdataIn 3 (columns); give the ties of the same new units."),
    failingCall(predict(fit, matrix(c(NA, rep(0, 12)), 1)),
                "newdata holds missing or infinite values; every cell must be a finite number."),
    failingCall(predict(fit, matrix("a", 1, 13)),
                "newdata must be a numeric matrix (or a sparse matrix of the Matrix package); it is a character matrix of 1 x 13."),
    failingCall(predict(fit, array(0, c(1, 13, 2))),
                "newdata has 2 relations (its third dimension), but the fit has 1."),
    failingCall(predict(fit, named),
                paste0("newdata's columns are named, but not as the fitted units: column 2 is \"zz\", the fitted unit 2 \"",
                       rownames(notesBorrowing)[2], "\"; give the ties in the order of the fitted units.")),
    failingCall(predict(twoMode, davis[1, , drop = FALSE], davis[, 1, drop = FALSE]),
                paste("the fit is of a two-mode network, where a new unit is a row or a column: give new rows'",
                      "ties to the fitted columns as newdata, or new columns' ties from the fitted rows as",
                      "newdataIn, not both.")),
    failingCall(predict(modes, matrix(0, 1, 6)),
                "the fit has 2 modes (mode1, mode2): give the mode of the new units as mode, by number or name."),
    failingCall(predict(modes, matrix(0, 1, 6), mode = 3),
                "mode must be one of the fit's modes, 1 to 2 or \"mode1\", \"mode2\"; it is 3."),
    failingCall(predict(weighted, matrix(0, 1, 13)),
                paste("the fit weighed its cells by a matrix or array of weights, which has no weights for the",
                      "new units' cells: give weights, one number or one per relation.")),
    failingCall(predict(fit, matrix(0, 1, 13), weights = -1),
                "weights must be one finite number of 0 or more, or one per relation (1); it is c(-1).")
  )
  for (row in cases) {
    expect_identical(errorMessage(eval(row$expr)), row$message, label = deparse(row$expr)[1])
  }
  # the given ties are not modified, and a weighted fit predicts with weights given
  ties <- matrix(1, 1, 13)
  before <- ties
  expect_type(predict(weighted, ties, weights = 2), "integer")
  expect_identical(ties, before)
  expect_identical(predict(modes, matrix(0, 1, 6), mode = "mode2"), predict(modes, matrix(0, 1, 6), mode = 2))
})
