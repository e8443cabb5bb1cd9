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
# per mode, computed once as the fit is built, where its weights are known
# (or given, made before the search of the same problem).
explainedFields <- function(problem, criterion, total = oneClusterCriterion(problem)) {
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
#' The tables follow broom's conventions for model tidiers: tibbles when
#' the tibble package is installed (else data frames), the names of broom's
#' glossary where it has one (`nobs`, `totss`, `tot.withinss`, `betweenss`,
#' `size`, `withinss`, `cluster`), lower-case names joined by dots for the
#' others, and the columns that `augment()` adds to the units' data named
#' with a leading dot. A cluster is the same in every table: a factor whose
#' levels are the fit's `clusterLabels` (for one mode `"1"`, `"2"`, ...;
#' for a two-mode network `"rows.1"`, ..., `"columns.1"`, ...).
#'
#' @param x,object a `tavikFit` object, from [fitTavik()].
#' @param row.names,optional ignored (for the generic).
#' @param matrix for `tidy()`: `"blocks"` (the default), one row per block
#'   and relation, or `"clusters"`, one row per cluster.
#' @param data `NULL`, or the units' own data: a data frame (or a matrix)
#'   with one row per unit in the order of the fit's units (as
#'   `as.data.frame()` lists them), to which `augment()` adds its columns.
#' @param form for `residuals()`: `"array"` (the default), the residual of
#'   every cell in an array like the network, or `"sparse"`, for a fit whose
#'   network is held sparse, those of its stored ties as sparse matrices and
#'   those of the other cells block by block (see Value).
#' @param ... ignored.
#' @return
#' * `as.data.frame()`: a data frame with one row per unit and columns `unit`
#'   (the unit's name, or its number in the network as given: for a two-mode
#'   network, within the rows or within the columns), `mode` (the mode's
#'   name) and `cluster` (the unit's cluster).
#' * `augment()`: the units' data (`data`, or else the columns `unit` and
#'   `mode` of `as.data.frame()`) and `.cluster`, the unit's cluster;
#'   `.withinss`, the unit's part of the criterion (half the weighted
#'   squared deviations of the cells of its row and of its column, so that
#'   the parts of a cluster's units add up to its `withinss` and those of all
#'   units to `tot.withinss`; `NA` when the fit did not keep its array of
#'   weights); and `.share`, that part divided by `tot.withinss`.
#' * `tidy()`: with `matrix = "blocks"`, one row per block and relation:
#'   `relation`, `row.cluster` and `col.cluster` (the clusters of the block's
#'   rows and columns), `part` (`"block"`, or `"diagonal"` for the ties of a
#'   cluster's units with themselves under `diagonal = "seperate"`), `mean`,
#'   `row.size` and `col.size` (the units of the two clusters), `cells`,
#'   `withinss` (the block's part of the criterion: its cells' weighted
#'   squared deviations from `mean`) and `share` (that part divided by
#'   `tot.withinss`). With `matrix = "clusters"`, one row per cluster:
#'   `cluster`, `mode`, `size`, `withinss` and `share`, as the fit's `size`
#'   and `withinss` hold them.
#' * `glance()`: one row: `tot.withinss` (the criterion), `totss` (the
#'   criterion of one cluster per mode), `betweenss`, `share.explained` (see
#'   [shareExplained()]), `nobs` (the units), `k` (all clusters),
#'   `clusters` (the clusters per mode, as text), `modes`, `relations`,
#'   `two.mode`, `diagonal`, `bounds` (the kind of bounds: `"none"`,
#'   `"inside"` or `"outside"`), `engine` (the engine that ran the starts),
#'   `n.starts`, `n.starts.run`, `n.starts.cut` (the runs that the time
#'   budget stopped between two passes), `restarts`, `best.strategy`, `elapsed`
#'   (seconds) and `stopped` (how the search ended, see [fitTavik()],
#'   section How long the search runs).
#' * `fitted()`: an array rows x columns x relations like the fit's
#'   `network`, every cell holding the mean it is fitted by: its block's
#'   mean, or under `"seperate"` its cluster's diagonal mean for the tie of a
#'   unit with itself; `NA` for those ties under `"ignore"`.
#' * `residuals()`: with `form = "array"`, the network minus `fitted()`, an
#'   array like it (for a network held sparse, made without a dense copy of
#'   it, and refused when it would not fit in memory). With `form =
#'   "sparse"`, for a fit whose network is held sparse, a list with one
#'   element per relation: `ties`, a sparse matrix of the network's stored
#'   cells (every one kept, a zero residual too), each holding its value
#'   minus its fitted mean; `blocks`, a matrix clusters of the rows x
#'   clusters of the columns, the residual of a cell of the block that is
#'   not stored (minus the block mean); and `diagonal`, for a one-mode fit
#'   under `"seperate"` or `"ignore"`, the residual of a unit's tie with
#'   itself that is not stored, per cluster (minus its diagonal mean, or
#'   `NA`), else `NULL`.
#' * `nobs()`: the number of units (rows and columns of a two-mode network).
#' @seealso [blockMembership()] for the partition as igraph's communities,
#'   [shareExplained()], [reducedGraph()].
#' @examples
#' fit <- fitTavik(notesBorrowing, nClu = 3, diagonal = "ignore", nStarts = 5, seed = 1)
#' head(as.data.frame(fit))
#' tidy(fit)
#' tidy(fit, matrix = "clusters")
#' glance(fit)
#' augment(fit)
#' # the units' own data, with their clusters
#' augment(fit, data = data.frame(id = seq_len(nobs(fit))))
#' nobs(fit)
#' # the weighted squared residuals add up to the criterion
#' sum(residuals(fit)^2, na.rm = TRUE) - fit$tot.withinss
#' @name tavikFit-data
#' @importFrom stats fitted nobs residuals
NULL

# One row per unit: unit, mode, cluster (counted from 1 within its mode).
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

# Every unit's cluster as the tables give a cluster: a factor whose levels
# are the fit's cluster labels, over all modes.
unitClusters <- function(fit) {
  offsets <- modeOffsets(fit$nClu)
  global <- unlist(lapply(seq_along(fit$cluByMode), function(m) unname(fit$cluByMode[[m]]) + offsets[m]),
                   use.names = FALSE)
  factor(fit$clusterLabels[global], levels = fit$clusterLabels)
}

# Cluster labels as the tables give a cluster.
clusterFactor <- function(labels, fit) {
  factor(labels, levels = fit$clusterLabels)
}

# A table as the tidiers return it: a tibble when tibble is installed.
tidyTable <- function(df) {
  rownames(df) <- NULL
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}

#' @rdname tavikFit-data
#' @export
as.data.frame.tavikFit <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- unitTable(x)
  out$cluster <- unitClusters(x)
  out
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
residuals.tavikFit <- function(object, form = "array", ...) {
  form <- checkWord(form, c("array", "sparse"), "form")
  sparse <- sparseFit(object)
  if (form == "sparse") {
    if (!sparse) {
      stopUser("form = \"sparse\" is for a fit whose network is held sparse; this fit's network is ",
               "dense, and residuals(fit) gives its residuals as an array like it.")
    }
    return(sparseResiduals(object, fitModelData(object, values = FALSE)))
  }
  # A sparse fit's residuals come from its block means and stored ties.
  if (sparse) return(sparseResidualArray(object, fitModelData(object, values = FALSE)))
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
tidy.tavikFit <- function(x, matrix = "blocks", ...) {
  matrix <- checkWord(matrix, c("blocks", "clusters"), "matrix")
  if (matrix == "clusters") {
    # From the fit's own fields: no cell of the network is read.
    d <- fitModelData(x, values = FALSE)
    return(tidyTable(data.frame(cluster = clusterFactor(x$clusterLabels, x),
                                mode = rep(d$modeNames, d$nClu), size = unname(x$size),
                                withinss = unname(x$withinss),
                                share = shareOf(unname(x$withinss), d$criterion), stringsAsFactors = FALSE)))
  }
  tidyTable(blockTable(x))
}

# One row per block and relation (and per cluster's diagonal under
# "seperate"): its clusters as labels, mean, sizes, cells and part of the
# criterion.
blockTable <- function(x) {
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
    rows <- data.frame(relation = d$relNames[r], row.cluster = rep(d$rowLabels, kCol),
                       col.cluster = rep(d$colLabels, each = kRow), part = "block",
                       mean = as.vector(means), row.size = rep(rowSizes, kCol),
                       col.size = rep(colSizes, each = kRow), cells = as.vector(cells),
                       withinss = as.vector(crit), stringsAsFactors = FALSE)
    if (d$diagonal == "seperate") {
      diagCrit <- parts[[r]]$diagonal
      diagMeans <- d$diagMeans[, r]
      diagMeans[rowSizes == 0] <- NA_real_
      rows <- rbind(rows, data.frame(
        relation = d$relNames[r], row.cluster = d$rowLabels, col.cluster = d$rowLabels,
        part = "diagonal", mean = unname(diagMeans), row.size = rowSizes, col.size = rowSizes,
        cells = as.numeric(rowSizes), withinss = diagCrit, stringsAsFactors = FALSE))
    }
    rows
  })
  out <- do.call(rbind, blockRows)
  out$share <- shareOf(out$withinss, d$criterion)
  out$row.cluster <- clusterFactor(out$row.cluster, x)
  out$col.cluster <- clusterFactor(out$col.cluster, x)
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
  totss <- attr(share, "total")
  search <- x$search
  tidyTable(data.frame(
    tot.withinss = d$criterion, totss = totss,
    betweenss = if (is.null(x$betweenss)) totss - d$criterion else x$betweenss,
    share.explained = as.vector(share), nobs = sum(d$n), k = sum(d$nClu),
    clusters = paste(d$nClu, collapse = ","), modes = length(d$n), relations = length(d$relNames),
    two.mode = d$twoMode, diagonal = d$diagonal, bounds = d$borderType,
    engine = if (is.null(x$engine)) NA_character_ else x$engine,
    n.starts = search$nStarts, n.starts.run = search$nStartsRun,
    n.starts.cut = if (is.null(search$startsCut)) NA_integer_ else as.integer(search$startsCut),
    restarts = if (is.null(search$restarts)) NA_integer_ else as.integer(search$restarts),
    best.strategy = if (is.null(search$bestStrategy)) NA_character_ else search$bestStrategy,
    elapsed = search$elapsed, stopped = if (is.null(search$stopped)) NA_character_ else search$stopped,
    stringsAsFactors = FALSE))
}

