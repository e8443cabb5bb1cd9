# The start strategies: random starts, units' profiles, structural-
# equivalence starts by Ward's method, k-means++ seeding on the profiles, and
# the perturbations of the search, which move a share of units to other
# clusters of their mode. Every partition is counted from 0 over all modes,
# as the routines count, and leaves no cluster empty.

# How messages name the ways a start was made.
strategyWords <- c(random = "random start", structural = "structural start",
                   kmeanspp = "k-means++ start", spectral = "spectral start", perturbation = "perturbed start",
                   given = "the starting partition (argument start)")

# The kind of the fit's fresh start number `fresh` (from 1) under
# `strategy`: "random", "structural", "kmeanspp" or "spectral" make every
# fresh start so; "mixed" makes a structural start first, then k-means++
# and random starts in turn, and on a network at scale (see atScale()) a
# spectral start every time.
freshKind <- function(strategy, fresh, atScale = FALSE) {
  if (strategy != "mixed") return(strategy)
  if (atScale) return("spectral")
  if (fresh == 1L) "structural" else if (fresh %% 2L == 0L) "kmeanspp" else "random"
}

# Networks held sparse with at least `mixTuning$scaleUnits` units are at
# scale, where the default mix of starts is made of spectral starts. On
# planted networks of 100,000 units and 10 ties per unit, a 30-s fit of the
# mix of small networks reached the planted partition's criterion on 7 of
# 10, of spectral starts on 10 of 10, and on 5 of 5 networks of 1,000,000
# units in 120 s (bench/results/scale-summary.md); on 10,000 units the mix
# of small networks ends well below it (bench/defaults.R), and keeps its
# fits. In an environment, so that the tests can put small networks at
# scale.
mixTuning <- new.env(parent = emptyenv())
mixTuning$scaleUnits <- 50000L

# Whether the fit of `problem` is at scale: held sparse (no dense cube) with
# at least `units` units.
atScale <- function(problem, units = mixTuning$scaleUnits) {
  is.null(problem$M) && sum(problem$n) >= units
}

# Profiles wider than this are cut down to evenly spaced columns: a mode's
# profiles then take at most 16 kB per unit, and the distances between units
# cost at most 2000 products per pair, while 2000 columns still hold the
# ties of many units.
maxProfileColumns <- 2000L
# Modes with more units than this are clustered by Ward's method on a sample
# of them: its distances grow with the square of the units (1000 units: half
# a million pairs, 8 MB) and its time faster, the rest join the nearest
# cluster at the cost of one distance per unit and cluster.
maxWardUnits <- 1000L

# Later structural starts of a fit cluster a random two thirds of a mode's
# units: enough of them to keep its structure, few enough that the starts
# differ from each other.
laterStructuralUnits <- function(n) {
  ceiling(2 * n / 3)
}

# One random partition, counted from 0 as the routines count: in every mode,
# a random permutation gives each cluster one unit first, and the other units
# fall into clusters drawn uniformly. So no cluster is empty.
drawStart <- function(n, nClu) {
  observeStep("draw")
  offsets <- modeOffsets(nClu)
  unlist(lapply(seq_along(n), function(m) {
    size <- n[m]
    k <- nClu[m]
    units <- sample.int(size)
    labels <- integer(size)
    labels[units[seq_len(k)]] <- seq_len(k)
    labels[units[-seq_len(k)]] <- sample.int(k, size - k, replace = TRUE)
    labels - 1L + offsets[m]
  }), use.names = FALSE)
}

# The units' profiles, one matrix per mode: row i holds the ties of unit i
# to every unit and from every unit, relation after relation (its row and its
# column of the network, side by side). A cell counts as sqrt(weight) times
# its deviation from its relation's mean, so that cells weigh in the
# distances as they weigh in the criterion and a cell of weight 0 sits at
# the mean. Unless diagonal is "same" the cell of a unit with itself sits at
# the mean too. A column in which no unit of the mode has a cell of positive
# weight (in a two-mode network, the cells within a mode) tells the units
# nothing and is left out; of more than `maxProfileColumns` columns, evenly
# spaced ones are kept. The columns are chosen before any is made, so the
# profiles never take more memory than that, and they take no random numbers.
# Values and weights are first scaled by powers of two to at most 1, so that
# no square or sum of the distances overflows whatever their size; the
# scaling is exact, so the starts are those of the unscaled profiles.
unitProfiles <- function(problem) {
  profiles <- makeProfiles(problem)
  # The masks and blocks of the network made on the way are dead now: their
  # memory goes back before a routine makes its transposed copies.
  releaseMemory(length(problem$M))
  profiles
}

