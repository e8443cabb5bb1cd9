# ggplot2 versions of the two panels of plot.tavikFit(): the network
# reordered by cluster, and the block means. ggplot2 is optional: the method
# is registered for ggplot2's autoplot() generic when ggplot2 is loaded.

# Columns of the plotted data frames, named in aes().
utils::globalVariables(c("colPos", "rowPos", "value", "label", "textColour"))

# Unit names longer than this are shortened with an ellipsis, so that long
# names do not push the panel off the page.
labelWidth <- 16L
# Up to this many blocks the means panel writes the values in its cells.
maxValueLabels <- 144L
# Cells not fitted (ties of a unit with itself under "ignore", blocks
# without cells) are drawn in this colour, apart from the grey scale.
unfittedColour <- "#9ECAE1"
unfittedCaption <- c(network = "light blue: tie of a unit with itself, left out",
                     means = "light blue: block without cells")

#' ggplot2 plots of a fitted blockmodel
#'
#' The two panels of [plot.tavikFit()] as ggplot objects: the network with
#' its units reordered by cluster and lines between the clusters (thicker
#' between modes), and the block means with their values written in. Both
#' share one colour key; several relations are drawn as facets, one row per
#' relation. Ties of a unit with itself that do not count (`diagonal =
#' "ignore"`) and blocks without cells are drawn in light blue, apart from
#' the grey scale of the values. All relations drawn share one colour key;
#' draw one relation at a time (`relations`) to give each its own, or use
#' `transform` to see weak ties beside strong ones.
#'
#' \if{html}{\figure{autoplot-notes.png}{options: width="100\%" alt="The
#' notes-borrowing network by cluster, and its block means"}}
#'
#' @param object a `tavikFit` object, from [fitTavik()].
#' @param what which panels to make: `"network"`, `"means"` or both.
#' @param relations the relations to draw (numbers or names); all by default.
#' @param labels write the unit names on the axes of the network (shortened
#'   to 16 characters); by default when there are at most 60 units. The
#'   cluster labels are always written on the top and right axes.
#' @param transform the scale of the colours: `"none"`, `"sqrt"` or `"log"`
#'   (that is log(1 + value)), so that weak ties can be seen beside strong
#'   ones; the last two need values of 0 or more.
#' @param ... ignored.
#' @return An object of class `tavikAutoplot`: a list of the ggplot objects
#'   asked for (`network`, `means`), each of which can be changed with the
#'   usual `+`; printing it draws them side by side.
#' @examples
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   fit <- fitTavik(notesBorrowing, nClu = 3, diagonal = "ignore", nStarts = 5, seed = 1)
#'   p <- ggplot2::autoplot(fit)
#'   p
#'   p$means + ggplot2::ggtitle("Block means of the notes-borrowing network")
#' }
#' @exportS3Method ggplot2::autoplot
autoplot.tavikFit <- function(object, what = c("network", "means"), relations = NULL,
                              labels = NULL, transform = c("none", "sqrt", "log"), ...) {
  needPackage("ggplot2", "autoplot()")
  what <- match.arg(what, several.ok = TRUE)
  transform <- match.arg(transform)
  d <- fitModelData(object)
  relations <- if (is.null(relations)) seq_along(d$relNames) else
    vapply(relations, matchRelation, integer(1), relNames = d$relNames)
  if (is.null(labels)) labels <- sum(d$n) <= 60
  labels <- checkFlag(labels, "labels")
  cells <- networkCells(d, relations)
  means <- meanCells(d, relations)
  values <- c(cells$value, means$value)
  if (transform != "none" && any(values < 0, na.rm = TRUE)) {
    stopUser("transform \"", transform, "\" needs values of 0 or more, but the network holds ",
             format(min(values, na.rm = TRUE)), "; use transform = \"none\".")
  }
  limits <- range(values, na.rm = TRUE)
  if (!all(is.finite(limits))) limits <- c(0, 1)
  if (diff(limits) == 0) limits <- limits + c(-0.5, 0.5)
  if (transform != "none") limits[1L] <- max(0, limits[1L])
  fill <- ggplot2::scale_fill_gradient(low = "white", high = "black", limits = limits,
                                       trans = switch(transform, none = "identity", sqrt = "sqrt",
                                                      log = "log1p"),
                                       na.value = unfittedColour,
                                       name = if (transform == "log") "value\n(log scale)" else
                                         if (transform == "sqrt") "value\n(sqrt scale)" else "value")
  # Where a value lies on the colour scale, from 0 (white) to 1 (black).
  scaled <- switch(transform, none = identity, sqrt = sqrt, log = log1p)
  shade <- function(v) (scaled(v) - scaled(limits[1L])) / (scaled(limits[2L]) - scaled(limits[1L]))
  plots <- list()
  if ("network" %in% what) plots$network <- networkPanel(d, cells, fill, labels, length(relations) > 1L)
  if ("means" %in% what) plots$means <- meansPanel(d, means, fill, shade, length(relations) > 1L)
  structure(plots, class = "tavikAutoplot")
}

