# The routine layer: thin calls of the three native routines, arguments passed
# positionally and clusters counted from 0, exactly as the routines take them.

# Rcpp looks up the calling R expression of an error by evaluating sys.calls()
# in the global environment, which finds no frame, so its conditions arrive
# without a call. Give them the call of the routine-layer function instead.
withRoutineCall <- function(expr, call) {
  tryCatch(expr, error = function(e) {
    if (is.null(conditionCall(e))) e$call <- call
    stop(e)
  })
}

#' k-means over blocks from a starting partition (routine layer)
#'
#' Clusters here are counted from 0, over all modes; for fits in the user's
#' terms (labels from 1, any network form, many starts) use [fitTavik()].
#'
#' Improves a starting partition by alternating block means, reassignment of
#' every unit to its best cluster within its own mode, and the criterion, until
#' a pass fails to lower the criterion strictly. This is the native routine as
#' it is: clusters are counted from 0 and nothing is checked in R first. Most
#' users want the user-level fitting function instead.
#'
#' Units of one mode are consecutive: mode 0 holds the first `n[1]` units, mode
#' 1 the next `n[2]`, and so on. Clusters are numbered `0 .. K-1` in the same
#' manner by `nClu`, so mode 0 owns the first `nClu[1]` cluster numbers.
#'
#' @param M numeric array, units x units x relations: cell `[i, j, r]` is the
#'   value of relation `r` from unit `i` to unit `j`.
#' @param clu integer vector, one cluster number per unit, counted from 0.
#' @param weights numeric array of the same shape as `M`: the weight of every
#'   cell in the criterion.
#' @param n integer vector: the number of units in each mode.
#' @param nClu integer vector: the number of clusters in each mode.
#' @param diagonal how the cells of a unit with itself are treated: `"same"`
#'   (ordinary cells of their block), `"ignore"` (left out) or `"seperate"`
#'   (a mean of their own per cluster and relation); any letter case.
#' @param borderType `"none"`, `"inside"` (block means held within their
#'   bounds) or `"outside"` (block means pushed out of the open interval
#'   between their bounds); any letter case.
#' @param bordersMatLower,bordersMatUpper numeric arrays of at least
#'   K x K x relations: lower and upper bounds of the block means, needed
#'   unless `borderType` is `"none"`.
#' @param bordersSeperateLower,bordersSeperateUpper numeric matrices of at
#'   least K x relations: lower and upper bounds of the diagonal means, needed
#'   with `diagonal = "seperate"` unless `borderType` is `"none"`.
#' @return A list with elements `bestCf` (the criterion), `bestClu` (the
#'   partition, counted from 0; empty when the criterion of `clu` was not
#'   finite, so that no pass ran) and `IM` (the block means, a K x K x
#'   relations array).
#' @examples
#' M <- array(notesBorrowing, c(13, 13, 1))
#' W <- array(1, dim(M))
#' fit <- tavik(M, rep(0:2, length.out = 13), W, n = 13L, nClu = 3L,
#'              diagonal = "ignore")
#' fit$bestCf
#' fit$bestClu
#' @export
tavik <- function(M, clu, weights, n = dim(M)[1L], nClu, diagonal = "same",
                  borderType = "none", bordersMatLower = NULL,
                  bordersMatUpper = NULL, bordersSeperateLower = NULL,
                  bordersSeperateUpper = NULL) {
  withRoutineCall(
    .Call(`_tavik_tavik`, M, clu, weights, n, nClu, diagonal, borderType,
          bordersMatLower, bordersMatUpper, bordersSeperateLower,
          bordersSeperateUpper),
    sys.call())
}

#' Criterion of a partition (routine layer)
#'
#' Clusters here are counted from 0, over all modes; for a partition in the
#' user's terms use [partitionCriterion()], for fits [fitTavik()].
#'
#' The weighted sum, over all cells, of the squared deviations of the cells
#' from the block means of the partition, with the diagonal treated as
#' `diagonal` says and the block means bounded as `borderType` says.
#'
#' @inheritParams tavik
#' @param K the total number of clusters.
#' @return A single number: the criterion value.
#' @examples
#' M <- array(notesBorrowing, c(13, 13, 1))
#' critFunction(M, rep(0:2, length.out = 13), array(1, dim(M)), K = 3L,
#'              n = 13L, diagonal = "ignore")
#' @export
critFunction <- function(M, clu, weights, K, n = dim(M)[1L], diagonal = "same",
                         borderType = "none", bordersMatLower = NULL,
                         bordersMatUpper = NULL, bordersSeperateLower = NULL,
                         bordersSeperateUpper = NULL) {
  withRoutineCall(
    .Call(`_tavik_critFunction`, M, clu, weights, K, n, diagonal, borderType,
          bordersMatLower, bordersMatUpper, bordersSeperateLower,
          bordersSeperateUpper),
    sys.call())
}

#' Block means of a partition (routine layer)
#'
#' Clusters here are counted from 0, over all modes; for a partition in the
#' user's terms use [partitionMeans()], for fits [fitTavik()].
#'
#' @inheritParams critFunction
#' @return A list. `meansByBlocs`: a K x K x relations array whose element
#'   `[k, l, r]` is the mean of relation `r` in the block from cluster `k - 1`
#'   (rows) to cluster `l - 1` (columns). Under `diagonal = "seperate"` (and
#'   with at least one cluster and one relation) also `meansByCluDiag`: a
#'   K x relations matrix of the means of the diagonal cells of each cluster.
#' @examples
#' M <- array(notesBorrowing, c(13, 13, 1))
#' meanByBlocks(M, rep(0:2, length.out = 13), K = 3L, diagonal = "seperate")
#' @export
meanByBlocks <- function(M, clu, K, n = dim(M)[1L], diagonal = "same",
                         borderType = "none", bordersMatLower = NULL,
                         bordersMatUpper = NULL, bordersSeperateLower = NULL,
                         bordersSeperateUpper = NULL) {
  withRoutineCall(
    .Call(`_tavik_meanByBlocks`, M, clu, K, n, diagonal, borderType,
          bordersMatLower, bordersMatUpper, bordersSeperateLower,
          bordersSeperateUpper),
    sys.call())
}

# The exact clustering's first step from `clu` (counted from 0), with the
# arguments of tavik(): list(cf, clu), the criterion of clu at its own block
# means (critFunction()'s value, bit for bit) and the partition that one
# reassignment pass makes of it. Where that partition is clu itself, clu is
# a fixed point of tavik(). Internal: the polish's step.
exactStep <- function(M, clu, weights, n, nClu, diagonal = "same", borderType = "none",
                      bordersMatLower = NULL, bordersMatUpper = NULL, bordersSeperateLower = NULL,
                      bordersSeperateUpper = NULL) {
  withRoutineCall(
    .Call(`_tavik_exactStep`, M, clu, weights, n, nClu, diagonal, borderType,
          bordersMatLower, bordersMatUpper, bordersSeperateLower,
          bordersSeperateUpper),
    sys.call())
}
