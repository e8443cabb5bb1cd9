# New units assigned to the clusters of a fit: each goes, given its ties to
# the fitted units, to the cluster of its mode whose block means fit its ties
# best, the fit's block means held as they are.

#' Assign new units to the clusters of a fit
#'
#' As a k-means model assigns a new point to its nearest centre, `predict()`
#' puts every new unit into the cluster (of the right mode) that lowers the
#' criterion most, given the unit's ties to the fitted units: the cluster
#' whose block means are closest to those ties, at the fit's block means
#' (`centers`), with the fit's weights. The partition of the fitted units
#' and the block means do not change.
#'
#' @section Ties of the new units: For a one-mode network, `newdata` holds
#'   the ties from the new units to the fitted units (rows: new units,
#'   columns: the fitted units in their order, all modes) and `newdataIn`,
#'   when given, the ties from the fitted units to the new units (rows: the
#'   fitted units, columns: the new units); without `newdataIn` only the
#'   ties from the new units count. A tie of a new unit in cluster `k` to a
#'   fitted unit of cluster `l` is a cell of block `[k, l]`, one from a
#'   fitted unit of cluster `l` a cell of block `[l, k]`. A new unit's tie
#'   with itself is not among these ties, so the diagonal only enters
#'   through the fit's block means.
#'
#'   For a two-mode network a new unit is a row or a column: give new rows'
#'   ties to the fitted columns as `newdata` (new rows x columns), or new
#'   columns' ties from the fitted rows as `newdataIn` (rows x new columns),
#'   not both.
#'
#'   Each is a numeric (or logical) matrix, a sparse matrix of the Matrix
#'   package (read by its stored ties, never made dense), a 3-d array (new
#'   units x fitted units x relations, or fitted units x new units x
#'   relations) or a list of one matrix per relation; a single new unit may
#'   be a vector. Cells must be finite. When the columns of `newdata` (the
#'   rows of `newdataIn`) are named, the names must be those of the fitted
#'   units, in their order.
#'
#' @section The cost of a cluster: The cost of putting a new unit in cluster
#'   `k` is the weighted sum of squared deviations of its cells from the
#'   block means they would fall in, formed in a fixed order, so that a
#'   dense matrix and a sparse one of the same ties give the same costs to
#'   the bit: relation by relation, the ties from the new unit and then
#'   those to it; within each, first the cells without a tie (of value 0),
#'   fitted cluster by fitted cluster, as their number times the block mean
#'   squared, then the cells with a tie, in the order of the fitted units;
#'   times the relation's weight. The new unit goes to the cluster of least
#'   cost, to the first of them on equal costs.
#'
#' @param object a `tavikFit` object, from [fitTavik()].
#' @param newdata the ties from the new units to the fitted units (one-mode
#'   networks, new rows of a two-mode network): see the section Ties of the
#'   new units.
#' @param newdataIn `NULL`, or the ties from the fitted units to the new
#'   units (one-mode networks, new columns of a two-mode network).
#' @param mode for a one-mode network of several modes (see the argument `n`
#'   of [fitTavik()]), the mode of the new units, by number or name.
#' @param weights `NULL` (the fit's weights: 1, or its weight per relation),
#'   or the weight of the new units' cells: one number, or one per
#'   relation. A fit weighed by a matrix or array of weights needs them, as
#'   its weights do not cover the new units' cells.
#' @param type `"cluster"` (the default): the clusters; `"cost"`: the costs,
#'   a matrix new units x clusters of their mode.
#' @param ... ignored.
#' @return With `type = "cluster"`, an integer vector: the cluster of every
#'   new unit, counted from 1 within its mode as in the fit's `cluster`,
#'   named by the new units (by their number when the ties do not name
#'   them). With `type = "cost"`, the matrix of costs, its columns named by
#'   the clusters' labels.
#' @seealso [fitTavik()].
#' @examples
#' fit <- fitTavik(notesBorrowing, nClu = 3, nStarts = 5, seed = 1)
#' # a newcomer who borrows notes from the first three students and lends
#' # them to the fourth
#' out <- matrix(c(1, 1, 1, rep(0, 10)), 1, 13, dimnames = list("newcomer", NULL))
#' inTies <- matrix(c(0, 0, 0, 1, rep(0, 9)), 13, 1)
#' predict(fit, out, newdataIn = inTies)
#' predict(fit, out, newdataIn = inTies, type = "cost")
#' # new rows of a two-mode network: women by the events they attended
#' fitDavis <- fitTavik(davis, nClu = c(3, 3), nStarts = 5, seed = 3)
#' predict(fitDavis, davis[1:3, ])
#' # ... and new columns: events by the women who attended them
#' predict(fitDavis, newdataIn = davis[, 1:2])
#' @importFrom stats predict
#' @export
predict.tavikFit <- function(object, newdata = NULL, newdataIn = NULL, mode = NULL, weights = NULL,
                             type = c("cluster", "cost"), ...) {
  if (!inherits(object, "tavikFit")) {
    stopUser("object must be a fitted blockmodel from fitTavik(); it is ", describeObject(object), ".")
  }
  if (identical(type, c("cluster", "cost"))) type <- "cluster"
  type <- checkWord(type, c("cluster", "cost"), "type")
  if (is.null(newdata) && is.null(newdataIn)) {
    stopUser("newdata is missing: give the new units' ties to the fitted units (rows: new units, ",
             "columns: the fitted units).")
  }
  side <- predictionSide(object, newdata, newdataIn, mode)
  relNames <- fitRelationNames(object)
  w <- predictionWeights(object, weights, length(relNames))
  parts <- list()
  if (!is.null(newdata)) {
    parts$out <- tieRelations(newdata, "newdata", length(relNames), side, byRow = TRUE)
  }
  if (!is.null(newdataIn)) {
    parts$`in` <- tieRelations(newdataIn, "newdataIn", length(relNames), side, byRow = FALSE)
  }
  units <- vapply(parts, function(p) p$units, integer(1))
  if (length(units) == 2L && units[1L] != units[2L]) {
    stopUser("newdata has ", units[1L], " new units (rows) but newdataIn ", units[2L],
             " (columns); give the ties of the same new units.")
  }
  unitNames <- predictionUnitNames(parts)
  cost <- matrix(0, units[1L], length(side$clusters))
  for (r in seq_along(relNames)) {
    for (s in names(parts)) {
      # Means of the blocks the new unit's cells would fall in: candidate
      # cluster x cluster of the fitted unit.
      means <- matrix(object$centers[, , r], dim(object$centers)[1L], dim(object$centers)[2L])
      mu <- if (s == "out") means[side$clusters, , drop = FALSE] else t(means[, side$clusters, drop = FALSE])
      cost <- cost + w[r] * tieCosts(parts[[s]]$relations[[r]], side$fittedClu, mu)
    }
  }
  dimnames(cost) <- list(unitNames, object$clusterLabels[side$clusters])
  if (type == "cost") return(cost)
  stats::setNames(as.integer(max.col(-cost, ties.method = "first")), unitNames)
}