#' @rdname autoplot.tavikFit
#' @param x a `tavikAutoplot` object.
#' @export
print.tavikAutoplot <- function(x, ...) {
  plots <- unclass(x)
  if (length(plots) == 1L) {
    print(plots[[1L]])
    return(invisible(x))
  }
  # One colour key is enough for two panels that share it.
  if (!is.null(plots$network) && !is.null(plots$means)) {
    plots$network <- plots$network + ggplot2::theme(legend.position = "none")
  }
  grid::grid.newpage()
  # The network takes three fifths of the width, as in plot.tavikFit().
  grid::pushViewport(grid::viewport(layout = grid::grid.layout(
    1L, 2L, widths = grid::unit(c(3, 2), "null"))))
  for (i in seq_along(plots)) {
    print(plots[[i]], vp = grid::viewport(layout.pos.row = 1L, layout.pos.col = i))
  }
  grid::popViewport()
  invisible(x)
}

# Units in cluster order (by mode, then cluster, then their own order) and
# the positions of the lines between clusters and between modes.
axisOrder <- function(clu, modeBreaks) {
  ord <- order(clu, seq_along(clu))
  sorted <- clu[ord]
  list(order = ord, breaks = which(diff(sorted) != 0) + 0.5,
       strong = modeBreaks + 0.5,
       centres = vapply(split(seq_along(sorted), sorted), mean, numeric(1)),
       centreClusters = as.integer(names(split(seq_along(sorted), sorted))))
}

# Unit names cut to labelWidth characters, with an ellipsis.
shortenLabels <- function(x) {
  long <- nchar(x, type = "chars") > labelWidth
  x[long] <- paste0(substr(x[long], 1L, labelWidth - 1L), "\u2026")
  x
}

# The cells of the reordered network, one row per cell and relation: their
# positions, their values (NA for ties that do not count) and the relation.
networkCells <- function(d, relations) {
  rowAxis <- axisOrder(d$rowClu, if (d$twoMode) integer() else utils::head(cumsum(d$n), -1L))
  colAxis <- axisOrder(d$colClu, if (d$twoMode) integer() else utils::head(cumsum(d$n), -1L))
  nr <- length(d$rowClu)
  nc <- length(d$colClu)
  self <- selfTies(d)
  out <- lapply(relations, function(r) {
    z <- d$values[, , r]
    if (!is.matrix(z)) z <- matrix(z, nr, nc)
    if (d$diagonal == "ignore") z[self] <- NA_real_
    z <- z[rowAxis$order, colAxis$order, drop = FALSE]
    data.frame(rowPos = rep(seq_len(nr), nc), colPos = rep(seq_len(nc), each = nr),
               value = as.vector(z), relation = d$relNames[r], stringsAsFactors = FALSE)
  })
  cells <- do.call(rbind, out)
  cells$relation <- factor(cells$relation, levels = d$relNames[relations])
  attr(cells, "axes") <- list(rows = rowAxis, cols = colAxis)
  cells
}

# The block means, one row per block and relation; NA for blocks without
# cells.
meanCells <- function(d, relations) {
  cells <- blockCellCounts(d)
  kRow <- length(d$rowLabels)
  kCol <- length(d$colLabels)
  out <- lapply(relations, function(r) {
    m <- matrix(d$blockMeans[, , r], kRow, kCol)
    m[cells == 0] <- NA_real_
    data.frame(rowPos = rep(seq_len(kRow), kCol), colPos = rep(seq_len(kCol), each = kRow),
               value = as.vector(m), relation = d$relNames[r], stringsAsFactors = FALSE)
  })
  means <- do.call(rbind, out)
  means$relation <- factor(means$relation, levels = d$relNames[relations])
  means
}

