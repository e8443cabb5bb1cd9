# Plain-R reference of the native kernels, used as an exact oracle: relation
# means, block means with the diagonal and bound rules, the criterion, one
# reassignment pass with its empty-cluster repair, and the clustering loop.
#
# Units, clusters, modes and relations are counted from 0 in arguments and
# results, as the native routines count them; an R index is that number + 1.
# Every sum is an explicit scalar loop in the order the native code adds, so
# that the results agree to the last bit. sum(), mean(), rowSums() and %*%
# accumulate differently (sum() in long double) and are never used for them.
# Only valid inputs are handled: the checks of the native set-up are not
# repeated here.

refLargestDouble <- .Machine$double.xmax

# Comparisons as C++ makes them: anything compared with NaN is false.
refLess <- function(a, b) isTRUE(a < b)
refGreater <- function(a, b) isTRUE(a > b)

# Plain single-character lower-casing of A-Z; every other character stays.
refLowerWord <- function(word) {
  chartr("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", word)
}

refDiagonale <- function(word) {
  word <- refLowerWord(word)
  for (accepted in c("ignore", "same", "seperate")) {
    if (identical(word, accepted)) return(accepted)
  }
  stop("reference: unknown diagonal word ", word)
}

refBorderType <- function(word) {
  word <- refLowerWord(word)
  for (accepted in c("none", "inside", "outside")) {
    if (identical(word, accepted)) return(accepted)
  }
  stop("reference: unknown border type ", word)
}

# Running sums of an integer vector, formed one element at a time.
refCumsum <- function(x) {
  out <- integer(length(x))
  s <- 0L
  for (m in seq_along(x)) {
    s <- s + as.integer(x[m])
    out[m] <- s
  }
  out
}

refTotal <- function(x) {
  s <- 0L
  for (m in seq_along(x)) s <- s + as.integer(x[m])
  s
}

# Mode (from 0) of unit u (from 0): the first mode whose running sum of n
# exceeds u.
refModeOfUnit <- function(u, n) {
  ends <- refCumsum(n)
  for (m in seq_along(ends)) {
    if (u < ends[m]) return(m - 1L)
  }
  0L
}

# Mode (from 0) attributed to each cluster 0 .. K-1 for the stand-in relation
# mean: the mode of the lowest-numbered unit of the cluster; a cluster without
# units takes the mode of the nearest lower-numbered cluster that has one, or
# mode 0 when none has.
refClusterModes <- function(clu, K, n) {
  modes <- integer(K)
  for (k in seq_len(K)) {
    found <- FALSE
    for (u in seq_along(clu)) {
      if (clu[u] == k - 1L) {
        modes[k] <- refModeOfUnit(u - 1L, n)
        found <- TRUE
        break
      }
    }
    if (!found) modes[k] <- if (k == 1L) 0L else modes[k - 1L]
  }
  modes
}

# Mean of one relation over the ordered pairs of distinct units of each mode:
# an nModes x R matrix. Rows outer, columns inner: this order fixes the
# rounding of each sum.
refRelationsMeans <- function(M, n) {
  nModes <- length(n)
  nRel <- dim(M)[3]
  out <- matrix(0, nModes, nRel)
  ends <- refCumsum(n)
  for (m in seq_len(nModes)) {
    first <- if (m == 1L) 0L else ends[m - 1L]
    size <- ends[m] - first
    for (r in seq_len(nRel)) {
      s <- 0
      count <- 0
      for (i in seq_len(size)) {
        for (j in seq_len(size)) {
          if (i == j) next
          s <- s + M[first + i, first + j, r]
          count <- count + 1
        }
      }
      out[m, r] <- s / count
    }
  }
  out
}

# One mean x held against its bounds lo and hi.
refBound <- function(x, lo, hi, borderType) {
  if (borderType == "inside") {
    # The lower test comes first, so with lo > hi a mean below lo becomes lo.
    if (refLess(x, lo)) return(lo)
    if (refGreater(x, hi)) return(hi)
    return(x)
  }
  if (borderType == "outside") {
    # Only a mean strictly inside moves, to the nearer bound; at equal
    # distance, and between two infinite bounds (NaN difference), to hi.
    if (refLess(lo, x) && refLess(x, hi)) {
      d <- abs(lo - x) - abs(hi - x)
      if (refLess(d, 0)) return(lo)
      return(hi)
    }
    return(x)
  }
  x
}

