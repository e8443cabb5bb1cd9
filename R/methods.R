# Methods of fitted blockmodels: a short print, a summary with cluster sizes
# and block means, and plots of the reordered network and of the block means.

#' Print a fitted blockmodel
#'
#' @param x a `tavikFit` object, from [fitTavik()].
#' @param digits significant digits of the criterion.
#' @param ... ignored.
#' @return `x`, invisibly.
#' @examples
#' fitTavik(notesBorrowing, nClu = 3, nStarts = 3, seed = 1)
#' @export
print.tavikFit <- function(x, digits = 6, ...) {
  nUnits <- sum(x$n)
  nRel <- dim(x$network)[3L]
  cat(sprintf("Blockmodel of %d units%s, %d %s\n", nUnits,
              if (x$twoMode) sprintf(" (two-mode: %d rows, %d columns)", x$n[1L], x$n[2L]) else
                if (length(x$n) > 1L) sprintf(" in %d modes", length(x$n)) else "",
              nRel, if (nRel == 1L) "relation" else "relations"))
  cat(sprintf("Criterion %s, from start %d of %d run (%d asked for)\n",
              format(x$criterion, digits = digits), x$bestStart, x$nStartsRun, x$nStarts))
  for (m in seq_along(x$cluByMode)) {
    sizes <- tabulate(x$cluByMode[[m]], x$nClu[m])
    cat(sprintf("%s%d clusters, sizes %s\n",
                if (length(x$n) > 1L) paste0(x$modeNames[m], ": ") else "",
                x$nClu[m], paste(sizes, collapse = ", ")))
  }
  if (!is.null(x$startStrategies)) {
    cat(sprintf("Best from %s; starts run: %s\n", describeStrategy(x$bestStrategy),
                describeStrategyCounts(x$startStrategies)))
  }
  invisible(x)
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
             perturbation = "perturbed")
  paste(counts, words[names(counts)], collapse = ", ")
}

strategyCounts <- function(kinds) {
  levels <- c("given", "structural", "kmeanspp", "random", "perturbation")
  stats::setNames(tabulate(match(kinds, levels), length(levels)), levels)
}