# Which clusters the new units may join and which fitted units their ties
# reach: list(clusters = indices into the dimensions of `centers`, fitted =
# the number of fitted units, fittedNames, fittedClu = their clusters as
# indices into the other dimension of `centers`).
predictionSide <- function(fit, newdata, newdataIn, mode) {
  offsets <- modeOffsets(fit$nClu)
  if (fit$twoMode) {
    if (!is.null(newdata) && !is.null(newdataIn)) {
      stopUser("the fit is of a two-mode network, where a new unit is a row or a column: give new rows' ",
               "ties to the fitted columns as newdata, or new columns' ties from the fitted rows as ",
               "newdataIn, not both.")
    }
    m <- if (!is.null(newdata)) 1L else 2L
    other <- 3L - m
    return(list(clusters = seq_len(fit$nClu[m]), fitted = fit$n[[other]],
                fittedNames = names(fit$cluByMode[[other]]),
                fittedClu = as.integer(unname(fit$cluByMode[[other]]))))
  }
  m <- predictionMode(fit, mode)
  clu <- unlist(lapply(seq_along(fit$cluByMode), function(i) unname(fit$cluByMode[[i]]) + offsets[i]),
                use.names = FALSE)
  list(clusters = offsets[m] + seq_len(fit$nClu[m]), fitted = sum(fit$n), fittedNames = names(fit$cluster),
       fittedClu = as.integer(clu))
}

