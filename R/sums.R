# The block-sums engine's routine layer: thin positional calls of its native
# routines, with clusters counted from 0 as the routines take them, and the
# conversion of a network into the engine's network argument. Internal: the
# user layer calls these; nothing is checked here that the routines check.
#
# The engine serves networks whose weights are the same within each relation
# and ordered pair of modes: `weights` is an array modes x modes x relations,
# element [a, b, r] the weight of every cell from a unit of mode a to a unit
# of mode b in relation r (a two-mode network has 0 within the modes). The
# network argument is what sumsNetwork() returns.

# The engine's network argument from a dense network (a numeric matrix, one
# relation, or an array units x units x relations) or a sparse one (a sparse
# matrix of the Matrix package, or a list of them, one per relation). A dense
# network is read in place by the routines; tables = FALSE makes them walk its
# cells unit by unit instead of keeping sum tables of N x K x R (the simple
# path, the same results). A sparse one is stored column-compressed, as the
# Matrix package's dgCMatrix holds it: per relation the 0-based row numbers
# i, the column pointers p and the values x. squareCosts = TRUE makes a pass
# over a sparse one cost every candidate in the square form, the reference
# its faster expanded form is tested against (the same results); skipUnits =
# FALSE makes every pass of a clustering run over it cost every unit, the
# reference of the passes that keep the units whose choice cannot change
# without costing them (the same results); portableLanes = TRUE makes a pass
# over it cost its candidates side by side with the code every processor
# runs, the reference of the code chosen for this one (the same results).
sumsNetwork <- function(x, tables = TRUE, squareCosts = FALSE, skipUnits = TRUE,
                        portableLanes = FALSE) {
  if (is.matrix(x) && is.numeric(x)) x <- array(x, c(dim(x), 1L))
  if (is.array(x) && is.numeric(x)) {
    net <- list(form = "dense", M = x)
    if (!isTRUE(tables)) net$tables <- FALSE
    return(net)
  }
  if (!is.list(x)) x <- list(x)
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    stop("sumsNetwork(): sparse networks need the Matrix package", call. = FALSE)
  }
  relations <- lapply(x, sumsCompressed)
  nUnits <- if (length(relations)) relations[[1L]]@Dim[1L] else 0L
  for (m in relations) {
    if (!identical(m@Dim, c(nUnits, nUnits))) {
      stop("sumsNetwork(): every relation must be a square sparse matrix of the same ",
           "size", call. = FALSE)
    }
  }
  net <- list(form = "sparse", nUnits = nUnits,
              i = lapply(relations, methods::slot, "i"),
              p = lapply(relations, methods::slot, "p"),
              x = lapply(relations, methods::slot, "x"))
  if (isTRUE(squareCosts)) net$squareCosts <- TRUE
  if (isFALSE(skipUnits)) net$skipUnits <- FALSE
  if (isTRUE(portableLanes)) net$portableLanes <- TRUE
  net
}

# One relation as a column-compressed general matrix of doubles.
sumsCompressed <- function(m) {
  if (!methods::is(m, "Matrix")) m <- Matrix::Matrix(m, sparse = TRUE)
  m <- methods::as(methods::as(methods::as(m, "dMatrix"), "generalMatrix"),
                   "CsparseMatrix")
  if (!methods::is(m, "dgCMatrix")) {
    stop("sumsNetwork(): a relation could not be turned into a dgCMatrix", call. = FALSE)
  }
  m
}

# Weights for the engine: `within` on the cells between units of one mode,
# `between` on the cells between units of different modes, in every
# relation. A two-mode network, whose ties run only from one mode to the
# other, takes within = 0.
sumsWeights <- function(nModes, nRelations, within = 1, between = 1) {
  w <- array(between, c(nModes, nModes, nRelations))
  for (m in seq_len(nModes)) w[m, m, ] <- within
  w
}

