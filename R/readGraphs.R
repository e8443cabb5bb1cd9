# Graphs as networks: igraph graphs and network objects, read into one
# sparse relation (dense where the Matrix package is not installed) with
# their vertex names, and two-mode when the graph says its vertices are of
# two kinds.

#' @export
asTavikNetwork.igraph <- function(x, n = NULL, twoMode = NULL, edgeAttr = NULL, directed = TRUE, ...) {
  graphNetwork(x, n, twoMode, edgeAttr, directed, list(...))
}

#' @export
asTavikNetwork.network <- function(x, n = NULL, twoMode = NULL, edgeAttr = NULL, directed = TRUE, ...) {
  graphNetwork(x, n, twoMode, edgeAttr, directed, list(...))
}

graphNetwork <- function(x, n, twoMode, edgeAttr, directed, dots) {
  checkReadingOptions(x, twoMode, edgeAttr, directed, dots, takesEdgeAttr = TRUE)
  converted <- graphRelation(x, "network", edgeAttr, twoMode)
  m <- converted$values
  input <- if (inherits(x, "igraph")) "igraph" else "network"
  validateNetwork(networkReading(list(m), input, if (input == "igraph") "an igraph graph" else "a network object",
                                 rowNames = rownames(m), colNames = colnames(m),
                                 bipartite = converted$bipartite), n, twoMode)
}

# A graph as list(values = its matrix, bipartite).
graphRelation <- function(x, arg, edgeAttr, twoMode) {
  if (inherits(x, "igraph")) igraphRelation(x, arg, edgeAttr, twoMode) else
    networkRelation(x, arg, edgeAttr, twoMode)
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

# An igraph graph's values as a dgCMatrix (igraph needs the Matrix package).
igraphRelation <- function(g, arg, edgeAttr, twoMode) {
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
    toIncidence <- if (exists("as_biadjacency_matrix", envir = asNamespace("igraph")))
      get("as_biadjacency_matrix", envir = asNamespace("igraph")) else igraph::as_incidence_matrix
    values <- toIncidence(g, attr = edgeAttr, sparse = TRUE)
  } else {
    values <- igraph::as_adjacency_matrix(g, attr = edgeAttr, sparse = TRUE)
    if (is.null(igraph::vertex_attr(g, "name"))) dimnames(values) <- list(NULL, NULL)
  }
  list(values = sumsCompressed(values), bipartite = bipartite)
}

# A network object's values as a dgCMatrix, or a double matrix where the
# Matrix package is not installed.
networkRelation <- function(x, arg, edgeAttr, twoMode) {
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
  edgeAttr <- chooseEdgeAttr(edgeAttr, setdiff(network::list.edge.attributes(x), "na"), arg)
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
  if (requireNamespace("Matrix", quietly = TRUE)) {
    return(list(values = networkSparse(x, edgeAttr, bipartite), bipartite = bipartite))
  }
  checkDenseFits(nv, 1L, arg, "a network object", copies = 3)
  values <- network::as.matrix.network.adjacency(x, attrname = edgeAttr, expand.bipartite = !bipartite)
  storage.mode(values) <- "double"
  list(values = values, bipartite = bipartite)
}

# A graph taken as two-mode needs vertices of both kinds, and may only hold
# edges between its two kinds of vertices: an edge within one kind has no
# cell in the rows x columns matrix, and converting it anyway loses it or
# puts it elsewhere. `from` and `to` are the vertex numbers of the edges
# (`numbered`: whether their order is the graph's own edge order),
# `typeWords` says in words which kind a vertex is of.
checkBipartiteEdges <- function(from, to, type, vertexNames, arg, what, typeWords, numbered) {
  untyped <- which(is.na(type))
  if (length(untyped)) {
    stopUser(arg, " is ", what, ", but vertex ", untyped[1L], describeVertexName(vertexNames, untyped[1L]),
             " has no type (NA); give every vertex a type, or set twoMode = FALSE to fit a one-mode network.")
  }
  if (length(unique(type)) == 1L) {
    stopUser(arg, " is ", what, ", so it is fitted as a two-mode network, but all its ", length(type),
             if (length(type) == 1L) " vertex is " else " vertices are ", typeWords(type[1L]),
             "; a two-mode network needs vertices in both modes: give the vertices of each mode their ",
             "own type, or set twoMode = FALSE to fit a one-mode network.")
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
