# Conversion of the network forms that the user layer accepts (matrices,
# arrays, lists of matrices, data frames, sparse matrices, igraph graphs,
# network objects) into one array of values rows x columns x relations, and
# from there into the units x units x relations cube and the weight cube of
# the native routines.

# One relation as a double matrix: a numeric or logical matrix, a data frame
# of numeric columns, or a matrix of the Matrix package (made dense).
asValueMatrix <- function(x, where) {
  if (inherits(x, "Matrix")) {
    if (!requireNamespace("Matrix", quietly = TRUE)) {
      stopUser(where, " is a matrix of the Matrix package, which is not installed.")
    }
    d <- dim(x)
    nUnits <- if (d[1L] == d[2L]) d[1L] else sum(d)
    checkDenseFits(nUnits, 1L, where, "a sparse matrix", copies = 3)
    x <- tryCatch(as.matrix(x), error = function(e) {
      stopUser(where, " is a sparse matrix of ", formatDims(d), " cells whose dense copy (",
               formatBytes(8 * prod(as.numeric(d))), ") could not be made: ", conditionMessage(e))
    })
  }
  if (is.data.frame(x)) {
    kinds <- vapply(x, function(column) is.numeric(column) || is.logical(column), logical(1))
    if (!all(kinds)) {
      j <- which(!kinds)[1L]
      stopUser(where, " is a data frame whose column ", j, " (\"", names(x)[j], "\") holds ",
               class(x[[j]])[1L], " values; every cell must be a number.")
    }
    x <- as.matrix(x)
  }
  if (!is.matrix(x)) {
    stopUser(where, " must be a numeric matrix (one relation); it is ", describeObject(x), ".")
  }
  checkNumericType(x, where)
  storage.mode(x) <- "double"
  x
}

checkNumericType <- function(x, where) {
  if (!(is.numeric(x) || is.logical(x))) {
    stopUser(where, " holds ", typeof(x), " values; every cell must be a number.")
  }
}

# Any accepted form as list(values = rows x columns x relations double array,
# rowNames, colNames, relNames, bipartite, view). `bipartite` is TRUE when a
# graph says by itself that its vertices form two modes; `view` is TRUE when
# `values` is a matrix given a third dimension, whose cells may still be
# those of the caller's matrix: the routines take a pointer to a cube's
# cells that R grants such a view only by copying it, so the routines' cube
# is made from it once, by prepareNetwork(). A double array of three
# dimensions is `values` as it is, with no copy.
asValueArray <- function(x, arg, edgeAttr = NULL, twoMode = NULL, graphs = TRUE, directed = TRUE) {
  bipartite <- FALSE
  view <- FALSE
  edgeList <- graphs && is.data.frame(x) && readsAsEdgeList(x, edgeAttr, directed)
  if (graphs && !directed && !edgeList) {
    stopUser("directed = FALSE is used only with an edge list (a data frame of from, to and values), but ",
             arg, " is ", describeObject(x), ", whose cells give every tie in its own direction.")
  }
  if (edgeList) {
    converted <- edgeListToArray(x, arg, edgeAttr, twoMode, directed)
    values <- converted$values
    bipartite <- converted$bipartite
  } else if (graphs && (inherits(x, "igraph") || inherits(x, "network"))) {
    converted <- if (inherits(x, "igraph")) igraphToMatrix(x, arg, edgeAttr, twoMode) else
      networkToMatrix(x, arg, edgeAttr, twoMode)
    values <- array(converted$values, c(dim(converted$values), 1L))
    dimnames(values) <- c(dimnames(converted$values), list(NULL))
    bipartite <- converted$bipartite
  } else {
    if (graphs && !is.null(edgeAttr) && !(is.list(x) && any(vapply(x, isGraph, logical(1))))) {
      stopUser("edgeAttr is used only with an edge list, an igraph graph or a network object (or a list ",
               "of graphs), but ", arg, " is ", describeObject(x), ".")
    }
    if (is.list(x) && !is.data.frame(x)) {
      converted <- listToValueArray(x, arg, edgeAttr, twoMode, graphs)
      values <- converted$values
      bipartite <- converted$bipartite
    } else if (is.array(x) && length(dim(x)) == 3L) {
      checkNumericType(x, arg)
      values <- x
      storage.mode(values) <- "double"
    } else if (is.array(x) && length(dim(x)) > 3L) {
      stopUser(arg, " is an array of ", formatDims(dim(x)),
               " cells; give a matrix, or an array units x units x relations (three dimensions).")
    } else {
      if (!is.matrix(x) && !is.data.frame(x) && !inherits(x, "Matrix")) {
        stopUser(arg, " must be a numeric matrix, an array units x units x relations, a list of ",
                 "matrices (one per relation)", if (graphs) ", a sparse matrix, an igraph graph or a network object"
                 else " or a sparse matrix", "; it is ", describeObject(x), ".")
      }
      m <- asValueMatrix(x, arg)
      # A view of the matrix as one relation: setting attributes of a large
      # vector that is also the caller's makes R wrap it, so its cells are
      # not copied here (prepareNetwork() makes the routines' own cube).
      view <- TRUE
      values <- m
      dim(values) <- c(dim(m), 1L)
      dimnames(values) <- c(dimnames(m), list(NULL))
    }
  }
  d <- dim(values)
  if (d[1L] == 0L || d[2L] == 0L) {
    stopUser(arg, " is empty (", formatDims(d[1:2]), " cells); it needs at least one unit.")
  }
  if (d[3L] == 0L) {
    stopUser(arg, " has no relations (its third dimension is 0).")
  }
  relNames <- dimnames(values)[[3L]]
  if (is.null(relNames)) relNames <- character(d[3L])
  relNames[is.na(relNames) | relNames == ""] <- paste0("relation", which(is.na(relNames) | relNames == ""))
  list(values = values, rowNames = dimnames(values)[[1L]], colNames = dimnames(values)[[2L]],
       relNames = relNames, bipartite = bipartite, view = view)
}

