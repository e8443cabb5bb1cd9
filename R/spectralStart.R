# Spectral starts: every mode's units placed by a truncated singular value
# decomposition of their profiles (see startProfiles()), then clustered by
# k-means in that embedding.
#
# A mode's profiles hold, side by side, each unit's row and column of the
# network in every relation (for a two-mode network, a mode's rows reach
# only the other mode's units, so each mode is seen from its own side).
# Their rank-d approximation U D V' keeps the distances between units'
# profiles (each row and column first divided by the square root of its
# sum, see modeEmbedding()) as well as d dimensions can, and those distances
# are those of the rows of U D: units tied to the same others alike
# (positions, not only densely tied communities) lie close. A blockmodel of
# k clusters has block means of rank at most k in every direction, so about
# k dimensions hold the planted part of the profiles (2 k are kept, see
# modeEmbedding()). k-means on the rows of U D then finds the clusters, so
# a start reaches partitions that merge no two positions and split none,
# which starts near a random partition rarely do on large networks.
#
# The decomposition is made once per process and fit, kept in the plan
# cache, and takes no random numbers (the package's own start vector is
# fixed), so every process makes the same one; the k-means of each start
# draws its centres from the start's stream. Without the decomposition's
# package (a suggested one), a spectral start is made as a k-means++ start
# on the same profiles, and is recorded as such.

# The package that makes the truncated decomposition.
spectralPackage <- "RSpectra"
# k-means in the embedding falls into its own merged and split clusters as
# often as k-means over blocks: with 5 starts on all of 100,000 units of 8
# planted clusters, 2 of 6 seeds stopped in one. The best of many starts
# on a sample of the units finds the planted clusters in all 6 at a sixth of
# the time (0.2 s), and one run on all units from its centres finishes.
spectralSampleUnits <- 10000L
spectralKmeansStarts <- 50L
spectralKmeansIterations <- 50L
# Profiles of at most this many cells are decomposed in full by LAPACK (as a
# dense matrix of at most 8 MB); larger ones by the truncated decomposition.
spectralDenseCells <- 1e6

# Whether spectral starts can be made for the fit: the decomposition's
# package is installed and every mode's embedding is made (here, once per
# plan cache). The package's name is read from the cache when it holds one,
# so that a test can name a package that is not installed.
spectralReady <- function(problem, cache) {
  package <- if (is.null(cache$spectralPackage)) spectralPackage else cache$spectralPackage
  if (!requireNamespace(package, quietly = TRUE)) return(FALSE)
  !isFALSE(spectralEmbeddings(problem, cache))
}

# The embeddings of every mode (a matrix per mode, NULL for a mode of one
# cluster or of as many clusters as units), made once and kept in `cache`.
# A decomposition that fails leaves FALSE in the cache: the fit's spectral
# starts are then k-means++ starts.
spectralEmbeddings <- function(problem, cache) {
  if (is.null(cache$spectral)) {
    profiles <- cachedProfiles(cache, problem)
    embeddings <- tryCatch(lapply(seq_along(problem$n), function(m) {
      k <- problem$nClu[m]
      if (k <= 1L || k >= problem$n[m]) NULL else modeEmbedding(profiles[[m]], k)
    }), error = function(e) FALSE)
    cache$spectral <- embeddings
    releaseMemory(length(problem$M))
  }
  cache$spectral
}