# Block means of a partition given the relation means: the working kernel
# behind refMeansByBlocks() and refTavik(). Words already parsed. Returns
# list(means = K x K x R array, diag = K x R matrix under "seperate", else
# NULL).
refBlockMeansKernel <- function(M, clu, K, relMeans, n, borderType,
                                bordersMatLower, bordersMatUpper,
                                bordersSeperateLower, bordersSeperateUpper,
                                diagonal) {
  K <- as.integer(K)
  nRows <- dim(M)[1]
  nCols <- dim(M)[2]
  nRel <- dim(M)[3]
  seperate <- diagonal == "seperate"
  blockSums <- array(0, c(K, K, nRel))
  blockCounts <- array(0, c(K, K, nRel))
  if (seperate) {
    diagSums <- matrix(0, K, nRel)
    diagCounts <- matrix(0, K, nRel)
    diagMeans <- matrix(0, K, nRel)
  }
  # Relations outer, row units, column units inner: within a block the cells
  # are added in increasing row, then increasing column.
  for (r in seq_len(nRel)) {
    for (u in seq_len(nRows)) {
      ku <- clu[u] + 1L
      for (v in seq_len(nCols)) {
        if (u == v && diagonal == "ignore") next
        if (u == v && seperate) {
          diagSums[ku, r] <- diagSums[ku, r] + M[u, u, r]
          diagCounts[ku, r] <- diagCounts[ku, r] + 1
          next
        }
        kv <- clu[v] + 1L
        blockSums[ku, kv, r] <- blockSums[ku, kv, r] + M[u, v, r]
        blockCounts[ku, kv, r] <- blockCounts[ku, kv, r] + 1
      }
    }
  }
  modes <- refClusterModes(clu, K, n)
  blockMeans <- array(0, c(K, K, nRel))
  for (r in seq_len(nRel)) {
    for (k in seq_len(K)) {
      if (seperate) diagMeans[k, r] <- diagSums[k, r] / diagCounts[k, r]
      for (l in seq_len(K)) {
        if (l == k && blockCounts[k, k, r] == 0 && diagonal != "same") {
          # A cluster's own block left without cells takes the relation mean
          # of the cluster's mode.
          blockMeans[k, k, r] <- relMeans[modes[k] + 1L, r]
        } else {
          # 0/0 for a block without cells: NaN.
          blockMeans[k, l, r] <- blockSums[k, l, r] / blockCounts[k, l, r]
        }
      }
    }
  }
  refBoundMeans(blockMeans, if (seperate) diagMeans, borderType, bordersMatLower, bordersMatUpper,
                bordersSeperateLower, bordersSeperateUpper)
}

# The block means `blockMeans` and diagonal means `diagMeans` (NULL unless
# "seperate") held to their bounds: list(means, diag).
refBoundMeans <- function(blockMeans, diagMeans, borderType, bordersMatLower, bordersMatUpper,
                          bordersSeperateLower, bordersSeperateUpper) {
  K <- dim(blockMeans)[1]
  nRel <- dim(blockMeans)[3]
  if (borderType != "none" && nRel >= 1L) {
    for (r in seq_len(nRel)) {
      for (k in seq_len(K)) {
        if (!is.null(diagMeans)) {
          diagMeans[k, r] <- refBound(diagMeans[k, r],
                                      bordersSeperateLower[k, r],
                                      bordersSeperateUpper[k, r], borderType)
        }
        for (l in seq_len(K)) {
          blockMeans[k, l, r] <- refBound(blockMeans[k, l, r],
                                          bordersMatLower[k, l, r],
                                          bordersMatUpper[k, l, r], borderType)
        }
      }
    }
  }
  list(means = blockMeans, diag = diagMeans)
}

# Block means of a partition, the option words parsed first: list(means,
# diag) of refBlockMeansKernel().
refOwnBlockMeans <- function(M, clu, K, n, diagonal, borderType, bordersMatLower, bordersMatUpper,
                             bordersSeperateLower, bordersSeperateUpper) {
  diagonal <- refDiagonale(diagonal)
  borderType <- refBorderType(borderType)
  relMeans <- refRelationsMeans(M, n)
  refBlockMeansKernel(M, clu, K, relMeans, n, borderType, bordersMatLower, bordersMatUpper,
                      bordersSeperateLower, bordersSeperateUpper, diagonal)
}

# Block means of a partition, shaped like the native block-means routine: a
# list whose "meansByBlocs" is the K x K x R array and, under "seperate" (and
# K, R >= 1), whose "meansByCluDiag" is the K x R matrix of diagonal means.
# Otherwise the second element is absent, so $meansByCluDiag is NULL.
refMeansByBlocks <- function(M, clu, K, n, diagonal, borderType = "none",
                             bordersMatLower = NULL, bordersMatUpper = NULL,
                             bordersSeperateLower = NULL,
                             bordersSeperateUpper = NULL) {
  bm <- refOwnBlockMeans(M, clu, K, n, diagonal, borderType, bordersMatLower, bordersMatUpper,
                         bordersSeperateLower, bordersSeperateUpper)
  if (!is.null(bm$diag) && length(bm$diag) > 0L) {
    list(meansByBlocs = bm$means, meansByCluDiag = bm$diag)
  } else {
    list(meansByBlocs = bm$means)
  }
}