# A list of matrices (or graphs), one per relation, as list(values = one
# array rows x columns x relations, bipartite): all of the same shape and,
# where they have them, of the same unit names; the list's names name the
# relations.
listToValueArray <- function(x, arg, edgeAttr = NULL, twoMode = NULL, graphs = TRUE) {
  if (!length(x)) {
    stopUser(arg, " is an empty list; give one matrix per relation.")
  }
  mats <- lapply(seq_along(x), function(r)
    relationMatrix(x[[r]], sprintf("%s[[%d]]", arg, r), edgeAttr, twoMode, graphs))
  bipartite <- vapply(mats, function(m) isTRUE(attr(m, "bipartite")), logical(1))
  if (any(bipartite) && !all(bipartite)) {
    r <- which(bipartite != bipartite[1L])[1L]
    stopUser(arg, "[[", r, "]] is ", if (bipartite[r]) "" else "not ", "a bipartite graph, but ", arg,
             "[[1]] is ", if (bipartite[1L]) "" else "not ", "; all relations must have the same units.")
  }
  mats <- lapply(mats, `attr<-`, "bipartite", NULL)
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
  names1 <- lapply(1:2, function(side) {
    for (m in mats) if (!is.null(dimnames(m)[[side]])) return(dimnames(m)[[side]])
    NULL
  })
  values <- array(unlist(mats, use.names = FALSE), c(d, length(mats)))
  dimnames(values) <- c(names1, list(names(x)))
  list(values = values, bipartite = all(bipartite))
}

isGraph <- function(x) {
  inherits(x, "igraph") || inherits(x, "network")
}

# One relation of a list: a matrix (see asValueMatrix()) or, among the
# relations of a network, an igraph graph or a network object, whose matrix
# carries the attribute "bipartite". A data frame that is not square is
# refused there: as one relation of a list it can be neither an edge list
# (which holds its relations in its columns) nor a one-mode matrix.
relationMatrix <- function(x, where, edgeAttr, twoMode, graphs) {
  if (graphs && isGraph(x)) {
    converted <- if (inherits(x, "igraph")) igraphToMatrix(x, where, edgeAttr, twoMode) else
      networkToMatrix(x, where, edgeAttr, twoMode)
    return(structure(converted$values, bipartite = converted$bipartite))
  }
  if (graphs && is.data.frame(x) && nrow(x) != ncol(x)) {
    stopUser(where, " is a data frame of ", nrow(x), " rows x ", ncol(x), " columns; a list of ",
             "relations holds one square matrix (or graph) per relation. Give an edge list as one data ",
             "frame with one column of values per relation, or a two-mode matrix as as.matrix(x).")
  }
  asValueMatrix(x, where)
}

