# Methods of fitted blockmodels: a short print, and a summary with cluster
# sizes, block means, the share of the criterion explained, the engine and
# the starts that reached the best criterion.

#' Print a fitted blockmodel
#'
#' The units and relations, the criterion and the start that reached it, the
#' cluster sizes, the share of the criterion of one cluster per mode that
#' the partition explains (see [shareExplained()]), how the starts were
#' made, the engine that ran them, for a network given as a data frame how
#' it was read (as an edge list or as a matrix, and why), and the blocks
#' without cells.
#'
#' @param x a `tavikFit` object, from [fitTavik()].
#' @param digits significant digits of the criterion.
#' @param ... ignored.
#' @return `x`, invisibly.
#' @examples
#' fitTavik(notesBorrowing, nClu = 3, nStarts = 3, seed = 1)
#' @export
print.tavikFit <- function(x, digits = 6, ...) {
  cat(format(x), "\n", sep = "")
  cat(sprintf("Criterion %s, from start %d of %d run%s\n",
              format(x$tot.withinss, digits = digits), x$search$bestStart, x$search$nStartsRun,
              startsAskedFor(x$search, " (%d asked for)")))
  for (m in seq_along(x$cluByMode)) {
    sizes <- tabulate(x$cluByMode[[m]], x$nClu[m])
    cat(sprintf("%s%s, %s %s\n",
                if (length(x$n) > 1L) paste0(x$modeNames[m], ": ") else "",
                countOf(x$nClu[m], "cluster"), if (x$nClu[m] == 1L) "size" else "sizes",
                paste(sizes, collapse = ", ")))
  }
  explained <- describeExplained(x$shareExplained, x$totss)
  if (length(explained)) cat(explained, "\n", sep = "")
  if (!is.null(x$search$startStrategies)) {
    cat(sprintf("Best from %s; starts run: %s\n", describeStrategy(x$search$bestStrategy),
                describeStrategyCounts(x$search$startStrategies)))
  }
  stopped <- describeStopped(x$search, x$options)
  if (length(stopped)) cat(stopped, "\n", sep = "")
  engine <- describeEngine(x$engine, x$polished, x$search$polish, x$interrupted)
  if (length(engine)) cat(engine, "\n", sep = "")
  if (!is.null(x$options$reading)) cat("Network read from a data frame ", x$options$reading, "\n", sep = "")
  empty <- cellLessBlocks(x$blockCells)
  if (length(empty)) {
    cat(sprintf("%s %s %s no cells (%s), so %s in centers %s\n",
                if (length(empty) == 1L) "Block" else "Blocks", paste(empty, collapse = ", "),
                if (length(empty) == 1L) "has" else "have", cellLessCause,
                if (length(empty) == 1L) "its mean" else "their means",
                if (length(empty) == 1L) "is a stand-in" else "are stand-ins"))
  }
  invisible(x)
}

#' @rdname print.tavikFit
#' @return `format()`: the first line of the print, one string: "Blockmodel
#'   of 13 units, 1 relation".
#' @export
format.tavikFit <- function(x, ...) {
  sprintf("Blockmodel of %s%s, %s", countOf(sum(x$n), "unit"),
          if (x$twoMode) sprintf(" (two-mode: %s, %s)", countOf(x$n[1L], "row"),
                                 countOf(x$n[2L], "column")) else
            if (length(x$n) > 1L) sprintf(" in %d modes", length(x$n)) else "",
          countOf(length(fitRelationNames(x)), "relation"))
}

# The share explained in one line, "Share explained 0.452 of 3067.33, the
# criterion of one cluster per mode", to three significant digits (a sparse
# network's share can be far below 0.001); nothing for a fit that has no
# such field.
describeExplained <- function(share, total) {
  if (is.null(total)) return(character())
  if (is.na(share)) {
    return(sprintf("Share explained NA: the criterion of one cluster per mode is %s, nothing to explain",
                   format(total, digits = 6)))
  }
  sprintf("Share explained %s of %s, the criterion of one cluster per mode",
          format(signif(share, 3)), format(total, digits = 6))
}

