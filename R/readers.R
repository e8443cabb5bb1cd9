# The readers of asTavikNetwork(), one method per input form: each yields
# the relations as they came (see networkReading()) and leaves every check
# of the network as a whole to validateNetwork(). Graphs are read in
# readGraphs.R, edge lists in edgeList.R.

# Forms other than those with a method of their own: objects of other
# classes are read by their structure (a classed matrix such as a table is
# a matrix), and what has none of the structures is refused.
#' @export
asTavikNetwork.default <- function(x, n = NULL, twoMode = NULL, edgeAttr = NULL, directed = TRUE, ...) {
  reader <- if (is.data.frame(x)) asTavikNetwork.data.frame else if (is.list(x)) asTavikNetwork.list else
    if (is.array(x) && length(dim(x)) >= 3L) asTavikNetwork.array else if (is.matrix(x)) asTavikNetwork.matrix
  if (is.null(reader)) {
    checkReadingOptions(x, twoMode, edgeAttr, directed, list(...))
    refuseForm(x)
  }
  # Read as what it is made of: the class of a table or the like is not the
  # network's.
  if (!is.data.frame(x) && !is.list(x)) x <- unclass(x)
  reader(x, n = n, twoMode = twoMode, edgeAttr = edgeAttr, directed = directed, ...)
}

refuseForm <- function(x) {
  stopUser("network must be a numeric matrix, an array units x units x relations, a list of ",
           "matrices (one per relation), a sparse matrix, an igraph graph or a network object; it is ",
           describeObject(x), ".")
}

#' @export
asTavikNetwork.tavikNetwork <- function(x, n = NULL, twoMode = NULL, edgeAttr = NULL, directed = TRUE, ...) {
  if (!is.null(n) || !is.null(twoMode) || !is.null(edgeAttr) || !isTRUE(directed) || length(list(...))) {
    stopUser("network is a network read already, with the options it was read with; give n, twoMode, ",
             "edgeAttr and directed to asTavikNetwork() when it reads the network.")
  }
  x
}

#' @export
asTavikNetwork.matrix <- function(x, n = NULL, twoMode = NULL, edgeAttr = NULL, directed = TRUE, ...) {
  checkReadingOptions(x, twoMode, edgeAttr, directed, list(...))
  validateNetwork(matrixReading(asValueMatrix(x, "network"), "matrix", "a matrix"), n, twoMode)
}

#' @export
asTavikNetwork.array <- function(x, n = NULL, twoMode = NULL, edgeAttr = NULL, directed = TRUE, ...) {
  checkReadingOptions(x, twoMode, edgeAttr, directed, list(...))
  if (length(dim(x)) < 3L) refuseForm(x)
  validateNetwork(arrayReading(x, "network"), n, twoMode)
}

#' @export
asTavikNetwork.list <- function(x, n = NULL, twoMode = NULL, edgeAttr = NULL, directed = TRUE, ...) {
  graphs <- any(vapply(x, isGraph, logical(1)))
  checkReadingOptions(x, twoMode, edgeAttr, directed, list(...), takesEdgeAttr = graphs)
  validateNetwork(listReading(x, "network", edgeAttr, twoMode), n, twoMode)
}

#' @export
asTavikNetwork.sparseMatrix <- function(x, n = NULL, twoMode = NULL, edgeAttr = NULL, directed = TRUE, ...) {
  checkReadingOptions(x, twoMode, edgeAttr, directed, list(...))
  needMatrixPackage("network")
  validateNetwork(networkReading(list(sumsCompressed(x)), "sparseMatrix", "a sparse matrix",
                                 rowNames = rownames(x), colNames = colnames(x)), n, twoMode)
}

# A dense matrix of the Matrix package is read as the matrix it holds.
#' @export
asTavikNetwork.Matrix <- function(x, n = NULL, twoMode = NULL, edgeAttr = NULL, directed = TRUE, ...) {
  if (methods::is(x, "sparseMatrix")) return(asTavikNetwork.sparseMatrix(x, n, twoMode, edgeAttr, directed, ...))
  checkReadingOptions(x, twoMode, edgeAttr, directed, list(...))
  validateNetwork(matrixReading(asValueMatrix(x, "network"), "matrix", "a matrix"), n, twoMode)
}