#' @rdname tavikFit-data
#' @method augment tavikFit
#' @export
augment.tavikFit <- function(x, data = NULL, ...) {
  d <- fitModelData(x, values = !sparseFit(x))
  units <- unitTable(x)
  if (!is.null(data)) {
    if (is.matrix(data)) data <- as.data.frame(data, stringsAsFactors = FALSE)
    if (!is.data.frame(data) || nrow(data) != nrow(units)) {
      stopUser("data must be a data frame (or a matrix) with one row per unit (", nrow(units),
               " rows, in the order of as.data.frame(fit)); it is ", describeObject(data), ".")
    }
  }
  # Half of every cell goes to the unit of its row, half to that of its
  # column; a two-mode network's rows come first, then its columns.
  withinss <- unitCriteria(x, d)
  added <- data.frame(.cluster = unitClusters(x), .withinss = withinss,
                      .share = shareOf(withinss, d$criterion), check.names = FALSE)
  if (is.null(data)) return(tidyTable(cbind(units[c("unit", "mode")], added)))
  clash <- intersect(names(data), names(added))
  if (length(clash)) {
    stopUser("data has the column ", quoteWords(clash[1L]), ", which augment() adds itself; ",
             "rename it first.")
  }
  tidyTable(cbind(as.data.frame(data, stringsAsFactors = FALSE), added))
}

