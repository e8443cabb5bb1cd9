# The partition as data, fitted values, block tables and the share explained,
# checked against block statistics written out cell by cell.

# Every block of a partition, cell by cell: its cells, their plain mean and
# their weighted squared deviations from `means` (the fit's block means, or
# the plain means when NULL). Blocks come column by column within a
# relation, then (under "seperate") every cluster's own diagonal.
plainBlocks <- function(values, W, rowClu, colClu, kRow, kCol, diagonal, twoMode,
                        means = NULL, diagMeans = NULL) {
  rows <- list()
  for (r in seq_len(dim(values)[3L])) {
    x <- values[, , r]
    w <- W[, , r]
    for (l in seq_len(kCol)) for (k in seq_len(kRow)) {
      mask <- outer(rowClu == k, colClu == l, "&")
      if (!twoMode && diagonal != "same") diag(mask) <- FALSE
      plain <- if (any(mask)) mean(x[mask]) else NA_real_
      m <- if (is.null(means)) plain else means[k, l, r]
      rows[[length(rows) + 1L]] <- data.frame(
        relation = r, k = k, l = l, part = "block", cells = sum(mask), mean = plain,
        criterion = if (any(mask)) sum(w[mask] * (x[mask] - m)^2) else 0)
    }
    if (!twoMode && diagonal == "seperate") {
      for (k in seq_len(kRow)) {
        units <- which(rowClu == k)
        cellsK <- x[cbind(units, units)]
        m <- if (is.null(diagMeans)) mean(cellsK) else diagMeans[k, r]
        rows[[length(rows) + 1L]] <- data.frame(
          relation = r, k = k, l = k, part = "diagonal", cells = length(units),
          mean = mean(cellsK), criterion = sum(w[cbind(units, units)] * (cellsK - m)^2))
      }
    }
  }
  do.call(rbind, rows)
}

# The weight array of a case as the user gave it.
fullWeights <- function(weights, values) {
  if (is.null(weights)) return(array(1, dim(values)))
  array(rep(weights, each = prod(dim(values)[1:2]), length.out = length(values)), dim(values))
}

# Clusters of the rows and columns over all modes (one-mode) or within the
# rows and the columns (two-mode).
plainClusters <- function(fit) {
  if (fit$twoMode) return(list(rows = unname(fit$cluByMode[[1L]]), cols = unname(fit$cluByMode[[2L]]),
                               kRow = fit$nClu[[1L]], kCol = fit$nClu[[2L]]))
  offsets <- c(0L, cumsum(fit$nClu))
  clu <- unlist(lapply(seq_along(fit$cluByMode), function(m) unname(fit$cluByMode[[m]]) + offsets[m]))
  list(rows = clu, cols = clu, kRow = sum(fit$nClu), kCol = sum(fit$nClu))
}

twoRelations <- local({
  x <- array(c(notesBorrowing, t(notesBorrowing) > 5), c(13, 13, 2))
  dimnames(x) <- list(rownames(notesBorrowing), colnames(notesBorrowing), c("borrows", "lends"))
  x
})

tidyCases <- list(
  list(name = "one mode, diagonal same", network = fitBlocks, nClu = 2, diagonal = "same"),
  list(name = "one mode, diagonal ignore", network = baker, nClu = 3, diagonal = "ignore"),
  list(name = "one mode, diagonal seperate, weight 2", network = baker, nClu = 3,
       diagonal = "seperate", weights = 2),
  list(name = "two modes of one network", network = notesBorrowing, nClu = c(2, 2), n = c(6, 7),
       diagonal = "ignore"),
  list(name = "two-mode", network = davis, nClu = c(3, 3), diagonal = "same"),
  list(name = "two relations, weighted, seperate", network = twoRelations, nClu = 3,
       diagonal = "seperate", weights = c(1, 0.5)),
  list(name = "bounded means", network = notesBorrowing, nClu = 3, diagonal = "ignore",
       bounds = tavikBounds("inside", lower = 0, upper = 4))
)

