# The descent by single-unit moves in plain R, the reference that the native
# routine is tested against: the same moves, tie rules, tolerance and caps,
# with every sum over the columns formed in double precision from 0, in
# order, as the routine forms it (rowSums() and sum() add in long double).

# The routine's constants: the share of the mode's explained sum of squares
# that a move must gain, the mode rounds of a descent and the moves of a
# mode's round per unit of the mode.
unitMoveTolerance <- 1e-11
maxUnitMoveRounds <- 1000L
maxMovesPerUnit <- 100L

# The sum over the columns of a matrix, row by row, in column order.
columnOrderSums <- function(x) {
  total <- numeric(nrow(x))
  for (e in seq_len(ncol(x))) total <- total + x[, e]
  total
}

# The descent from clu (counted from 0) on problem$M, with the blocks of
# problem$unitMoveBlocks: list(clu, moves).
referenceUnitMoves <- function(problem, clu) {
  blocks <- problem$unitMoveBlocks
  clu <- as.integer(clu)
  nModes <- length(problem$n)
  moves <- 0L
  still <- 0L
  m <- 0L
  for (round in seq_len(maxUnitMoveRounds)) {
    if (still >= nModes) break
    m <- m %% nModes + 1L
    step <- referenceModeMoves(problem, blocks, clu, m)
    clu <- step$clu
    moves <- moves + step$moves
    still <- if (step$moves > 0L) 1L else still + 1L
  }
  list(clu = clu, moves = moves)
}

# The sums of the units of mode m with every non-empty cluster of the other
# modes: P, units x columns, by rowsum(), which adds in the order of the
# units, and the columns' coefficients (block weight over cluster size).
referenceModeSums <- function(problem, blocks, clu, m) {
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
    sizes <- tabulate(g, problem$nClu[other])
    parts[[length(parts) + 1L]] <- t(rowsum(cells, g, reorder = TRUE))
    coef[[length(coef) + 1L]] <- blocks$w[k] / sizes[sizes > 0L]
  }
  list(P = do.call(cbind, parts), coef = unlist(coef))
}

# The moves of mode m against the fixed clusters of the other modes: the move
# of largest gain (the first in which.max()'s column order on ties: the
# lowest cluster, then the lowest unit) while it
# gains more than the tolerance; a unit alone in its cluster stays. Every
# gain is recomputed from the sums after each move.
referenceModeMoves <- function(problem, blocks, clu, m) {
  k <- problem$nClu[m]
  if (k < 2L) return(list(clu = clu, moves = 0L))
  units <- modeOffsets(problem$n)[m] + seq_len(problem$n[m])
  lab <- clu[units] - modeOffsets(problem$nClu)[m] + 1L
  size <- tabulate(lab, k)
  if (any(size == 0L)) return(list(clu = clu, moves = 0L))
  sums <- referenceModeSums(problem, blocks, clu, m)
  P <- sums$P
  coef <- sums$coef
  N <- nrow(P)
  T <- rowsum(P, lab, reorder = TRUE)
  weighted <- function(rows) columnOrderSums(rows^2 * rep(coef, each = nrow(rows)))
  pp <- weighted(P)
  q <- weighted(T)
  tolerance <- unitMoveTolerance * Reduce(`+`, q / size, 0)
  moves <- 0L
  while (moves < maxMovesPerUnit * N) {
    cross <- vapply(seq_len(k), function(a) columnOrderSums(P * rep(coef * T[a, ], each = N)),
                    numeric(N))
    dim(cross) <- c(N, k)
    gainIn <- vapply(seq_len(k), function(b) (pp + 2 * cross[, b] + q[b]) / (size[b] + 1) - q[b] / size[b],
                     numeric(N))
    dim(gainIn) <- c(N, k)
    own <- cbind(seq_len(N), lab)
    gainOut <- (pp - 2 * cross[own] + q[lab]) / (size[lab] - 1L) - q[lab] / size[lab]
    gainOut[size[lab] == 1L] <- -Inf
    gain <- gainIn + gainOut
    gain[own] <- -Inf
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
    moves <- moves + 1L
  }
  clu[units] <- lab - 1L + modeOffsets(problem$nClu)[m]
  list(clu = clu, moves = moves)
}
