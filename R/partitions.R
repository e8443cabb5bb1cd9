# Partition helpers: the criterion and the block means of a given partition
# in the user's labels, checked as fitTavik() checks its input.

#' Criterion of a partition
#'
#' The weighted sum of squared deviations of the cells from the block means
#' of a given partition, with the diagonal and the bounds treated as in
#' [fitTavik()]. The network, the partition and the options take the same
#' forms as there, and are checked in the same way.
#'
#' @inheritParams fitTavik
#' @param clu the partition: labels counted from 1 within each mode (one
#'   integer per unit), a factor, cluster names, an igraph `communities`
#'   object or `membership()` vector (one mode), or a list of one vector of
#'   labels per mode. Clusters may be empty.
#' @param nClu the number of clusters of each mode; by default the number of
#'   levels of a factor, or the largest label, per mode.
#' @param bounds `NULL` (the default: block means are not bounded) or bounds
#'   of the block means made by [tavikBounds()] (or a list of its
#'   arguments), as in [fitTavik()].
#' @param ... options that read the network, by name, as in [fitTavik()]:
#'   `twoMode` (`NULL`, `TRUE` or `FALSE`), `edgeAttr` (the edge attribute or
#'   column of values) and `directed` (for an edge list). Other names are
#'   refused.
#' @param n integer vector: the number of units of each mode, as in
#'   [fitTavik()].
#' @return A single number: the criterion of `clu` at its own block means.
#' @seealso [partitionMeans()], [fitTavik()].
#' @examples
#' clu <- rep(1:3, length.out = 13)
#' partitionCriterion(notesBorrowing, clu)
#' partitionCriterion(notesBorrowing, clu, diagonal = "same")
#' # the criterion of a fitted partition is the fit's criterion
#' fit <- fitTavik(notesBorrowing, nClu = 3, seed = 1)
#' partitionCriterion(notesBorrowing, fit$cluster) == fit$tot.withinss
#' @export
partitionCriterion <- function(network, clu, nClu = NULL, weights = NULL, diagonal = "ignore", bounds = NULL,
                               ..., n = NULL) {
  if (missing(network)) stopUser("network is missing.")
  if (missing(clu) || is.null(clu)) stopUser("clu is missing: give a partition of the units.")
  options <- partitionOptions(n, weights, diagonal, bounds, clu, list(...), "partitionCriterion()",
                              names(formals(partitionCriterion)))
  setup <- preparePartitionModel(network, nClu, options)
  unscaleCriterion(problemCriterion(setup$problem, setup$first), setup$problem)
}

# The arguments of a partition helper as the flat options prepareModel()
# reads: the bounds' values spread out and the network-reading options of
# the caller's `...`, refused with the pointers fitTavik() gives.
partitionOptions <- function(n, weights, diagonal, bounds, clu, extras, caller, formalNames) {
  reading <- networkOptions(extras, caller, formalNames)
  bounds <- asBounds(bounds)
  c(list(n = n, weights = weights, diagonal = diagonal,
         borderType = if (is.null(bounds)) "none" else bounds$type, lower = bounds$lower, upper = bounds$upper,
         diagLower = bounds$diagLower, diagUpper = bounds$diagUpper, start = clu), reading)
}

#' Block means of a partition
#'
#' The mean of every block of a given partition (the cells from the units of
#' one cluster to those of another, in every relation), with the diagonal and
#' the bounds treated as in [fitTavik()].
#'
#' @inheritParams partitionCriterion
#' @return A list with elements `blockMeans` (what a fit holds as its
#'   `centers`, and [summary()][summary.tavikFit()] as its `blockMeans`), an
#'   array clusters x clusters x relations with cluster labels and relation names as dimnames (for a
#'   two-mode network: clusters of the rows x clusters of the columns x
#'   relations); `blockCells`, the number of cells behind every block mean,
#'   an array of the same shape; `diagMeans`: with `diagonal = "seperate"`
#'   the means of the diagonal cells, a matrix clusters x relations, else
#'   `NULL`, and `diagCells`, their numbers of cells (or `NULL`).
#'
#'   A block without cells has one of two means. The blocks of an empty
#'   cluster have mean `NaN`, but for its block with itself when the
#'   diagonal is ignored or kept apart; that block, and the block of a
#'   one-unit cluster with itself (whose only cell is the diagonal), take a
#'   stand-in: the mean of the relation's ties between distinct units of a
#'   mode of the network, held within the bounds like every mean. The
#'   criterion never uses a block without cells; `blockCells` is 0 there.
#' @seealso [partitionCriterion()], [fitTavik()].
#' @examples
#' clu <- rep(1:3, length.out = 13)
#' partitionMeans(notesBorrowing, clu)$blockMeans[, , 1]
#' partitionMeans(baker, rep(1:2, 10), diagonal = "seperate")$diagMeans
#' # bounds as in fitTavik()
#' partitionMeans(notesBorrowing, clu, bounds = tavikBounds(lower = 0.5, upper = 2))$blockMeans[, , 1]
#' @export
partitionMeans <- function(network, clu, nClu = NULL, diagonal = "ignore", bounds = NULL, ..., n = NULL) {
  if (missing(network)) stopUser("network is missing.")
  if (missing(clu) || is.null(clu)) stopUser("clu is missing: give a partition of the units.")
  options <- partitionOptions(n, NULL, diagonal, bounds, clu, list(...), "partitionMeans()",
                              names(formals(partitionMeans)))
  setup <- preparePartitionModel(network, nClu, options, needWeights = FALSE)
  userMeans(unscaleMeans(problemMeans(setup$problem, setup$first), setup$problem), setup,
            setup$first)
}

# The model of a given partition: the network read, then built sparse for
# the block-sums engine when it came sparse (a sparse matrix, a graph, an
# edge list), the weights allow the engine and its dense copy would not be
# small (`denseCells` cells or more: see denseCopyIsSmall()); else built
# dense for the exact routines, whose criterion and means the engine's
# agree with to about 1e-12 relative. So a network that fitTavik() fits
# sparse is scored without a dense copy.
preparePartitionModel <- function(network, nClu, options, needWeights = TRUE,
                                  denseCells = scaleTuning$smallDenseCells) {
  directed <- if ("directed" %in% names(options)) options$directed else TRUE
  net <- asTavikNetwork(network, twoMode = options$twoMode, edgeAttr = options$edgeAttr, directed = directed)
  sums <- net$sparse && engineTakesWeights(options$weights) && !denseCopyIsSmall(net$nUnits, net$nRel, denseCells)
  options$engine <- if (sums) "sums" else "exact"
  # The network stage builds it for that engine; it is read already.
  options[c("twoMode", "edgeAttr")] <- list(NULL)
  options$directed <- TRUE
  prepareModel(net, nClu, options, startArg = "clu", needWeights = needWeights)
}
