# Random networks with one weight per relation and pair of modes for the
# block-sums engine, the engine's three network forms of one network, and the
# exact reassignment pass of the plain-R oracle with a record of its near-ties.

# Cell values spanning a few orders of magnitude, and binary ones that make
# costs tie exactly.
sumsValuePools <- list(
  wide = c(0, 0, 0.01, 0.37, 3.7, 150, 2000),
  binary = c(0, 1)
)

# The mode of every unit (from 1), by position.
sumsUnitModes <- function(n) rep(seq_along(n), n)

# The full weight cube the exact routines take: cell (i, j, r) weighs
# modeW[mode of i, mode of j, r].
sumsFullWeights <- function(modeW, n) {
  modes <- sumsUnitModes(n)
  N <- length(modes)
  R <- dim(modeW)[3]
  W <- array(0, c(N, N, R))
  for (r in seq_len(R)) W[, , r] <- modeW[modes, modes, r]
  W
}

# A random case of randomCase()'s kind with uniform weights: kind "one"
# (one mode), "modes" (two or three modes), "twoMode" (two modes whose
# cells within a mode are 0 and weigh 0), "bipartite" (the same with the
# cells from the second mode to the first 0 as well, as a two-mode fit
# holds its network), or "zeroBlocks" (two or three modes, each block of
# cells between two modes all 0 in a relation with probability 1/2). Values
# from the wide pool, the binary pool, or drawn at random (continuous: no
# two costs tie).
sumsCase <- function(seed, kind, R, emptyClusters = FALSE) {
  nModes <- switch(kind, one = 1L, modes = , zeroBlocks = 2L + seed %% 2L, twoMode = ,
                   bipartite = 2L)
  case <- randomCase(seed, nModes = nModes, R = R, emptyClusters = emptyClusters)
  withr::with_seed(seed + 7L, {
    N <- sum(case$n)
    pool <- seed %% 3L
    case$M[] <- if (pool == 0L) stats::runif(N * N * R, 0, 10)
                else sample(sumsValuePools[[pool]], N * N * R, replace = TRUE)
    modeW <- array(sample(c(0, 0.5, 1, 1, 2), nModes * nModes * R, replace = TRUE),
                   c(nModes, nModes, R))
    modes <- sumsUnitModes(case$n)
    if (kind %in% c("twoMode", "bipartite")) {
      zero <- if (kind == "twoMode") outer(modes, modes, "==") else outer(modes, modes, ">=")
      for (r in seq_len(R)) case$M[, , r][zero] <- 0
      modeW[] <- 1
      for (m in seq_len(nModes)) modeW[m, m, ] <- 0
    }
    if (kind == "zeroBlocks") {
      for (r in seq_len(R)) {
        zero <- matrix(stats::runif(nModes^2) < 0.5, nModes)
        case$M[, , r][zero[cbind(rep(modes, length(modes)), rep(modes, each = length(modes)))]] <- 0
      }
    }
  })
  case$modeW <- modeW
  case$weights <- sumsFullWeights(modeW, case$n)
  case$continuous <- pool == 0L
  case
}

# Every cell stored, zeros and the diagonal included, as a sparse network.
sumsFullyStored <- function(M) {
  N <- dim(M)[1]
  list(form = "sparse", nUnits = N,
       i = rep(list(rep(seq_len(N) - 1L, N)), dim(M)[3]),
       p = rep(list(as.integer(seq(0, N * N, by = N))), dim(M)[3]),
       x = lapply(seq_len(dim(M)[3]), function(r) as.vector(M[, , r])))
}

# The network forms of M: dense with tables, dense walked unit by unit,
# sparse without zeros, and sparse with every cell stored.
sumsForms <- function(M) {
  list(dense = sumsNetwork(M), walked = sumsNetwork(M, tables = FALSE),
       sparse = sumsNetwork(lapply(seq_len(dim(M)[3]), function(r)
         Matrix::Matrix(M[, , r], sparse = TRUE))),
       stored = sumsFullyStored(M))
}

# Relative gap of two costs, as the near-tie rule measures it.
sumsRelativeGap <- function(a, b) abs(a - b) / max(abs(a), abs(b), .Machine$double.xmin)