# The starts asked for, put into `form`; nothing for the default search,
# whose count is only a cap.
startsAskedFor <- function(search, form) {
  if (isTRUE(is.finite(search$stopRounds))) "" else sprintf(form, search$nStarts)
}

# How the search ended, in one line, "Search stopped after 256 rounds without
# a lower criterion (0.04 s)"; nothing for a fit that does not say.
describeStopped <- function(search, options) {
  if (is.null(search$stopped)) return(character())
  why <- switch(search$stopped,
                noGain = sprintf("stopped after %s without a lower criterion",
                                 countOf(search$stopRounds, "round")),
                allStarts = sprintf("ended when all %s had run", countOf(search$nStarts, "start")),
                timeLimit = sprintf("ended at the time limit of %s s", format(options$timeLimit)),
                interrupted = "interrupted",
                search$stopped)
  sprintf("Search %s (%.2f s)", why, search$elapsed)
}

# Which engine ran the starts, in one line; nothing for a fit that does not
# say. The polish runs once the search has ended, so an interrupted fit
# (lastFit()) was never polished; a whole fit by the engine says why it was
# not polished in `reason` (see polishReasons); fits made before the reason
# was kept went unpolished for memory only.
describeEngine <- function(engine, polished, reason = NULL, interrupted = FALSE) {
  if (is.null(engine)) return(character())
  if (engine == "exact") return("Engine: exact routines")
  if (isTRUE(polished)) return("Engine: block sums, polished by the exact routine")
  if (isTRUE(interrupted)) reason <- "interrupted"
  words <- if (length(reason) == 1L && !is.na(reason) && reason %in% names(polishReasons))
    polishReasons[[reason]] else polishReasons[["memory"]]
  paste0("Engine: block sums, not polished (", words, ")")
}

# One relation's block means to `digits` significant digits, formatted
# column by column as print() does, "--" for a block without cells.
printBlockMeans <- function(means, cells, digits) {
  d <- dim(means)[1:2]
  means <- matrix(signif(means, digits), d[1L], d[2L], dimnames = dimnames(means)[1:2])
  text <- means
  storage.mode(text) <- "character"
  for (j in seq_len(ncol(means))) text[, j] <- format(means[, j])
  if (!is.null(cells)) text[matrix(cells, d[1L], d[2L]) == 0] <- "--"
  print(text, quote = FALSE, right = TRUE)
}

# "1 unit", "2 units".
countOf <- function(count, word) {
  paste(count, if (count == 1) word else paste0(word, "s"))
}

# Why a block of a fit has no cells: every cluster of a fit has a unit, so
# only a cluster's block with itself can lose all its cells, to the diagonal.
cellLessCause <- "a one-unit cluster's block with itself, without the diagonal cell"

# The blocks without cells, as "[3, 3]" in the labels of the clusters (their
# cells are the same in every relation).
cellLessBlocks <- function(blockCells) {
  if (is.null(blockCells)) return(character())
  cells <- matrix(blockCells[, , 1L], dim(blockCells)[1L])
  at <- which(cells == 0, arr.ind = TRUE)
  if (!length(at)) return(character())
  at <- at[order(at[, 1L], at[, 2L]), , drop = FALSE]
  sprintf("[%s, %s]", dimnames(blockCells)[[1L]][at[, 1L]], dimnames(blockCells)[[2L]][at[, 2L]])
}

# How a start was made, in words.
describeStrategy <- function(kind) {
  switch(kind, given = "the given start", perturbation = "a perturbed start",
         kmeanspp = "a k-means++ start", paste("a", kind, "start"))
}

