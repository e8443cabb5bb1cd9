# Conversions and broom-style summaries of fitted blockmodels: the partition
# as a data frame, the fitted block means cell by cell, the cells of every
# block, the share of the criterion a partition explains, and tidy(),
# glance() and augment() through the generics package.

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @importFrom generics augment
#' @export
generics::augment

# Everything the methods of this file read from a fit, in one place, so that
# the way a fit stores its network and options can change behind it.
# `rowClu`/`colClu` number the clusters of the rows and columns of `values`
# (rows x columns x relations): over all modes in mode order for a one-mode
# network, within the rows' and the columns' mode for a two-mode one, so
# that they index the dimensions of `fit$centers`. `weights` is NULL when
# every cell weighs 1, a number per relation, or a full array like `values`;
# `weightsKnown` is FALSE when the fit did not keep an array of weights.
fitModelData <- function(fit, values = TRUE) {
  if (!inherits(fit, "tavikFit")) {
    stopUser("fit must be a fitted blockmodel from fitTavik(); it is ", describeObject(fit), ".")
  }
  values <- if (values) denseNetwork(fit$network, fitRelationNames(fit))
  diagonal <- fit$options$diagonal
  # Both spellings of the word for diagonal means of their own.
  if (identical(diagonal, "separate")) diagonal <- "seperate"
  weights <- if (!is.null(fit$weights)) fit$weights else fit$options$weights
  weightsKnown <- is.null(weights) || is.numeric(weights)
  if (!weightsKnown) weights <- NULL
  offsets <- modeOffsets(fit$nClu)
  if (fit$twoMode) {
    rowClu <- unname(fit$cluByMode[[1L]])
    colClu <- unname(fit$cluByMode[[2L]])
    rowLabels <- fit$clusterLabels[seq_len(fit$nClu[1L])]
    colLabels <- fit$clusterLabels[offsets[2L] + seq_len(fit$nClu[2L])]
  } else {
    rowClu <- colClu <- unlist(lapply(seq_along(fit$cluByMode), function(m)
      unname(fit$cluByMode[[m]]) + offsets[m]), use.names = FALSE)
    rowLabels <- colLabels <- fit$clusterLabels
  }
  list(values = values, weights = weights, weightsKnown = weightsKnown, diagonal = diagonal,
       borderType = fit$options$borderType, n = fit$n, nClu = fit$nClu, twoMode = fit$twoMode,
       modeNames = fit$modeNames, cluByMode = fit$cluByMode, rowClu = as.integer(rowClu),
       colClu = as.integer(colClu), rowLabels = rowLabels, colLabels = colLabels,
       relNames = fitRelationNames(fit), blockMeans = fit$centers, diagMeans = fit$diagMeans,
       criterion = fit$tot.withinss)
}

# TRUE where a cell of `values` is a unit's tie with itself (one-mode only).
selfTies <- function(d) {
  if (d$twoMode) return(matrix(FALSE, length(d$rowClu), length(d$colClu)))
  diag(length(d$rowClu)) == 1
}

# The cells of every block: clusters of the rows x clusters of the columns,
# the same in every relation. Under "ignore" and "seperate" the ties of a
# unit with itself are not cells of their block, so the diagonal block of a
# one-unit cluster has none; an empty cluster's blocks have none either.
# Counts are doubles: a block of a large network can hold more cells than
# an integer can count.
blockCellCounts <- function(d) {
  rowSizes <- as.numeric(tabulate(d$rowClu, length(d$rowLabels)))
  colSizes <- as.numeric(tabulate(d$colClu, length(d$colLabels)))
  cells <- outer(rowSizes, colSizes)
  if (!d$twoMode && d$diagonal != "same") diag(cells) <- diag(cells) - rowSizes
  dimnames(cells) <- list(d$rowLabels, d$colLabels)
  cells
}

# The full weight array like `values` (NA when the fit did not keep it).
weightArray <- function(d) {
  dims <- dim(d$values)
  if (!d$weightsKnown) return(array(NA_real_, dims))
  if (is.null(d$weights)) return(array(1, dims))
  if (!is.null(dim(d$weights))) return(array(as.numeric(d$weights), dims))
  array(rep(as.numeric(d$weights), each = prod(dims[1:2]), length.out = prod(dims)), dims)
}