# The exact reassignment pass and repair of refSetGroups(), recording
# whether any decision was a near-tie: two candidate costs of a unit, or the
# two largest unit costs the repair chooses between, within `within` of each
# other (relative). Returns list(clu, nearTie, minGap), minGap the smallest
# relative gap met.
sumsOraclePass <- function(M, clu, weights, blockMeans, nClu, n, meansByCluDiag,
                           diagonal, within = 1e-10) {
  start <- clu
  minGap <- Inf
  cumNClu <- cumsum(nClu)
  unitCf <- numeric(length(clu))
  for (i in seq_along(clu)) {
    m <- refBelongsTo(clu[i], cumNClu)
    first <- if (m == 0L) 0L else cumNClu[m]
    candidates <- first:(cumNClu[m + 1L] - 1L)
    costs <- vapply(candidates, function(cand)
      refUnitCost(M, clu, weights, blockMeans, meansByCluDiag, diagonal, i, cand), 0)
    ok <- !is.na(costs) & costs < refLargestDouble
    if (sum(ok) >= 2L) {
      sorted <- sort(costs[ok])
      minGap <- min(minGap, sumsRelativeGap(sorted[1], sorted[2]))
    }
    if (any(ok)) {
      best <- which(ok)[which.min(costs[ok])]
      clu[i] <- candidates[best]
      unitCf[i] <- costs[best]
    } else {
      unitCf[i] <- refLargestDouble
    }
  }
  # The repair picks among unit costs; a near-tie there is recorded too.
  cumN <- cumsum(n)
  for (m in seq_along(n)) {
    units <- (if (m == 1L) 0L else cumN[m - 1L]):(cumN[m] - 1L)
    clusters <- (if (m == 1L) 0L else cumNClu[m - 1L]):(cumNClu[m] - 1L)
    if (any(!clusters %in% clu[units + 1L]) && length(units) >= 2L) {
      top <- sort(unitCf[units + 1L], decreasing = TRUE)
      for (k in seq_len(length(top) - 1L)) {
        minGap <- min(minGap, sumsRelativeGap(top[k], top[k + 1L]))
      }
    }
  }
  list(clu = refSetGroups(M, start, weights, blockMeans, nClu, n, meansByCluDiag,
                          diagonal),
       nearTie = minGap <= within, minGap = minGap)
}

# A planted sparse one-mode network of N units in K groups for the sparse
# pass: R relations of tiesPerUnit * N ties each, 60% of them inside the
# tail's group; values "binary" (costs tie exactly), "levels" (inside ties
# weigh more) or "signed"; with selfTies the first fifth of the ties are
# self-ties. Starts: a random partition and the groups with one unit in
# `displaced` given a random cluster. Labels from 0.
sumsPlanted <- function(N, K, R, values, tiesPerUnit, displaced, selfTies = FALSE) {
  group <- sample.int(K, N, replace = TRUE) - 1L
  relations <- lapply(seq_len(R), function(r) {
    from <- sample.int(N, tiesPerUnit * N, replace = TRUE)
    to <- sample.int(N, tiesPerUnit * N, replace = TRUE)
    inside <- stats::runif(tiesPerUnit * N) < 0.6
    to[inside] <- vapply(group[from[inside]], function(g) {
      members <- which(group == g)
      members[sample.int(length(members), 1L)]
    }, 0L)
    if (selfTies) to[seq_len(N %/% 5L)] <- from[seq_len(N %/% 5L)]
    x <- switch(values, binary = rep(1, length(from)),
                levels = 1 + (group[from] == group[to]) * 3 + stats::runif(length(from)),
                signed = stats::runif(length(from), -5, 5))
    Matrix::sparseMatrix(i = from, j = to, x = x, dims = c(N, N), use.last.ij = TRUE)
  })
  random <- sample.int(K, N, replace = TRUE) - 1L
  near <- group
  moved <- sample.int(N, N %/% displaced)
  near[moved] <- sample.int(K, length(moved), replace = TRUE) - 1L
  list(relations = relations, starts = list(random = random, near = near))
}