# The starts run, counted by how they were made, in a fixed order:
# "1 structural, 4 k-means++, 3 random, 12 perturbed".
describeStrategyCounts <- function(kinds) {
  counts <- strategyCounts(kinds)
  counts <- counts[counts > 0L]
  words <- c(given = "given", structural = "structural", kmeanspp = "k-means++", random = "random",
             perturbation = "perturbed", spectral = "spectral")
  paste(counts, words[names(counts)], collapse = ", ")
}

strategyCounts <- function(kinds) {
  levels <- c("given", "structural", "kmeanspp", "random", "perturbation", "spectral")
  stats::setNames(tabulate(match(kinds, levels), length(levels)), levels)
}

#' Summary of a fitted blockmodel
#'
#' Cluster sizes per mode, block means per relation, the criterion, the
#' share of the criterion of one cluster per mode that the partition
#' explains, the engine that ran the starts and how many starts reached the
#' best criterion.
#'
#' @param object a `tavikFit` object, from [fitTavik()].
#' @param tolerance relative tolerance under which a start's criterion counts
#'   as the best one.
#' @param ... ignored.
#' @return An object of class `summary.tavikFit`, a list with elements
#'   `call`, `criterion`, `nStarts`, `nStartsRun`, `startsCut` (the runs the
#'   time budget stopped between two passes, see [fitTavik()], section Time
#'   budget), `nBest` (the starts that
#'   reached the best criterion), `bestStart`, `bestStrategy`,
#'   `strategyCounts` (the starts run, by how they were made: a named
#'   integer vector `given`, `structural`, `kmeanspp`, `random`,
#'   `perturbation`, `spectral`), `restarts` (the times the search began again, see
#'   [tavikControl()], section The search), `elapsed`, `stopped` and
#'   `stopRounds` (how the search ended, see [fitTavik()], section How long
#'   the search runs), `shareExplained` and
#'   `totalCriterion` (see
#'   [shareExplained()]), `engine` and `polished` (see [tavikControl()], section
#'   Engines and large networks), `interrupted`, `sizes` (a list of
#'   one named integer vector of cluster sizes per mode), `blockMeans`,
#'   `blockCells`, `diagMeans`, `n`, `nClu`, `twoMode`, `options`; it prints
#'   itself, with `--` for the mean of a block without cells (see
#'   [fitTavik()], section Blocks without cells).
#' @examples
#' fit <- fitTavik(notesBorrowing, nClu = 3, nStarts = 5, seed = 1)
#' summary(fit)
#' @export
summary.tavikFit <- function(object, tolerance = 1e-8, ...) {
  best <- object$tot.withinss
  search <- object$search
  reached <- abs(search$startCriteria - best) <= tolerance * max(1, abs(best))
  sizes <- lapply(seq_along(object$cluByMode), function(m) {
    s <- tabulate(object$cluByMode[[m]], object$nClu[m])
    names(s) <- if (length(object$nClu) == 1L) as.character(seq_along(s)) else
      object$clusterLabels[modeOffsets(object$nClu)[m] + seq_along(s)]
    s
  })
  names(sizes) <- object$modeNames
  structure(list(call = object$call, criterion = best, nStarts = search$nStarts,
                 nStartsRun = search$nStartsRun, startsCut = if (is.null(search$startsCut)) 0L else search$startsCut,
                 nBest = sum(reached, na.rm = TRUE),
                 bestStart = search$bestStart, bestStrategy = search$bestStrategy,
                 strategyCounts = if (!is.null(search$startStrategies))
                   strategyCounts(search$startStrategies),
                 restarts = if (is.null(search$restarts)) 0L else search$restarts,
                 elapsed = search$elapsed, stopped = search$stopped, stopRounds = search$stopRounds,
                 sizes = sizes,
                 shareExplained = object$shareExplained, totalCriterion = object$totss,
                 engine = object$engine, polished = object$polished, polish = search$polish,
                 interrupted = isTRUE(object$interrupted), blockMeans = object$centers, blockCells = object$blockCells,
                 diagMeans = object$diagMeans, n = object$n,
                 nClu = object$nClu, twoMode = object$twoMode, options = object$options,
                 relNames = fitRelationNames(object)),
            class = "summary.tavikFit")
}