# Block means of clu (K clusters, counted from 0): the list the block-means
# routine returns, "meansByBlocs" and, under "seperate", "meansByCluDiag".
sumsMeans <- function(net, clu, K, n, diagonal = "same", borderType = "none",
                      bordersMatLower = NULL, bordersMatUpper = NULL,
                      bordersSeperateLower = NULL, bordersSeperateUpper = NULL) {
  withRoutineCall(
    .Call(`_tavik_sumsMeans`, net, clu, K, n, diagonal, borderType,
          bordersMatLower, bordersMatUpper, bordersSeperateLower,
          bordersSeperateUpper),
    sys.call())
}

# The criterion of clu at its own block means. Unlike the criterion routine
# it takes nClu, the clusters of each mode, since the weights go by mode.
sumsCriterion <- function(net, clu, weights, n, nClu, diagonal = "same",
                          borderType = "none", bordersMatLower = NULL,
                          bordersMatUpper = NULL, bordersSeperateLower = NULL,
                          bordersSeperateUpper = NULL) {
  withRoutineCall(
    .Call(`_tavik_sumsCriterion`, net, clu, weights, n, nClu, diagonal, borderType,
          bordersMatLower, bordersMatUpper, bordersSeperateLower,
          bordersSeperateUpper),
    sys.call())
}

# One reassignment pass of clu, with its empty-cluster repair, against the
# given block means (K x K x R) and, under "seperate", diagonal means
# (K x R): the new partition.
sumsPass <- function(net, clu, weights, n, nClu, diagonal = "same", blockMeans,
                     meansByCluDiag = NULL) {
  withRoutineCall(
    .Call(`_tavik_sumsPass`, net, clu, weights, n, nClu, diagonal, blockMeans,
          meansByCluDiag),
    sys.call())
}

# The clustering loop from clu, stopping as the clustering routine does:
# list(bestCf, bestClu, IM, meansByCluDiag under "seperate", nPasses,
# startCf, cut, bestOwnCf), where nPasses counts the reassignment passes
# made, startCf is sumsCriterion() of clu and bestOwnCf that of bestClu (NA
# when no pass ran). secondsLeft bounds the loop: once that
# many seconds (from the call, on a steady clock) have passed, no further
# pass is made, `cut` is TRUE and bestClu is the partition of the last pass
# (NA or Inf: no bound, the loop of the routine). moveWeights, one weight per
# relation of a one-mode network without bounds, ends the run with the
# descent of sumsOneModeMoves() from bestClu, fed the sums the loop's last
# sweep left (unless the loop was cut, bestClu's criterion is above the
# start's, or the seconds are spent): its moves, movedClu and movedCf, the
# sumsCriterion() of movedClu (NA where no unit moved).
sumsClustering <- function(net, clu, weights, n, nClu, diagonal = "same",
                           borderType = "none", bordersMatLower = NULL,
                           bordersMatUpper = NULL, bordersSeperateLower = NULL,
                           bordersSeperateUpper = NULL, secondsLeft = Inf,
                           moveWeights = NULL) {
  withRoutineCall(
    .Call(`_tavik_sumsClustering`, net, clu, weights, n, nClu, diagonal, borderType,
          bordersMatLower, bordersMatUpper, bordersSeperateLower,
          bordersSeperateUpper, secondsLeft, moveWeights),
    sys.call())
}

# The descent by single-unit moves from clu (every cluster filled for a mode
# to move): list(clu, moves). The blocks of cells it weighs come as four
# vectors of one element per block, modes and relations counted from 0: the
# cells from the units of mode from[k] to those of mode to[k] in relation
# relation[k] weigh weight[k].
sumsUnitMoves <- function(net, clu, n, nClu, from, to, relation, weight) {
  withRoutineCall(
    .Call(`_tavik_unitMoves`, net, clu, n, nClu, from, to, relation, weight),
    sys.call())
}

# The descent by single-unit moves of a one-mode network from clu (every
# cluster filled for units to move): list(clu, moves). One weight per
# relation; the diagonal word of the fit.
sumsOneModeMoves <- function(net, clu, n, nClu, weight, diagonal) {
  withRoutineCall(
    .Call(`_tavik_oneModeMoves`, net, clu, n, nClu, weight, diagonal),
    sys.call())
}