makeProfiles <- function(problem) {
  firstUnit <- modeOffsets(problem$n)
  units <- lapply(seq_along(problem$n), function(m) firstUnit[m] + seq_len(problem$n[m]))
  valueExponent <- binaryExponent(problem$M)
  # An even exponent, so that the square roots of the weights scale exactly.
  weightExponent <- binaryExponent(problem$W)
  weightExponent <- weightExponent + weightExponent %% 2L
  columns <- lapply(profileColumns(problem, units), thinColumns)
  pieces <- lapply(units, function(u) list())
  for (r in seq_len(dim(problem$M)[3L])) {
    mu <- relationMean(problem, r, valueExponent)
    releaseMemory(length(problem$M))
    # Only the blocks of the chosen columns are read and scaled, cell by cell
    # as the whole relation would be.
    x <- function(rows, cols) scaleByPowerOfTwo(cubeBlock(problem$M, rows, cols, r), -valueExponent)
    w <- function(rows, cols) scaleByPowerOfTwo(cubeBlock(problem$W, rows, cols, r), -weightExponent)
    for (m in seq_along(units)) {
      u <- units[[m]]
      to <- columns[[m]][[r]]$rows
      from <- columns[[m]][[r]]$cols
      tiesTo <- sqrt(w(u, to)) * (x(u, to) - mu)
      tiesFrom <- t(sqrt(w(from, u)) * (x(from, u) - mu))
      if (problem$diagonal != "same") {
        self <- which(u %in% to)
        tiesTo[cbind(self, match(u[self], to))] <- 0
        self <- which(u %in% from)
        tiesFrom[cbind(self, match(u[self], from))] <- 0
      }
      pieces[[m]] <- c(pieces[[m]], list(tiesTo, tiesFrom))
    }
  }
  lapply(pieces, function(parts) {
    p <- do.call(cbind, parts)
    # Units alike in every column are alike in one column of zeros.
    if (ncol(p)) p else matrix(0, nrow(p), 1L)
  })
}

# Relation r of a units x units x relations cube, as a matrix.
relationSlice <- function(cube, r) {
  cubeBlock(cube, seq_len(dim(cube)[1L]), seq_len(dim(cube)[2L]), r)
}

# The cells `rows` x `cols` of relation r of a cube, as a matrix without
# dimnames (the routines' cube may carry the caller's).
cubeBlock <- function(cube, rows, cols, r) {
  x <- cube[rows, cols, r]
  if (is.matrix(x) && is.null(dimnames(x))) return(x)
  dim(x) <- c(length(rows), length(cols))
  x
}

# The mean of the cells of relation r that count in the profiles, scaled
# by 2^-e, as mean() of those cells of the scaled relation. With one
# relation the cells are read from the cube itself, and the product, of a
# vector nothing else refers to, reuses its memory.
relationMean <- function(problem, r, e) {
  counted <- weighedCells(problem, r)
  if (!any(counted)) return(0)
  if (abs(e) > 1000L) return(mean(scaleByPowerOfTwo(relationSlice(problem$M, r)[counted], -e)))
  if (dim(problem$M)[3L] == 1L) mean(problem$M[counted] * 2^-e) else
    mean(relationSlice(problem$M, r)[counted] * 2^-e)
}

# The cells of relation r that count in the profiles: those of positive
# weight, without the diagonal unless diagonal is "same".
weighedCells <- function(problem, r) {
  w <- if (dim(problem$W)[3L] == 1L) problem$W > 0 else relationSlice(problem$W, r) > 0
  dim(w) <- dim(problem$W)[1:2]
  if (problem$diagonal != "same") diag(w) <- FALSE
  w
}

# The columns of every mode that carry weight, relation by relation: the
# units its units have ties to (rows) and ties from (cols).
profileColumns <- function(problem, units) {
  nRel <- dim(problem$M)[3L]
  columns <- lapply(units, function(u) vector("list", nRel))
  for (r in seq_len(nRel)) {
    w <- weighedCells(problem, r)
    for (m in seq_along(units)) {
      # A mode of all units reads the mask as it is, without a copy.
      whole <- length(units[[m]]) == nrow(w)
      columns[[m]][[r]] <- list(rows = which(colSums(if (whole) w else w[units[[m]], , drop = FALSE]) > 0),
                                cols = which(rowSums(if (whole) w else w[, units[[m]], drop = FALSE]) > 0))
    }
    rm(w)
    releaseMemory(length(problem$M))
  }
  columns
}

