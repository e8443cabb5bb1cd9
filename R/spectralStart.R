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
# Large profiles are decomposed by a fixed number of block power
# iterations (see subspaceIteration()), whose cost is known after its first
# product: a decomposition that would not end within its share of the time
# left is not begun beyond that product, and the fit's spectral starts are
# then k-means++ starts (recorded as such). The decomposition is made once
# per process and fit, kept in the plan cache, and takes no random numbers
# of the fit's streams (its starting block comes from a fixed seed of its
# own), so every process makes the same one; the k-means of each start draws
# its centres from the start's stream.

# k-means in the embedding falls into its own merged and split clusters as
# often as k-means over blocks: with 5 starts on all of 100,000 units of 8
# planted clusters, 2 of 6 seeds stopped in one. The best of a few starts
# on a sample of the units finds the planted clusters: on 100,000 units of
# 10 planted clusters, the best of 5 starts on 10,000 units reached the
# planted clusters as often as the best of 50 (6 seeds of 6, 0.25 s against
# 2.1 s), and each fit start is a draw of its own besides. The other units
# then join their nearest centre (one distance per unit and centre, 0.02 s
# there, where a k-means over all units took 0.5 s): the engine's runs move
# them on from there.
# The sample's k-means is then most of a spectral start's cost, and the
# best of 3 starts is kept: on that network the 10-start fit ended at the
# same criterion from 3 as from 5 (0.6 s less of about 8 s); a smaller
# sample costs the engine's runs more than it saves (5,000 units: 1.7 s
# less in the starts, 1.25 s more in the runs). See bench/scale.R for the
# planted networks at scale.
# A mode that the sample holds whole is clustered by the best of
# `spectralWholeStarts` starts, as before the sample's starts were cut, so
# that spectral fits of small networks stay as they were (50 starts on 1200
# units take 0.06 s).
spectralSampleUnits <- 10000L
spectralKmeansStarts <- 3L
spectralWholeStarts <- 50L
spectralKmeansIterations <- 50L
# Profiles of at most this many cells are decomposed in full by LAPACK (as a
# dense matrix of at most 8 MB); larger ones by subspace iteration.
spectralDenseCells <- 1e6
# The subspace iteration: a block of d + `spectralOversample` columns,
# multiplied `spectralIterations` times by P P' after its first product.
# On a planted network of 100,000 units and 8 clusters, fits from its
# starts ended within 3 of those from a converged decomposition (criterion
# about 1e7) with 4 iterations; see bench/results/spectral-note.md.
spectralIterations <- 4L
spectralOversample <- 8L
# Columns of the block multiplied at a time.
spectralChunkColumns <- 8L
# The seed of the starting block (the generator's kinds set with it).
spectralBlockSeed <- 20270102L
# The share of the time left to the fit's deadline that the decomposition
# may take: of 16 dimensions (8 clusters), it took 2.8 s at 100,000 units and
# 10 ties per unit, 39 s at 1,000,000 units (one core); at 40% the 120-s fits
# of 1,000,000 units and 12 or 16 clusters (24 and 32 dimensions) gave it up,
# and one of them, of k-means++ starts, ended 143 above the planted
# partition's criterion (ARI 0.63); at 60% it made the decomposition and
# ended 0.06 above it (ARI 0.98), with two spectral starts.
spectralBudgetShare <- 0.6

# Whether spectral starts can be made for the fit: every mode's embedding
# is made (here, once per plan cache) within its share of the time left to
# `deadline`.
spectralReady <- function(problem, cache, deadline = Inf) {
  !isFALSE(spectralEmbeddings(problem, cache, deadline))
}