# Criterion kernel, words parsed: cells visited row unit, column unit,
# relation (innermost), each term w * (x - m)^2 added to one running double.
refCriterionKernel <- function(M, clu, weights, blockMeans, meansByCluDiag,
                               diagonal) {
  nRows <- dim(M)[1]
  nCols <- dim(M)[2]
  nRel <- dim(M)[3]
  s <- 0
  for (i in seq_len(nRows)) {
    for (j in seq_len(nCols)) {
      for (r in seq_len(nRel)) {
        if (i == j && diagonal == "ignore") next
        if (i == j && diagonal == "seperate") {
          m <- meansByCluDiag[clu[i] + 1L, r]
        } else {
          m <- blockMeans[clu[i] + 1L, clu[j] + 1L, r]
        }
        d <- M[i, j, r] - m
        s <- s + weights[i, j, r] * (d * d)
      }
    }
  }
  s
}

# Criterion of a partition against given block means.
refCriterion <- function(M, clu, weights, blockMeans, meansByCluDiag,
                         diagonal) {
  refCriterionKernel(M, clu, weights, blockMeans, meansByCluDiag,
                     refDiagonale(diagonal))
}

# Criterion of a partition at its own block means.
refCritFunction <- function(M, clu, weights, K, n, diagonal,
                            borderType = "none", bordersMatLower = NULL,
                            bordersMatUpper = NULL,
                            bordersSeperateLower = NULL,
                            bordersSeperateUpper = NULL) {
  bm <- refOwnBlockMeans(M, clu, K, n, diagonal, borderType, bordersMatLower, bordersMatUpper,
                         bordersSeperateLower, bordersSeperateUpper)
  refCriterionKernel(M, clu, weights, bm$means, bm$diag, refDiagonale(diagonal))
}

# Mode (from 0) of cluster x: the first position whose running sum exceeds x;
# the sum of the running sums when none does.
refBelongsTo <- function(x, runningSums) {
  for (pos in seq_along(runningSums)) {
    if (runningSums[pos] > x) return(pos - 1L)
  }
  refTotal(runningSums)
}

# Cost of unit i (R index) in candidate cluster cand (from 0), every other
# unit in the cluster clu gives it now. Units j ascending; within a unit the
# relations ascending, the outgoing cell before the incoming one; the
# diagonal cell once per relation.
refUnitCost <- function(M, clu, weights, blockMeans, meansByCluDiag, diagonal,
                        i, cand) {
  nRel <- dim(M)[3]
  c1 <- cand + 1L
  s <- 0
  for (j in seq_along(clu)) {
    if (j != i) {
      cj <- clu[j] + 1L
      for (r in seq_len(nRel)) {
        d <- M[i, j, r] - blockMeans[c1, cj, r]
        s <- s + weights[i, j, r] * (d * d)
        d <- M[j, i, r] - blockMeans[cj, c1, r]
        s <- s + weights[j, i, r] * (d * d)
      }
    } else {
      for (r in seq_len(nRel)) {
        if (diagonal == "same") {
          d <- M[i, i, r] - blockMeans[c1, c1, r]
          s <- s + weights[i, i, r] * (d * d)
        } else if (diagonal == "seperate") {
          d <- M[i, i, r] - meansByCluDiag[c1, r]
          s <- s + weights[i, i, r] * (d * d)
        }
      }
    }
  }
  s
}

# One reassignment pass and the empty-cluster repair; returns the new
# partition (an integer vector with the attributes of clu).
refSetGroups <- function(M, clu, weights, blockMeans, nClu, n, meansByCluDiag,
                         diagonal) {
  diagonal <- refDiagonale(diagonal)
  storage.mode(clu) <- "integer"
  pass <- refReassignPass(M, clu, weights, blockMeans, nClu, meansByCluDiag, diagonal)
  refRepairEmpty(pass$clu, pass$unitCf, pass$cluSizes, nClu, n)
}

