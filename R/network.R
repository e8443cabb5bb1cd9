# The network stage: every input form read by one method of
# asTavikNetwork(), checked by one validation step, and built afterwards
# into the form an engine runs on.
#
# A validated network (class "tavikNetwork", from asTavikNetwork()) holds
#   relations  the relations as they came: one double array rows x columns
#              x relations (`form` "array"; `view` TRUE when it is a matrix
#              given a third dimension, still sharing the caller's cells), or
#              a list of one matrix per relation (`form` "list"), each a
#              double matrix or a dgCMatrix;
#   sparse     TRUE when every relation of the list is a dgCMatrix;
#   input, what  the form it came in ("matrix", "array", "list", "sparseList",
#              "graphs", "edgeList", "dataFrame", "igraph", "network",
#              "sparseMatrix") and its words
#              in messages ("a sparse matrix");
#   reading    for a data frame, how it was read (see dataFrameReading());
#   twoMode, dims, nUnits, nRel, n, unitNames, rowNames, colNames, relNames,
#   modeNames  as the fit reports them.
# It is checked (shape, unit names, modes, finite cells) but has made no
# dense cube and no engine form yet. A build adds, as the routines and the
# methods read them:
#   buildDense(net)   `values` (the dense array rows x columns x relations
#                     with the unit and relation names) and `M` (the
#                     routines' cube units x units x relations), `sparse` NULL;
#   buildSparse(net)  `values` (the dgCMatrix relations, rows x columns, named)
#                     and `sparse` (the block-sums engine's network over all
#                     units), `M` NULL.
# networkBuild(net, engine) says which of the two a network gets for an
# engine ("sums" or "exact"). The model stage (networkStage()) reads a
# network, decides its engine, then for a dense build checks the whole fit
# against memory (checkDenseConversion(net), then
# checkMemory(memoryNeeded(net$nUnits, net$nRel, K, ..., networkCopied =
# denseCopied(net)), memoryAvailable())), and only then calls
# buildDense(net); a sparse build needs no such check.

#' Read a network for tavik
#'
#' Reads a network in any of the forms [fitTavik()] accepts, checks it (its
#' shape, its unit names, its modes and that every cell is a number) and
#' returns it as a validated network, which the fitting functions take as
#' they take the forms themselves. The dense or sparse copy a fit runs on is
#' made later, once the engine is known.
#'
#' A data frame is an edge list (the units ties come from and go to in its
#' first two columns, then one column of values per relation) when its first
#' two columns are named `from` and `to` (or `source` and `target`, `sender`
#' and `receiver`), when `edgeAttr` or `directed = FALSE` is given, or when
#' it is not square. A square data frame of numbers is a matrix, and so is a
#' data frame whose first column holds one distinct name per row followed by
#' as many columns of numbers as it has rows (as [utils::read.csv()] reads a
#' matrix written with its row names): that column names the rows. Which
#' reading was taken is kept in the result's `reading`.
#'
#' @param x the network: a numeric or logical matrix, an array units x
#'   units x relations, a list of matrices, sparse matrices or graphs (one
#'   per relation), a data frame (an edge list or a matrix), an igraph
#'   graph, a network object, or a sparse matrix of the Matrix package.
#' @param n `NULL`, or the number of units of each mode (see [fitTavik()]).
#' @param twoMode `NULL` (a rectangular network or a bipartite graph is
#'   two-mode), `TRUE` or `FALSE`.
#' @param edgeAttr for an edge list, the column of values; for graphs, the
#'   edge attribute that holds the values.
#' @param directed for an edge list: `FALSE` puts each value into both
#'   cells.
#' @param ... not used.
#' @return A list of class `"tavikNetwork"`: the relations as given
#'   (`relations`), the form read (`input`, and `reading` for a data frame),
#'   `twoMode`, `dims` (rows and columns), `nUnits`, `nRel`, `n`, and the
#'   names of the units (`unitNames`, `rowNames`, `colNames`), relations
#'   (`relNames`) and modes (`modeNames`).
#' @examples
#' net <- asTavikNetwork(baker)
#' net$nUnits
#' # an edge list, read as directed
#' el <- data.frame(from = c("a", "b", "c"), to = c("b", "c", "a"), weight = 1:3)
#' asTavikNetwork(el)$unitNames
#' # a two-mode network: rows and columns are two modes
#' asTavikNetwork(matrix(1:6, 2))$twoMode
#' # the cells read, as a dense array
#' dim(as.array(asTavikNetwork(list(baker, t(baker)))))
#' @export
asTavikNetwork <- function(x, n = NULL, twoMode = NULL, edgeAttr = NULL, directed = TRUE, ...) {
  UseMethod("asTavikNetwork")
}