# One mode's columns (by relation, rows and cols) cut to `maxProfileColumns`
# evenly spaced ones over all of them.
thinColumns <- function(byRelation) {
  sizes <- unlist(lapply(byRelation, lengths))
  total <- sum(sizes)
  if (total <= maxProfileColumns) return(byRelation)
  chosen <- unique(round(seq(1, total, length.out = maxProfileColumns)))
  part <- rep(seq_along(sizes), sizes)
  within <- seq_len(total) - modeOffsets(sizes)[part]
  kept <- split(within[chosen], factor(part[chosen], levels = seq_along(sizes)))
  lapply(seq_along(byRelation), function(r) {
    list(rows = byRelation[[r]]$rows[kept[[2L * r - 1L]]],
         cols = byRelation[[r]]$cols[kept[[2L * r]]])
  })
}

# Squared Euclidean distances from every row of `p` to every row of
# `centres`, as a dense matrix: both are matrices, or sparse matrices of the
# Matrix package (sparse profiles, see startsAtScale.R), whose products are
# made sparse.
squaredDistances <- function(p, centres) {
  # Base R's functions for matrices: the Matrix package's generics cost more
  # to dispatch than the product of small profiles takes.
  d <- if (is.matrix(p) && is.matrix(centres)) {
    outer(rowSums(p^2), rowSums(centres^2), `+`) - 2 * tcrossprod(p, centres)
  } else {
    outer(Matrix::rowSums(p^2), Matrix::rowSums(centres^2), `+`) -
      2 * as.matrix(Matrix::tcrossprod(p, centres))
  }
  d[d < 0] <- 0
  d
}

# Labels 1..k of one mode by Ward's method on the profiles `p` (dense or
# sparse), cut at k clusters. `chosen` (NULL, or sorted row numbers of at
# least k units) gives the units that are clustered; every other unit joins
# the cluster with the nearest mean profile. `distances`: the squared
# distances between the chosen units when they are at hand (see
# modeDistances()). The cut of a tree has k non-empty clusters, and joining
# units empties none.
wardLabels <- function(p, k, chosen = NULL, distances = NULL) {
  n <- nrow(p)
  if (k == 1L) return(rep(1L, n))
  if (k == n) return(seq_len(n))
  if (is.null(chosen)) chosen <- seq_len(n)
  if (is.null(distances)) {
    q <- p[chosen, , drop = FALSE]
    distances <- squaredDistances(q, q)
  }
  tree <- stats::hclust(stats::as.dist(sqrt(distances)), method = "ward.D2")
  labels <- integer(n)
  labels[chosen] <- as.integer(stats::cutree(tree, k))
  rest <- setdiff(seq_len(n), chosen)
  if (length(rest)) {
    centres <- meanProfiles(p[chosen, , drop = FALSE], labels[chosen], k)
    labels[rest] <- max.col(-squaredDistances(p[rest, , drop = FALSE], centres), "first")
  }
  labels
}

# The mean profile of each of the clusters 1..k (all non-empty) of the rows
# of `q`, a matrix of the same kind as `q`: of sparse profiles by one sparse
# product, which never makes them dense.
meanProfiles <- function(q, labels, k) {
  sizes <- tabulate(labels, k)
  if (!methods::is(q, "sparseMatrix")) return(rowsum(q, labels, reorder = TRUE) / sizes)
  members <- Matrix::sparseMatrix(i = labels, j = seq_along(labels), x = 1 / sizes[labels],
                                  dims = c(k, length(labels)))
  members %*% q
}

# Rows of distances are made this many at a time when a time budget may cut
# them short: a block of 32 rows of 1000 units and 2000 columns takes about
# 25 ms, so the budget is overrun by at most that much; and the time of the
# first block tells whether all of them can be made in time.
distanceBlockRows <- 32L