# The block mean of every cell, an array like `values`; ties of a unit with
# itself get their cluster's diagonal mean under "seperate" and NA under
# "ignore", where they are not fitted.
fittedArray <- function(d) {
  out <- d$values
  self <- selfTies(d)
  for (r in seq_len(dim(out)[3L])) {
    m <- d$blockMeans[, , r]
    if (!is.matrix(m)) m <- matrix(m, length(d$rowLabels), length(d$colLabels))
    z <- m[d$rowClu, d$colClu, drop = FALSE]
    if (d$diagonal == "ignore") z[self] <- NA_real_
    if (d$diagonal == "seperate") z[self] <- d$diagMeans[d$rowClu, r]
    dimnames(z) <- NULL
    out[, , r] <- z
  }
  out
}

# Every cell's weighted squared deviation from its fitted mean, 0 for the
# cells that do not count; an array like `values`.
cellCriteria <- function(d) {
  ss <- weightArray(d) * (d$values - fittedArray(d))^2
  ss[is.na(ss) & !is.na(weightArray(d))] <- 0
  ss
}

# Sums of a matrix over blocks, clusters of the rows x clusters of the
# columns. rowsum() adds in unit order, a fixed order of summation.
blockSums <- function(x, rowClu, colClu, kRow, kCol) {
  out <- matrix(0, kRow, kCol)
  byBoth <- t(rowsum(t(rowsum(x, rowClu)), colClu))
  out[as.integer(rownames(byBoth)), as.integer(colnames(byBoth))] <- byBoth
  out
}

# The parts of the criterion of every block, per relation: `block`, a
# matrix clusters of the rows x clusters of the columns, and under
# "seperate" `diagonal`, the diagonal means' cells of every cluster. A
# sparse fit's come from its stored ties (see fitStatistics.R), a dense
# fit's from its cells.
blockParts <- function(fit, d) {
  if (sparseFit(fit)) return(sparseBlockParts(fit, d))
  kRow <- length(d$rowLabels)
  kCol <- length(d$colLabels)
  ss <- cellCriteria(d)
  self <- selfTies(d)
  lapply(seq_along(d$relNames), function(r) {
    z <- ss[, , r]
    if (!is.matrix(z)) z <- matrix(z, length(d$rowClu), length(d$colClu))
    diagPart <- if (d$diagonal == "seperate") z * self else NULL
    if (!is.null(diagPart)) z[self] <- 0
    list(block = blockSums(z, d$rowClu, d$colClu, kRow, kCol),
         diagonal = if (!is.null(diagPart)) diag(blockSums(diagPart, d$rowClu, d$colClu, kRow, kCol)))
  })
}

# Every unit's part of the criterion (rows, then the columns of a two-mode
# network): half of every cell to the unit of its row, half to that of its
# column. A sparse fit's from its stored ties (see fitStatistics.R).
unitCriteria <- function(fit, d) {
  if (sparseFit(fit)) return(sparseUnitCriteria(fit, d))
  ss <- apply(cellCriteria(d), c(1L, 2L), sum)
  if (!is.matrix(ss)) ss <- matrix(ss, length(d$rowClu), length(d$colClu))
  if (d$twoMode) c(rowSums(ss), colSums(ss)) / 2 else (rowSums(ss) + colSums(ss)) / 2
}

# The criterion of the partition with one cluster per mode: the same network,
# weights and diagonal, and no bounds. NA when the fit did not keep its
# weights.
totalCriterion <- function(d) {
  if (!d$weightsKnown) return(NA_real_)
  one <- lapply(d$n, function(size) rep(1L, size))
  partitionCriterion(d$values, one, nClu = rep(1L, length(d$n)), n = unname(d$n),
                     weights = d$weights, diagonal = d$diagonal, twoMode = d$twoMode)
}

# a / b, NA when b is 0 (nothing to explain) or unknown.
shareOf <- function(a, b) {
  if (is.na(b) || b == 0) rep(NA_real_, length(a)) else a / b
}

# The criterion of one cluster per mode for a fit's prepared problem: the
# same network, weights and diagonal, no bounds. The exact criterion routine
# reads the dense cube when the problem holds one; a sparse network goes to
# the block-sums engine as it is, so that no dense copy is made.
oneClusterCriterion <- function(problem) {
  cf <- problemCriterion(oneClusterEngine(problem), rep(seq_along(problem$n) - 1L, problem$n))
  # Back in the units of the network; a total past the largest double is Inf,
  # which leaves the share explained at 1 rather than failing the fit.
  scaleByPowerOfTwo(cf, criterionExponent(problem))
}