#' @rdname asTavikNetwork
#' @return `as.array()` of a validated network: its cells as a dense array
#'   rows x columns x relations, with the names of the units and relations.
#' @export
as.array.tavikNetwork <- function(x, ...) {
  buildDense(x)$values
}

#' @export
print.tavikNetwork <- function(x, ...) {
  modes <- if (x$twoMode) sprintf("two-mode, %d rows x %d columns", x$dims[1L], x$dims[2L]) else
    sprintf("one-mode, %d units", x$nUnits)
  cat(sprintf("A tavik network (%s), %d %s, read from %s%s\n", modes, x$nRel,
              if (x$nRel == 1L) "relation" else "relations", if (is.null(x$reading)) x$what else "a data frame",
              if (!is.null(x$reading)) paste0(" ", x$reading$words) else ""))
  invisible(x)
}

# What a reader yields: the relations (see the contract above), the unit
# names of the rows and the columns (NULL when the form has none), the names
# of the dimensions of a dense form (mode names), the relation names, and
# whether the form says by itself that it is two-mode.
networkReading <- function(relations, input, what, rowNames = NULL, colNames = NULL, relNames = NULL,
                           bipartite = FALSE, view = FALSE, dimNames = NULL, reading = NULL) {
  list(relations = relations, input = input, what = what, rowNames = rowNames, colNames = colNames,
       relNames = relNames, bipartite = bipartite, view = view, dimNames = dimNames, reading = reading)
}

# The one validation step of every form: shape, modes, unit names, finite
# cells. Returns the validated network.
validateNetwork <- function(reading, n = NULL, twoMode = NULL, arg = "network") {
  if (!is.null(twoMode)) twoMode <- checkFlag(twoMode, "twoMode")
  relations <- reading$relations
  isArray <- !is.list(relations)
  shape <- readingShape(relations, arg)
  d <- shape[1:2]
  nRel <- shape[3L]
  relNames <- reading$relNames
  if (is.null(relNames)) relNames <- character(nRel)
  relNames[is.na(relNames) | relNames == ""] <- paste0("relation", which(is.na(relNames) | relNames == ""))
  if (is.null(twoMode)) twoMode <- reading$bipartite || d[1L] != d[2L]
  rowNames <- reading$rowNames
  colNames <- reading$colNames
  checkOneModeShape(d, rowNames, colNames, twoMode, arg)
  checkFiniteRelations(relations, arg, rowNames, colNames, relNames)
  nUnits <- if (twoMode) d[1L] + d[2L] else d[1L]
  if (twoMode) {
    modeNames <- reading$dimNames
    if (is.null(modeNames) || anyNA(modeNames) || any(modeNames == "")) modeNames <- c("rows", "columns")
    unitNames <- if (!is.null(rowNames) && !is.null(colNames)) c(rowNames, colNames)
  } else {
    modeNames <- NULL
    unitNames <- if (!is.null(rowNames)) rowNames else colNames
    rowNames <- colNames <- unitNames
  }
  structure(list(relations = relations, form = if (isArray) "array" else "list",
                 sparse = !isArray && all(vapply(relations, isCompressed, logical(1))),
                 view = reading$view, input = reading$input, what = reading$what, reading = reading$reading,
                 twoMode = twoMode, dims = d, nUnits = nUnits, nRel = nRel,
                 n = checkModeSizes(n, nUnits, twoMode, d), unitNames = unitNames, rowNames = rowNames,
                 colNames = colNames, relNames = relNames, modeNames = modeNames), class = "tavikNetwork")
}

