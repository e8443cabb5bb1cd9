# The weights of a fit in the routines' terms: the weight cube units x units
# x relations, from a single number, one number per relation, or an array
# of the network's shape.

# Weights given as cells (a matrix, an array, a list of matrices, one per
# relation, or a matrix of the Matrix package, made dense) as list(values =
# the double array rows x columns x relations, view: whether it is a matrix
# given a third dimension, see matrixReading()).
weightsArray <- function(x) {
  arg <- "weights"
  reading <- if (is.list(x) && !is.data.frame(x)) listReading(x, arg, graphs = FALSE) else
    if (is.array(x) && length(dim(x)) >= 3L) arrayReading(x, arg) else
      if (is.matrix(x) || is.data.frame(x) || inherits(x, "Matrix")) {
        matrixReading(asValueMatrix(x, arg), "matrix", "a matrix")
      } else {
        stopUser(arg, " must be a numeric matrix, an array units x units x relations, a list of ",
                 "matrices (one per relation) or a sparse matrix; it is ", describeObject(x), ".")
      }
  d <- readingShape(reading$relations, arg)
  values <- reading$relations
  if (is.list(values)) values <- array(unlist(values, use.names = FALSE), d)
  list(values = values, view = reading$view)
}

# Put an array rows x columns x relations of a two-mode network into the
# units x units x relations cube (the cells from row units to column units);
# every other cell is `fill`.
embedTwoMode <- function(x, net, fill = 0) {
  # `x` may also be one number for every cell from a row to a column unit.
  cube <- array(fill, c(net$nUnits, net$nUnits, net$nRel))
  cube[seq_len(net$dims[1L]), net$dims[1L] + seq_len(net$dims[2L]), ] <- x
  cube
}

# The weight cube: NULL (all cells 1), one number per relation (or one for
# all), or a full array of the network's shape in the user's terms.
prepareWeights <- function(weights, net) {
  userDims <- c(net$dims, net$nRel)
  checkCubeMemory(if (net$twoMode) as.numeric(net$nUnits)^2 * net$nRel else prod(as.numeric(userDims)),
                  "the weights", net)
  if (is.null(weights)) {
    if (net$twoMode) return(embedTwoMode(1, net, 0))
    full <- array(1, userDims)
  } else if (is.numeric(weights) && is.null(dim(weights)) && !is.object(weights) &&
             length(weights) %in% c(1L, net$nRel)) {
    bad <- which(!is.finite(weights))
    if (length(bad)) {
      stopUser("weights gives relation ", bad[1L], " ", describeNonFinite(weights[bad[1L]]),
               "; weights must be finite numbers of 0 or more.")
    }
    bad <- which(weights < 0)
    if (length(bad)) {
      stopUser("weights gives relation ", bad[1L], " the negative weight ", weights[bad[1L]],
               "; weights must be 0 or more.")
    }
    # Attributes set on a vector of its own: no second cube.
    full <- rep(as.numeric(weights), each = prod(net$dims), length.out = prod(userDims))
    dim(full) <- userDims
  } else {
    shapes <- sprintf("a single number, one number per relation (%d), %sor an array of %s cells like network",
                      net$nRel, if (net$nRel > 1L) sprintf("a matrix of %s cells for every relation, ",
                                                           formatDims(net$dims)) else "",
                      formatDims(userDims))
    if (is.null(dim(weights)) && !is.list(weights) && !inherits(weights, "Matrix")) {
      stopShape("weights", shapes, weights)
    }
    converted <- weightsArray(weights)
    full <- converted$values
    # One matrix of weights holds for every relation.
    if (net$nRel > 1L && identical(as.integer(dim(full)), as.integer(c(net$dims, 1L)))) {
      full <- array(full, userDims)
    } else if (converted$view && !net$twoMode) {
      # A matrix's view becomes the cube of the routines: a copy of its own
      # (see buildDense()).
      full <- full * 1
    }
    if (!identical(as.integer(dim(full)), as.integer(userDims))) {
      stopUser("weights must be ", shapes, "; it has ", formatDims(dim(full)), " cells.")
    }
    # The routines ignore dimnames: a given double array serves as it is.
    checkFiniteCells(full, "weights", net$rowNames, net$colNames, net$relNames, "weights")
    if (min(full) < 0) {
      bad <- firstCellBelowZero(full)
      stopUser("weights holds the negative weight ", full[bad], " in ",
               describeCell(arrayInd(bad, dim(full)), net$rowNames, net$colNames, net$relNames,
                            net$nRel), "; weights must be 0 or more.")
    }
  }
  if (net$twoMode) full <- embedTwoMode(full, net, 0)
  full
}

# The first cell (in storage order) of a finite array below 0, found one
# relation at a time so that no mask of the whole cube is made.
firstCellBelowZero <- function(x) {
  cells <- prod(dim(x)[1:2])
  for (r in seq_len(dim(x)[3L])) {
    below <- which(x[, , r] < 0)
    if (length(below)) return((r - 1) * cells + below[1L])
  }
  NA_real_
}