#' Summary of a fitted blockmodel
#'
#' Cluster sizes per mode, block means per relation, the criterion and how
#' many starts reached it.
#'
#' @param object a `tavikFit` object, from [fitTavik()].
#' @param tolerance relative tolerance under which a start's criterion counts
#'   as the best one.
#' @param ... ignored.
#' @return An object of class `summary.tavikFit`, a list with elements
#'   `call`, `criterion`, `nStarts`, `nStartsRun`, `nBest` (the starts that
#'   reached the best criterion), `bestStart`, `bestStrategy`,
#'   `strategyCounts` (the starts run, by how they were made: a named
#'   integer vector `given`, `structural`, `kmeanspp`, `random`,
#'   `perturbation`), `elapsed`, `sizes` (a list of
#'   one named integer vector of cluster sizes per mode), `blockMeans`,
#'   `diagMeans`, `n`, `nClu`, `twoMode`, `options`; it prints itself.
#' @examples
#' fit <- fitTavik(notesBorrowing, nClu = 3, nStarts = 5, seed = 1)
#' summary(fit)
#' @export
summary.tavikFit <- function(object, tolerance = 1e-8, ...) {
  best <- object$criterion
  reached <- abs(object$startCriteria - best) <= tolerance * max(1, abs(best))
  sizes <- lapply(seq_along(object$cluByMode), function(m) {
    s <- tabulate(object$cluByMode[[m]], object$nClu[m])
    names(s) <- if (length(object$nClu) == 1L) as.character(seq_along(s)) else
      object$clusterLabels[c(0L, cumsum(object$nClu))[m] + seq_along(s)]
    s
  })
  names(sizes) <- object$modeNames
  structure(list(call = object$call, criterion = best, nStarts = object$nStarts,
                 nStartsRun = object$nStartsRun, nBest = sum(reached, na.rm = TRUE),
                 bestStart = object$bestStart, bestStrategy = object$bestStrategy,
                 strategyCounts = if (!is.null(object$startStrategies))
                   strategyCounts(object$startStrategies),
                 elapsed = object$elapsed, sizes = sizes,
                 blockMeans = object$blockMeans, diagMeans = object$diagMeans, n = object$n,
                 nClu = object$nClu, twoMode = object$twoMode, options = object$options,
                 relNames = dimnames(object$network)[[3L]]),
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
  cat(sprintf("\nNetwork: %d units%s, %d %s\n", sum(x$n),
              if (x$twoMode) sprintf(" (two-mode: %d %s x %d %s)", x$n[1L], names(x$n)[1L], x$n[2L],
                                     names(x$n)[2L]) else
                if (length(x$n) > 1L) paste0(" in modes of ", paste(x$n, collapse = ", ")) else "",
              nRel, if (nRel == 1L) "relation" else "relations"))
  o <- x$options
  cat(sprintf("Options: diagonal \"%s\", borderType \"%s\"\n", o$diagonal, o$borderType))
  cat(sprintf("Criterion: %s\n", format(x$criterion, digits = max(digits, 6))))
  cat(sprintf("Starts: %d run of %d; the best criterion was reached by %d (first: start %d); %.2f s\n",
              x$nStartsRun, x$nStarts, x$nBest, x$bestStart, x$elapsed))
  if (!is.null(x$strategyCounts)) {
    counts <- x$strategyCounts
    cat(sprintf("Best from %s; starts run: %s\n", describeStrategy(x$bestStrategy),
                describeStrategyCounts(rep(names(counts), counts))))
  }
  cat("\nCluster sizes:\n")
  for (m in seq_along(x$sizes)) {
    if (length(x$sizes) > 1L) cat(names(x$sizes)[m], "\n", sep = "")
    print(x$sizes[[m]])
  }
  cat("\nBlock means (rows: clusters the ties come from; columns: clusters they go to):\n")
  for (r in seq_len(dim(x$blockMeans)[3L])) {
    cat(x$relNames[r], "\n", sep = "")
    print(signif(x$blockMeans[, , r, drop = TRUE], digits))
  }
  if (!is.null(x$diagMeans)) {
    cat("\nDiagonal means (clusters x relations):\n")
    print(signif(x$diagMeans, digits))
  }
  invisible(x)
}

# Units in cluster order: by mode, then cluster, then their own order.
clusterOrder <- function(labels) {
  order(labels, seq_along(labels))
}

# Positions of the lines between clusters of sorted labels, as counts of
# units before each line.
clusterBreaks <- function(sortedLabels) {
  b <- which(diff(sortedLabels) != 0)
  b
}

# Lines of text for axis labels, capped so that the panel keeps its room.
labelLines <- function(labels, cex) {
  if (is.null(labels)) return(1)
  width <- max(nchar(labels, type = "width"))
  if (width <= 3L) return(2)
  min(10, width * cex * 0.55 + 1)
}

# One heat map of a matrix, row 1 at the top, with lines between groups.
drawMatrix <- function(z, zlim, rowBreaks, colBreaks, rowLabels, colLabels, main, cex,
                       strongRows = integer(), strongCols = integer(), values = FALSE,
                       lineCol = "#C0392B") {
  nr <- nrow(z)
  nc <- ncol(z)
  palette <- grDevices::grey(seq(1, 0.1, length.out = 64))
  graphics::image(seq_len(nc), seq_len(nr), t(z)[, nr:1, drop = FALSE], zlim = zlim, col = palette,
                  axes = FALSE, xlab = "", ylab = "", main = main, useRaster = FALSE)
  graphics::abline(h = nr - rowBreaks + 0.5, v = colBreaks + 0.5, col = lineCol, lwd = 1.2)
  if (length(strongRows) || length(strongCols)) {
    graphics::abline(h = nr - strongRows + 0.5, v = strongCols + 0.5, col = lineCol, lwd = 3)
  }
  graphics::box()
  if (!is.null(rowLabels)) {
    graphics::axis(2, at = nr:1, labels = rowLabels, las = 2, cex.axis = cex, tick = FALSE,
                   line = -0.5)
  }
  if (!is.null(colLabels)) {
    graphics::axis(1, at = seq_len(nc), labels = colLabels,
                   las = if (max(nchar(colLabels, type = "width")) <= 3L) 1 else 2, cex.axis = cex,
                   tick = FALSE, line = -0.5)
  }
  if (values) {
    v <- t(z)[, nr:1, drop = FALSE]
    shade <- (v - zlim[1L]) / max(diff(zlim), .Machine$double.eps)
    graphics::text(rep(seq_len(nc), nr), rep(seq_len(nr), each = nc),
                   labels = formatC(signif(as.vector(v), 3), format = "fg", digits = 3),
                   col = ifelse(is.finite(shade) & shade > 0.55, "white", "black"), cex = 0.8)
  }
}

#' Plot a fitted blockmodel
#'
#' Draws, for every relation, the network with its units reordered by cluster
#' and lines between the clusters (thicker between modes), and the block
#' means as an image with their values written in. Darker cells hold larger
#' values; the network and its block means share one scale per relation.
#'
#' @param x a `tavikFit` object, from [fitTavik()].
#' @param what which panels to draw: `"network"`, `"means"` or both (the
#'   default: one row per relation, the network on the left and its block
#'   means on the right).
#' @param relations the relations to draw (numbers or names); all by default.
#' @param labels write the unit names on the axes; by default when there are
#'   at most 60 units.
#' @param ... ignored.
#' @return `x`, invisibly.
#' @examples
#' fit <- fitTavik(notesBorrowing, nClu = 3, nStarts = 5, seed = 1)
#' plot(fit)
#' plot(fit, what = "means")
#' plot(fitTavik(davis, nClu = c(3, 3), nStarts = 5, seed = 1))
#' @export
plot.tavikFit <- function(x, what = c("network", "means"), relations = NULL, labels = NULL, ...) {
  what <- match.arg(what, several.ok = TRUE)
  relNames <- dimnames(x$network)[[3L]]
  nRel <- length(relNames)
  if (is.null(relations)) {
    relations <- seq_len(nRel)
  } else if (is.character(relations)) {
    unknown <- setdiff(relations, relNames)
    if (length(unknown)) {
      stopUser("relations: \"", unknown[1L], "\" is not a relation of the fit; its relations are ",
               quoteWords(relNames), ".")
    }
    relations <- match(relations, relNames)
  } else if (!isWholeNumbers(relations) || any(relations < 1 | relations > nRel)) {
    stopUser("relations must be relation numbers in 1..", nRel, " or names of relations.")
  }
  rowNames <- dimnames(x$network)[[1L]]
  colNames <- dimnames(x$network)[[2L]]
  if (is.null(labels)) labels <- sum(x$n) <= 60
  labels <- checkFlag(labels, "labels")
  # Cluster numbers over all modes, so that ordering puts modes in turn.
  offsets <- c(0L, cumsum(x$nClu))
  if (x$twoMode) {
    rowClu <- x$cluByMode[[1L]]
    colClu <- x$cluByMode[[2L]] + offsets[2L]
    meanRowLabels <- x$clusterLabels[seq_len(x$nClu[1L])]
    meanColLabels <- x$clusterLabels[offsets[2L] + seq_len(x$nClu[2L])]
    strongUnits <- integer()
    strongClusters <- integer()
  } else {
    rowClu <- colClu <- unlist(lapply(seq_along(x$cluByMode), function(m) x$cluByMode[[m]] + offsets[m]),
                               use.names = FALSE)
    meanRowLabels <- meanColLabels <- x$clusterLabels
    strongUnits <- utils::head(cumsum(x$n), -1L)
    strongClusters <- utils::head(cumsum(x$nClu), -1L)
  }
  rowOrd <- clusterOrder(rowClu)
  colOrd <- clusterOrder(colClu)
  cex <- if (max(length(rowOrd), length(colOrd)) > 30) 0.55 else 0.75
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  # One row per relation: the network on the left, its block means beside it.
  graphics::layout(matrix(seq_len(length(what) * length(relations)), nrow = length(relations),
                          byrow = TRUE),
                   widths = if (length(what) == 2L) c(3, 2) else 1)
  for (r in relations) {
    z <- x$network[, , r]
    if (!is.matrix(z)) z <- matrix(z, length(rowOrd), length(colOrd))
    m <- x$blockMeans[, , r]
    if (!is.matrix(m)) m <- matrix(m, length(meanRowLabels), length(meanColLabels))
    zlim <- range(c(z, m[is.finite(m)]))
    if (diff(zlim) == 0) zlim <- zlim + c(-0.5, 0.5)
    title <- if (nRel > 1L) relNames[r] else NULL
    for (panel in what) {
      if (panel == "network") {
        rl <- if (labels && !is.null(rowNames)) rowNames[rowOrd]
        cl <- if (labels && !is.null(colNames)) colNames[colOrd]
        graphics::par(mar = c(labelLines(cl, cex), labelLines(rl, cex), 2.5, 0.8))
        drawMatrix(z[rowOrd, colOrd, drop = FALSE], zlim, clusterBreaks(rowClu[rowOrd]),
                   clusterBreaks(colClu[colOrd]), rl, cl,
                   paste(c(title, "network by cluster"), collapse = ": "), cex,
                   strongRows = strongUnits, strongCols = strongUnits)
      } else {
        graphics::par(mar = c(labelLines(meanColLabels, 0.8), labelLines(meanRowLabels, 0.8), 2.5, 0.8))
        drawMatrix(m, zlim, integer(), integer(), meanRowLabels, meanColLabels,
                   paste(c(title, "block means"), collapse = ": "), 0.8,
                   strongRows = strongClusters, strongCols = strongClusters,
                   values = length(m) <= 144)
      }
    }
  }
  invisible(x)
}
