# Starts for networks held sparse: the units' profiles as sparse matrices,
# on which Ward's method and k-means++ seeding (strategies.R) work with
# sparse products, so that the cost and the memory of a start grow with the
# ties and the units, never with the square of the units.
#
# A sparse profile is a unit's row and column of the network as they are,
# not centred on the relation's mean as the dense profiles are: shifting
# every cell of a column by one constant changes no distance between units
# and no distance from a unit to a mean of units, so the clusterings are
# those of the centred profiles, but the profiles stay sparse. Unless
# diagonal is "same", the tie of a unit with itself is left out (counted 0)
# rather than set to the mean, and no columns are thinned out: a sparse
# profile costs its ties only.

# The profiles of the starts: dense ones from the dense cube when the
# problem has one, and from a dense copy of a sparse network whose cube is
# small (see denseCopyIsSmall()), so that a small network gets the same
# starts, and the same fit for a seed, whatever form it came in; else
# sparse ones.
startProfiles <- function(problem) {
  if (!is.null(problem$M)) return(unitProfiles(problem))
  if (denseCopyIsSmall(sum(problem$n), problem$nRel)) return(unitProfiles(withDenseCopy(problem)))
  sparseProfiles(problem)
}

# One sparse matrix per mode, units of the mode x (2 x units x relations):
# for every relation the unit's ties to every unit, then from every unit, a
# cell weighed by the square root of the weight of its pair of modes.
# Values and weights are first scaled by powers of two to at most 1, so that
# no square or sum of the distances overflows; the scaling is exact.
sparseProfiles <- function(problem) {
  # A worker of a cluster may not have loaded Matrix, whose classes the
  # profiles are made of; the session that read the network has it.
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    stopUser("sparse profiles need the Matrix package, which is not installed here.")
  }
  net <- problem$sumsNet
  N <- net$nUnits
  modes <- rep(seq_along(problem$n), problem$n)
  firstUnit <- modeOffsets(problem$n)
  units <- lapply(seq_along(problem$n), function(m) firstUnit[m] + seq_len(problem$n[m]))
  valueExponent <- binaryExponent(unlist(net$x, use.names = FALSE))
  weightExponent <- binaryExponent(problem$sumsW)
  weightExponent <- weightExponent + weightExponent %% 2L
  pieces <- lapply(units, function(u) list())
  for (r in seq_along(net$x)) {
    a <- methods::new("dgCMatrix", i = net$i[[r]], p = net$p[[r]],
                      x = scaleByPowerOfTwo(net$x[[r]], -valueExponent), Dim = c(N, N))
    if (problem$diagonal != "same") a <- Matrix::drop0(a - Matrix::Diagonal(x = Matrix::diag(a)))
    sw <- sqrt(scaleByPowerOfTwo(problem$sumsW[, , r], -weightExponent))
    sw <- matrix(sw, length(problem$n))
    for (m in seq_along(units)) {
      u <- units[[m]]
      to <- a[u, , drop = FALSE] %*% Matrix::Diagonal(x = sw[m, modes])
      from <- Matrix::t(a[, u, drop = FALSE]) %*% Matrix::Diagonal(x = sw[modes, m])
      pieces[[m]] <- c(pieces[[m]], list(to, from))
    }
  }
  profiles <- lapply(pieces, function(parts) {
    methods::as(Matrix::drop0(Reduce(methods::cbind2, parts)), "CsparseMatrix")
  })
  structure(profiles, class = "sparseProfiles")
}