predictionMode <- function(fit, mode) {
  modes <- length(fit$n)
  if (is.null(mode)) {
    if (modes == 1L) return(1L)
    stopUser("the fit has ", modes, " modes (", paste(fit$modeNames, collapse = ", "), "): give the mode ",
             "of the new units as mode, by number or name.")
  }
  if (length(mode) == 1L && is.character(mode) && !is.na(mode) && mode %in% fit$modeNames) {
    return(match(mode, fit$modeNames))
  }
  if (length(mode) == 1L && is.numeric(mode) && !is.na(mode) && mode %in% seq_len(modes)) {
    return(as.integer(mode))
  }
  stopUser("mode must be one of the fit's modes, 1 to ", modes, " or ", quoteWords(fit$modeNames),
           "; it is ", if (is.character(mode) && length(mode) == 1L) quoteWords(mode) else describeNumber(mode), ".")
}

# The weight of every relation for the new units' cells.
predictionWeights <- function(fit, weights, nRel) {
  if (is.null(weights)) {
    weights <- fit$options$weights
    if (is.character(weights)) {
      stopUser("the fit weighed its cells by a matrix or array of weights, which has no weights for the ",
               "new units' cells: give weights, one number or one per relation.")
    }
    if (is.null(weights)) weights <- 1
  }
  if (!is.numeric(weights) || is.object(weights) || !is.null(dim(weights)) ||
      !(length(weights) %in% c(1L, nRel)) || anyNA(weights) || any(!is.finite(weights)) || any(weights < 0)) {
    stopUser("weights must be one finite number of 0 or more, or one per relation (", nRel, "); it is ",
             if (is.numeric(weights) && is.null(dim(weights))) describeNumbers(weights) else
               describeObject(weights), ".")
  }
  rep_len(as.numeric(weights), nRel)
}

# The ties of the new units as one matrix per relation, new units x fitted
# units (the ties to the new units are turned so), dense or a column-
# compressed sparse matrix: list(relations, units, names).
tieRelations <- function(x, arg, nRel, side, byRow) {
  if (is.null(dim(x)) && !is.list(x) && (is.numeric(x) || is.logical(x)) && !is.object(x)) {
    x <- if (byRow) matrix(x, 1L, dimnames = list(NULL, names(x))) else matrix(x, ncol = 1L,
                                                                               dimnames = list(names(x), NULL))
  }
  relations <- if (is.list(x) && !is.data.frame(x)) {
    if (length(x) != nRel) {
      stopUser(arg, " is a list of ", length(x), " relations, but the fit has ", nRel, "; give one matrix ",
               "per relation.")
    }
    x
  } else if (is.array(x) && length(dim(x)) == 3L) {
    if (dim(x)[3L] != nRel) {
      stopUser(arg, " has ", dim(x)[3L], " relations (its third dimension), but the fit has ", nRel, ".")
    }
    lapply(seq_len(nRel), function(r) matrix(x[, , r], dim(x)[1L], dim(x)[2L], dimnames = dimnames(x)[1:2]))
  } else {
    if (nRel != 1L) {
      stopUser(arg, " holds one relation, but the fit has ", nRel, "; give a 3-d array or a list of one ",
               "matrix per relation.")
    }
    list(x)
  }
  label <- function(r) if (nRel == 1L) arg else sprintf("%s's relation %d", arg, r)
  relations <- lapply(seq_along(relations), function(r) tieMatrix(relations[[r]], label(r), side, byRow))
  units <- unique(vapply(relations, nrow, integer(1)))
  if (length(units) != 1L) stopUser("the relations of ", arg, " hold different numbers of new units.")
  list(relations = relations, units = units, names = rownames(relations[[1L]]))
}