fitCase <- function(case) {
  fitTavik(case$network, nClu = case$nClu, n = case$n, weights = case$weights,
           diagonal = case$diagonal, nStarts = 4, seed = 1, bounds = case$bounds)
}

test_that("tidy() gives every block its cells, plain mean and part of the criterion", {
  for (case in tidyCases) {
    fit <- fitCase(case)
    values <- fit$network
    W <- fullWeights(case$weights, values)
    cl <- plainClusters(fit)
    bounded <- !is.null(case$bounds)
    expected <- plainBlocks(values, W, cl$rows, cl$cols, cl$kRow, cl$kCol, fit$options$diagonal,
                            fit$twoMode, means = fit$centers, diagMeans = fit$diagMeans)
    tb <- tidy(fit)
    expect_identical(names(tb), c("relation", "row.cluster", "col.cluster", "part", "mean",
                                  "row.size", "col.size", "cells", "withinss", "share"),
                     label = case$name)
    expect_identical(tb$cells, as.numeric(expected$cells), label = case$name)
    expect_identical(tb$part, expected$part, label = case$name)
    expect_identical(tb$relation, dimnames(values)[[3L]][expected$relation], label = case$name)
    rowLabels <- if (fit$twoMode) fit$clusterLabels[seq_len(cl$kRow)] else fit$clusterLabels
    colLabels <- if (fit$twoMode) fit$clusterLabels[cl$kRow + seq_len(cl$kCol)] else fit$clusterLabels
    expect_identical(tb$row.cluster, factor(rowLabels[expected$k], fit$clusterLabels), label = case$name)
    expect_identical(tb$col.cluster, factor(colLabels[expected$l], fit$clusterLabels), label = case$name)
    expect_identical(tb$row.size, tabulate(cl$rows, cl$kRow)[expected$k], label = case$name)
    expect_identical(tb$col.size, tabulate(cl$cols, cl$kCol)[expected$l], label = case$name)
    expect_equal(tb$withinss, expected$criterion, tolerance = 1e-10, label = case$name)
    expect_equal(sum(tb$withinss), fit$tot.withinss, tolerance = 1e-10, label = case$name)
    expect_equal(tb$share, expected$criterion / fit$tot.withinss, tolerance = 1e-10, label = case$name)
    # Without bounds the fit's means are the plain means of the cells.
    if (!bounded) expect_equal(tb$mean, expected$mean, tolerance = 1e-12, label = case$name)
  }
})

test_that("fitted() and residuals() are arrays like the network whose squares add up to the criterion", {
  for (case in tidyCases) {
    fit <- fitCase(case)
    f <- fitted(fit)
    expect_identical(dim(f), dim(fit$network), label = case$name)
    expect_identical(dimnames(f), dimnames(fit$network), label = case$name)
    cl <- plainClusters(fit)
    for (r in seq_len(dim(f)[3L])) {
      expectedCells <- fit$centers[cl$rows, cl$cols, r]
      if (!fit$twoMode && fit$options$diagonal == "ignore") diag(expectedCells) <- NA
      if (!fit$twoMode && fit$options$diagonal == "seperate") diag(expectedCells) <- fit$diagMeans[cl$rows, r]
      expect_equal(unname(f[, , r]), unname(expectedCells), label = case$name)
    }
    W <- fullWeights(case$weights, fit$network)
    expect_equal(sum(W * residuals(fit)^2, na.rm = TRUE), fit$tot.withinss, tolerance = 1e-10,
                 label = case$name)
  }
})

