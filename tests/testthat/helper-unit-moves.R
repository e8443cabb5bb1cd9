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

# The descent on a one-mode network from clu (counted from 0) on
# problem$M, with one weight per relation (problem$unitMoveBlocks$w) and
# problem$diagonal: list(clu, moves). The same moves, tie rules, tolerance
# and cap as the routine; the gains of all units for one cluster at a time,
# each unit's gain formed from its blocks in the routine's order.
referenceOneModeMoves <- function(problem, clu) {
  k <- problem$nClu
  lab <- as.integer(clu) + 1L
  size <- tabulate(lab, k)
  if (k < 2L || any(size == 0L)) return(list(clu = as.integer(clu), moves = 0L))
  w <- problem$unitMoveBlocks$w
  diagonal <- problem$diagonal
  N <- length(lab)
  R <- length(w)
  # A block's explained part, for vectors of sums or cells or both.
  term <- function(s, cells) {
    out <- s * s / cells
    out[rep_len(cells, length(out)) <= 0] <- 0
    out
  }
  cells <- function(a, b, na, nb) {
    if (a != b) na * nb else if (diagonal == "same") na * na else na * (na - 1)
  }
  # Per relation: the cells without the diagonal, the diagonal, every unit's
  # sums to (rows) and from (cols) each cluster, the block sums S off the
  # diagonal and the diagonal sums D.
  rel <- lapply(seq_len(R), function(r) {
    X <- problem$M[, , r]
    self <- diag(X)
    diag(X) <- 0
    rows <- cols <- matrix(0, N, k)
    for (j in seq_len(N)) {
      rows[, lab[j]] <- rows[, lab[j]] + X[, j]
      cols[, lab[j]] <- cols[, lab[j]] + X[j, ]
    }
    S <- matrix(0, k, k)
    D <- numeric(k)
    for (i in seq_len(N)) {
      S[lab[i], ] <- S[lab[i], ] + rows[i, ]
      D[lab[i]] <- D[lab[i]] + self[i]
    }
    list(X = X, self = self, rows = rows, cols = cols, S = S, D = D)
  })
  explained <- 0
  for (r in seq_len(R)) {
    part <- 0
    for (a in seq_len(k)) for (b in seq_len(k)) {
      s <- rel[[r]]$S[a, b] + if (a == b && diagonal == "same") rel[[r]]$D[a] else 0
      part <- part + term(s, cells(a, b, size[a], size[b]))
    }
    if (diagonal == "seperate") for (a in seq_len(k)) part <- part + term(rel[[r]]$D[a], size[a])
    explained <- explained + w[r] * part
  }
  tolerance <- unitMoveTolerance * explained
  # The gains of every unit on joining b (units of b or alone in their
  # cluster: NA).
  gains <- function(b) {
    a <- lab
    na <- size[a]
    nb <- size[b]
    g <- numeric(N)
    for (r in seq_len(R)) {
      e <- rel[[r]]
      Ri <- e$rows
      Ci <- e$cols
      S <- e$S
      x <- e$self
      d <- numeric(N)
      for (c in seq_len(k)) {
        other <- c != a & c != b
        nc <- size[c]
        sac <- S[cbind(a, c)]
        sca <- S[cbind(c, a)]
        sbc <- S[b, c]
        scb <- S[c, b]
        d <- d + ifelse(other, term(sac - Ri[, c], (na - 1) * nc) - term(sac, na * nc), 0)
        d <- d + ifelse(other, term(sca - Ci[, c], nc * (na - 1)) - term(sca, nc * na), 0)
        d <- d + ifelse(other, term(sbc + Ri[, c], (nb + 1) * nc) - term(sbc, nb * nc), 0)
        d <- d + ifelse(other, term(scb + Ci[, c], nc * (nb + 1)) - term(scb, nc * nb), 0)
      }
      saa <- S[cbind(a, a)]
      sbb <- S[b, b]
      sab <- S[cbind(a, b)]
      sba <- S[cbind(b, a)]
      newAA <- saa - Ri[cbind(seq_len(N), a)] - Ci[cbind(seq_len(N), a)]
      newBB <- sbb + Ri[, b] + Ci[, b]
      Da <- e$D[a]
      Db <- e$D[b]
      if (diagonal == "same") {
        d <- d + (term(newAA + (Da - x), (na - 1) * (na - 1)) - term(saa + Da, na * na))
        d <- d + (term(newBB + (Db + x), (nb + 1) * (nb + 1)) - term(sbb + Db, nb * nb))
      } else {
        d <- d + (term(newAA, (na - 1) * (na - 2)) - term(saa, na * (na - 1)))
        d <- d + (term(newBB, (nb + 1) * nb) - term(sbb, nb * (nb - 1)))
      }
      d <- d + (term(sab - Ri[, b] + Ci[cbind(seq_len(N), a)], (na - 1) * (nb + 1)) - term(sab, na * nb))
      d <- d + (term(sba - Ci[, b] + Ri[cbind(seq_len(N), a)], (nb + 1) * (na - 1)) - term(sba, nb * na))
      if (diagonal == "seperate") {
        d <- d + (term(Da - x, na - 1) - term(Da, na))
        d <- d + (term(Db + x, nb + 1) - term(Db, nb))
      }
      g <- g + w[r] * d
    }
    g[a == b | na == 1L] <- NA
    g
  }
  moves <- 0L
  while (moves < maxMovesPerUnit * N) {
    best <- tolerance
    unit <- 0L
    to <- 0L
    for (b in seq_len(k)) {
      g <- gains(b)
      if (all(is.na(g))) next
      top <- max(g, na.rm = TRUE)
      if (top > best) {
        best <- top
        unit <- which(!is.na(g) & g == top)[1L]
        to <- b
      }
    }
    if (!unit) break
    a <- lab[unit]
    b <- to
    for (r in seq_len(R)) {
      e <- rel[[r]]
      Ri <- e$rows[unit, ]
      Ci <- e$cols[unit, ]
      S <- e$S
      for (c in seq_len(k)) {
        if (c == a || c == b) next
        S[a, c] <- S[a, c] - Ri[c]
        S[c, a] <- S[c, a] - Ci[c]
        S[b, c] <- S[b, c] + Ri[c]
        S[c, b] <- S[c, b] + Ci[c]
      }
      newAA <- S[a, a] - Ri[a] - Ci[a]
      newBB <- S[b, b] + Ri[b] + Ci[b]
      newAB <- S[a, b] - Ri[b] + Ci[a]
      newBA <- S[b, a] - Ci[b] + Ri[a]
      S[a, a] <- newAA
      S[b, b] <- newBB
      S[a, b] <- newAB
      S[b, a] <- newBA
      e$S <- S
      e$D[a] <- e$D[a] - e$self[unit]
      e$D[b] <- e$D[b] + e$self[unit]
      e$rows[, a] <- e$rows[, a] - e$X[, unit]
      e$rows[, b] <- e$rows[, b] + e$X[, unit]
      e$cols[, a] <- e$cols[, a] - e$X[unit, ]
      e$cols[, b] <- e$cols[, b] + e$X[unit, ]
      rel[[r]] <- e
    }
    size[a] <- size[a] - 1L
    size[b] <- size[b] + 1L
    lab[unit] <- b
    moves <- moves + 1L
  }
  list(clu = lab - 1L, moves = moves)
}