# Name of the edge attribute that holds the values: `edgeAttr` when given,
# else "weight" when the graph has it, else NULL (every edge counts 1).
chooseEdgeAttr <- function(edgeAttr, available, arg) {
  if (is.null(edgeAttr)) return(if ("weight" %in% available) "weight" else NULL)
  if (!is.character(edgeAttr) || length(edgeAttr) != 1L || is.na(edgeAttr)) {
    stopUser("edgeAttr must be the name of an edge attribute; it is ", describeObject(edgeAttr), ".")
  }
  if (!edgeAttr %in% available) {
    stopUser("edgeAttr \"", edgeAttr, "\" is not an edge attribute of ", arg, "; its edge attributes are ",
             if (length(available)) quoteWords(available) else "none", ".")
  }
  edgeAttr
}

checkEdgeValues <- function(values, edgeAttr, arg) {
  if (!is.null(edgeAttr) && !(is.numeric(values) || is.logical(values))) {
    stopUser("the edge attribute \"", edgeAttr, "\" of ", arg, " holds ", class(values)[1L],
             " values; the values of the edges must be numbers.")
  }
}

igraphToMatrix <- function(g, arg, edgeAttr, twoMode, sparse = FALSE) {
  if (!requireNamespace("igraph", quietly = TRUE)) {
    stopUser(arg, " is an igraph graph, but the igraph package is not installed.")
  }
  nv <- igraph::vcount(g)
  if (nv == 0L) stopUser(arg, " is an igraph graph without vertices; it needs at least one unit.")
  edgeAttr <- chooseEdgeAttr(edgeAttr, igraph::edge_attr_names(g), arg)
  if (!is.null(edgeAttr)) checkEdgeValues(igraph::edge_attr(g, edgeAttr), edgeAttr, arg)
  if (igraph::any_multiple(g)) {
    stopUser(arg, " is an igraph graph with several edges between the same vertices; ",
             "combine them into one valued edge first, for example with igraph::simplify().")
  }
  bipartite <- igraph::is_bipartite(g) && !isFALSE(twoMode)
  if (bipartite) {
    ends <- igraph::ends(g, igraph::E(g), names = FALSE)
    checkBipartiteEdges(ends[, 1L], ends[, 2L], igraph::V(g)$type, igraph::vertex_attr(g, "name"), arg,
                        "an igraph graph with the vertex attribute \"type\"",
                        function(t) paste("of type", format(t)), numbered = TRUE)
  }
  if (!sparse) checkDenseFits(nv, 1L, arg, "an igraph graph", copies = 3)
  if (bipartite) {
    toIncidence <- if (exists("as_biadjacency_matrix", envir = asNamespace("igraph")))
      get("as_biadjacency_matrix", envir = asNamespace("igraph")) else igraph::as_incidence_matrix
    values <- toIncidence(g, attr = edgeAttr, sparse = sparse)
  } else {
    values <- igraph::as_adjacency_matrix(g, attr = edgeAttr, sparse = sparse)
    if (is.null(igraph::vertex_attr(g, "name"))) dimnames(values) <- list(NULL, NULL)
  }
  if (!sparse) storage.mode(values) <- "double"
  list(values = values, bipartite = bipartite)
}

