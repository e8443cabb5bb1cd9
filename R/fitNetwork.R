# The network a fit keeps, dense array or sparse matrices, as the methods
# read it.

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
  observeStep("dense")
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