#' @rdname summary.tavikFit
#' @param x a `summary.tavikFit` object.
#' @param digits significant digits of the block means.
#' @export
print.summary.tavikFit <- function(x, digits = 4, ...) {
  cat("Blockmodel by k-means over blocks\n")
  if (!is.null(x$call)) cat("Call: ", paste(deparse(x$call, width.cutoff = 70L), collapse = "\n  "), "\n", sep = "")
  nRel <- length(x$relNames)
  cat(sprintf("\nNetwork: %s%s, %s\n", countOf(sum(x$n), "unit"),
              if (x$twoMode) sprintf(" (two-mode: %d %s x %d %s)", x$n[1L], names(x$n)[1L], x$n[2L],
                                     names(x$n)[2L]) else
                if (length(x$n) > 1L) paste0(" in modes of ", paste(x$n, collapse = ", ")) else "",
              countOf(nRel, "relation")))
  o <- x$options
  cat(sprintf("Options: diagonal \"%s\", borderType \"%s\"\n", o$diagonal, o$borderType))
  cat(sprintf("Criterion: %s\n", format(x$criterion, digits = max(digits, 6))))
  explained <- describeExplained(x$shareExplained, x$totalCriterion)
  if (length(explained)) cat(explained, "\n", sep = "")
  engine <- describeEngine(x$engine, x$polished, x$polish, x$interrupted)
  if (length(engine)) cat(engine, "\n", sep = "")
  if (!is.null(o$reading)) cat("Network read from a data frame ", o$reading, "\n", sep = "")
  search <- list(stopped = x$stopped, nStarts = x$nStarts, elapsed = x$elapsed, stopRounds = x$stopRounds)
  cat(sprintf("Starts: %d run%s; the best criterion was reached by %d (first: start %d); %.2f s\n",
              x$nStartsRun, startsAskedFor(search, " of %d"), x$nBest, x$bestStart, x$elapsed))
  stopped <- describeStopped(search, x$options)
  if (length(stopped)) cat(stopped, "\n", sep = "")
  if (isTRUE(x$startsCut > 0L)) {
    cat(sprintf("Runs cut by the time limit between two passes: %d (each counted at its last pass)\n",
                x$startsCut))
  }
  if (!is.null(x$strategyCounts)) {
    counts <- x$strategyCounts
    restarts <- if (isTRUE(x$restarts > 0L)) {
      paste0("; the search began again ", countOf(x$restarts, "time"))
    } else ""
    cat(sprintf("Best from %s; starts run: %s%s\n", describeStrategy(x$bestStrategy),
                describeStrategyCounts(rep(names(counts), counts)), restarts))
  }
  cat("\nCluster sizes:\n")
  for (m in seq_along(x$sizes)) {
    if (length(x$sizes) > 1L) cat(names(x$sizes)[m], "\n", sep = "")
    print(x$sizes[[m]])
  }
  cat("\nBlock means (rows: clusters the ties come from; columns: clusters they go to):\n")
  for (r in seq_len(dim(x$blockMeans)[3L])) {
    cat(x$relNames[r], "\n", sep = "")
    printBlockMeans(x$blockMeans[, , r, drop = FALSE], x$blockCells[, , r, drop = FALSE], digits)
  }
  if (!is.null(x$blockCells) && any(x$blockCells == 0)) {
    cat("--: no cells (", cellLessCause, "); centers holds a stand-in there, unused by the criterion\n",
        sep = "")
  }
  if (!is.null(x$diagMeans)) {
    cat("\nDiagonal means (clusters x relations):\n")
    print(signif(x$diagMeans, digits))
  }
  invisible(x)
}
