# The statistics of a fit computed from its partition, block means and the
# stored ties of a sparse network, without a dense copy: each block's part
# of the criterion, each unit's part, and the fitted means cell by cell.
# They cost O(ties + N K R): a block's cells without a stored tie are
# zeros, whose squared deviation from the block mean is the mean squared,
# so a sum over a block (or over a unit's row or column of it) is its cells
# times the mean squared plus, per stored tie, (x - mean)^2 - mean^2. These
# sums agree with the dense ones cell by cell to rounding (about 1e-12
# relative), not bit for bit.

# Whether the methods of a fit read it through the functions of this file:
# its network is held sparse.
sparseFit <- function(fit) {
  isSparseNetwork(fit$network)
}

# Relation r of a sparse fit's network as a dgCMatrix rows x columns.
sparseRelation <- function(fit, r) {
  x <- if (is.list(fit$network)) fit$network[[r]] else fit$network
  x <- methods::as(x, "CsparseMatrix")
  if (!methods::is(x, "generalMatrix")) x <- methods::as(x, "generalMatrix")
  if (!methods::is(x, "dMatrix")) x <- methods::as(x, "dMatrix")
  x
}

# The block parts of the criterion of a sparse fit, per relation: `block`,
# a matrix clusters of the rows x clusters of the columns, and `diagonal`,
# a vector over the clusters of the rows (the diagonal means' cells under
# "seperate", else 0), as tidy() reports them.
sparseBlockParts <- function(fit, d) {
  cells <- blockCellCounts(d)
  kRow <- length(d$rowLabels)
  kCol <- length(d$colLabels)
  lapply(seq_along(d$relNames), function(r) {
    means <- matrix(d$blockMeans[, , r], kRow, kCol)
    diagMeans <- if (d$diagonal == "seperate") d$diagMeans[, r]
    parts <- sparseBlockCriteria(sparseRelation(fit, r), relationWeights(d$weights, r), means, diagMeans,
                                 cells, d)
    list(block = parts$blocks, diagonal = parts$diagonal[seq_len(kRow)])
  })
}

# Every unit's part of the criterion of a sparse fit (rows first, then the
# columns of a two-mode network): half of every cell's weighted squared
# deviation to the unit of its row and half to that of its column, a
# diagonal mean's cell whole to its unit, as augment() shares it.
sparseUnitCriteria <- function(fit, d) {
  kRow <- length(d$rowLabels)
  kCol <- length(d$colLabels)
  nRow <- length(d$rowClu)
  nCol <- length(d$colClu)
  rowSizes <- tabulate(d$rowClu, kRow)
  colSizes <- tabulate(d$colClu, kCol)
  selfLeftOut <- !d$twoMode && d$diagonal != "same"
  total <- numeric(if (d$twoMode) nRow + nCol else nRow)
  for (r in seq_along(d$relNames)) {
    x <- sparseRelation(fit, r)
    w <- relationWeights(d$weights, r)
    means <- matrix(d$blockMeans[, , r], kRow, kCol)
    squares <- means^2
    # The cells of every unit's row and column as zeros: a block's cells
    # times its mean squared, added cluster by cluster in a fixed order.
    rowBase <- numeric(nRow)
    for (l in seq_len(kCol)) if (colSizes[l] > 0) rowBase <- rowBase + colSizes[l] * squares[d$rowClu, l]
    colBase <- numeric(nCol)
    for (k in seq_len(kRow)) if (rowSizes[k] > 0) colBase <- colBase + rowSizes[k] * squares[k, d$colClu]
    if (selfLeftOut) {
      own <- diag(squares)[d$rowClu]
      rowBase <- rowBase - own
      colBase <- colBase - own
    }
    i <- x@i + 1L
    j <- rep.int(seq_len(ncol(x)), diff(x@p))
    v <- x@x
    inBlock <- if (selfLeftOut) i != j else !logical(length(i))
    mu <- means[cbind(d$rowClu[i[inBlock]], d$colClu[j[inBlock]])]
    change <- (v[inBlock] - mu)^2 - mu^2
    rows <- rowBase + groupSums(change, i[inBlock], nRow)
    cols <- colBase + groupSums(change, j[inBlock], nCol)
    part <- if (d$twoMode) c(rows, cols) / 2 else (rows + cols) / 2
    if (d$diagonal == "seperate" && !d$twoMode) {
      part <- part + (Matrix::diag(x) - d$diagMeans[d$rowClu, r])^2
    }
    total <- total + w * part
  }
  total
}