# The fields of a fit that compare its criterion with that of one cluster
# per mode, computed once as the fit is built, where its weights are known.
explainedFields <- function(problem, criterion) {
  total <- oneClusterCriterion(problem)
  list(totalCriterion = total, shareExplained = if (is.na(total) || total == 0) NA_real_ else
    1 - criterion / total)
}

#' Share of the criterion a partition explains
#'
#' The relative measure of a fitted blockmodel, as `betweenss / totss` is for
#' [stats::kmeans()]: one minus the criterion of the fit divided by the
#' criterion of the partition with a single cluster in every mode (the same
#' network, weights and `diagonal`, no bounds). It is 0 for a partition that
#' does no better than one cluster per mode and 1 for one whose blocks are
#' all constant; with bounds on the block means it can be negative.
#'
#' [fitTavik()] computes it as it builds the fit (the fields
#' `shareExplained` and `totss`), with the weights of the fit, so it
#' is known for every fit; for a large sparse network the block-sums engine
#' computes the criterion of one cluster per mode without a dense copy.
#' [print()][print.tavikFit()], [summary()][summary.tavikFit()],
#' [glance()][glance.tavikFit()] and [compareNClu()] show it.
#'
#' @param fit a `tavikFit` object, from [fitTavik()].
#' @return A single number; `NA` when the network is constant (the criterion
#'   of one cluster per mode is 0, so there is nothing to explain). The
#'   attribute `"total"` holds the criterion of one cluster per mode.
#' @seealso [glance.tavikFit()], which reports it beside the criterion.
#' @examples
#' fit <- fitTavik(notesBorrowing, nClu = 3, nStarts = 5, seed = 1)
#' shareExplained(fit)
#' fit$shareExplained
#' @export
shareExplained <- function(fit) {
  if (inherits(fit, "tavikFit") && !is.null(fit$totss)) {
    return(structure(fit$shareExplained, total = fit$totss))
  }
  # A fit built before the field was: from its network, NA when it was fitted
  # with an array of weights, which it does not keep.
  d <- fitModelData(fit)
  total <- totalCriterion(d)
  structure(if (is.na(total) || total == 0) NA_real_ else 1 - d$criterion / total, total = total)
}

#' Fitted blockmodels as data: partitions, fitted values and broom-style tables
#'
#' Methods that give a fitted blockmodel the shapes other R tools expect.
#' `as.data.frame()` and `augment()` have one row per unit, `tidy()` one row
#' per block and relation, `glance()` one row per fit; `fitted()` and
#' `residuals()` are arrays like the network, `nobs()` the number of units.
#'
#' Every cell of a block counts towards its mean; under `diagonal = "ignore"`
#' or `"seperate"` the ties of a unit with itself are no cells of their block
#' (under `"seperate"` they form a diagonal part of their own per cluster).
#' So the diagonal block of a one-unit cluster has no cells under these
#' options: its `cells` are 0 and `tidy()` gives it the mean `NA`, since no
#' tie is fitted by it (the fit's `centers` hold a stand-in value there).
#' Means are plain means of the cells; weights weigh the squared deviations.
#'
#' @param x,object a `tavikFit` object, from [fitTavik()].
#' @param row.names,optional ignored (for the generic).
#' @param data `NULL`, or a data frame with one row per unit in the order of
#'   the fit's units, whose columns `augment()` puts in front of its own.
#' @param ... ignored.
#' @return
#' * `as.data.frame()`: a data frame with one row per unit and columns `unit`
#'   (the unit's name, or its number in the network as given: for a two-mode
#'   network, within the rows or within the columns), `mode` (the mode's
#'   name) and `cluster` (its label counted from 1 within its mode, as in the
#'   fit's `clu`).
#' * `augment()`: the same columns and `criterion`, the unit's part of the
#'   criterion (half the weighted squared deviations of the cells of its row
#'   and of its column, so that the parts of all units add up to the
#'   criterion; `NA` when the fit did not keep its array of weights), and
#'   `share`, that part divided by the criterion.
#' * `tidy()`: a data frame with one row per block and relation: `relation`,
#'   `rowCluster` and `colCluster` (the cluster labels of the block's rows
#'   and columns, as in the dimnames of `centers`), `part` (`"block"`, or
#'   `"diagonal"` for the ties of a cluster's units with themselves under
#'   `diagonal = "seperate"`), `mean`, `rowUnits` and `colUnits` (the units
#'   of the two clusters), `cells`, `criterion` (the block's part of the
#'   criterion: its cells' weighted squared deviations from `mean`) and
#'   `share` (that part divided by the criterion).
#' * `glance()`: a data frame of one row: `criterion`, `totalCriterion` and
#'   `shareExplained` (see [shareExplained()]), `engine` (the engine that ran
#'   the starts), `nClu` (the clusters per mode,
#'   as text), `K` (all clusters), `units`, `modes`, `relations`, `twoMode`,
#'   `diagonal`, `borderType`, `nStarts`, `nStartsRun`, `bestStrategy` and
#'   `elapsed` (seconds).
#' * `fitted()`: an array rows x columns x relations like the fit's
#'   `network`, every cell holding the mean it is fitted by: its block's
#'   mean, or under `"seperate"` its cluster's diagonal mean for the tie of a
#'   unit with itself; `NA` for those ties under `"ignore"`.
#' * `residuals()`: the network minus `fitted()`.
#' * `nobs()`: the number of units (rows and columns of a two-mode network).
#' @seealso [blockMembership()] for the partition as a vector,
#'   [shareExplained()], [reducedGraph()].
#' @examples
#' fit <- fitTavik(notesBorrowing, nClu = 3, diagonal = "ignore", nStarts = 5, seed = 1)
#' head(as.data.frame(fit))
#' tidy(fit)
#' glance(fit)
#' augment(fit)
#' nobs(fit)
#' # the weighted squared residuals add up to the criterion
#' sum(residuals(fit)^2, na.rm = TRUE) - fit$tot.withinss
#' @name tavikFit-data
#' @importFrom stats fitted nobs residuals
NULL

