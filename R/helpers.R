# Helpers around the fitting function: the criterion and the block means of a
# given partition in R's labels, and fits over several numbers of clusters.

#' Criterion of a partition
#'
#' The weighted sum of squared deviations of the cells from the block means
#' of a given partition, with the diagonal and the bounds treated as in
#' [fitTavik()]. The network, the partition and the options take the same
#' forms as there, and are checked in the same way.
#'
#' @inheritParams fitTavik
#' @param clu the partition: labels counted from 1 within each mode (one
#'   integer per unit), a factor (one mode), or a list of one vector of labels
#'   per mode. Clusters may be empty.
#' @param nClu the number of clusters of each mode; by default the number of
#'   levels of a factor, or the largest label, per mode.
#' @return A single number: the criterion of `clu` at its own block means.
#' @seealso [partitionMeans()], [fitTavik()].
#' @examples
#' clu <- rep(1:3, length.out = 13)
#' partitionCriterion(notesBorrowing, clu)
#' partitionCriterion(notesBorrowing, clu, diagonal = "ignore")
#' # the criterion of a fitted partition is the fit's criterion
#' fit <- fitTavik(notesBorrowing, nClu = 3, seed = 1)
#' partitionCriterion(notesBorrowing, fit$clu) == fit$criterion
#' @export
partitionCriterion <- function(network, clu, nClu = NULL, n = NULL, weights = NULL,
                               diagonal = "same", borderType = "none", lower = NULL,
                               upper = NULL, diagLower = NULL, diagUpper = NULL,
                               twoMode = NULL, edgeAttr = NULL) {
  if (missing(network)) stopUser("network is missing.")
  if (missing(clu) || is.null(clu)) stopUser("clu is missing: give a partition of the units.")
  setup <- prepareModel(network, nClu, n, weights, diagonal, borderType, lower, upper, diagLower,
                       diagUpper, clu, twoMode, edgeAttr, startArg = "clu")
  p <- setup$problem
  critFunction(p$M, setup$first, p$W, p$K, p$n, p$diagonal, p$borderType, p$bordersMatLower,
               p$bordersMatUpper, p$bordersSeperateLower, p$bordersSeperateUpper)
}

#' Block means of a partition
#'
#' The mean of every block of a given partition (the cells from the units of
#' one cluster to those of another, in every relation), with the diagonal and
#' the bounds treated as in [fitTavik()].
#'
#' @inheritParams partitionCriterion
#' @return A list with elements `blockMeans`, an array clusters x clusters x
#'   relations with cluster labels and relation names as dimnames (for a
#'   two-mode network: clusters of the rows x clusters of the columns x
#'   relations), and `diagMeans`: with `diagonal = "seperate"` the means of
#'   the diagonal cells, a matrix clusters x relations, else `NULL`. A block
#'   without cells (an empty cluster) has mean `NaN`.
#' @seealso [partitionCriterion()], [fitTavik()].
#' @examples
#' clu <- rep(1:3, length.out = 13)
#' partitionMeans(notesBorrowing, clu)$blockMeans[, , 1]
#' partitionMeans(baker, rep(1:2, 10), diagonal = "seperate")$diagMeans
#' @export
partitionMeans <- function(network, clu, nClu = NULL, n = NULL, diagonal = "same",
                           borderType = "none", lower = NULL, upper = NULL, diagLower = NULL,
                           diagUpper = NULL, twoMode = NULL, edgeAttr = NULL) {
  if (missing(network)) stopUser("network is missing.")
  if (missing(clu) || is.null(clu)) stopUser("clu is missing: give a partition of the units.")
  setup <- prepareModel(network, nClu, n, NULL, diagonal, borderType, lower, upper, diagLower,
                       diagUpper, clu, twoMode, edgeAttr, startArg = "clu", needWeights = FALSE)
  userMeans(routineMeans(setup$problem, setup$first), setup)
}