# The fitted mean of every cell of a sparse fit, an array rows x columns x
# relations with the network's dimnames, made from the block means alone;
# refused, saying what to read instead, when it would not fit in memory.
sparseFittedArray <- function(fit, d) {
  denseFromBlocks(fit, d, paste0(
    "the dense array of fitted means (%s) would not fit in memory; the fit's centers hold the block ",
    "means and cluster the partition (fit$centers[fit$cluster, fit$cluster, ] for some units), tidy() ",
    "gives the blocks and augment() each unit's part of the criterion."))
}

# The fitted means of a sparse fit as a dense array (see sparseFittedArray()),
# or the refusal `refusal` (a format taking the array's size) after the
# network's size when `copies` such arrays would not fit in memory.
denseFromBlocks <- function(fit, d, refusal, copies = 2) {
  dims <- c(length(d$rowClu), length(d$colClu), length(d$relNames))
  cells <- prod(as.numeric(dims))
  if (!fitsInMemory(8 * cells * copies, memoryAvailable())) {
    stopUser("the fit's network (", formatDims(dims[1:2]), " units, ", countOf(dims[3L], "relation"),
             ") is stored sparse, and ", sprintf(refusal, formatBytes(8 * cells)))
  }
  template <- array(0, dims, dimnames = list(networkNames(fit$network, 1L), networkNames(fit$network, 2L),
                                             d$relNames))
  d$values <- template
  fittedArray(d)
}

# The residuals of a sparse fit as a dense array, the network minus its
# fitted means, without a dense copy of the network: a cell without a
# stored tie is 0 minus its mean, a stored tie its value minus its mean, so
# every cell is the difference the dense fit forms.
sparseResidualArray <- function(fit, d) {
  refusal <- paste0(
    "the dense array of residuals (%s) would not fit in memory; residuals(fit, form = \"sparse\") gives ",
    "those of the stored ties as sparse matrices and those of the other cells block by block.")
  fitted <- denseFromBlocks(fit, d, refusal, copies = 3)
  out <- 0 - fitted
  for (r in seq_along(d$relNames)) {
    x <- sparseRelation(fit, r)
    at <- cbind(x@i + 1L, rep.int(seq_len(ncol(x)), diff(x@p)), r)
    out[at] <- x@x - fitted[at]
  }
  out
}

# The residuals of a sparse fit in sparse form, per relation: `ties`, a
# sparse matrix of the network's pattern (every stored cell kept, a zero
# residual too) holding each stored cell's value minus its fitted mean;
# `blocks`, clusters of the rows x clusters of the columns, the residual of
# a cell of the block without a stored tie (0 minus the block mean); and for
# a one-mode fit under "seperate" or "ignore" `diagonal`, per cluster, the
# residual of a unit's tie with itself when it is not stored (0 minus the
# cluster's diagonal mean, or NA where such ties are not fitted), else NULL.
sparseResiduals <- function(fit, d) {
  kRow <- length(d$rowLabels)
  kCol <- length(d$colLabels)
  selfApart <- !d$twoMode && d$diagonal != "same"
  out <- lapply(seq_along(d$relNames), function(r) {
    x <- sparseRelation(fit, r)
    means <- matrix(d$blockMeans[, , r], kRow, kCol)
    i <- x@i + 1L
    j <- rep.int(seq_len(ncol(x)), diff(x@p))
    mu <- means[cbind(d$rowClu[i], d$colClu[j])]
    diagonal <- NULL
    if (selfApart) {
      self <- i == j
      diagonal <- if (d$diagonal == "seperate") 0 - d$diagMeans[, r] else rep(NA_real_, kRow)
      names(diagonal) <- d$rowLabels
      mu[self] <- if (d$diagonal == "seperate") d$diagMeans[d$rowClu[i[self]], r] else NA_real_
    }
    x@x <- x@x - mu
    blocks <- 0 - means
    dimnames(blocks) <- list(d$rowLabels, d$colLabels)
    list(ties = x, blocks = blocks, diagonal = diagonal)
  })
  names(out) <- d$relNames
  out
}
