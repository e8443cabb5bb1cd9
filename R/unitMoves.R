# The descent by single-unit moves that ends every run of a two-mode fit on
# the block-sums engine: a unit moves to the cluster of its mode that lowers
# the criterion most with the block sums and sizes updated for the move,
# while any move lowers it. The clustering routine reassigns every unit
# against block means held fixed for its pass, and its fixed points are
# often not minima under such moves.
#
# The change of the criterion is exact where the cells of a unit with the
# units of its own mode weigh nothing (a two-mode network: the diagonal and
# the diagonal option play no part), the weights are the same within every
# relation and pair of modes (the block-sums engine) and no bounds hold the
# block means (borderType "none"). Then, with the clusters of the other
# modes fixed, the criterion of a mode's partition is a constant less
# sum over its clusters a and columns e of c_e T[a, e]^2 / n_a: T[a, e] the
# sum of the cells of cluster a's units with the units of the other
# cluster e, c_e that block's weight over the other cluster's size, n_a the
# size of a. A move of unit i from a to b changes only the terms of a and b.

# The part of the mode's explained sum of squares that a move must gain to
# be made: the gains are differences of terms of that size, whose rounding
# (about 1e-16 of it) must never pass for a gain, so that no rounding can
# make moves cycle. The partition returned is scored by the criterion
# routine all the same.
unitMoveTolerance <- 1e-11

# Mode rounds of the descent at most: every move lowers the criterion by
# more than the tolerance, so the descent ends on its own; the cap only
# bounds a pathological run of tiny gains.
maxUnitMoveRounds <- 1000L

# The blocks of cells that unit moves weigh, for a problem where the moves
# are exact (see above), or NULL where they are not or `unitMoves` is FALSE:
# one row per ordered pair of modes `from`, `to` and relation `r` whose
# cells weigh `w` (not 0) and are not all 0 (the cells from the columns to
# the rows of a two-mode network are such a block of zeros).
unitMoveBlocks <- function(problem, unitMoves) {
  if (!isTRUE(unitMoves) || !identical(problem$engine, "sums") || is.null(problem$M) ||
      problem$borderType != "none" || length(problem$n) < 2L) return(NULL)
  w <- problem$sumsW
  nModes <- length(problem$n)
  if (any(vapply(seq_len(nModes), function(m) any(w[m, m, ] != 0), logical(1)))) return(NULL)
  first <- modeOffsets(problem$n)
  rows <- list()
  for (r in seq_len(dim(w)[3L])) for (a in seq_len(nModes)) for (b in seq_len(nModes)) {
    if (a == b || w[a, b, r] == 0) next
    cells <- problem$M[first[a] + seq_len(problem$n[a]), first[b] + seq_len(problem$n[b]), r]
    if (any(cells != 0)) rows[[length(rows) + 1L]] <- data.frame(from = a, to = b, r = r, w = w[a, b, r])
  }
  if (!length(rows)) return(NULL)
  do.call(rbind, rows)
}

# The descent from clu (counted from 0, every cluster filled): the modes in
# turn, each until no move of its units lowers the criterion, until no mode
# has a move left. Returns the partition and the moves made.
descendByUnitMoves <- function(problem, clu) {
  blocks <- problem$unitMoveBlocks
  clu <- as.integer(clu)
  nModes <- length(problem$n)
  moves <- 0L
  still <- 0L
  m <- 0L
  for (round in seq_len(maxUnitMoveRounds)) {
    if (still >= nModes) break
    m <- m %% nModes + 1L
    step <- moveUnitsOfMode(problem, blocks, clu, m)
    clu <- step$clu
    moves <- moves + step$moves
    still <- if (step$moves > 0L) 1L else still + 1L
  }
  list(clu = clu, moves = moves)
}

# The sums of the units of mode m with every cluster of the other modes:
# P, units x columns (one column per block row of `blocks` and cluster of
# its other mode), with the columns' coefficients c_e. Rows of P are added
# by rowsum(), which adds in the order of the units.
modeClusterSums <- function(problem, blocks, clu, m) {
  first <- modeOffsets(problem$n)
  firstClu <- modeOffsets(problem$nClu)
  units <- first[m] + seq_len(problem$n[m])
  parts <- list()
  coef <- list()
  for (k in seq_len(nrow(blocks))) {
    out <- blocks$from[k] == m
    if (!out && blocks$to[k] != m) next
    other <- if (out) blocks$to[k] else blocks$from[k]
    others <- first[other] + seq_len(problem$n[other])
    g <- clu[others] - firstClu[other] + 1L
    cells <- if (out) problem$M[units, others, blocks$r[k], drop = FALSE] else
      problem$M[others, units, blocks$r[k], drop = FALSE]
    dim(cells) <- dim(cells)[1:2]
    if (out) cells <- t(cells)
    sums <- rowsum(cells, g, reorder = TRUE)
    sizes <- tabulate(g, problem$nClu[other])
    parts[[length(parts) + 1L]] <- t(sums)
    coef[[length(coef) + 1L]] <- blocks$w[k] / sizes[sizes > 0L]
  }
  list(P = do.call(cbind, parts), coef = unlist(coef))
}