# The squared distances between the units `chosen` of mode m (NULL: all),
# from one matrix product rather than stats::dist(), which is many times
# slower on long profiles. A mode of at most `maxWardUnits` units has the
# distances between all its units made once per fit and kept in `cache`
# (an environment, or NULL to keep nothing), so that later structural
# starts take theirs from them; the entries are the same either way, each
# the same sum in the same order. With a finite `deadline`, rows are made in
# blocks and NULL is returned when they cannot be made by then.
modeDistances <- function(p, chosen, m, cache = NULL, deadline = Inf) {
  n <- nrow(p)
  keep <- !is.null(cache) && n <= maxWardUnits
  if (keep && length(cache$distances) >= m && !is.null(cache$distances[[m]])) {
    d <- cache$distances[[m]]
    return(if (is.null(chosen)) d else d[chosen, chosen, drop = FALSE])
  }
  rows <- if (keep || is.null(chosen)) seq_len(n) else chosen
  q <- p[rows, , drop = FALSE]
  if (is.finite(deadline)) {
    d <- matrix(0, length(rows), length(rows))
    froms <- seq(1L, length(rows), by = distanceBlockRows)
    started <- now()
    for (b in seq_along(froms)) {
      # Given up once the budget is spent, or as soon as the first block
      # says the others would not be made within it.
      if (now() >= deadline) return(NULL)
      if (b == 2L && now() + (now() - started) * (length(froms) - 1L) > deadline) return(NULL)
      block <- froms[b]:min(length(rows), froms[b] + distanceBlockRows - 1L)
      d[block, ] <- squaredDistances(q[block, , drop = FALSE], q)
    }
  } else {
    d <- squaredDistances(q, q)
  }
  if (!keep) return(d)
  if (is.null(cache$distances)) cache$distances <- list()
  cache$distances[[m]] <- d
  if (is.null(chosen)) d else d[chosen, chosen, drop = FALSE]
}

# Labels 1..k of one mode by k-means++ seeding on the profiles `p` (dense
# or sparse): the first centre is a unit drawn uniformly, every further one
# a unit drawn with probability proportional to its squared distance from
# the nearest centre so far (any unit not yet a centre when all distances
# are 0). Every unit then joins the nearest centre, ties to the first; each
# centre keeps its own cluster, so none is empty even when profiles
# coincide. A centre's distances to all units cost one product, sparse for
# sparse profiles. With a finite `deadline` the seeding is given up (NULL)
# once it has passed, checked before each centre's product and before the
# units join their centres, so that it overruns by one product at most.
kmeansppLabels <- function(p, k, deadline = Inf) {
  n <- nrow(p)
  if (k == 1L) return(rep(1L, n))
  if (k == n) return(seq_len(n))
  dense <- is.matrix(p)
  # The squared norms are made once per fit when the profiles carry them.
  norms <- attr(p, "squaredNorms")
  if (is.null(norms)) norms <- if (dense) rowSums(p^2) else Matrix::rowSums(p^2)
  toUnit <- function(u) {
    d <- norms + norms[u] - 2 * as.vector(p %*% p[u, ])
    d[d < 0] <- 0
    d
  }
  # The distances to every centre are kept, so that joining the nearest
  # centre costs no second pass over dense profiles.
  toCentres <- matrix(0, n, k)
  centres <- sample.int(n, 1L)
  toCentres[, 1L] <- toUnit(centres)
  nearest <- toCentres[, 1L]
  while (length(centres) < k) {
    if (now() >= deadline) return(NULL)
    nearest[centres] <- 0
    candidates <- setdiff(seq_len(n), centres)
    weightsOf <- nearest[candidates]
    pick <- if (sum(weightsOf) > 0) candidates[sample.int(length(candidates), 1L, prob = weightsOf)] else
      candidates[sample.int(length(candidates), 1L)]
    centres <- c(centres, pick)
    toCentres[, length(centres)] <- toUnit(pick)
    nearest <- pmin(nearest, toCentres[, length(centres)])
  }
  # Sparse profiles join their centres by the distances of one product with
  # all centres, as they always have (the same partitions for a seed).
  if (!dense && now() >= deadline) return(NULL)
  if (!dense) toCentres <- squaredDistances(p, p[centres, , drop = FALSE])
  labels <- max.col(-toCentres, "first")
  labels[centres] <- seq_len(k)
  labels
}