test_that("augment() gives every unit half of its row's and column's deviations", {
  for (case in tidyCases) {
    fit <- fitCase(case)
    au <- augment(fit)
    expect_identical(names(au), c("unit", "mode", ".cluster", ".withinss", ".share"), label = case$name)
    W <- fullWeights(case$weights, fit$network)
    ss <- W * residuals(fit)^2
    ss[is.na(ss)] <- 0
    ss <- apply(ss, 1:2, sum)
    expected <- if (fit$twoMode) c(rowSums(ss), colSums(ss)) / 2 else (rowSums(ss) + colSums(ss)) / 2
    expect_equal(au$.withinss, unname(expected), tolerance = 1e-10, label = case$name)
    expect_equal(sum(au$.withinss), fit$tot.withinss, tolerance = 1e-10, label = case$name)
    # The units' parts add up to their clusters' withinss, as tidy() gives them.
    byCluster <- tidy(fit, matrix = "clusters")
    expect_equal(as.vector(tapply(au$.withinss, au$.cluster, sum)), byCluster$withinss,
                 tolerance = 1e-10, label = case$name)
    expect_identical(byCluster$size, as.vector(table(au$.cluster)), label = case$name)
  }
})

test_that("shareExplained() compares the criterion with that of one cluster per mode", {
  for (case in tidyCases) {
    fit <- fitCase(case)
    values <- fit$network
    W <- fullWeights(case$weights, values)
    # One cluster per mode, no bounds: the plain means of the mode blocks.
    oneRows <- if (fit$twoMode) rep(1L, fit$n[[1L]]) else rep(seq_along(fit$n), fit$n)
    oneCols <- if (fit$twoMode) rep(1L, fit$n[[2L]]) else oneRows
    k <- if (fit$twoMode) 1L else length(fit$n)
    total <- sum(plainBlocks(values, W, oneRows, oneCols, k, k, fit$options$diagonal,
                             fit$twoMode)$criterion)
    share <- shareExplained(fit)
    expect_equal(attr(share, "total"), total, tolerance = 1e-10, label = case$name)
    expect_equal(as.vector(share), 1 - fit$tot.withinss / total, tolerance = 1e-10, label = case$name)
    g <- glance(fit)
    expect_equal(g$share.explained, as.vector(share), label = case$name)
    expect_equal(g$totss, total, tolerance = 1e-10, label = case$name)
    expect_equal(g$betweenss, total - fit$tot.withinss, tolerance = 1e-10, label = case$name)
  }
})

test_that("the share explained is the fit's, against one cluster per mode scored by hand", {
  # One cluster per mode as a partition of partitionCriterion(): every label 1.
  ones <- function(fit) if (length(fit$n) == 1L) rep(1L, fit$n) else lapply(fit$n, function(k) rep(1L, k))
  weightsArray <- array(seq(0.1, 2, length.out = 13 * 13 * 2), c(13, 13, 2))
  cases <- list(
    list(name = "one mode", network = notesBorrowing, nClu = 3),
    list(name = "one mode, diagonal same", network = notesBorrowing, nClu = 3, diagonal = "same"),
    list(name = "two-mode", network = davis, nClu = c(3, 2)),
    list(name = "several modes, seperate", network = baker, nClu = c(2, 2), n = c(8, 12),
         diagonal = "seperate"),
    list(name = "weights array", network = twoRelations, nClu = 3, weights = weightsArray),
    list(name = "weights array, bounds", network = twoRelations, nClu = 2, weights = weightsArray,
         bounds = tavikBounds("outside", lower = 0.5, upper = 2)),
    list(name = "sparse, engine", network = Matrix::Matrix(notesBorrowing, sparse = TRUE), nClu = 3,
         dense = notesBorrowing)
  )
  for (case in cases) {
    args <- case[setdiff(names(case), c("name", "network", "dense"))]
    fit <- do.call(fitTavik, c(list(case$network), args, list(nStarts = 4, seed = 1)))
    dense <- if (is.null(case$dense)) case$network else case$dense
    byHand <- partitionCriterion(dense, ones(fit), nClu = rep(1, length(fit$n)), n = case$n,
                                 weights = case$weights, diagonal = fit$options$diagonal)
    expect_equal(fit$totss, byHand, tolerance = 1e-12, label = case$name)
    expect_equal(fit$shareExplained, 1 - fit$tot.withinss / byHand, tolerance = 1e-12, label = case$name)
    expect_true(fit$shareExplained > 0 && fit$shareExplained < 1, label = case$name)
    share <- shareExplained(fit)
    expect_identical(as.vector(share), fit$shareExplained, label = case$name)
    expect_identical(attr(share, "total"), fit$totss, label = case$name)
    expect_identical(glance(fit)$share.explained, fit$shareExplained, label = case$name)
    expect_identical(summary(fit)$shareExplained, fit$shareExplained, label = case$name)
  }
})