# Rows, columns and relations of a reading's relations, which must have at
# least one of each.
readingShape <- function(relations, arg) {
  shape <- if (is.list(relations)) c(dim(relations[[1L]]), length(relations)) else dim(relations)
  if (shape[1L] == 0L || shape[2L] == 0L) {
    stopUser(arg, " is empty (", formatDims(shape[1:2]), " cells); it needs at least one unit.")
  }
  if (shape[3L] == 0L) stopUser(arg, " has no relations (its third dimension is 0).")
  shape
}

isCompressed <- function(m) {
  methods::is(m, "dgCMatrix")
}

# A one-mode network has as many rows as columns, and its rows and columns
# are the same units in the same order.
checkOneModeShape <- function(d, rowNames, colNames, twoMode, arg) {
  if (twoMode) return(invisible())
  if (d[1L] != d[2L]) {
    stopUser(arg, " has ", formatDims(d), " cells; a one-mode network needs as many rows as ",
             "columns (leave twoMode NULL or set it to TRUE for a two-mode network).")
  }
  if (!is.null(rowNames) && !is.null(colNames) && !identical(rowNames, colNames)) {
    i <- firstDifference(rowNames, colNames)
    stopUser(arg, "'s row names and column names differ (position ", i, ": ", quoteName(rowNames[i]),
             " and ", quoteName(colNames[i]), "); in a one-mode network rows and columns are the same ",
             "units in the same order. For a two-mode network set twoMode = TRUE.")
  }
}

# Every cell must be finite: the first one that is not (relation by
# relation, in storage order) is named, with the count of the others over
# all relations. A sparse relation's cells not stored are 0.
checkFiniteRelations <- function(relations, arg, rowNames, colNames, relNames) {
  if (!is.list(relations)) {
    return(checkFiniteCells(relations, arg, rowNames, colNames, relNames, "values"))
  }
  cellsOf <- function(m) if (isCompressed(m)) m@x else m
  fine <- vapply(relations, function(m) {
    x <- cellsOf(m)
    !length(x) || !anyNA(x) && is.finite(min(x)) && is.finite(max(x))
  }, logical(1))
  if (all(fine)) return(invisible())
  bad <- lapply(relations, function(m) which(!is.finite(cellsOf(m))))
  r <- which(!fine)[1L]
  m <- relations[[r]]
  at <- bad[[r]][1L]
  cell <- if (isCompressed(m)) c(m@i[at] + 1L, findInterval(at - 1L, m@p), r) else
    c(arrayInd(at, dim(m)), r)
  others <- sum(lengths(bad)) - 1L
  stopUser(arg, " holds ", describeNonFinite(cellsOf(m)[at]), " in ",
           describeCell(cell, rowNames, colNames, relNames, length(relations)),
           if (others) sprintf(" (and %d other %s)", others, if (others == 1L) "cell" else "cells") else "",
           "; missing and infinite values are not supported: replace them by numbers first.")
}

# ---- the builds -------------------------------------------------------------

# Which build a network gets for an engine ("sums" or "exact"): its sparse
# relations (those of a sparse matrix, a graph or an edge list) go to the
# block-sums engine as they are; every other network, and every network of
# the exact routines, is made dense.
networkBuild <- function(net, engine) {
  if (engine == "sums" && net$sparse) "sparse" else "dense"
}


# Whether the dense cube of a build is a copy rather than the caller's own
# double array.
denseCopied <- function(net) {
  net$twoMode || net$form != "array" || net$view
}

# A network held sparse is made dense only when its dense copies can fit in
# memory, said in the words of the form it came in.
checkDenseConversion <- function(net, arg = "network") {
  if (net$form == "list" && any(vapply(net$relations, isCompressed, logical(1)))) {
    checkDenseFits(net$nUnits, net$nRel, arg, net$what, copies = 3)
  }
  invisible()
}