networkToMatrix <- function(x, arg, edgeAttr, twoMode, sparse = FALSE) {
  if (!requireNamespace("network", quietly = TRUE)) {
    stopUser(arg, " is a network object, but the network package is not installed.")
  }
  nv <- network::network.size(x)
  if (nv == 0L) stopUser(arg, " is a network object without vertices; it needs at least one unit.")
  if (network::is.hyper(x) || hasRepeatedEdges(x)) {
    stopUser(arg, " is a network object with ", if (network::is.hyper(x)) "hyperedges" else
      "several edges between the same vertices", "; only simple (valued) networks can be fitted.")
  }
  missingEdges <- network::network.naedgecount(x)
  if (missingEdges > 0) {
    stopUser(arg, " is a network object with ", missingEdges, " missing ",
             if (missingEdges == 1) "edge" else "edges",
             " (edge attribute \"na\" TRUE); missing values are not supported.")
  }
  available <- setdiff(network::list.edge.attributes(x), "na")
  edgeAttr <- chooseEdgeAttr(edgeAttr, available, arg)
  if (!is.null(edgeAttr)) {
    checkEdgeValues(unlist(network::get.edge.attribute(x, edgeAttr)), edgeAttr, arg)
  }
  bipartite <- network::is.bipartite(x) && !isFALSE(twoMode)
  if (bipartite) {
    edges <- network::as.matrix.network.edgelist(x)
    firstMode <- network::get.network.attribute(x, "bipartite")
    checkBipartiteEdges(edges[, 1L], edges[, 2L], seq_len(nv) > firstMode,
                        network::get.vertex.attribute(x, "vertex.names"), arg,
                        sprintf("a network object with bipartite = %d", as.integer(firstMode)),
                        function(second) if (second) sprintf("in the second mode (vertices %d to %d)",
                                                             as.integer(firstMode) + 1L, nv) else
                          sprintf("in the first mode (vertices 1 to %d)", as.integer(firstMode)),
                        numbered = FALSE)
  }
  if (sparse) return(list(values = networkSparse(x, edgeAttr, bipartite), bipartite = bipartite))
  checkDenseFits(nv, 1L, arg, "a network object", copies = 3)
  values <- network::as.matrix.network.adjacency(x, attrname = edgeAttr,
                                                 expand.bipartite = !bipartite)
  storage.mode(values) <- "double"
  list(values = values, bipartite = bipartite)
}

# A graph taken as two-mode may only hold edges between its two kinds of
# vertices: an edge within one kind has no cell in the rows x columns
# matrix, and converting it anyway loses it or puts it elsewhere. `from` and
# `to` are the vertex numbers of the edges (`numbered`: whether their order
# is the graph's own edge order), `typeWords` says in words which kind a
# vertex is of.
checkBipartiteEdges <- function(from, to, type, vertexNames, arg, what, typeWords, numbered) {
  untyped <- which(is.na(type))
  if (length(untyped)) {
    stopUser(arg, " is ", what, ", but vertex ", untyped[1L], describeVertexName(vertexNames, untyped[1L]),
             " has no type (NA); give every vertex a type, or set twoMode = FALSE to fit a one-mode network.")
  }
  inside <- which(type[from] == type[to])
  if (length(inside)) {
    e <- inside[1L]
    others <- length(inside) - 1L
    stopUser(arg, " is ", what, ", so it is fitted as a two-mode network, but ",
             if (numbered) paste("its edge", e) else "an edge", " joins vertex ", from[e],
             describeVertexName(vertexNames, from[e]), " and vertex ", to[e],
             describeVertexName(vertexNames, to[e]), ", both ", typeWords(type[from[e]]),
             if (others) sprintf(" (and %d other %s within one type)", others, if (others == 1L) "edge" else "edges")
             else "", "; a two-mode network has ties only between the two types. Remove such edges, ",
             "or set twoMode = FALSE to fit it as a one-mode network.")
  }
}

describeVertexName <- function(vertexNames, v) {
  if (is.null(vertexNames) || is.na(vertexNames[v])) "" else paste0(" (\"", vertexNames[v], "\")")
}

# Whether a network object holds two edges between the same vertices (in
# either direction when it is undirected). Its flag `multiple` only allows
# them, so the edges themselves are looked at.
hasRepeatedEdges <- function(x) {
  if (!network::is.multiplex(x)) return(FALSE)
  edges <- network::as.matrix.network.edgelist(x)
  if (!nrow(edges)) return(FALSE)
  if (!network::is.directed(x)) edges <- cbind(pmin(edges[, 1L], edges[, 2L]), pmax(edges[, 1L], edges[, 2L]))
  anyDuplicated(edges[, 1:2, drop = FALSE]) > 0L
}

