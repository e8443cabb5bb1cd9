# Sparse networks: a sparse matrix of the Matrix package (or a list of
# them, one per relation), an igraph graph or a network object, read for
# the block-sums engine without ever making a dense copy, and checked as
# the dense conversion checks them; and the reading of a fit's network,
# dense array or sparse matrices, by the methods.

# The network of a fit: sparse when the block-sums engine will run and the
# network comes in a sparse form, else dense as the exact routines need it.
prepareAnyNetwork <- function(network, options, directed = TRUE, guard = TRUE) {
  if (isSparseInput(network) && wantsSumsEngine(options)) {
    return(prepareSparseNetwork(network, options$twoMode, options$edgeAttr))
  }
  prepareNetwork(network, options$twoMode, options$edgeAttr, directed = directed, guard = guard)
}

# Whether `x` is one of the forms read without a dense copy.
isSparseInput <- function(x) {
  isSparse <- function(m) inherits(m, "sparseMatrix")
  isSparse(x) || inherits(x, "igraph") || inherits(x, "network") ||
    is.list(x) && !is.data.frame(x) && !is.object(x) && length(x) > 0L && all(vapply(x, isSparse, logical(1)))
}

# The network as prepareNetwork() gives it, but with `values` a list of
# column-compressed matrices (rows x columns, one per relation), no dense
# cube (M is NULL) and `sparse`, the engine's network over all units.
prepareSparseNetwork <- function(network, twoMode = NULL, edgeAttr = NULL, arg = "network") {
  if (!is.null(twoMode)) twoMode <- checkFlag(twoMode, "twoMode")
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    stopUser(arg, " is a sparse network, which needs the Matrix package; it is not installed.")
  }
  converted <- sparseRelations(network, arg, edgeAttr, twoMode)
  relations <- converted$relations
  d <- relations[[1L]]@Dim
  nRel <- length(relations)
  rowNames <- converted$rowNames
  colNames <- converted$colNames
  relNames <- names(relations)
  if (is.null(relNames)) relNames <- character(nRel)
  relNames[is.na(relNames) | relNames == ""] <- paste0("relation", which(is.na(relNames) | relNames == ""))
  if (is.null(twoMode)) twoMode <- converted$bipartite || d[1L] != d[2L]
  if (!twoMode && d[1L] != d[2L]) {
    stopUser(arg, " has ", formatDims(d), " cells; a one-mode network needs as many rows as ",
             "columns (leave twoMode NULL or set it to TRUE for a two-mode network).")
  }
  if (!twoMode && !is.null(rowNames) && !is.null(colNames) && !identical(rowNames, colNames)) {
    i <- firstDifference(rowNames, colNames)
    stopUser(arg, "'s row names and column names differ (position ", i, ": ", quoteName(rowNames[i]),
             " and ", quoteName(colNames[i]), "); in a one-mode network rows and columns are the same ",
             "units in the same order. For a two-mode network set twoMode = TRUE.")
  }
  for (r in seq_len(nRel)) checkFiniteStored(relations[[r]], r, arg, rowNames, colNames, relNames, nRel)
  if (twoMode) {
    modeNames <- c("rows", "columns")
    unitNames <- if (!is.null(rowNames) && !is.null(colNames)) c(rowNames, colNames)
    square <- lapply(relations, embedSparseTwoMode)
  } else {
    modeNames <- NULL
    unitNames <- if (!is.null(rowNames)) rowNames else colNames
    rowNames <- colNames <- unitNames
    square <- relations
  }
  relations <- lapply(relations, function(m) {
    m@Dimnames <- list(rowNames, colNames)
    m
  })
  names(relations) <- relNames
  list(values = relations, M = NULL, sparse = sumsNetwork(unname(square)), twoMode = twoMode, dims = d,
       nUnits = if (twoMode) d[1L] + d[2L] else d[1L], nRel = nRel, unitNames = unitNames,
       rowNames = rowNames, colNames = colNames, relNames = relNames, modeNames = modeNames)
}

# The relations of a sparse form as dgCMatrix objects (rows x columns), with
# the unit names and whether a graph says it is two-mode.
sparseRelations <- function(x, arg, edgeAttr, twoMode) {
  bipartite <- FALSE
  if (inherits(x, "igraph") || inherits(x, "network")) {
    converted <- if (inherits(x, "igraph")) igraphToMatrix(x, arg, edgeAttr, twoMode, sparse = TRUE) else
      networkToMatrix(x, arg, edgeAttr, twoMode, sparse = TRUE)
    x <- list(converted$values)
    bipartite <- converted$bipartite
  } else {
    if (!is.null(edgeAttr)) {
      stopUser("edgeAttr is used only with an igraph graph or a network object, but ", arg, " is ",
               describeObject(x), ".")
    }
    if (!is.list(x)) x <- list(x)
  }
  relations <- lapply(x, sumsCompressed)
  d <- relations[[1L]]@Dim
  for (r in seq_along(relations)[-1L]) {
    if (!identical(relations[[r]]@Dim, d)) {
      stopUser(arg, "[[", r, "]] has ", formatDims(relations[[r]]@Dim), " cells, but ", arg,
               "[[1]] has ", formatDims(d), "; all relations must have the same units.")
    }
  }
  if (d[1L] == 0L || d[2L] == 0L) {
    stopUser(arg, " is empty (", formatDims(d), " cells); it needs at least one unit.")
  }
  sideNames <- lapply(1:2, function(side) {
    for (m in relations) if (!is.null(m@Dimnames[[side]])) return(m@Dimnames[[side]])
    NULL
  })
  list(relations = relations, rowNames = sideNames[[1L]], colNames = sideNames[[2L]],
       bipartite = bipartite)
}