# One row per unit: unit, mode, cluster.
unitTable <- function(fit) {
  d <- fitModelData(fit, values = FALSE)
  modes <- seq_along(d$n)
  unitNames <- function(m) {
    labels <- d$cluByMode[[m]]
    if (!is.null(names(labels))) return(names(labels))
    # Unnamed units go by their number in the network as given.
    first <- if (d$twoMode) 0L else modeOffsets(d$n)[m]
    as.character(first + seq_along(labels))
  }
  data.frame(unit = unlist(lapply(modes, unitNames)),
             mode = rep(d$modeNames, d$n),
             cluster = unlist(lapply(d$cluByMode, unname), use.names = FALSE),
             stringsAsFactors = FALSE)
}

#' @rdname tavikFit-data
#' @export
as.data.frame.tavikFit <- function(x, row.names = NULL, optional = FALSE, ...) {
  unitTable(x)
}

#' @rdname tavikFit-data
#' @export
fitted.tavikFit <- function(object, ...) {
  # A sparse fit's fitted means come from its block means alone.
  if (sparseFit(object)) return(sparseFittedArray(object, fitModelData(object, values = FALSE)))
  fittedArray(fitModelData(object))
}

#' @rdname tavikFit-data
#' @export
residuals.tavikFit <- function(object, ...) {
  d <- fitModelData(object)
  d$values - fittedArray(d)
}

#' @rdname tavikFit-data
#' @export
nobs.tavikFit <- function(object, ...) {
  sum(fitModelData(object, values = FALSE)$n)
}

#' @rdname tavikFit-data
#' @method tidy tavikFit
#' @export
tidy.tavikFit <- function(x, ...) {
  d <- fitModelData(x, values = !sparseFit(x))
  kRow <- length(d$rowLabels)
  kCol <- length(d$colLabels)
  cells <- blockCellCounts(d)
  rowSizes <- tabulate(d$rowClu, kRow)
  colSizes <- tabulate(d$colClu, kCol)
  parts <- blockParts(x, d)
  blockRows <- lapply(seq_along(d$relNames), function(r) {
    crit <- parts[[r]]$block
    means <- matrix(d$blockMeans[, , r], kRow, kCol)
    means[cells == 0] <- NA_real_
    rows <- data.frame(relation = d$relNames[r], rowCluster = rep(d$rowLabels, kCol),
                       colCluster = rep(d$colLabels, each = kRow), part = "block",
                       mean = as.vector(means), rowUnits = rep(rowSizes, kCol),
                       colUnits = rep(colSizes, each = kRow), cells = as.vector(cells),
                       criterion = as.vector(crit), stringsAsFactors = FALSE)
    if (d$diagonal == "seperate") {
      diagCrit <- parts[[r]]$diagonal
      diagMeans <- d$diagMeans[, r]
      diagMeans[rowSizes == 0] <- NA_real_
      rows <- rbind(rows, data.frame(
        relation = d$relNames[r], rowCluster = d$rowLabels, colCluster = d$rowLabels,
        part = "diagonal", mean = unname(diagMeans), rowUnits = rowSizes, colUnits = rowSizes,
        cells = as.numeric(rowSizes), criterion = diagCrit, stringsAsFactors = FALSE))
    }
    rows
  })
  out <- do.call(rbind, blockRows)
  out$share <- shareOf(out$criterion, d$criterion)
  rownames(out) <- NULL
  out
}

