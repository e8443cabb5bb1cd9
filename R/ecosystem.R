# Fitted blockmodels on the graph objects of the igraph and network
# packages: the partition as a vertex attribute, and the reduced graph of
# clusters tied by their block means. Both packages stay optional.

# Stop, saying which function needs which package, when it is not installed.
needPackage <- function(package, what) {
  if (!requireNamespace(package, quietly = TRUE)) {
    stopUser(what, " needs the ", package, " package, which is not installed; install it with ",
             "install.packages(\"", package, "\").")
  }
  invisible(TRUE)
}

#' Put the partition on the vertices of a graph
#'
#' Sets the vertex attribute `name` of an igraph graph or a network object to
#' every unit's cluster in a fitted blockmodel, in one call, so that the
#' graph's own tools (layouts, plots, attribute tables) can show it.
#'
#' Vertices and units are matched by name when both have names (every
#' vertex name must be a unit of the fit), else by position: vertex `i` is
#' unit `i` of the fit. For a two-mode fit and a bipartite graph the
#' vertices of the first kind (igraph's `type` `FALSE`, the first
#' `bipartite` vertices of a network object) are the rows, the others the
#' columns, each in their own order.
#'
#' @param graph an igraph graph or a network object with one vertex per unit
#'   of the fit.
#' @param fit a `tavikFit` object, from [fitTavik()].
#' @param name the name of the vertex attribute, `"cluster"` by default.
#' @return `graph` with the attribute set (an integer per vertex, the label
#'   counted from 1 within the unit's mode, as in the fit's `clu`); with
#'   several modes also the vertex attribute `"mode"`, the modes' names.
#' @seealso [blockMembership()], [reducedGraph()].
#' @examples
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   g <- igraph::graph_from_adjacency_matrix(karate, mode = "undirected", weighted = TRUE)
#'   fit <- fitTavik(g, nClu = 2, diagonal = "ignore", nStarts = 5, seed = 1)
#'   g <- addClusters(g, fit)
#'   table(igraph::V(g)$cluster)
#' }
#' @export
addClusters <- function(graph, fit, name = "cluster") {
  d <- fitModelData(fit, values = FALSE)
  if (!is.character(name) || length(name) != 1L || is.na(name) || name == "") {
    stopUser("name must be the name of a vertex attribute; it is ", describeObject(name), ".")
  }
  isIgraph <- inherits(graph, "igraph")
  if (!isIgraph && !inherits(graph, "network")) {
    stopUser("graph must be an igraph graph or a network object; it is ", describeObject(graph), ".")
  }
  if (isIgraph) needPackage("igraph", "addClusters() on an igraph graph") else
    needPackage("network", "addClusters() on a network object")
  units <- unitTable(fit)
  order <- vertexUnits(graph, isIgraph, d, units)
  values <- units$cluster[order]
  modes <- units$mode[order]
  if (isIgraph) {
    graph <- igraph::set_vertex_attr(graph, name, value = values)
    if (length(d$n) > 1L) graph <- igraph::set_vertex_attr(graph, "mode", value = modes)
  } else {
    network::set.vertex.attribute(graph, name, values)
    if (length(d$n) > 1L) network::set.vertex.attribute(graph, "mode", modes)
  }
  graph
}

