# The descent by single-unit moves that ends every run of a two-mode fit on
# the block-sums engine (src/unitMoves.cpp): a unit moves to the cluster of
# its mode that lowers the criterion most with the block sums and sizes
# updated for the move, while any move lowers it. The clustering routine
# reassigns every unit against block means held fixed for its pass, and its
# fixed points are often not minima under such moves.
#
# The change of the criterion that a move computes is exact where the cells
# of a unit with the units of its own mode weigh nothing (a two-mode
# network: the diagonal and the diagonal option play no part), the weights
# are the same within every relation and pair of modes (the block-sums
# engine) and no bounds hold the block means (borderType "none").

# The blocks of cells that unit moves weigh, for an engine where the moves
# are exact (see above), or NULL where they are not or `unitMoves` is FALSE:
# one row per ordered pair of modes `from`, `to` and relation `r` whose
# cells weigh `w` (not 0) and are not all 0 (the cells from the columns to
# the rows of a two-mode network are such a block of zeros). The exact
# routines make no such moves.
unitMoveBlocks <- function(problem, unitMoves) UseMethod("unitMoveBlocks")
#' @exportS3Method
unitMoveBlocks.tavikExactEngine <- function(problem, unitMoves) NULL

# The blocks are read off the dense cube, or off a dense copy of a sparse
# network whose cube is small (see denseCopyIsSmall()), so that a small
# network makes the same moves whatever form it came in: a large network
# held sparse is fitted without the moves.
#' @exportS3Method
unitMoveBlocks.tavikSumsEngine <- function(problem, unitMoves) {
  if (!isTRUE(unitMoves) || problem$borderType != "none" || length(problem$n) < 2L) return(NULL)
  if (is.null(problem$M)) {
    if (!denseCopyIsSmall(sum(problem$n), problem$nRel)) return(NULL)
    problem <- withDenseCopy(problem)
  }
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
# has a move left. Returns the partition and the moves made. The partition
# is scored by the criterion routine all the same.
descendByUnitMoves <- function(problem, clu) {
  b <- problem$unitMoveBlocks
  sumsUnitMoves(problem$sumsNet, clu, problem$n, problem$nClu, as.integer(b$from) - 1L,
                as.integer(b$to) - 1L, as.integer(b$r) - 1L, as.numeric(b$w))
}