test_that("the engine scores one cluster per mode on a sparse network without a dense copy", {
  # The setup of a sparse fit holds no dense cube, so the total comes from
  # the block-sums engine, as for a network too large to be made dense.
  cases <- list(
    list(name = "one relation, ignore", network = Matrix::Matrix(notesBorrowing, sparse = TRUE),
         dense = notesBorrowing, diagonal = "ignore", nClu = 3),
    list(name = "one relation, same", network = Matrix::Matrix(notesBorrowing, sparse = TRUE),
         dense = notesBorrowing, diagonal = "same", nClu = 3),
    list(name = "two relations, seperate, weights", diagonal = "seperate", nClu = 2,
         network = list(a = Matrix::Matrix(baker, sparse = TRUE), b = Matrix::Matrix(t(baker), sparse = TRUE)),
         dense = list(a = baker, b = t(baker)), weights = c(1, 0.25)),
    list(name = "two-mode", network = Matrix::Matrix(davis, sparse = TRUE), dense = davis,
         diagonal = "ignore", nClu = c(2, 2))
  )
  for (case in cases) {
    setup <- prepareFit(case$network, case$nClu, do.call(fitArgumentOptions,
                                                                     case[intersect(names(case), c("diagonal", "weights"))]))
    expect_null(setup$problem$M, label = case$name)
    n <- unname(setup$n)
    one <- if (length(n) == 1L) rep(1L, n) else lapply(n, function(k) rep(1L, k))
    byHand <- partitionCriterion(case$dense, one, nClu = rep(1, length(n)), weights = case$weights,
                                 diagonal = case$diagonal)
    fields <- explainedFields(setup$problem, byHand / 4)
    expect_equal(fields$totalCriterion, byHand, tolerance = 1e-12, label = case$name)
    expect_equal(fields$shareExplained, 0.75, tolerance = 1e-12, label = case$name)
  }
})

test_that("the share explained is NA when there is nothing to explain", {
  constant <- matrix(2, 5, 5)
  fit <- fitTavik(constant, nClu = 2, nStarts = 2, seed = 1)
  expect_identical(fit$totss, 0)
  expect_identical(fit$shareExplained, NA_real_)
  expect_identical(as.vector(shareExplained(fit)), NA_real_)
  expect_true(all(is.na(tidy(fit)$share)))
  expect_true(any(grepl("Share explained NA: the criterion of one cluster per mode is 0",
                        capture.output(print(fit)), fixed = TRUE)))
})

test_that("shareExplained() of a fit without the fields scores it from its network", {
  fit <- fitTavik(baker, nClu = 3, nStarts = 2, seed = 1)
  older <- fit
  older$shareExplained <- older$totss <- NULL
  expect_equal(shareExplained(older), shareExplained(fit), tolerance = 1e-12)
  # Such a fit made with an array of weights did not keep them.
  weighted <- fitTavik(fitBlocks, nClu = 2, weights = matrix(1:36 / 36, 6), nStarts = 2, seed = 1)
  expect_false(is.na(weighted$shareExplained))
  weighted$shareExplained <- weighted$totss <- NULL
  expect_identical(as.vector(shareExplained(weighted)), NA_real_)
  expect_true(is.na(glance(weighted)$share.explained))
})