# For every vertex of `graph`, its unit among the rows of `units`.
vertexUnits <- function(graph, isIgraph, d, units) {
  nUnits <- nrow(units)
  if (isIgraph) {
    nv <- igraph::vcount(graph)
    vertexNames <- igraph::vertex_attr(graph, "name")
    second <- if (d$twoMode && igraph::is_bipartite(graph)) igraph::vertex_attr(graph, "type")
  } else {
    nv <- network::network.size(graph)
    vertexNames <- network::network.vertex.names(graph)
    # network objects name unnamed vertices by their numbers.
    if (identical(vertexNames, as.character(seq_len(nv))) && is.null(names(d$cluByMode[[1L]]))) {
      vertexNames <- NULL
    }
    b <- network::get.network.attribute(graph, "bipartite")
    second <- if (d$twoMode && is.numeric(b) && length(b) == 1L && b > 0) seq_len(nv) > b
  }
  if (nv != nUnits) {
    stopUser("graph has ", nv, if (nv == 1L) " vertex" else " vertices", " but the fit has ", nUnits,
             if (nUnits == 1L) " unit" else " units", "; give the graph the fit was made from.")
  }
  hasUnitNames <- !is.null(unlist(lapply(d$cluByMode, names)))
  if (!is.null(vertexNames) && hasUnitNames) {
    if (d$twoMode && !is.null(second)) {
      # Rows and columns may share names: match each kind within its mode.
      rowsUnits <- match(vertexNames, units$unit[seq_len(d$n[1L])])
      colsUnits <- d$n[1L] + match(vertexNames, units$unit[d$n[1L] + seq_len(d$n[2L])])
      found <- ifelse(second, colsUnits, rowsUnits)
    } else {
      found <- match(vertexNames, units$unit)
    }
    if (anyNA(found)) {
      i <- which(is.na(found))[1L]
      stopUser("vertex ", i, " of graph is named \"", vertexNames[i], "\", which is not a unit of ",
               "the fit; give the graph the fit was made from.")
    }
    return(found)
  }
  if (!is.null(second)) {
    # Vertices of each kind, in their order, are the rows and the columns.
    found <- integer(nv)
    found[!second] <- seq_len(sum(!second))
    found[second] <- sum(!second) + seq_len(sum(second))
    if (sum(!second) != d$n[1L]) {
      stopUser("graph has ", sum(!second), " vertices of the first kind but the fit has ", d$n[1L],
               " rows; give the graph the fit was made from.")
    }
    return(found)
  }
  seq_len(nv)
}

#' The reduced graph of a blockmodel
#'
#' The clusters of a fitted blockmodel as the vertices of an igraph graph,
#' tied by the means of their blocks: the edge from cluster `k` to cluster
#' `l` carries the mean of the block of ties from `k` to `l`. This is the
#' image of the network that the blockmodel describes, ready for igraph's
#' layouts and plots.
#'
#' The graph of an undirected network (one mode, every relation
#' symmetric) is undirected, with one edge per pair of clusters; of any
#' other one-mode network, directed. It keeps the loops of the diagonal
#' blocks (a cluster's ties among its own units) unless `loops = FALSE`;
#' blocks without cells and blocks whose mean is 0 in every relation have
#' no edge, and `minMean` drops weak blocks too (a valued network has few
#' blocks of mean 0). For a two-mode fit the graph is bipartite: the row
#' clusters (vertex attribute `type` `FALSE`) tie to the column clusters.
#'
#' @param fit a `tavikFit` object, from [fitTavik()].
#' @param relation the relation whose means are the edges' `weight`: a
#'   number or a name; the first by default.
#' @param minMean edges are kept for blocks whose mean in `relation` is
#'   above `minMean` (by default every block with a mean other than 0 in
#'   some relation).
#' @param loops keep the edges of the diagonal blocks, from a cluster to
#'   itself (`TRUE`, the default), or drop them.
#' @param directed `NULL` (the default: undirected for an undirected
#'   network, as above), `TRUE` or `FALSE`. An undirected graph of a
#'   network that is not symmetric takes the block from the cluster listed
#'   first to the other.
#' @return An igraph graph with one vertex per cluster (attributes `name`,
#'   the cluster labels; `size`, its units; `mode`; `type` for a two-mode
#'   fit; `diagMean` under `diagonal = "seperate"`, the cluster's diagonal
#'   mean in `relation`) and one edge per block kept (attributes `weight`,
#'   the block mean in `relation`; `cells`; with several relations one
#'   attribute per relation, named as the relations, holding their means).
#' @seealso [tidy.tavikFit()] for the same blocks as a data frame,
#'   [addClusters()].
#' @examples
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   fit <- fitTavik(notesBorrowing, nClu = 3, diagonal = "ignore", nStarts = 5, seed = 1)
#'   g <- reducedGraph(fit)
#'   igraph::as_data_frame(g)
#'   # the karate club is undirected; its strong ties between clusters only
#'   clubs <- fitTavik(karate, nClu = 3, nStarts = 5, seed = 1)
#'   igraph::as_data_frame(reducedGraph(clubs, minMean = 0.5, loops = FALSE))
#' }
#' @export
reducedGraph <- function(fit, relation = 1L, minMean = NULL, loops = TRUE, directed = NULL) {
  d <- fitModelData(fit, values = FALSE)
  needPackage("igraph", "reducedGraph()")
  r <- matchRelation(relation, d$relNames)
  if (!is.null(minMean) && (!is.numeric(minMean) || length(minMean) != 1L || is.na(minMean))) {
    stopUser("minMean must be NULL or a single number; it is ", describeObject(minMean), ".")
  }
  loops <- checkFlag(loops, "loops")
  if (!is.null(directed)) directed <- checkFlag(directed, "directed")
  if (is.null(directed)) directed <- d$twoMode || !symmetricNetwork(fit$network)
  blocks <- blockTable(fit)
  blocks <- blocks[blocks$part == "block", ]
  blocks$row.cluster <- as.character(blocks$row.cluster)
  blocks$col.cluster <- as.character(blocks$col.cluster)
  first <- blocks[blocks$relation == d$relNames[r], ]
  firstKey <- paste(first$row.cluster, first$col.cluster, sep = "\r")
  # Means of every relation, one column each, in the order of `first`.
  means <- vapply(d$relNames, function(rel) {
    b <- blocks[blocks$relation == rel, ]
    b$mean[match(firstKey, paste(b$row.cluster, b$col.cluster, sep = "\r"))]
  }, numeric(nrow(first)))
  if (!is.matrix(means)) means <- matrix(means, nrow(first))
  keep <- first$cells > 0 & if (is.null(minMean)) rowSums(means != 0, na.rm = TRUE) > 0 else
    !is.na(first$mean) & first$mean > minMean
  k <- match(first$row.cluster, d$rowLabels)
  l <- match(first$col.cluster, d$colLabels)
  if (!d$twoMode && !loops) keep <- keep & k != l
  # One edge per pair of clusters: the block above the diagonal, or on it.
  if (!directed && !d$twoMode) keep <- keep & k <= l
  edges <- data.frame(from = first$row.cluster[keep], to = first$col.cluster[keep],
                      weight = first$mean[keep], cells = first$cells[keep],
                      stringsAsFactors = FALSE)
  if (length(d$relNames) > 1L) {
    for (k in seq_along(d$relNames)) edges[[d$relNames[k]]] <- means[keep, k]
  }
  vertices <- clusterVertices(d, r)
  igraph::graph_from_data_frame(edges, directed = directed, vertices = vertices)
}