# A panel's shared parts: tiles, colour key, facets by relation, a plain
# theme with row 1 at the top.
panelBase <- function(data, fill, facets, title) {
  p <- ggplot2::ggplot(data, ggplot2::aes(x = colPos, y = rowPos, fill = value)) +
    ggplot2::geom_tile() + fill + ggplot2::coord_fixed() +
    ggplot2::labs(x = NULL, y = NULL, title = title) +
    ggplot2::theme_minimal(base_size = 11) +
    ggplot2::theme(panel.grid = ggplot2::element_blank(),
                   panel.border = ggplot2::element_rect(fill = NA, colour = "grey40"))
  if (facets) p <- p + ggplot2::facet_wrap(~relation, ncol = 1L)
  p
}

networkPanel <- function(d, cells, fill, labels, facets) {
  axes <- attr(cells, "axes")
  nr <- length(d$rowClu)
  nc <- length(d$colClu)
  rowNames <- dimnames(d$values)[[1L]]
  colNames <- dimnames(d$values)[[2L]]
  lineColour <- "#C0392B"
  clusterAxis <- function(axis, clusterLabels) {
    ggplot2::dup_axis(breaks = axis$centres, labels = clusterLabels[axis$centreClusters], name = NULL)
  }
  xScale <- ggplot2::scale_x_continuous(
    breaks = if (labels && !is.null(colNames)) seq_len(nc) else NULL,
    labels = if (labels && !is.null(colNames)) shortenLabels(colNames[axes$cols$order]) else NULL,
    expand = c(0, 0), sec.axis = clusterAxis(axes$cols, d$colLabels))
  # Row 1 at the top: the y axis runs downwards.
  yScale <- ggplot2::scale_y_reverse(
    breaks = if (labels && !is.null(rowNames)) seq_len(nr) else NULL,
    labels = if (labels && !is.null(rowNames)) shortenLabels(rowNames[axes$rows$order]) else NULL,
    expand = c(0, 0), sec.axis = clusterAxis(axes$rows, d$rowLabels))
  small <- if (max(nr, nc) > 30) 6 else 8
  # Long cluster labels stand upright above narrow clusters.
  upright <- max(nchar(d$colLabels)) > 3L
  panelBase(cells, fill, facets, "Network by cluster") + xScale + yScale +
    ggplot2::labs(caption = if (anyNA(cells$value)) unfittedCaption[["network"]]) +
    ggplot2::geom_hline(yintercept = axes$rows$breaks, colour = lineColour, linewidth = 0.4) +
    ggplot2::geom_vline(xintercept = axes$cols$breaks, colour = lineColour, linewidth = 0.4) +
    ggplot2::geom_hline(yintercept = axes$rows$strong, colour = lineColour, linewidth = 1.2) +
    ggplot2::geom_vline(xintercept = axes$cols$strong, colour = lineColour, linewidth = 1.2) +
    ggplot2::theme(axis.text.x.bottom = ggplot2::element_text(angle = 90, hjust = 1, vjust = 0.5,
                                                              size = small),
                   axis.text.y.left = ggplot2::element_text(size = small),
                   axis.text.x.top = if (upright) ggplot2::element_text(angle = 90, hjust = 0,
                                                                         vjust = 0.5))
}

meansPanel <- function(d, means, fill, shade, facets) {
  kRow <- length(d$rowLabels)
  kCol <- length(d$colLabels)
  strong <- if (d$twoMode) numeric() else utils::head(cumsum(d$nClu), -1L) + 0.5
  p <- panelBase(means, fill, facets, "Block means") +
    ggplot2::scale_x_continuous(breaks = seq_len(kCol), labels = d$colLabels, expand = c(0, 0),
                                position = "top") +
    ggplot2::scale_y_reverse(breaks = seq_len(kRow), labels = d$rowLabels, expand = c(0, 0)) +
    ggplot2::geom_hline(yintercept = strong, colour = "#C0392B", linewidth = 1.2) +
    ggplot2::geom_vline(xintercept = strong, colour = "#C0392B", linewidth = 1.2)
  if (anyNA(means$value)) p <- p + ggplot2::labs(caption = unfittedCaption[["means"]])
  if (max(nchar(d$colLabels)) > 3L) {
    p <- p + ggplot2::theme(axis.text.x.top = ggplot2::element_text(angle = 90, hjust = 0,
                                                                     vjust = 0.5))
  }
  if (kRow * kCol <= maxValueLabels) {
    means$label <- ifelse(is.na(means$value), "no\ncells",
                          formatC(signif(means$value, 3), format = "fg", digits = 3))
    means$textColour <- ifelse(!is.na(means$value) & shade(means$value) > 0.55, "white", "black")
    p <- p + ggplot2::geom_text(data = means, ggplot2::aes(label = label, colour = textColour),
                                size = 3.2, lineheight = 0.85) +
      ggplot2::scale_colour_identity()
  }
  p
}
