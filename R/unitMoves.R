# The descent by single-unit moves that ends every run of a fit on the
# block-sums engine, of a two-mode network (src/unitMoves.cpp) or a one-mode
# one (src/oneModeMoves.cpp): a unit moves to the cluster of its mode that
# lowers the criterion most with the block sums and sizes updated for the
# move, while any move lowers it. The clustering routine reassigns every
# unit against block means held fixed for its pass, and its fixed points
# are often not minima under such moves.
#
# The change of the criterion that a move computes is exact where the
# weights are the same within every relation and pair of modes (the
# block-sums engine) and no bounds hold the block means (borderType
# "none"): on a two-mode network the cells of a unit with the units of its
# own mode weigh nothing (the diagonal plays no part); on a one-mode
# network a move changes its unit's row, its column and its cell with
# itself, each diagonal option counted as the criterion counts it.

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
  if (!isTRUE(unitMoves) || problem$borderType != "none") return(NULL)
  if (length(problem$n) == 1L) return(oneModeMoveBlocks(problem))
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

# The blocks of a one-mode network: one row per relation (from = to = 1),
# in order, with its weight, where some relation weighs its cells and the
# network is small. Each move weighs every unit's gain on joining every
# cluster, each from the blocks of two clusters' rows and columns, so a
# move costs units x clusters^2 x relations block terms: the moves are made
# where that is at most `oneModeMoveTerms` (about a millisecond a move) and
# the network small enough for a dense copy (see denseCopyIsSmall()). On
# planted networks of 2000 units and 12 clusters a descent took about as
# long as the run it ended (bench/results/one-mode-moves-cost.csv); with
# hundreds of clusters a move would cost more than the whole run. The sparse
# form is read as it is, and gives the moves of the dense form.
oneModeMoveTerms <- 2^20

oneModeMoveBlocks <- function(problem) {
  w <- problem$sumsW[1L, 1L, ]
  units <- sum(problem$n)
  if (!any(w != 0) || !denseCopyIsSmall(units, problem$nRel) ||
      as.numeric(units) * problem$nClu^2 * problem$nRel > oneModeMoveTerms) return(NULL)
  data.frame(from = 1L, to = 1L, r = seq_along(w), w = as.numeric(w))
}

# The descent from clu (counted from 0, every cluster filled): the modes in
# turn, each until no move of its units lowers the criterion, until no mode
# has a move left (a one-mode network: its units until no move is left).
# Returns the partition and the moves made. The partition is scored by the
# criterion routine all the same.
descendByUnitMoves <- function(problem, clu) {
  b <- problem$unitMoveBlocks
  if (length(problem$n) == 1L) {
    return(sumsOneModeMoves(problem$sumsNet, clu, problem$n, problem$nClu, as.numeric(b$w),
                            problem$diagonal))
  }
  sumsUnitMoves(problem$sumsNet, clu, problem$n, problem$nClu, as.integer(b$from) - 1L,
                as.integer(b$to) - 1L, as.integer(b$r) - 1L, as.numeric(b$w))
}