# A structural-equivalence start over all modes. `first`: the first such
# start of a fit clusters all units of every mode (a sample of
# `maxWardUnits` when a mode has more); later ones cluster a random two
# thirds of them, so that they differ. `cache` keeps the distances of the
# fit (see modeDistances()); with a finite `deadline` the start is given up
# (NULL) when its distances are not made by then, or when it has passed
# before a mode's clustering (which at a million units joins every unit to
# the nearest of the sample's clusters, about a second).
structuralStart <- function(problem, profiles, first, cache = NULL, deadline = Inf) {
  # Ward's labels, or those of the function the option "tavik.wardLabels"
  # holds (of the same arguments), through which a start gone wrong can be
  # made on purpose.
  wardOf <- getOption("tavik.wardLabels", wardLabels)
  offsets <- modeOffsets(problem$nClu)
  labels <- vector("list", length(problem$n))
  for (m in seq_along(problem$n)) {
    n <- problem$n[m]
    k <- problem$nClu[m]
    size <- if (first) min(n, maxWardUnits) else min(n, maxWardUnits, max(k, laterStructuralUnits(n)))
    chosen <- if (size < n) sort(sample.int(n, size))
    distances <- NULL
    if (k > 1L && k < n) {
      distances <- modeDistances(profiles[[m]], chosen, m, cache, deadline)
      if (is.null(distances)) return(NULL)
    }
    if (now() >= deadline) return(NULL)
    labels[[m]] <- wardOf(profiles[[m]], k, chosen, distances) - 1L + offsets[m]
  }
  # The temporaries of the profiles' size (their squares, their rows not
  # sampled) are collected before a routine runs.
  releaseMemory(length(problem$M))
  unlist(labels, use.names = FALSE)
}

# The profiles of a fit (dense or sparse, see startProfiles()), made once
# and kept in `cache` with the squared norms of their rows, which every
# k-means++ start needs.
cachedProfiles <- function(cache, problem) {
  if (is.null(cache$profiles)) {
    profiles <- startProfiles(problem)
    for (m in seq_along(profiles)) {
      p <- profiles[[m]]
      attr(p, "squaredNorms") <- if (methods::is(p, "sparseMatrix")) Matrix::rowSums(p^2) else rowSums(p^2)
      profiles[[m]] <- p
    }
    cache$profiles <- profiles
  }
  cache$profiles
}

# What the starts of a fit make once and share: its profiles and distances.
newPlanCache <- function() {
  cache <- new.env(parent = emptyenv())
  cache$profiles <- NULL
  cache$distances <- list()
  cache
}

# A k-means++ start over all modes; given up (NULL) when the seeding of a
# mode is not made by `deadline` (see kmeansppLabels()).
kmeansppStart <- function(problem, profiles, deadline = Inf) {
  offsets <- modeOffsets(problem$nClu)
  labels <- vector("list", length(problem$n))
  for (m in seq_along(problem$n)) {
    made <- kmeansppLabels(profiles[[m]], problem$nClu[m], deadline)
    if (is.null(made)) return(NULL)
    labels[[m]] <- made - 1L + offsets[m]
  }
  releaseMemory(length(problem$M))
  unlist(labels, use.names = FALSE)
}

# A perturbation of the partition `clu` (counted from 0): in every mode with
# more than one cluster, a share `share` of its units (at least one) move,
# each to a cluster of its mode drawn uniformly among the others. A cluster
# left empty then gets a unit drawn from the clusters that have two or more.
perturbPartition <- function(clu, n, nClu, share) {
  offsets <- modeOffsets(nClu)
  firstUnit <- modeOffsets(n)
  for (m in seq_along(n)) {
    k <- nClu[m]
    size <- n[m]
    if (k < 2L) next
    units <- firstUnit[m] + seq_len(size)
    labels <- clu[units] - offsets[m]
    moved <- sample.int(size, min(size, max(1L, round(share * size))))
    # A draw from the k - 1 other clusters: 0..k-2, shifted past the own one.
    target <- sample.int(k - 1L, length(moved), replace = TRUE) - 1L
    target <- target + (target >= labels[moved])
    labels[moved] <- target
    for (empty in which(tabulate(labels + 1L, k) == 0L) - 1L) {
      donors <- which(labels %in% (which(tabulate(labels + 1L, k) >= 2L) - 1L))
      labels[donors[sample.int(length(donors), 1L)]] <- empty
    }
    clu[units] <- labels + offsets[m]
  }
  clu
}