# The moves of the units of mode m against the fixed clusters of the other
# modes: repeatedly the move of largest gain (the first unit and cluster on
# ties), while it gains more than the tolerance; a unit alone in its
# cluster stays. With pp[i] = sum_e c_e P[i, e]^2 and cross[i, a] =
# sum_e c_e P[i, e] T[a, e], a unit joining b gains
# (pp + 2 cross[, b] + q[b]) / (n_b + 1) - q[b] / n_b on the terms of b and
# leaving a gains (pp - 2 cross[, a] + q[a]) / (n_a - 1) - q[a] / n_a on
# those of a; a move changes only the columns of its two clusters. Every
# sum runs over the columns in order (rowSums()), never through BLAS, so
# the moves are the same on every machine.
moveUnitsOfMode <- function(problem, blocks, clu, m) {
  k <- problem$nClu[m]
  if (k < 2L) return(list(clu = clu, moves = 0L))
  units <- modeOffsets(problem$n)[m] + seq_len(problem$n[m])
  lab <- clu[units] - modeOffsets(problem$nClu)[m] + 1L
  size <- tabulate(lab, k)
  if (any(size == 0L)) return(list(clu = clu, moves = 0L))
  sums <- modeClusterSums(problem, blocks, clu, m)
  P <- sums$P
  coef <- sums$coef
  N <- nrow(P)
  T <- rowsum(P, lab, reorder = TRUE)
  # Columns of Pt are units: a vector over the columns of P recycles down them.
  Pt <- t(P)
  weighted <- function(rows) rowSums(rows^2 * rep(coef, each = nrow(rows)))
  crossWith <- function(a) colSums(Pt * (coef * T[a, ]))
  pp <- colSums(Pt^2 * coef)
  q <- weighted(T)
  cross <- vapply(seq_len(k), crossWith, numeric(N))
  dim(cross) <- c(N, k)
  joinGain <- function(b) (pp + 2 * cross[, b] + q[b]) / (size[b] + 1) - q[b] / size[b]
  leaveGain <- function(i) {
    a <- lab[i]
    gains <- (pp[i] - 2 * cross[cbind(i, a)] + q[a]) / (size[a] - 1) - q[a] / size[a]
    gains[size[a] == 1L] <- -Inf
    gains
  }
  gainIn <- vapply(seq_len(k), joinGain, numeric(N))
  dim(gainIn) <- c(N, k)
  gainOut <- leaveGain(seq_len(N))
  gain <- gainIn + gainOut
  own <- cbind(seq_len(N), lab)
  gain[own] <- -Inf
  tolerance <- unitMoveTolerance * sum(q / size)
  moves <- 0L
  repeat {
    best <- which.max(gain)
    if (!length(best) || !(gain[best] > tolerance)) break
    i <- (best - 1L) %% N + 1L
    b <- (best - 1L) %/% N + 1L
    a <- lab[i]
    T[a, ] <- T[a, ] - P[i, ]
    T[b, ] <- T[b, ] + P[i, ]
    size[a] <- size[a] - 1L
    size[b] <- size[b] + 1L
    q[c(a, b)] <- weighted(T[c(a, b), , drop = FALSE])
    lab[i] <- b
    own[i, 2L] <- b
    moves <- moves + 1L
    cross[, a] <- crossWith(a)
    cross[, b] <- crossWith(b)
    gainIn[, a] <- joinGain(a)
    gainIn[, b] <- joinGain(b)
    # Units of a and b leave with other gains; every unit joins a and b
    # with other gains.
    touched <- which(lab == a | lab == b)
    gainOut[touched] <- leaveGain(touched)
    gain[touched, ] <- gainIn[touched, , drop = FALSE] + gainOut[touched]
    gain[, c(a, b)] <- gainIn[, c(a, b)] + gainOut
    gain[own[touched, , drop = FALSE]] <- -Inf
  }
  clu[units] <- lab - 1L + modeOffsets(problem$nClu)[m]
  list(clu = clu, moves = moves)
}