# The reassignment pass of refSetGroups(): list(clu, unitCf, cluSizes), the
# partition, each unit's cost in its cluster and the clusters' sizes.
refReassignPass <- function(M, clu, weights, blockMeans, nClu, meansByCluDiag, diagonal) {
  nUnits <- length(clu)
  cumNClu <- refCumsum(nClu)
  K <- refTotal(nClu)
  unitCf <- numeric(nUnits)
  cluSizes <- integer(K)

  # Sequential pass: clu[i] is written at once, so later units are costed
  # with the earlier ones in their new clusters.
  for (i in seq_len(nUnits)) {
    m <- refBelongsTo(clu[i], cumNClu)
    first <- if (m == 0L) 0L else cumNClu[m]
    end <- cumNClu[m + 1L]
    best <- refLargestDouble
    # A unit with no cost below the largest double keeps its cluster.
    chosen <- clu[i]
    cand <- first
    while (cand < end) {
      cost <- refUnitCost(M, clu, weights, blockMeans, meansByCluDiag,
                          diagonal, i, cand)
      # Strictly smaller: the lowest-numbered candidate wins ties, and a NaN
      # cost is never chosen.
      if (refLess(cost, best)) {
        best <- cost
        chosen <- cand
      }
      cand <- cand + 1L
    }
    clu[i] <- chosen
    unitCf[i] <- best
    cluSizes[chosen + 1L] <- cluSizes[chosen + 1L] + 1L
  }
  list(clu = clu, unitCf = unitCf, cluSizes = cluSizes)
}

# The empty-cluster repair of refSetGroups(), after the pass that left
# partition `clu`, its units' costs `unitCf` and its clusters' sizes.
refRepairEmpty <- function(clu, unitCf, cluSizes, nClu, n) {
  nUnits <- length(clu)
  cumNClu <- refCumsum(nClu)
  # Repair: every empty cluster of a mode takes the mode's worst-fitting unit
  # that can be spared; the scan restarts at the mode's first cluster after
  # every move. A unit passed over (its cluster would become empty) is never
  # picked again.
  cumN <- refCumsum(n)
  passedOver <- logical(nUnits)
  for (m in seq_along(n)) {
    uFirst <- if (m == 1L) 0L else cumN[m - 1L]
    uEnd <- cumN[m]
    cFirst <- if (m == 1L) 0L else cumNClu[m - 1L]
    cEnd <- cumNClu[m]
    cc <- cFirst
    while (cc < cEnd) {
      occupied <- FALSE
      u <- uFirst
      while (u < uEnd) {
        if (clu[u + 1L] == cc) {
          occupied <- TRUE
          break
        }
        u <- u + 1L
      }
      if (occupied) {
        cc <- cc + 1L
        next
      }
      pick <- NA_integer_
      u <- uFirst
      while (u < uEnd) {
        if (!passedOver[u + 1L] &&
            (is.na(pick) || refGreater(unitCf[u + 1L], unitCf[pick + 1L]))) {
          pick <- u
        }
        u <- u + 1L
      }
      if (is.na(pick)) stop("reference: no unit can fill an empty cluster")
      old <- clu[pick + 1L]
      if (cluSizes[old + 1L] < 2L) {
        passedOver[pick + 1L] <- TRUE
        unitCf[pick + 1L] <- -1
        next
      }
      cluSizes[old + 1L] <- cluSizes[old + 1L] - 1L
      cluSizes[cc + 1L] <- cluSizes[cc + 1L] + 1L
      clu[pick + 1L] <- cc
      unitCf[pick + 1L] <- 0
      cc <- cFirst
    }
  }
  clu
}

# The clustering loop, shaped like the native result: list(bestCf, bestClu,
# IM). bestClu is the partition held at the top of the last pass and IM its
# block means; when no pass runs, bestClu is integer(0), bestCf the largest
# double and IM the block means of clu.
refTavik <- function(M, clu, weights, n, nClu, diagonal, borderType = "none",
                     bordersMatLower = NULL, bordersMatUpper = NULL,
                     bordersSeperateLower = NULL,
                     bordersSeperateUpper = NULL) {
  diagonal <- refDiagonale(diagonal)
  borderType <- refBorderType(borderType)
  storage.mode(clu) <- "integer"
  K <- refTotal(nClu)
  relMeans <- refRelationsMeans(M, n)
  blockMeansOf <- function(partition) {
    refBlockMeansKernel(M, partition, K, relMeans, n, borderType,
                        bordersMatLower, bordersMatUpper,
                        bordersSeperateLower, bordersSeperateUpper, diagonal)
  }
  bm <- blockMeansOf(clu)
  work <- refSetGroups(M, clu, weights, bm$means, nClu, n, bm$diag, diagonal)
  bestClu <- integer(0)
  # The first criterion is that of the caller's partition, not of work.
  current <- refCriterionKernel(M, clu, weights, bm$means, bm$diag, diagonal)
  bestCf <- refLargestDouble
  while (refGreater(bestCf, current)) {
    bestClu <- work
    bestCf <- current
    bm <- blockMeansOf(work)
    work <- refSetGroups(M, work, weights, bm$means, nClu, n, bm$diag,
                         diagonal)
    current <- refCriterionKernel(M, work, weights, bm$means, bm$diag,
                                  diagonal)
  }
  list(bestCf = bestCf, bestClu = bestClu, IM = bm$means)
}