# The options that only some forms use, checked before the form is read:
# edgeAttr names the values of an edge list or of graphs, directed = FALSE
# reads an edge list as undirected; no further arguments are known.
checkReadingOptions <- function(x, twoMode, edgeAttr, directed, dots, takesEdgeAttr = FALSE,
                                edgeList = FALSE) {
  if (length(dots)) {
    stopUser("asTavikNetwork() has no argument ", quoteWords(names(dots)[1L]), "; its arguments are ",
             "\"x\", \"n\", \"twoMode\", \"edgeAttr\", \"directed\".")
  }
  if (!is.null(twoMode)) checkFlag(twoMode, "twoMode")
  directed <- checkFlag(directed, "directed")
  if (!directed && !edgeList) {
    stopUser("directed = FALSE is used only with an edge list (a data frame of from, to and values), but ",
             "network is ", describeObject(x), ", whose cells give every tie in its own direction.")
  }
  if (!is.null(edgeAttr) && !takesEdgeAttr && !edgeList) {
    stopUser("edgeAttr is used only with an edge list, an igraph graph or a network object (or a list ",
             "of graphs), but network is ", describeObject(x), ".")
  }
  invisible()
}

# A shared vector with other dimensions or names, by attr<-, which wraps its
# cells rather than copy them (the replacement functions dim<- and
# dimnames<- copy them in byte code).
withDims <- function(x, dims) {
  attr(x, "dim") <- dims
  x
}

withDimnames <- function(x, names) {
  if (is.null(names) && is.null(dimnames(x))) return(x)
  attr(x, "dimnames") <- names
  x
}

needMatrixPackage <- function(arg) {
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    stopUser(arg, " is a matrix of the Matrix package, which is not installed.")
  }
}

# ---- dense forms --------------------------------------------------------------

# One relation as a double matrix: a numeric or logical matrix, a data frame
# of numeric columns, or a matrix of the Matrix package (made dense).
asValueMatrix <- function(x, where) {
  if (inherits(x, "Matrix")) {
    needMatrixPackage(where)
    d <- dim(x)
    nUnits <- if (d[1L] == d[2L]) d[1L] else sum(d)
    checkDenseFits(nUnits, 1L, where, "a sparse matrix", copies = 3)
    x <- tryCatch(as.matrix(x), error = function(e) {
      stopUser(where, " is a sparse matrix of ", formatDims(d), " cells whose dense copy (",
               formatBytes(8 * prod(as.numeric(d))), ") could not be made: ", conditionMessage(e))
    })
  }
  if (is.data.frame(x)) x <- dataFrameMatrix(x, where)
  if (!is.matrix(x)) {
    stopUser(where, " must be a numeric matrix (one relation); it is ", describeObject(x), ".")
  }
  checkNumericType(x, where)
  asDouble(x)
}

# Cells as doubles. A double matrix or array is left as it is: storage.mode<-
# would make it a wrapper of the caller's cells, which R copies as soon as
# they are read for writing (by unlist(), or by a routine).
asDouble <- function(x) {
  if (typeof(x) != "double") storage.mode(x) <- "double"
  x
}

# A data frame of numbers as its matrix; `hint` says what else it could
# have been read as when its first column does not hold numbers.
dataFrameMatrix <- function(x, where, hint = NULL) {
  kinds <- vapply(x, function(column) is.numeric(column) || is.logical(column), logical(1))
  if (!all(kinds)) {
    j <- which(!kinds)[1L]
    if (!is.null(hint) && j == 1L) stopUser(hint)
    stopUser(where, " is a data frame whose column ", j, " (\"", names(x)[j], "\") holds ",
             class(x[[j]])[1L], " values; every cell must be a number.")
  }
  as.matrix(x)
}

checkNumericType <- function(x, where) {
  if (!(is.numeric(x) || is.logical(x))) {
    stopUser(where, " holds ", typeof(x), " values; every cell must be a number.")
  }
}

# A double matrix as one relation: a view of the matrix with a third
# dimension. attr<- on a large vector that is also the caller's makes R wrap
# it, so its cells are not copied here (buildDense() makes the routines' own
# cube from it once); dim<- in byte code would copy them.
matrixReading <- function(m, input, what, reading = NULL) {
  values <- withDimnames(withDims(m, c(dim(m), 1L)), if (!is.null(dimnames(m))) c(dimnames(m), list(NULL)))
  networkReading(values, input, what, rowNames = rownames(m), colNames = colnames(m),
                 dimNames = names(dimnames(m)), view = TRUE, reading = reading)
}

# A 3-d array units x units x relations: a double array is used as it is,
# with no copy.
arrayReading <- function(x, arg) {
  if (length(dim(x)) > 3L) {
    stopUser(arg, " is an array of ", formatDims(dim(x)),
             " cells; give a matrix, or an array units x units x relations (three dimensions).")
  }
  checkNumericType(x, arg)
  values <- asDouble(x)
  names <- dimnames(values)
  networkReading(values, "array", "an array", rowNames = names[[1L]], colNames = names[[2L]],
                 relNames = names[[3L]], dimNames = names(names)[1:2])
}