# The rows of U D of a rank-d decomposition of the profiles `p` (dense or
# sparse), d = 2 k where the profiles allow it, after every row and column
# of the profiles is divided by the square root of its sum of absolute
# values plus the mean of those sums; then every row of U D divided by its
# length. Undivided, the leading singular vectors of a sparse network gather
# on its units of most ties (a decomposition of 100,000 units and 10 ties
# each found 6 of 8 planted clusters; divided so, all 8), and units of many
# and of few ties to the same clusters lie apart along one line until their
# rows are brought to one length. The second k dimensions hold what a
# planted structure leaves beyond its first k: on four networks of 100,000
# units that fits from k dimensions ended 0.1 to 800 above the planted
# partition's criterion, runs from 2 k normalised rows ended 80 above on one
# and at or below it on three. The decomposition's warnings (too few
# singular values converged) only make the embedding coarser: the values
# found are used.
modeEmbedding <- function(p, k) {
  d <- min(2L * k, nrow(p), ncol(p))
  sparse <- methods::is(p, "sparseMatrix")
  rowMass <- if (sparse) Matrix::rowSums(abs(p)) else rowSums(abs(p))
  colMass <- if (sparse) Matrix::colSums(abs(p)) else colSums(abs(p))
  if (d < 1L || !any(rowMass > 0)) return(matrix(0, nrow(p), 1L))
  rowScale <- 1 / sqrt(rowMass + mean(rowMass))
  colScale <- 1 / sqrt(colMass + mean(colMass))
  p <- if (sparse) Matrix::Diagonal(x = rowScale) %*% p %*% Matrix::Diagonal(x = colScale) else
    p * rowScale * rep(colScale, each = nrow(p))
  full <- as.numeric(nrow(p)) * ncol(p) <= spectralDenseCells || d >= min(dim(p)) - 1L
  s <- if (full) {
    base::svd(as.matrix(p), nu = d, nv = 0L)
  } else {
    suppressWarnings(RSpectra::svds(p, d, nu = d, nv = 0L))
  }
  u <- s$u[, seq_len(min(d, ncol(s$u), length(s$d))), drop = FALSE]
  if (!ncol(u) || anyNA(u)) stop("the decomposition gave no usable singular vectors")
  e <- u * rep(s$d[seq_len(ncol(u))], each = nrow(u))
  length <- sqrt(rowSums(e^2))
  e / ifelse(length > 0, length, 1)
}

# Labels 1..k of one mode by k-means on the embedding `e` (NULL: the mode
# has one cluster, or as many as units), every cluster non-empty: the best
# of `spectralKmeansStarts` starts on a sample of `spectralSampleUnits`
# units (all of a smaller mode), then one run on all units from its centres.
# Units at the same place count once in the choice of centres; with fewer
# places than clusters, the clusters left empty each take a unit drawn from
# the largest cluster. k-means' warnings (iterations or transfers spent)
# only leave the start less polished.
spectralLabels <- function(e, n, k) {
  if (k == 1L) return(rep(1L, n))
  if (k >= n) return(seq_len(n))
  quietly <- function(expr) withCallingHandlers(expr, warning = function(w) invokeRestart("muffleWarning"))
  sample <- if (n > spectralSampleUnits) sort(sample.int(n, spectralSampleUnits)) else seq_len(n)
  if (length(sample) < n && sum(!duplicated(e[sample, , drop = FALSE])) < k) sample <- seq_len(n)
  places <- sum(!duplicated(e[sample, , drop = FALSE]))
  labels <- if (places == 1L) rep(1L, n) else {
    fit <- quietly(stats::kmeans(e[sample, , drop = FALSE], min(k, places),
                                 iter.max = spectralKmeansIterations, nstart = spectralKmeansStarts))
    if (length(sample) == n) fit$cluster else {
      whole <- tryCatch(quietly(stats::kmeans(e, fit$centers, iter.max = spectralKmeansIterations)),
                        error = function(err) NULL)
      if (is.null(whole)) max.col(-squaredDistances(e, fit$centers), "first") else whole$cluster
    }
  }
  for (empty in which(tabulate(labels, k) == 0L)) {
    donors <- which(labels == which.max(tabulate(labels, k)))
    labels[donors[sample.int(length(donors), 1L)]] <- empty
  }
  labels
}

# A spectral start over all modes, counted from 0 as the routines count.
# The caller has checked spectralReady().
spectralStart <- function(problem, cache) {
  embeddings <- spectralEmbeddings(problem, cache)
  offsets <- modeOffsets(problem$nClu)
  unlist(lapply(seq_along(problem$n), function(m) {
    spectralLabels(embeddings[[m]], problem$n[m], problem$nClu[m]) - 1L + offsets[m]
  }), use.names = FALSE)
}