# A star: unit 1 ties strongly to everybody, the others weakly among
# themselves, so that unit 1 is a cluster of its own.
starNetwork <- local({
  m <- matrix(c(0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0, 0, 1, 1, 0), 5, 5)
  m[1, ] <- 9
  m[, 1] <- 8
  m[1, 1] <- 0
  dimnames(m) <- list(letters[1:5], letters[1:5])
  m
})

test_that("a one-unit cluster's diagonal block has no cells and no mean", {
  for (diagonal in c("ignore", "seperate")) {
    fit <- fitTavik(starNetwork, nClu = 2, diagonal = diagonal, nStarts = 4, seed = 1)
    hub <- fit$cluster[["a"]]
    expect_identical(unname(fit$cluster[-1]), rep(3L - hub, 4L))
    tb <- tidy(fit)
    hubBlock <- tb[tb$part == "block" & tb$row.cluster == hub & tb$col.cluster == hub, ]
    expect_identical(hubBlock$cells, 0, label = diagonal)
    expect_identical(hubBlock$mean, NA_real_, label = diagonal)
    expect_identical(hubBlock$withinss, 0, label = diagonal)
    other <- tb[tb$part == "block" & tb$row.cluster != hub & tb$col.cluster != hub, ]
    expect_identical(other$cells, 12, label = diagonal)
  }
  same <- tidy(fitTavik(starNetwork, nClu = 2, diagonal = "same", nStarts = 4, seed = 1))
  expect_identical(sort(same$cells), c(1, 4, 4, 16))
})

test_that("as.data.frame() and blockMembership() give every unit its mode and cluster", {
  fit <- fitTavik(notesBorrowing, nClu = c(2, 3), n = c(6, 7), nStarts = 3, seed = 1)
  df <- as.data.frame(fit)
  expect_identical(df$unit, rownames(notesBorrowing))
  expect_identical(df$mode, rep(c("mode1", "mode2"), c(6, 7)))
  expect_identical(df$cluster, factor(fit$clusterLabels[c(fit$cluByMode$mode1, 2L + fit$cluByMode$mode2)],
                                     fit$clusterLabels))
  expect_identical(blockMembership(fit, "mode2")$membership, unname(fit$cluByMode$mode2))
  expect_identical(blockMembership(fit, 1)$names, names(fit$cluByMode$mode1))
  expect_identical(nobs(fit), 13L)

  unnamedTwoMode <- fitTavik(unname(davis), nClu = c(2, 2), nStarts = 3, seed = 1)
  df <- as.data.frame(unnamedTwoMode)
  # Unnamed units go by their row or column number.
  expect_identical(df$unit, as.character(c(1:18, 1:14)))
  expect_identical(df$mode, rep(c("rows", "columns"), c(18, 14)))
  expect_identical(nobs(unnamedTwoMode), 32L)
  unnamedModes <- fitTavik(unname(notesBorrowing), nClu = c(2, 2), n = c(6, 7), nStarts = 3, seed = 1)
  expect_identical(as.data.frame(unnamedModes)$unit, as.character(1:13))
})

test_that("glance() gives one row that describes the fit, in broom's words", {
  fit <- fitTavik(davis, nClu = c(2, 3), nStarts = 3, seed = 1)
  g <- glance(fit)
  expect_identical(nrow(g), 1L)
  expect_identical(as.data.frame(g[c("nobs", "k", "clusters", "modes", "relations", "two.mode", "diagonal",
                                     "bounds", "n.starts", "n.starts.run", "n.starts.cut")]),
                   data.frame(nobs = 32L, k = 5L, clusters = "2,3", modes = 2L, relations = 1L,
                              two.mode = TRUE, diagonal = "same", bounds = "none", n.starts = 3L,
                              n.starts.run = 3L, n.starts.cut = 0L))
  expect_identical(c(g$tot.withinss, g$totss, g$betweenss), c(fit$tot.withinss, fit$totss, fit$betweenss))
  expect_identical(g$restarts, as.integer(fit$search$restarts))
  expect_identical(g$elapsed, fit$search$elapsed)
})