# A list of relations, one per element: matrices, sparse matrices, data
# frames of numbers or (when `graphs`) graphs, all of the same shape and,
# where they have them, of the same unit names. The list's names name the
# relations.
listReading <- function(x, arg, edgeAttr = NULL, twoMode = NULL, graphs = TRUE) {
  if (!length(x)) stopUser(arg, " is an empty list; give one matrix per relation.")
  mats <- lapply(seq_along(x), function(r)
    relationMatrix(x[[r]], sprintf("%s[[%d]]", arg, r), edgeAttr, twoMode, graphs))
  bipartite <- vapply(mats, function(m) isTRUE(attr(m, "bipartite")), logical(1))
  if (any(bipartite) && !all(bipartite)) {
    r <- which(bipartite != bipartite[1L])[1L]
    stopUser(arg, "[[", r, "]] is ", if (bipartite[r]) "" else "not ", "a bipartite graph, but ", arg,
             "[[1]] is ", if (bipartite[1L]) "" else "not ", "; all relations must have the same units.")
  }
  # Only graphs carry the attribute: a matrix given a new attribute would be
  # a wrapper of the caller's, whose cells R copies when unlist() reads them.
  graphs <- vapply(mats, function(m) !is.null(attr(m, "bipartite")), logical(1))
  mats[graphs] <- lapply(mats[graphs], `attr<-`, "bipartite", NULL)
  checkSameUnits(mats, arg)
  sideNames <- lapply(1:2, function(side) {
    for (m in mats) if (!is.null(dimnames(m)[[side]])) return(dimnames(m)[[side]])
    NULL
  })
  input <- if (any(vapply(x, isGraph, logical(1)))) "graphs" else
    if (all(vapply(mats, isCompressed, logical(1)))) "sparseList" else "list"
  networkReading(mats, input, c(graphs = "a list of graphs", sparseList = "a list of sparse matrices",
                                list = "a list of matrices")[[input]],
                 rowNames = sideNames[[1L]], colNames = sideNames[[2L]], relNames = names(x),
                 bipartite = all(bipartite))
}

# The relations of a list must have one shape and, where they name their
# units, the same names in the same order.
checkSameUnits <- function(mats, arg) {
  d <- dim(mats[[1L]])
  for (r in seq_along(mats)[-1L]) {
    if (!identical(dim(mats[[r]]), d)) {
      stopUser(arg, "[[", r, "]] has ", formatDims(dim(mats[[r]])), " cells, but ", arg,
               "[[1]] has ", formatDims(d), "; all relations must have the same units.")
    }
    for (side in 1:2) {
      a <- dimnames(mats[[1L]])[[side]]
      b <- dimnames(mats[[r]])[[side]]
      if (!is.null(a) && !is.null(b) && !identical(a, b)) {
        i <- firstDifference(a, b)
        stopUser(arg, "[[", r, "]] has other ", c("row", "column")[side], " names than ", arg,
                 "[[1]]: position ", i, " is ", quoteName(b[i]), " there but ", quoteName(a[i]),
                 " in ", arg, "[[1]]; all relations must list the same units in the same order.")
      }
    }
  }
}

isGraph <- function(x) {
  inherits(x, "igraph") || inherits(x, "network")
}

# One relation of a list: a double matrix (see asValueMatrix()), a sparse
# matrix as a dgCMatrix or, among the relations of a network, an igraph
# graph or a network object, whose matrix carries the attribute "bipartite".
# A data frame that is not square is refused there: as one relation of a
# list it can be neither an edge list (which holds its relations in its
# columns) nor a one-mode matrix.
relationMatrix <- function(x, where, edgeAttr, twoMode, graphs) {
  if (graphs && isGraph(x)) {
    converted <- graphRelation(x, where, edgeAttr, twoMode)
    return(structure(converted$values, bipartite = converted$bipartite))
  }
  if (graphs && methods::is(x, "sparseMatrix")) {
    needMatrixPackage(where)
    return(sumsCompressed(x))
  }
  if (graphs && is.data.frame(x) && nrow(x) != ncol(x)) {
    stopUser(where, " is a data frame of ", nrow(x), " rows x ", ncol(x), " columns; a list of ",
             "relations holds one square matrix (or graph) per relation. Give an edge list as one data ",
             "frame with one column of values per relation, or a two-mode matrix as as.matrix(x).")
  }
  asValueMatrix(x, where)
}