# One relation of ties, checked, as new units x fitted units.
tieMatrix <- function(m, arg, side, byRow) {
  fitted <- side$fitted
  sparse <- methods::is(m, "Matrix")
  if (!sparse && !((is.matrix(m) && (is.numeric(m) || is.logical(m))) && !is.object(m))) {
    stopUser(arg, " must be a numeric matrix (or a sparse matrix of the Matrix package); it is ",
             describeObject(m), ".")
  }
  across <- if (byRow) ncol(m) else nrow(m)
  if (across != fitted) {
    stopUser(arg, " has ", across, if (byRow) " columns" else " rows", ", but the fit has ", fitted,
             " units its ties can reach; give one ", if (byRow) "column" else "row", " per fitted unit.")
  }
  if (sparse) {
    m <- methods::as(methods::as(methods::as(m, "CsparseMatrix"), "generalMatrix"), "dMatrix")
  } else {
    storage.mode(m) <- "double"
  }
  values <- if (sparse) m@x else m
  if (length(values) && !all(is.finite(values))) {
    stopUser(arg, " holds missing or infinite values; every cell must be a finite number.")
  }
  if (!byRow) m <- if (sparse) Matrix::t(m) else t(m)
  given <- colnames(m)
  if (!is.null(given) && !is.null(side$fittedNames) && !identical(as.character(given), side$fittedNames)) {
    at <- which(as.character(given) != side$fittedNames)[1L]
    stopUser(arg, "'s ", if (byRow) "columns" else "rows", " are named, but not as the fitted units: ",
             if (byRow) "column " else "row ", at, " is \"", given[at], "\", the fitted unit ", at, " \"",
             side$fittedNames[at], "\"; give the ties in the order of the fitted units.")
  }
  m
}

# The names of the new units: the rows of newdata (or the columns of
# newdataIn), else their numbers.
predictionUnitNames <- function(parts) {
  for (p in parts) if (!is.null(p$names)) return(p$names)
  as.character(seq_len(parts[[1L]]$units))
}

# The cost of every candidate cluster for every new unit in one relation,
# unweighted: `x` new units x fitted units (dense or sparse), `clu` the
# fitted units' clusters (columns of `mu`), `mu` candidates x clusters of
# the fitted units. The cells without a tie count as their number times
# mu^2, cluster by cluster; then the cells with a tie, in the order of the
# fitted units (see the help's section The cost of a cluster).
tieCosts <- function(x, clu, mu) {
  U <- nrow(x)
  L <- ncol(mu)
  if (methods::is(x, "Matrix")) {
    j <- rep.int(seq_len(ncol(x)), diff(x@p))
    u <- x@i + 1L
    v <- x@x
  } else {
    at <- which(x != 0)
    u <- as.integer((at - 1) %% U) + 1L
    j <- as.integer((at - 1) %/% U) + 1L
    v <- x[at]
  }
  tie <- v != 0
  u <- u[tie]
  j <- j[tie]
  v <- v[tie]
  # Ties per new unit and fitted cluster, and the cells without one.
  sizes <- tabulate(clu, L)
  ties <- matrix(tabulate(u + U * (clu[j] - 1L), U * L), U, L)
  empty <- matrix(rep(as.numeric(sizes), each = U), U, L) - ties
  # By new unit, then fitted unit, so that each unit's ties are summed in
  # the order of the fitted units whichever form they came in.
  o <- order(u, j)
  u <- u[o]
  j <- j[o]
  v <- v[o]
  cost <- matrix(0, U, nrow(mu))
  for (k in seq_len(nrow(mu))) {
    zeros <- numeric(U)
    for (l in seq_len(L)) zeros <- zeros + empty[, l] * mu[k, l]^2
    cost[, k] <- zeros + groupSums((v - mu[k, clu[j]])^2, u, U)
  }
  cost
}