# The network in the forms the routines and the methods need. `twoMode`:
# NULL (decided by the shape), TRUE or FALSE; `directed` is used by edge
# lists. `guard(nUnits, nRel, copied)` is called before the routines' cube
# is made (`copied`: whether it will be a copy rather than the caller's own
# array); by default only that copy is checked against the memory
# available.
prepareNetwork <- function(network, twoMode = NULL, edgeAttr = NULL, arg = "network", directed = TRUE,
                           guard = NULL) {
  if (!is.null(twoMode)) twoMode <- checkFlag(twoMode, "twoMode")
  directed <- checkFlag(directed, "directed")
  converted <- asValueArray(network, arg, edgeAttr, twoMode, directed = directed)
  values <- converted$values
  d <- dim(values)
  nRel <- d[3L]
  rowNames <- converted$rowNames
  colNames <- converted$colNames
  if (is.null(twoMode)) twoMode <- converted$bipartite || d[1L] != d[2L]
  if (!twoMode && d[1L] != d[2L]) {
    stopUser(arg, " has ", formatDims(d[1:2]), " cells; a one-mode network needs as many rows as ",
             "columns (leave twoMode NULL or set it to TRUE for a two-mode network).")
  }
  if (!twoMode && !is.null(rowNames) && !is.null(colNames) && !identical(rowNames, colNames)) {
    i <- firstDifference(rowNames, colNames)
    stopUser(arg, "'s row names and column names differ (position ", i, ": ", quoteName(rowNames[i]),
             " and ", quoteName(colNames[i]), "); in a one-mode network rows and columns are the same ",
             "units in the same order. For a two-mode network set twoMode = TRUE.")
  }
  checkFiniteCells(values, arg, rowNames, colNames, converted$relNames, "values")
  nUnits <- if (twoMode) d[1L] + d[2L] else d[1L]
  copied <- twoMode || converted$view
  if (is.null(guard)) {
    checkDenseFits(nUnits, nRel, arg, "a network", copies = if (copied) 1 else 0)
  } else {
    guard(nUnits, nRel, copied)
  }
  if (twoMode) {
    # Rows and columns become two modes of one network: units 1..rows, then
    # the columns. Only the cells from a row unit to a column unit hold
    # values; the others stay 0 and get weight 0.
    M <- array(0, c(nUnits, nUnits, nRel))
    M[seq_len(d[1L]), d[1L] + seq_len(d[2L]), ] <- values
    modeNames <- names(dimnames(values))[1:2]
    if (is.null(modeNames) || anyNA(modeNames) || any(modeNames == "")) modeNames <- c("rows", "columns")
    unitNames <- if (!is.null(rowNames) && !is.null(colNames)) c(rowNames, colNames)
  } else {
    # The routines ignore dimnames: the cube keeps those it has, so that the
    # caller's own array serves as it is.
    # A view's cells are copied by arithmetic, which reads them where they
    # are and makes a vector of its own (x * 1 is x, bit for bit); array()
    # would first give the view a copy too.
    M <- if (converted$view) values * 1 else values
    modeNames <- NULL
    unitNames <- if (!is.null(rowNames)) rowNames else colNames
    rowNames <- colNames <- unitNames
  }
  # The network in the user's terms, a view with dimnames of the cells held
  # already (the caller's, or the cube's when it was converted): R wraps a
  # large shared vector rather than copy it for new attributes.
  dimnames(values) <- list(rowNames, colNames, converted$relNames)
  list(values = values, M = M, twoMode = twoMode, dims = d[1:2], nUnits = nUnits, nRel = nRel,
       unitNames = unitNames, rowNames = rowNames, colNames = colNames,
       relNames = converted$relNames, modeNames = modeNames)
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
    converted <- asValueArray(weights, "weights", graphs = FALSE)
    full <- converted$values
    # One matrix of weights holds for every relation.
    if (net$nRel > 1L && identical(as.integer(dim(full)), as.integer(c(net$dims, 1L)))) {
      full <- array(full, userDims)
    } else if (converted$view && !net$twoMode) {
      # A matrix's view becomes the cube of the routines: a copy of its own
      # (see prepareNetwork()).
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