# TRUE when every relation of a one-mode network (rows x columns x
# relations) is symmetric.
symmetricNetwork <- function(values) {
  if (isSparseNetwork(values)) {
    # A sparse fit's relations, compared with their transposes tie by tie
    # (their patterns exactly, their values as isSymmetric() compares a
    # dense matrix's).
    relations <- if (is.list(values)) values else list(values)
    return(all(vapply(relations, function(m) {
      if (nrow(m) != ncol(m)) return(FALSE)
      m <- methods::as(m, "CsparseMatrix")
      tm <- Matrix::t(m)
      identical(m@p, tm@p) && identical(m@i, tm@i) &&
        isTRUE(all.equal(as.numeric(m@x), as.numeric(tm@x), tolerance = 100 * .Machine$double.eps))
    }, logical(1))))
  }
  if (dim(values)[1L] != dim(values)[2L]) return(FALSE)
  all(vapply(seq_len(dim(values)[3L]), function(r) isSymmetric(unname(values[, , r])), logical(1)))
}

# The clusters as a vertex table: name, size, mode, and type (two-mode) or
# diagMean ("seperate").
clusterVertices <- function(d, r) {
  labels <- if (d$twoMode) c(d$rowLabels, d$colLabels) else d$rowLabels
  sizes <- unlist(lapply(seq_along(d$nClu), function(m) tabulate(d$cluByMode[[m]], d$nClu[m])))
  vertices <- data.frame(name = labels, size = sizes, mode = rep(d$modeNames, d$nClu),
                         stringsAsFactors = FALSE)
  if (d$twoMode) vertices$type <- rep(c(FALSE, TRUE), d$nClu)
  if (!is.null(d$diagMeans)) vertices$diagMean <- unname(d$diagMeans[, r])
  vertices
}

# A relation by number or name.
matchRelation <- function(relation, relNames) {
  r <- matchNameOrNumber(relation, relNames)
  if (!is.na(r)) return(r)
  stopUser("relation must be the number (1..", length(relNames), ") or name of a relation of the fit (",
           quoteWords(relNames), "); it is ",
           if (length(relation) == 1L && is.character(relation)) paste0("\"", relation, "\"") else
             if (length(relation) == 1L && is.numeric(relation)) format(relation) else
               describeObject(relation), ".")
}