# The validated network with its dense array in the user's terms (`values`)
# and the routines' cube (`M`). Nothing is allocated before the memory for
# it is known to be there.
buildDense <- function(net) {
  checkDenseConversion(net)
  if (denseCopied(net)) checkCubeMemory(as.numeric(net$nUnits)^2 * net$nRel, "the dense network", net)
  userNames <- list(net$rowNames, net$colNames, net$relNames)
  cells <- net$relations
  if (is.list(cells)) {
    # unlist() makes the one array's cells, and a vector of its own takes
    # its dimensions without a copy (array() would make one).
    cells <- unlist(lapply(cells, function(m) if (isCompressed(m)) as.matrix(m) else m), use.names = FALSE)
    dim(cells) <- c(net$dims, net$nRel)
    # Named while it is still the one reference to its cells: named later,
    # once the cube shares them, it would be copied.
    dimnames(cells) <- userNames
  }
  if (net$twoMode) {
    # Rows and columns become two modes of one network: units 1..rows, then
    # the columns. Only the cells from a row unit to a column unit hold
    # values; the others stay 0 and get weight 0.
    M <- array(0, c(net$nUnits, net$nUnits, net$nRel))
    M[seq_len(net$dims[1L]), net$dims[1L] + seq_len(net$dims[2L]), ] <- cells
  } else {
    # The routines ignore dimnames: the cube keeps those it has, so that the
    # caller's own array serves as it is. A view's cells are copied by
    # arithmetic, which reads them where they are and makes a vector of its
    # own (x * 1 is x, bit for bit); array() would first give the view a
    # copy too.
    M <- if (net$view) cells * 1 else cells
  }
  # The network in the user's terms, a view with dimnames of the caller's
  # cells: R wraps a large shared vector rather than copy it for new
  # attributes.
  if (!is.list(net$relations)) cells <- withDimnames(cells, userNames)
  built(net, values = cells, M = M, sparse = NULL)
}

# Refuse a cube of `cells` doubles for the units and relations of `net` that
# cannot fit in memory, before it is made. Cubes too small to leave garbage
# worth collecting are not checked: reading the system's figures would cost
# small fits more than they could ever need.
checkCubeMemory <- function(cells, what, net) {
  if (cells < largeNetworkCells) return(invisible())
  checkMemory(8 * cells, memoryAvailable(), what = sprintf("%s of %s units and %s", what,
    format(net$nUnits, scientific = FALSE), countOf(net$nRel, "relation")))
}

# The validated network with its relations as named dgCMatrix objects
# (`values`) and the block-sums engine's network over all units (`sparse`).
buildSparse <- function(net) {
  relations <- net$relations
  relations <- if (is.list(relations)) lapply(relations, sumsCompressed) else
    lapply(seq_len(net$nRel), function(r) sumsCompressed(relations[, , r]))
  square <- if (net$twoMode) lapply(relations, embedSparseTwoMode) else relations
  relations <- lapply(relations, function(m) {
    m@Dimnames <- list(net$rowNames, net$colNames)
    m
  })
  names(relations) <- net$relNames
  built(net, values = relations, M = NULL, sparse = sumsNetwork(lapply(unname(square), engineRelation)))
}

# A relation as the engine's network holds it. A relation without ties
# keeps one explicit 0 (in its first cell): the dense copy that the exact
# polish makes of the engine's network assigns each relation's stored cells
# at once, which R refuses for none. A stored 0 adds nothing to any sum.
engineRelation <- function(m) {
  if (length(m@x)) return(m)
  methods::new("dgCMatrix", i = 0L, p = c(0L, rep(1L, m@Dim[2L])), x = 0, Dim = m@Dim)
}

# A two-mode relation (rows x columns) as the square matrix over all units:
# rows first, then the columns, ties only from a row to a column.
embedSparseTwoMode <- function(m) {
  d <- m@Dim
  cols <- rep.int(seq_len(d[2L]), diff(m@p))
  Matrix::sparseMatrix(i = m@i + 1L, j = d[1L] + cols, x = m@x, dims = rep(sum(d), 2L))
}


# A built network: the fields of the validated one the model stage reads,
# with those of the build.
built <- function(net, values, M, sparse) {
  c(list(values = values, M = M, sparse = sparse),
    unclass(net)[c("twoMode", "dims", "nUnits", "nRel", "unitNames", "rowNames", "colNames", "relNames",
                   "modeNames")])
}
