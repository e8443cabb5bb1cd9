# A fit's criterion cluster by cluster (the fit's `withinss`): every cell's
# weighted squared deviation from its fitted mean, half to the cluster of
# its row and half to that of its column, as augment() shares it among the
# units; a diagonal mean's cells go whole to their cluster. Dense networks
# are read a slice of rows at a time, sparse ones by their stored ties, so
# that no array of the network's size is made.

# The criterion of every cluster (over all modes, in the order of
# `fit$clusterLabels`), from the fit's network, partition and means, with
# the weights the fit was given.
clusterCriteria <- function(fit, weights) {
  d <- fitModelData(fit, values = FALSE)
  nRel <- length(d$relNames)
  cells <- blockCellCounts(d)
  total <- numeric(length(fit$clusterLabels))
  network <- fit$network
  # A small sparse network is read as its dense copy, so that its fit's
  # withinss is that of the same network given dense, bit for bit.
  if (isSparseNetwork(network) && denseCopyIsSmall(sum(fit$n), nRel)) network <- denseNetwork(network, d$relNames)
  for (r in seq_len(nRel)) {
    means <- matrix(fit$centers[, , r], length(d$rowLabels), length(d$colLabels))
    diagMeans <- if (d$diagonal == "seperate") fit$diagMeans[, r]
    w <- relationWeights(weights, r)
    parts <- if (isSparseNetwork(network)) {
      sparseBlockCriteria(if (is.list(network)) network[[r]] else network, w, means, diagMeans, cells, d)
    } else {
      denseBlockCriteria(network, r, w, means, diagMeans, d)
    }
    halves <- if (d$twoMode) c(rowSums(parts$blocks), colSums(parts$blocks)) / 2 else
      (rowSums(parts$blocks) + colSums(parts$blocks)) / 2
    total <- total + halves + parts$diagonal
  }
  stats::setNames(total, fit$clusterLabels)
}

# The weights of relation r: 1, a number, or the weights array itself (a
# matrix rows x columns, the same for every relation, or an array rows x
# columns x relations), read a slice at a time by sliceOf().
relationWeights <- function(weights, r) {
  if (is.null(weights)) return(1)
  if (is.null(dim(weights))) return(as.numeric(weights[[if (length(weights) == 1L) 1L else r]]))
  weights
}

# Rows `i` of relation r of a dense array (or of a matrix, the same for
# every relation) as a matrix; a number stays a number.
sliceOf <- function(x, i, r) {
  d <- dim(x)
  if (is.null(d)) return(x)
  # The rows taken are a vector of their own: it takes the dimensions of a
  # matrix without a further copy (matrix() would make one).
  rows <- if (length(d) == 2L) x[i, , drop = FALSE] else x[i, , r, drop = FALSE]
  attributes(rows) <- NULL
  dim(rows) <- c(length(i), d[2L])
  rows
}

# The criterion of every block of relation r of a dense network (clusters
# of the rows x clusters of the columns) and of every cluster's diagonal
# cells (0 but under "seperate"), summed in unit order over slices of rows,
# so that no copy of a whole relation is made.
denseBlockCriteria <- function(network, r, w, means, diagMeans, d) {
  kRow <- nrow(means)
  kCol <- ncol(means)
  blocks <- matrix(0, kRow, kCol)
  diagonal <- numeric(kRow)
  selfCells <- !d$twoMode && d$diagonal != "same"
  rows <- dim(network)[1L]
  step <- max(1L, floor(2^20 / max(1L, dim(network)[2L])))
  for (first in seq(1L, rows, by = step)) {
    i <- first:min(rows, first + step - 1L)
    x <- sliceOf(network, i, r)
    wi <- sliceOf(w, i, r)
    ss <- (x - means[d$rowClu[i], d$colClu, drop = FALSE])^2
    # A weight of 1 leaves every square as it is, bit for bit.
    if (!identical(wi, 1)) ss <- wi * ss
    if (selfCells) {
      self <- cbind(seq_along(i), i)
      if (!is.null(diagMeans)) {
        wSelf <- if (is.matrix(wi)) wi[self] else wi
        diagonal <- diagonal + groupSums(wSelf * (x[self] - diagMeans[d$rowClu[i]])^2, d$rowClu[i], kRow)
      }
      ss[self] <- 0
    }
    blocks <- blocks + blockSums(ss, d$rowClu[i], d$colClu, kRow, kCol)
  }
  list(blocks = blocks, diagonal = if (d$twoMode) numeric(kRow + kCol) else diagonal)
}

# The same for a sparse relation of the block-sums engine (its weight one
# number): a block's criterion is that of its stored ties plus its cells
# without a stored tie, each a 0 at squared distance mean^2, written as
# cells * mean^2 plus, per stored tie, (x - mean)^2 - mean^2.
sparseBlockCriteria <- function(x, w, means, diagMeans, cells, d) {
  x <- methods::as(x, "CsparseMatrix")
  if (!methods::is(x, "generalMatrix")) x <- methods::as(x, "generalMatrix")
  kRow <- nrow(means)
  kCol <- ncol(means)
  i <- x@i + 1L
  j <- rep.int(seq_len(ncol(x)), diff(x@p))
  v <- if (methods::.hasSlot(x, "x")) as.numeric(x@x) else rep(1, length(i))
  self <- if (d$twoMode) logical(length(i)) else i == j
  block <- if (d$twoMode || d$diagonal == "same") !logical(length(i)) else !self
  mu <- means[cbind(d$rowClu[i[block]], d$colClu[j[block]])]
  present <- cells > 0
  blocks <- matrix(0, kRow, kCol)
  blocks[present] <- cells[present] * means[present]^2
  byBlock <- d$rowClu[i[block]] + kRow * (d$colClu[j[block]] - 1L)
  blocks <- blocks + matrix(groupSums((v[block] - mu)^2 - mu^2, byBlock, kRow * kCol), kRow, kCol)
  diagonal <- numeric(if (d$twoMode) kRow + kCol else kRow)
  if (!is.null(diagMeans)) {
    sizes <- tabulate(d$rowClu, kRow)
    k <- d$rowClu[i[self]]
    diagonal <- sizes * diagMeans^2 + groupSums((v[self] - diagMeans[k])^2 - diagMeans[k]^2, k, kRow)
  }
  list(blocks = w * blocks, diagonal = w * diagonal)
}

# Sums of `x` by group 1..k, in the order of x (0 for a group without any).
groupSums <- function(x, group, k) {
  out <- numeric(k)
  if (!length(x)) return(out)
  sums <- rowsum(x, group)
  out[as.integer(rownames(sums))] <- sums[, 1L]
  out
}