# The embeddings of every mode (a matrix per mode, NULL for a mode of one
# cluster or of as many clusters as units), made once and kept in `cache`.
# A decomposition that fails, or that would not end within
# `spectralBudgetShare` of the time left to `deadline`, leaves FALSE in the
# cache: the fit's spectral starts are then k-means++ starts.
spectralEmbeddings <- function(problem, cache, deadline = Inf) {
  if (is.null(cache$spectral)) {
    profiles <- cachedProfiles(cache, problem)
    due <- if (is.finite(deadline)) now() + spectralBudgetShare * max(0, deadline - now()) else Inf
    embeddings <- tryCatch(lapply(seq_along(problem$n), function(m) {
      k <- problem$nClu[m]
      if (k <= 1L || k >= problem$n[m]) NULL else modeEmbedding(profiles[[m]], k, due)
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
# and at or below it on three. Large profiles are decomposed by
# subspaceIteration(), which stops with an error when it would not end by
# `due`.
modeEmbedding <- function(p, k, due = Inf) {
  d <- min(2L * k, nrow(p), ncol(p))
  sparse <- methods::is(p, "sparseMatrix")
  rowMass <- if (sparse) Matrix::rowSums(abs(p)) else rowSums(abs(p))
  colMass <- if (sparse) Matrix::colSums(abs(p)) else colSums(abs(p))
  if (d < 1L || !any(rowMass > 0)) return(matrix(0, nrow(p), 1L))
  rowScale <- 1 / sqrt(rowMass + mean(rowMass))
  colScale <- 1 / sqrt(colMass + mean(colMass))
  p <- if (sparse) Matrix::Diagonal(x = rowScale) %*% p %*% Matrix::Diagonal(x = colScale) else
    p * rowScale * rep(colScale, each = nrow(p))
  full <- as.numeric(nrow(p)) * ncol(p) <= spectralDenseCells ||
    d + spectralOversample >= min(dim(p)) - 1L
  s <- if (full) base::svd(as.matrix(p), nu = d, nv = 0L) else subspaceIteration(p, d, due)
  u <- s$u[, seq_len(min(d, ncol(s$u), length(s$d))), drop = FALSE]
  if (!ncol(u) || anyNA(u)) stop("the decomposition gave no usable singular vectors")
  e <- u * rep(s$d[seq_len(ncol(u))], each = nrow(u))
  length <- sqrt(rowSums(e^2))
  e / ifelse(length > 0, length, 1)
}

# The d leading left singular vectors and values of `p` (dense or sparse,
# more than d + `spectralOversample` rows and columns), approximately: a
# block Y of l = d + `spectralOversample` columns, first drawn from the
# normal distribution, is multiplied by P P' and made orthonormal,
# `spectralIterations` times after its first product; then the
# eigenvectors of the l x l matrix Q' P P' Q turn Q into the
# approximate singular vectors, and the square roots of its eigenvalues
# are the values. Convergence on the leading k dimensions goes as
# (s[l + 1] / s[k])^2 per iteration, so the oversampled block converges
# where the leading values lie close together (a planted network's), which
# a decomposition that converges value by value does slowly.
#
# The products are made `spectralChunkColumns` columns at a time (the
# same entries, each a sum over the same cells in the same order; the
# intermediate P' Y then takes 2 N x 8 numbers). The whole costs about
# (`spectralIterations` + 2) l / `spectralChunkColumns` times the first
# chunk: when that would not end by `due`, it is given up with an error
# after that chunk (and after any chunk once twice the time to `due` is
# spent).
subspaceIteration <- function(p, d, due = Inf) {
  l <- d + spectralOversample
  callerState <- seedRandomState(spectralBlockSeed)
  y <- matrix(stats::rnorm(nrow(p) * l), nrow(p), l)
  restoreRandomState(callerState)
  cross <- if (methods::is(p, "sparseMatrix")) function(q) as.matrix(Matrix::crossprod(p, q)) else
    function(q) crossprod(p, q)
  chunks <- split(seq_len(l), (seq_len(l) - 1L) %/% spectralChunkColumns)
  began <- now()
  product <- function(q, check = FALSE) {
    out <- matrix(0, nrow(q), ncol(q))
    for (j in chunks) {
      started <- now()
      out[, j] <- as.matrix(p %*% cross(q[, j, drop = FALSE]))
      if (check && now() + (now() - started) * ((spectralIterations + 2) * length(chunks) - 1) >= due) {
        stop("the decomposition would not end within its share of the time")
      }
      # A machine that slows down after the first chunk: given up once twice
      # the share is spent.
      if (now() >= due + (due - began)) stop("the decomposition took twice its share of the time")
      check <- FALSE
    }
    out
  }
  y <- product(y, check = is.finite(due))
  # Between products the block only needs columns of about one length that
  # are far from dependent (the next product's span is that of its
  # columns): one Cholesky pass does. The block that gives the values is
  # made orthonormal by two.
  for (i in seq_len(spectralIterations)) y <- product(orthonormalColumns(y, passes = 1L))
  q <- orthonormalColumns(y)
  h <- crossprod(q, product(q))
  eig <- eigen((h + t(h)) / 2, symmetric = TRUE)
  keep <- seq_len(d)
  list(u = q %*% eig$vectors[, keep, drop = FALSE], d = sqrt(pmax(eig$values[keep], 0)))
}

# Orthonormal columns spanning those of `y`: Cholesky factors of the cross
# products, `passes` times (one pass leaves them orthonormal only to about
# the square of the condition number times the rounding error, two to about
# the rounding error); by a QR decomposition when the columns are near
# dependent and a factor fails.
orthonormalColumns <- function(y, passes = 2L) {
  once <- function(y) {
    r <- tryCatch(chol(crossprod(y)), error = function(e) NULL)
    if (is.null(r) || anyNA(r) || min(abs(diag(r))) <= 1e-8 * max(abs(diag(r)))) return(NULL)
    y %*% backsolve(r, diag(ncol(y)))
  }
  q <- y
  for (i in seq_len(passes)) if (!is.null(q)) q <- once(q)
  if (is.null(q)) qr.Q(qr(y)) else q
}

# Labels 1..k of one mode by k-means on the embedding `e` (NULL: the mode
# has one cluster, or as many as units), every cluster non-empty: for a
# mode of more than `sampleUnits` units, the best of
# `spectralKmeansStarts` starts on a sample of `sampleUnits` units, then
# every unit outside the sample joins its nearest centre (the first of
# equally near ones); a smaller mode by the best of `spectralWholeStarts`
# starts on all its units. Units at the same place count once in the
# choice of centres; with fewer places than clusters, the clusters left
# empty each take a unit drawn from the largest cluster. k-means' warnings
# (iterations or transfers spent) only leave the start less polished.
spectralLabels <- function(e, n, k, sampleUnits = spectralSampleUnits) {
  if (k == 1L) return(rep(1L, n))
  if (k >= n) return(seq_len(n))
  quietly <- function(expr) withCallingHandlers(expr, warning = function(w) invokeRestart("muffleWarning"))
  sample <- if (n > sampleUnits) sort(sample.int(n, sampleUnits)) else seq_len(n)
  x <- e[sample, , drop = FALSE]
  distinct <- unique(x)
  if (length(sample) < n && nrow(distinct) < k) {
    sample <- seq_len(n)
    x <- e
    distinct <- unique(x)
  }
  labels <- if (nrow(distinct) == 1L) rep(1L, n) else {
    starts <- if (length(sample) == n) spectralWholeStarts else spectralKmeansStarts
    fit <- quietly(bestKmeans(x, distinct, min(k, nrow(distinct)), starts))
    if (length(sample) == n) fit$cluster else nearestCentres(e, fit$centers, sample, fit$cluster)
  }
  for (empty in which(tabulate(labels, k) == 0L)) {
    donors <- which(labels == which.max(tabulate(labels, k)))
    labels[donors[sample.int(length(donors), 1L)]] <- empty
  }
  labels
}

# stats::kmeans(x, k, iter.max = spectralKmeansIterations, nstart =
# starts) for starts of 2 or more, given the distinct rows of `x`, which
# kmeans() would find again (by a string per row, the most of its time
# outside its Fortran routine on a sample): each start's centres are k
# distinct rows drawn as kmeans() draws them, and the first start of the
# least total within sum of squares is kept, so the result and the random
# numbers drawn are those of that call.
bestKmeans <- function(x, distinct, k, starts) {
  best <- NULL
  for (s in seq_len(starts)) {
    centres <- distinct[sample.int(nrow(distinct), k), , drop = FALSE]
    fit <- stats::kmeans(x, centres, iter.max = spectralKmeansIterations)
    if (is.null(best) || fit$tot.withinss < best$tot.withinss) best <- fit
  }
  best
}

# The label of every row of `e` by its nearest row of `centres` (the first
# of equally near ones), the rows `sample` keeping the labels `sampleLabels`
# that k-means gave them (k-means may leave a unit where it stands when no
# move lowers its sum, though another centre lies as near).
nearestCentres <- function(e, centres, sample, sampleLabels) {
  labels <- max.col(-squaredDistances(e, centres), "first")
  labels[sample] <- sampleLabels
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