#' The partition of a fitted blockmodel
#'
#' The clusters of a fitted blockmodel as igraph's communities: the object
#' that igraph's community detection functions return (made by igraph's
#' `make_clusters()`), so that igraph's functions for communities work on
#' it: `membership()`, `sizes()`, `length()`, `groups()`, `communities()`,
#' `crossing()` and `compare()` with another partition, and
#' `modularity()` when a graph is given. (igraph's `membership()` and
#' `sizes()` read the fields of a communities object rather than dispatch
#' on their argument, so they take `blockMembership(fit)`, not the fit.)
#'
#' Clusters are numbered over all modes in turn (for a two-mode network the
#' row clusters first, then the column clusters), so that the clusters of
#' different modes are different communities; with `mode`, the units of one
#' mode and their clusters counted from 1 within it. The units are in the
#' order of the fit, or with `graph` in the order of its vertices, matched
#' as [addClusters()] matches them (by name, else by position; the two
#' kinds of vertices of a bipartite graph are the rows and the columns).
#'
#' @param fit a `tavikFit` object, from [fitTavik()].
#' @param mode `NULL` (all units, modes in turn) or the name or number of one
#'   mode (for a two-mode network `"rows"` or `"columns"`, or the names the
#'   modes were given).
#' @param graph `NULL`, or the igraph graph the fit was made from: the
#'   communities are then those of its vertices, and their modularity in it
#'   is computed (with its edge attribute `weight`, when it has one).
#' @return An object of class `communities` (a list with `membership`, the
#'   cluster of every unit; `names`, the units' names when they have them;
#'   `vcount`; `algorithm`; `modularity`, `NULL` without a graph; and
#'   `clusterLabels`, the labels of the clusters). It is built by
#'   `igraph::make_clusters()`; without igraph the same list is built, and
#'   `x$membership` reads the partition.
#' @seealso [addClusters()] to put it on the vertices of a graph,
#'   [as.data.frame.tavikFit()].
#' @examples
#' fit <- fitTavik(davis, nClu = c(3, 3), nStarts = 5, seed = 1)
#' blockMembership(fit, "columns")$membership
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   communities <- blockMembership(fit)
#'   igraph::sizes(communities)
#'   g <- igraph::graph_from_adjacency_matrix(karate, mode = "undirected", weighted = TRUE)
#'   karateFit <- fitTavik(g, nClu = 2, nStarts = 5, seed = 1)
#'   clubs <- blockMembership(karateFit, graph = g)
#'   igraph::modularity(clubs)
#'   table(igraph::crossing(clubs, g))
#' }
#' @export
blockMembership <- function(fit, mode = NULL, graph = NULL) {
  d <- fitModelData(fit, values = FALSE)
  if (is.null(mode)) {
    offsets <- modeOffsets(d$nClu)
    membership <- unlist(lapply(seq_along(d$cluByMode), function(m) unname(d$cluByMode[[m]]) + offsets[m]),
                         use.names = FALSE)
    unitNames <- unlist(lapply(d$cluByMode, names), use.names = FALSE)
    labels <- fit$clusterLabels
  } else {
    m <- matchMode(mode, d$modeNames)
    membership <- unname(d$cluByMode[[m]])
    unitNames <- names(d$cluByMode[[m]])
    labels <- fit$clusterLabels[modeOffsets(d$nClu)[m] + seq_len(d$nClu[m])]
  }
  membership <- as.integer(membership)
  if (!is.null(graph)) {
    if (!inherits(graph, "igraph")) {
      stopUser("graph must be NULL or an igraph graph; it is ", describeObject(graph), ".")
    }
    needPackage("igraph", "blockMembership() with a graph")
    if (!is.null(mode) && length(d$n) > 1L) {
      stopUser("graph gives the communities of all the graph's vertices; leave mode NULL to have them.")
    }
    allNames <- unlist(lapply(d$cluByMode, names), use.names = FALSE)
    units <- data.frame(unit = if (is.null(allNames)) as.character(seq_len(sum(d$n))) else allNames,
                        stringsAsFactors = FALSE)
    order <- vertexUnits(graph, TRUE, d, units)
    membership <- membership[order]
    unitNames <- igraph::vertex_attr(graph, "name")
  }
  algorithm <- "blockmodel (k-means over blocks)"
  out <- if (requireNamespace("igraph", quietly = TRUE)) {
    # The ties' weights count, whatever igraph's version takes by default.
    modularity <- if (is.null(graph)) FALSE else
      igraph::modularity(graph, membership, weights = igraph::edge_attr(graph, "weight"))
    igraph::make_clusters(graph, membership, algorithm = algorithm, modularity = modularity)
  } else {
    structure(list(membership = membership, algorithm = algorithm, modularity = NULL,
                   vcount = length(membership)), class = "communities")
  }
  out$names <- unitNames
  out$clusterLabels <- labels
  out
}

# A mode by name or number.
matchMode <- function(mode, modeNames) {
  m <- matchNameOrNumber(mode, modeNames)
  if (!is.na(m)) return(m)
  stopUser("mode must be the name or number of a mode of the fit (", quoteWords(modeNames),
           "); it is ", if (is.character(mode) && length(mode) == 1L) paste0("\"", mode, "\"")
           else describeObject(mode), ".")
}