#' @rdname tavikFit-data
#' @method glance tavikFit
#' @export
glance.tavikFit <- function(x, ...) {
  # One row of numbers: no cell of the network is read, so a large sparse fit
  # is never made dense here.
  d <- fitModelData(x, values = FALSE)
  share <- shareExplained(x)
  data.frame(criterion = d$criterion, totalCriterion = attr(share, "total"),
             shareExplained = as.vector(share),
             engine = if (is.null(x$engine)) NA_character_ else x$engine,
             nClu = paste(d$nClu, collapse = ","),
             K = sum(d$nClu), units = sum(d$n), modes = length(d$n),
             relations = length(d$relNames), twoMode = d$twoMode, diagonal = d$diagonal,
             borderType = d$borderType, nStarts = x$search$nStarts, nStartsRun = x$search$nStartsRun,
             bestStrategy = if (is.null(x$search$bestStrategy)) NA_character_ else x$search$bestStrategy,
             elapsed = x$search$elapsed, stringsAsFactors = FALSE)
}

#' @rdname tavikFit-data
#' @method augment tavikFit
#' @export
augment.tavikFit <- function(x, data = NULL, ...) {
  d <- fitModelData(x, values = !sparseFit(x))
  out <- unitTable(x)
  out$criterion <- unitCriteria(x, d)
  out$share <- shareOf(out$criterion, d$criterion)
  if (is.null(data)) return(out)
  if (!is.data.frame(data) || nrow(data) != nrow(out)) {
    stopUser("data must be a data frame with one row per unit (", nrow(out), " rows); it is ",
             describeObject(data), ".")
  }
  clash <- intersect(names(data), names(out))
  if (length(clash)) {
    stopUser("data has the column ", quoteWords(clash[1L]), ", which augment() adds itself; ",
             "rename it first.")
  }
  cbind(data, out)
}

#' The partition of a fitted blockmodel
#'
#' The cluster of every unit, as igraph's `membership()` gives it for
#' communities: a named integer vector, labels counted from 1 within each
#' mode.
#'
#' @param fit a `tavikFit` object, from [fitTavik()].
#' @param mode `NULL` (all units, modes in turn) or the name or number of one
#'   mode (for a two-mode network `"rows"` or `"columns"`, or the names the
#'   modes were given).
#' @return A named integer vector (names: the units' names, when they have
#'   them).
#' @seealso [addClusters()] to put it on the vertices of a graph,
#'   [as.data.frame.tavikFit()].
#' @examples
#' fit <- fitTavik(davis, nClu = c(3, 3), nStarts = 5, seed = 1)
#' blockMembership(fit, "columns")
#' table(blockMembership(fit, "rows"))
#' @export
blockMembership <- function(fit, mode = NULL) {
  d <- fitModelData(fit, values = FALSE)
  if (is.null(mode)) return(unlist(unname(d$cluByMode)))
  m <- matchMode(mode, d$modeNames)
  d$cluByMode[[m]]
}

# A mode by name or number.
matchMode <- function(mode, modeNames) {
  if (is.character(mode) && length(mode) == 1L && !is.na(mode) && mode %in% modeNames) {
    return(match(mode, modeNames))
  }
  if (isWholeNumbers(mode) && length(mode) == 1L && mode >= 1 && mode <= length(modeNames)) {
    return(as.integer(mode))
  }
  stopUser("mode must be the name or number of a mode of the fit (", quoteWords(modeNames),
           "); it is ", if (is.character(mode) && length(mode) == 1L) paste0("\"", mode, "\"")
           else describeObject(mode), ".")
}