#' Compare several numbers of clusters
#'
#' Fits the network once for every number of clusters in `nClu` and returns
#' the criteria side by side. The criterion always falls as clusters are
#' added; look for the number after which it falls only a little (an elbow
#' in the plot).
#'
#' @inheritParams fitTavik
#' @param nClu the numbers of clusters to compare: a vector (one mode), or a
#'   list of vectors with one number per mode (several modes, two-mode
#'   networks).
#' @param ... for `compareNClu()`: further arguments of [fitTavik()] (all but
#'   `start`), the same for every fit; with a `seed`, every fit uses it. For
#'   `plot()`: graphical parameters of [plot.default()].
#' @return A data frame of class `tavikCompare` with one row per element of
#'   `nClu` and columns `nClu` (the clusters per mode, as text), `K` (the
#'   total number of clusters), `criterion` and `nStartsRun`. Its attribute
#'   `"fits"` holds the fits (objects of class `tavikFit`). Its `plot()`
#'   method draws the criterion against `K`.
#' @seealso [fitTavik()].
#' @examples
#' cmp <- compareNClu(notesBorrowing, 2:5, nStarts = 5, seed = 1)
#' cmp
#' plot(cmp)
#' attr(cmp, "fits")[[2]]$clu
#' @export
compareNClu <- function(network, nClu, ..., twoMode = NULL, edgeAttr = NULL) {
  call <- match.call()
  if (missing(network)) stopUser("network is missing.")
  if (missing(nClu)) stopUser("nClu is missing: give the numbers of clusters to compare.")
  args <- list(...)
  allowed <- c("n", "weights", "diagonal", "borderType", "lower", "upper", "diagLower",
               "diagUpper", "nStarts", "timeLimit", "seed", "parallel", "progress", "strategy",
               "search", "perturbShare", "freshShare", "roundSize")
  if (length(args) && (is.null(names(args)) || any(names(args) == ""))) {
    stopUser("compareNClu(): the arguments after nClu must be named, as in fitTavik().")
  }
  unknown <- setdiff(names(args), allowed)
  if (length(unknown)) {
    stopUser("compareNClu() has no argument ", quoteWords(unknown[1L]),
             if (unknown[1L] == "start") " (a starting partition fixes the number of clusters)" else "",
             "; the arguments of fitTavik() it takes are ", quoteWords(allowed), ".")
  }
  candidates <- if (is.list(nClu)) nClu else if (is.numeric(nClu)) as.list(nClu) else
    stopUser("nClu must be a vector of numbers of clusters or a list of them; it is ",
             describeObject(nClu), ".")
  if (!length(candidates)) stopUser("nClu is empty: give at least one number of clusters.")
  defaults <- list(n = NULL, weights = NULL, diagonal = "same", borderType = "none", lower = NULL,
                   upper = NULL, diagLower = NULL, diagUpper = NULL, nStarts = NULL,
                   timeLimit = NULL, seed = NULL, parallel = NULL, progress = interactive(),
                   strategy = "mixed", search = TRUE, perturbShare = c(0.15, 0.4),
                   freshShare = 0.25, roundSize = 8L)
  a <- utils::modifyList(defaults, args, keep.null = TRUE)
  if (is.null(a$nStarts)) a$nStarts <- defaultNStarts(NULL, a$timeLimit)
  net <- structure(prepareNetwork(network, twoMode, edgeAttr), class = "tavikNetwork")
  # Every fit is checked before the first one runs.
  setups <- lapply(candidates, function(k) {
    prepareFit(net, k, a$n, a$weights, a$diagonal, a$borderType, a$lower, a$upper, a$diagLower,
               a$diagUpper, NULL, a$nStarts, a$timeLimit, a$seed, a$parallel, a$progress,
               twoMode, edgeAttr, a$strategy, a$search, a$perturbShare, a$freshShare,
               a$roundSize)
  })
  fits <- lapply(setups, runFit, call = call)
  result <- data.frame(
    nClu = vapply(fits, function(f) paste(f$nClu, collapse = ","), character(1)),
    K = vapply(fits, function(f) sum(f$nClu), integer(1)),
    criterion = vapply(fits, `[[`, numeric(1), "criterion"),
    nStartsRun = vapply(fits, `[[`, integer(1), "nStartsRun"),
    stringsAsFactors = FALSE)
  attr(result, "fits") <- fits
  class(result) <- c("tavikCompare", "data.frame")
  result
}

#' @describeIn compareNClu Criterion against the total number of clusters.
#' @param x a `tavikCompare` object.
#' @param main,xlab,ylab titles, as in [plot.default()].
#' @export
plot.tavikCompare <- function(x, main = "Criterion by number of clusters",
                              xlab = "clusters (all modes)", ylab = "criterion", ...) {
  graphics::plot(x$K, x$criterion, type = "b", pch = 19, main = main, xlab = xlab, ylab = ylab,
                 xaxt = "n", ...)
  graphics::axis(1, at = x$K, labels = if (any(grepl(",", x$nClu))) x$nClu else x$K)
  invisible(x)
}