# Stored cells must be finite; the first one that is not is named as the
# dense check names it (cells in column order).
checkFiniteStored <- function(m, r, arg, rowNames, colNames, relNames, nRel) {
  bad <- which(!is.finite(m@x))
  if (!length(bad)) return(invisible(NULL))
  at <- bad[1L]
  j <- findInterval(at - 1L, m@p, rightmost.closed = FALSE)
  others <- if (length(bad) > 1L)
    sprintf(" (and %d other %s)", length(bad) - 1L, if (length(bad) == 2L) "cell" else "cells") else ""
  stopUser(arg, " holds ", describeNonFinite(m@x[at]), " in ",
           describeCell(c(m@i[at] + 1L, j, r), rowNames, colNames, relNames, nRel), others,
           "; missing and infinite values are not supported: replace them by numbers first.")
}

# A two-mode relation (rows x columns) as the square matrix over all units:
# rows first, then the columns, ties only from a row to a column.
embedSparseTwoMode <- function(m) {
  d <- m@Dim
  cols <- rep.int(seq_len(d[2L]), diff(m@p))
  Matrix::sparseMatrix(i = m@i + 1L, j = d[1L] + cols, x = m@x, dims = rep(sum(d), 2L))
}

# A network object's ties as a sparse matrix, from its edge list: vertices x
# vertices, both directions of an undirected edge (a loop once), or the
# first mode x the second of a bipartite one.
networkSparse <- function(x, edgeAttr, bipartite) {
  nv <- network::network.size(x)
  edges <- network::as.matrix.network.edgelist(x, attrname = edgeAttr)
  from <- edges[, 1L]
  to <- edges[, 2L]
  value <- if (!is.null(edgeAttr)) as.numeric(edges[, 3L]) else rep(1, length(from))
  vertexNames <- as.character(network::network.vertex.names(x))
  if (bipartite) {
    b <- as.integer(network::get.network.attribute(x, "bipartite"))
    return(Matrix::sparseMatrix(i = pmin(from, to), j = pmax(from, to) - b, x = value,
                                dims = c(b, nv - b),
                                dimnames = list(vertexNames[seq_len(b)], vertexNames[-seq_len(b)])))
  }
  if (!network::is.directed(x)) {
    back <- from != to
    swapped <- from[back]
    from <- c(from, to[back])
    to <- c(to, swapped)
    value <- c(value, value[back])
  }
  Matrix::sparseMatrix(i = from, j = to, x = value, dims = c(nv, nv),
                       dimnames = list(vertexNames, vertexNames))
}

# ---- a fit's network, dense or sparse --------------------------------------

# Whether a fit's network is held as sparse matrices.
isSparseNetwork <- function(network) {
  is.list(network) || methods::is(network, "sparseMatrix")
}

# The names of a fit network's rows (side 1) or columns (side 2).
networkNames <- function(network, side) {
  if (!isSparseNetwork(network)) return(dimnames(network)[[side]])
  first <- if (is.list(network)) network[[1L]] else network
  first@Dimnames[[side]]
}

# The cells of rows `rows` and columns `cols` of relation r, as a dense
# matrix (for drawing the network of a fit small enough to draw cell by cell).
fitNetworkCells <- function(network, r, rows, cols) {
  if (!isSparseNetwork(network)) return(matrix(network[rows, cols, r], length(rows), length(cols)))
  m <- if (is.list(network)) network[[r]] else network
  as.matrix(m[rows, cols, drop = FALSE])
}

# A fit's network as the dense array rows x columns x relations that the
# tidy methods read, with an error that says why when it would not fit in
# memory.
denseNetwork <- function(network, relNames) {
  if (!isSparseNetwork(network)) return(network)
  relations <- if (is.list(network)) network else list(network)
  d <- relations[[1L]]@Dim
  cells <- prod(as.numeric(d)) * length(relations)
  if (!denseFitsInMemory(sqrt(cells), 1, copies = 3)) {
    stopUser("the fit's network (", formatDims(d), " units, ", length(relations),
             if (length(relations) == 1L) " relation" else " relations",
             ") is stored sparse, and the dense copy this needs (", formatBytes(8 * cells),
             ") would not fit in memory; plot() draws it by block, and the fit's cluster and centers ",
             "hold its partition and means.")
  }
  values <- array(unlist(lapply(relations, function(m) as.vector(as.matrix(m))), use.names = FALSE),
                  c(d, length(relations)))
  dimnames(values) <- c(relations[[1L]]@Dimnames, list(relNames))
  values
}

# The network a fit keeps: the dense array rows x columns x relations, or
# for a sparse network its dgCMatrix (one relation) or a list of them named
# by the relations.
fitNetworkValues <- function(net) {
  if (is.null(net$sparse)) return(net$values)
  if (length(net$values) == 1L) net$values[[1L]] else net$values
}

# The relation names of a fit.
fitRelationNames <- function(fit) {
  dimnames(fit$centers)[[3L]]
}