test_that("the tables are tibbles, with a cluster of one type in every one of them", {
  skip_if_not_installed("tibble")
  cases <- list(
    list(name = "one mode", fit = fitTavik(notesBorrowing, nClu = 3, nStarts = 3, seed = 1)),
    list(name = "two-mode", fit = fitTavik(davis, nClu = c(2, 3), nStarts = 3, seed = 1)),
    list(name = "several modes", fit = fitTavik(notesBorrowing, nClu = c(2, 2), n = c(6, 7), nStarts = 3, seed = 1))
  )
  for (case in cases) {
    fit <- case$fit
    tables <- list(tidy = tidy(fit), clusters = tidy(fit, matrix = "clusters"), glance = glance(fit),
                   augment = augment(fit))
    for (name in names(tables)) expect_s3_class(tables[[name]], "tbl_df")
    clusters <- list(tables$tidy$row.cluster, tables$tidy$col.cluster, tables$clusters$cluster,
                     tables$augment$.cluster, as.data.frame(fit)$cluster)
    for (cluster in clusters) {
      expect_s3_class(cluster, "factor")
      expect_identical(levels(cluster), fit$clusterLabels, label = case$name)
    }
    # A unit's cluster is the same in augment() and as.data.frame(), and its
    # label within the mode is the fit's.
    expect_identical(tables$augment$.cluster, as.data.frame(fit)$cluster, label = case$name)
    within <- as.integer(sub(".*[.]", "", as.character(tables$augment$.cluster)))
    expect_identical(within, unname(unlist(fit$cluByMode)), label = case$name)
    expect_identical(tables$clusters$size, unname(fit$size), label = case$name)
    expect_identical(tables$clusters$withinss, unname(fit$withinss), label = case$name)
  }
})

test_that("augment() adds its columns to the units' data, a data frame or a matrix, and refuses what does not fit", {
  fit <- fitTavik(fitBlocks, nClu = 2, nStarts = 2, seed = 1)
  extras <- list(frame = data.frame(age = 21:26), matrix = cbind(age = 21:26),
                 tibble = if (requireNamespace("tibble", quietly = TRUE)) tibble::tibble(age = 21:26))
  for (name in names(extras)[!vapply(extras, is.null, logical(1))]) {
    au <- augment(fit, data = extras[[name]])
    expect_identical(names(au), c("age", ".cluster", ".withinss", ".share"), label = name)
    expect_identical(au$age, 21:26, label = name)
    expect_identical(au$.cluster, augment(fit)$.cluster, label = name)
  }
  cases <- list(
    failingCall(augment(fit, data = data.frame(age = 1:5)),
                "data must be a data frame (or a matrix) with one row per unit (6 rows, in the order of as.data.frame(fit)); it is a data frame of 5 x 1."),
    failingCall(augment(fit, data = 1:6),
                "data must be a data frame (or a matrix) with one row per unit (6 rows, in the order of as.data.frame(fit)); it is an integer vector of length 6."),
    failingCall(augment(fit, data = data.frame(.cluster = 1:6)),
                "data has the column \".cluster\", which augment() adds itself; rename it first."),
    failingCall(tidy(fit, matrix = "cells"),
                "matrix must be one of \"blocks\", \"clusters\" in any letter case; it is \"cells\"."),
    failingCall(blockMembership(fit, "rows"),
                "mode must be the name or number of a mode of the fit (\"mode1\"); it is \"rows\"."),
    failingCall(blockMembership(fit, 2),
                "mode must be the name or number of a mode of the fit (\"mode1\"); it is a double vector of length 1."),
    failingCall(shareExplained(list(criterion = 1)),
                "fit must be a fitted blockmodel from fitTavik(); it is a list of length 1.")
  )
  for (case in cases) {
    expect_identical(errorMessage(eval(case$expr)), case$message, label = deparse(case$expr))
  }
})
