# The plot of a fitted blockmodel: for every relation the network reordered
# by cluster, and its block means, drawn as heat maps.

# Unit names go on the axes by default up to this many units: beyond it they
# no longer fit beside the cells at a readable size.
maxLabelledUnits <- 60
# Axis text is smaller with more than this many units on an axis, so that
# the names of neighbouring units do not overlap.
manyUnits <- 30
axisTextSmall <- 0.55
axisTextLarge <- 0.75
# Axis labels take at most this many lines of margin, so that the panel
# keeps its room; a character is about this many lines wide at size 1.
maxLabelLines <- 10
charWidth <- 0.55
# Shades of grey from white (the smallest value) to nearly black: more than
# the eye tells apart in a cell.
greyLevels <- 64
# Values written on cells darker than this share of the scale are white, so
# that they stay readable.
darkShade <- 0.55
# The block means' labels and written values are of this size: few, and
# in cells much larger than those of the network.
meansText <- 0.8
# The block means get their values written in up to this many blocks (12 x
# 12 clusters); more numbers would not fit in their cells.
maxWrittenMeans <- 144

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
  min(maxLabelLines, width * cex * charWidth + 1)
}

# One heat map of a matrix, row 1 at the top, with lines between groups.
drawMatrix <- function(z, zlim, rowBreaks, colBreaks, rowLabels, colLabels, main, cex,
                       strongRows = integer(), strongCols = integer(), values = FALSE,
                       lineCol = "#C0392B") {
  nr <- nrow(z)
  nc <- ncol(z)
  palette <- grDevices::grey(seq(1, 0.1, length.out = greyLevels))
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
                   col = ifelse(is.finite(shade) & shade > darkShade, "white", "black"), cex = 0.8)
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
#'   at most `r maxLabelledUnits` units.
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
  relations <- checkRelations(relations, relNames)
  rowNames <- dimnames(x$network)[[1L]]
  colNames <- dimnames(x$network)[[2L]]
  if (is.null(labels)) labels <- sum(x$n) <= maxLabelledUnits
  labels <- checkFlag(labels, "labels")
  o <- plotOrder(x)
  rowOrd <- clusterOrder(o$rowClu)
  colOrd <- clusterOrder(o$colClu)
  cex <- if (max(length(rowOrd), length(colOrd)) > manyUnits) axisTextSmall else axisTextLarge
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
    if (!is.matrix(m)) m <- matrix(m, length(o$meanRowLabels), length(o$meanColLabels))
    zlim <- range(c(z, m[is.finite(m)]))
    if (diff(zlim) == 0) zlim <- zlim + c(-0.5, 0.5)
    title <- if (nRel > 1L) relNames[r] else NULL
    for (panel in what) {
      if (panel == "network") {
        rl <- if (labels && !is.null(rowNames)) rowNames[rowOrd]
        cl <- if (labels && !is.null(colNames)) colNames[colOrd]
        graphics::par(mar = c(labelLines(cl, cex), labelLines(rl, cex), 2.5, 0.8))
        drawMatrix(z[rowOrd, colOrd, drop = FALSE], zlim, clusterBreaks(o$rowClu[rowOrd]),
                   clusterBreaks(o$colClu[colOrd]), rl, cl,
                   paste(c(title, "network by cluster"), collapse = ": "), cex,
                   strongRows = o$strongUnits, strongCols = o$strongUnits)
      } else {
        graphics::par(mar = c(labelLines(o$meanColLabels, meansText), labelLines(o$meanRowLabels, meansText),
                              2.5, 0.8))
        drawMatrix(m, zlim, integer(), integer(), o$meanRowLabels, o$meanColLabels,
                   paste(c(title, "block means"), collapse = ": "), meansText,
                   strongRows = o$strongClusters, strongCols = o$strongClusters,
                   values = length(m) <= maxWrittenMeans)
      }
    }
  }
  invisible(x)
}

# The relations to draw as numbers: all when NULL, else the numbers or names
# given, checked against the fit's relations.
checkRelations <- function(relations, relNames) {
  nRel <- length(relNames)
  if (is.null(relations)) return(seq_len(nRel))
  if (!length(relations)) {
    stopUser("relations is empty: give at least one relation, by number in 1..", nRel, " or by name, ",
             "or leave it NULL to draw all of them.")
  }
  if (is.character(relations)) {
    unknown <- setdiff(relations, relNames)
    if (length(unknown)) {
      stopUser("relations: \"", unknown[1L], "\" is not a relation of the fit; its relations are ",
               quoteWords(relNames), ".")
    }
    return(match(relations, relNames))
  }
  if (!isWholeNumbers(relations) || any(relations < 1 | relations > nRel)) {
    stopUser("relations must be relation numbers in 1..", nRel, " or names of relations.")
  }
  relations
}

# How the plot orders and divides a fit: cluster numbers over all modes for
# the rows and the columns (so that ordering puts modes in turn), the labels
# of the block means' rows and columns, and where the thick lines between
# modes go, in units and in clusters (none in a two-mode network, whose
# rows and columns are its modes).
plotOrder <- function(x) {
  offsets <- modeOffsets(x$nClu)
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
    # The thick lines go where every mode but the first starts.
    strongUnits <- modeOffsets(x$n)[seq_along(x$n)][-1L]
    strongClusters <- offsets[seq_along(x$nClu)][-1L]
  }
  list(rowClu = rowClu, colClu = colClu, meanRowLabels = meanRowLabels,
       meanColLabels = meanColLabels, strongUnits = strongUnits, strongClusters = strongClusters)
}
