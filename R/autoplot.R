# ggplot2 versions of the two panels of plot.tavikFit(): the network
# reordered by cluster (by block density when it is large), and the block
# means. What is drawn comes from plot.R's plotData(), so that both plots
# show the same. ggplot2 is optional: the method is registered for ggplot2's
# autoplot() generic when ggplot2 is loaded.

# Columns of the plotted data frames, named in aes().
utils::globalVariables(c("colPos", "rowPos", "value", "label", "textColour", "xmin", "xmax", "ymin",
                         "ymax", "shade", "x", "y", "xend", "yend", "K", "criterion", "nClu",
                         "lowest", "at"))

# Unit names longer than this are shortened with an ellipsis, so that long
# names do not push the panel off the page.
labelWidth <- 16L
# Up to this many units the network panel writes their names by default:
# beyond it names at a readable size overlap on a plot of common size.
maxLabelledUnits <- 60L
# The means panel writes the values in its cells at full size when a row
# of them takes at most meansCharsFull characters: the panel of a plot of
# common size (two fifths of 1000 pixels) holds about that many at the
# text's size with room between them. Longer rows are written smaller, down
# to meansTextMin; values that do not fit even so are told by the shades
# and the key.
meansCharsFull <- 30
meansTextSize <- 3.2
meansTextMin <- 2.2
# The darkest shade of the scale, that of the base plot: nearly black, so
# that the lines between clusters stay visible on it.
darkestGrey <- grDevices::grey(0.1)
# Ties of a unit with itself that do not count ("ignore") are drawn in the
# base plot's light blue, apart from the grey scale; blocks without cells
# are hatched, as the base plot hatches them. Each colour means one thing.
unfittedCaption <- c(network = "light blue: tie of a unit with itself, left out",
                     means = "hatched: block without cells")
# Hatching lines per unit of a block means cell, and across the whole of a
# network drawn by block.
hatchPerCell <- 7
hatchAcross <- 45
# The colour key is this many lines high, so that its labels keep apart.
keyLines <- 9

#' ggplot2 plots of a fitted blockmodel
#'
#' The two panels of [plot.tavikFit()] as ggplot objects, drawn from the
#' same data: the network with its units reordered by cluster and lines
#' between the clusters (thicker between modes), and the block means with
#' their values written in (and the diagonal means under `diagonal =
#' "seperate"`). Both share one colour key, labelled in the values
#' themselves; several relations are drawn as facets, one row per relation.
#' Ties of a unit with itself that do not count (`diagonal = "ignore"`) are
#' drawn in light blue, apart from the grey scale of the values; blocks
#' without cells are hatched, as in [plot.tavikFit()]. All relations drawn
#' share one colour key; draw one relation at a time (`relations`) to give
#' each its own, or use `transform` to see weak ties beside strong ones.
#'
#' A network of more than `maxCells` cells is drawn by block density, as
#' [plot.tavikFit()] draws it: one rectangle per block, as wide and high as
#' its clusters, shaded by its mean. Its cells are never read, so a large
#' sparse network is not made dense.
#'
#' One panel asked for (`what = "network"` or `"means"`) is one ggplot.
#' Both panels are put side by side with the patchwork package into one
#' plot (a `patchwork` object, itself a ggplot) that `+`, themes and
#' [ggplot2::ggsave()] take, with the network three fifths of the width
#' and one colour key. Without patchwork both panels come as a list of
#' class `tavikAutoplot` of the two ggplots (`network`, `means`), with a
#' message saying so: printing it draws them side by side, and each of them
#' can be changed, saved or drawn on its own.
#'
#' \if{html}{\figure{autoplot-notes.png}{options: width="100\%" alt="The
#' notes-borrowing network by cluster, and its block means"}}
#'
#' @param object a `tavikFit` object, from [fitTavik()].
#' @param what which panels to make: `"network"`, `"means"` or both.
#' @param relations the relations to draw (numbers or names); all by default.
#' @param labels write the unit names on the axes of the network (shortened
#'   to 16 characters; units without names are written by their numbers);
#'   by default when there are at most 60 units, never for a network drawn
#'   by block. The cluster labels are always written on the top and right
#'   axes.
#' @param transform the scale of the colours: `"none"`, `"sqrt"` or `"log"`
#'   (that is log(1 + value)), so that weak ties can be seen beside strong
#'   ones; negative values are transformed by their size and keep their
#'   sign, as in [plot.tavikFit()].
#' @param maxCells the largest number of cells (rows x columns) drawn cell
#'   by cell; larger networks are drawn by block. Default 250000 (500 x 500
#'   units).
#' @param ... ignored.
#' @return A ggplot object: the panel asked for, or both panels combined
#'   (with patchwork; without it a `tavikAutoplot` list of the two, see
#'   Details).
#' @seealso [autoplot.tavikCompare()] for the criterion against the number
#'   of clusters.
#' @examples
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   fit <- fitTavik(notesBorrowing, nClu = 3, diagonal = "ignore", nStarts = 5, seed = 1)
#'   ggplot2::autoplot(fit, what = "means") + ggplot2::ggtitle("Block means of notes borrowing")
#'   if (requireNamespace("patchwork", quietly = TRUE)) {
#'     p <- ggplot2::autoplot(fit)
#'     p
#'     ggplot2::ggsave(tempfile(fileext = ".png"), p, width = 9, height = 5)
#'   }
#' }
#' @exportS3Method ggplot2::autoplot
autoplot.tavikFit <- function(object, what = c("network", "means"), relations = NULL,
                              labels = NULL, transform = c("none", "sqrt", "log"),
                              maxCells = defaultMaxCells, ...) {
  needPackage("ggplot2", "autoplot()")
  what <- match.arg(what, several.ok = TRUE)
  what <- intersect(c("network", "means"), what)
  transform <- match.arg(transform)
  maxCells <- checkCount(maxCells, "maxCells")
  # What the base plot draws: the order, the lines, the values as drawn (none
  # for a network drawn by block, which is never made dense) and the scales.
  drawn <- plotData(object, relations, transform, maxCells)
  if (is.null(labels)) labels <- !drawn$byBlock && sum(object$n) <= maxLabelledUnits
  labels <- checkFlag(labels, "labels")
  if (labels && drawn$byBlock && "network" %in% what) {
    message("labels: the network is drawn by block (", unitCount(drawn), "), so its unit names are ",
            "not written; a larger maxCells draws it cell by cell, with the names.")
  }
  labels <- labels && !drawn$byBlock
  key <- sharedKey(drawn)
  facets <- length(drawn$relations) > 1L
  plots <- list()
  if ("network" %in% what) plots$network <- networkPanel(object, drawn, key, labels, facets)
  if ("means" %in% what) plots$means <- meansPanel(drawn, key, facets)
  combinePanels(plots)
}

# One panel as it is; two side by side in one plot when patchwork is there
# (`layout`), else the list of both with a message that says so.
combinePanels <- function(plots, layout = requireNamespace("patchwork", quietly = TRUE)) {
  if (length(plots) == 1L) return(plots[[1L]])
  if (layout) {
    # The network takes three fifths of the width, as in plot.tavikFit();
    # the panels share one colour key, which patchwork collects once.
    return(patchwork::wrap_plots(plots, widths = panelWidths[names(plots)], guides = "collect"))
  }
  message("autoplot(): the patchwork package, which puts both panels into one plot, is not ",
          "installed; here is a list of the two ggplots ($network, $means), which printing draws side ",
          "by side. Install patchwork for one plot that ggsave() and + take, or ask for one panel ",
          "with what = \"network\" or what = \"means\".")
  structure(plots, class = "tavikAutoplot")
}

# One colour key for every relation drawn: the range of all their scales,
# labelled in the values themselves (before the transform) at the ticks of
# the base plot's key. `shade` places a value on it, 0 (white) to 1 (black).
sharedKey <- function(drawn) {
  transform <- drawn$transform
  zlim <- range(unlist(lapply(drawn$panels, `[[`, "zlim")))
  scale <- range(unlist(lapply(drawn$panels, `[[`, "scale")))
  ticks <- keyTicks(zlim, transform)
  fill <- ggplot2::scale_fill_gradient(
    low = "white", high = darkestGrey, limits = scale, breaks = transformValues(ticks, transform),
    labels = formatMean(ticks), na.value = ignoredColour,
    name = switch(transform, none = "value", sqrt = "value\n(sqrt scale)", log = "value\n(log scale)"),
    guide = ggplot2::guide_colourbar(barheight = grid::unit(keyLines, "lines")))
  list(fill = fill, shade = function(v) (transformValues(v, transform) - scale[1L]) / diff(scale))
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

# Unit names cut to labelWidth characters, with an ellipsis.
shortenLabels <- function(x) {
  long <- nchar(x, type = "chars") > labelWidth
  x[long] <- paste0(substr(x[long], 1L, labelWidth - 1L), "\u2026")
  x
}

# Where the clusters of an axis sit: the centre of each, from the sizes in
# the order drawn.
clusterCentres <- function(sizes) {
  cumsum(sizes) - sizes / 2 + 0.5
}

# The cells of the reordered network, one row per cell and relation: their
# positions, their values (NA for ties that do not count), their shades
# (the values transformed) and the relation.
networkCells <- function(drawn) {
  out <- lapply(drawn$panels, function(panel) {
    z <- panel$values
    if (drawn$ignoredDiagonal) diag(z) <- NA_real_
    nr <- nrow(z)
    nc <- ncol(z)
    data.frame(rowPos = rep(seq_len(nr), nc), colPos = rep(seq_len(nc), each = nr),
               value = as.vector(unname(z)), relation = panel$relation, stringsAsFactors = FALSE)
  })
  relationFactor(do.call(rbind, out), drawn)
}

# The network drawn by block, one rectangle per block and relation, as wide
# and high as its clusters and valued by the block's mean (NA for blocks
# without cells).
networkBlocks <- function(drawn) {
  rowEdges <- c(0, cumsum(drawn$rowSizes)) + 0.5
  colEdges <- c(0, cumsum(drawn$colSizes)) + 0.5
  kRow <- length(drawn$rowSizes)
  kCol <- length(drawn$colSizes)
  out <- lapply(drawn$panels, function(panel) {
    m <- panel$means
    m[drawn$noCells] <- NA_real_
    k <- rep(seq_len(kRow), kCol)
    l <- rep(seq_len(kCol), each = kRow)
    data.frame(rowPos = (rowEdges[k] + rowEdges[k + 1L]) / 2, colPos = (colEdges[l] + colEdges[l + 1L]) / 2,
               ymin = rowEdges[k], ymax = rowEdges[k + 1L], xmin = colEdges[l], xmax = colEdges[l + 1L],
               value = as.vector(m), relation = panel$relation, stringsAsFactors = FALSE)
  })
  relationFactor(do.call(rbind, out), drawn)
}

# The block means, one row per block and relation; NA for blocks without
# cells, with the diagonal means beside them when the diagonal has means of
# its own.
meanCells <- function(drawn) {
  out <- lapply(drawn$panels, function(panel) {
    m <- panel$means
    m[drawn$noCells] <- NA_real_
    kRow <- nrow(m)
    kCol <- ncol(m)
    diagMean <- rep(NA_real_, length(m))
    if (drawn$separateDiagonal) diagMean[row(m) == col(m)] <- panel$diagMeans[seq_len(min(kRow, kCol))]
    rowPos <- rep(seq_len(kRow), kCol)
    colPos <- rep(seq_len(kCol), each = kRow)
    data.frame(rowPos = rowPos, colPos = colPos, value = as.vector(m), diagMean = diagMean,
               relation = panel$relation, xmin = colPos - 0.5, xmax = colPos + 0.5, ymin = rowPos - 0.5,
               ymax = rowPos + 0.5, stringsAsFactors = FALSE)
  })
  relationFactor(do.call(rbind, out), drawn)
}

# Lines at 45 degrees across the rectangles given by their edges, `step`
# apart (in data units, the same on both axes), one row per line: the
# hatching of blocks without cells.
hatchLines <- function(xmin, xmax, ymin, ymax, step, relation) {
  out <- lapply(seq_along(xmin), function(i) {
    # lines y = x + c that cross the rectangle
    offsets <- seq(ymin[i] - xmax[i], ymax[i] - xmin[i], by = step)[-1L]
    x <- pmax(xmin[i], ymin[i] - offsets)
    xend <- pmin(xmax[i], ymax[i] - offsets)
    keep <- xend > x
    data.frame(x = x[keep], y = x[keep] + offsets[keep], xend = xend[keep], yend = xend[keep] + offsets[keep],
               relation = rep(relation[i], sum(keep)), stringsAsFactors = FALSE)
  })
  do.call(rbind, c(out, list(data.frame(x = numeric(), y = numeric(), xend = numeric(), yend = numeric(),
                                        relation = character(), stringsAsFactors = FALSE))))
}

# The layers that hatch the blocks of `data` without a value (its rows
# whose value is NA) on white, over the light blue of their tiles.
hatchLayers <- function(data, drawn, step) {
  empty <- data[is.na(data$value), , drop = FALSE]
  if (!nrow(empty)) return(list())
  lines <- relationFactor(hatchLines(empty$xmin, empty$xmax, empty$ymin, empty$ymax, step,
                                     as.character(empty$relation)), drawn)
  list(ggplot2::geom_rect(data = empty, ggplot2::aes(xmin = xmin, xmax = xmax, ymin = ymin, ymax = ymax),
                          fill = "white", colour = NA, inherit.aes = FALSE),
       ggplot2::geom_segment(data = lines, ggplot2::aes(x = x, y = y, xend = xend, yend = yend),
                             colour = "grey55", linewidth = 0.3, inherit.aes = FALSE))
}

# The relation as a factor in the order drawn, so that facets keep it.
relationFactor <- function(data, drawn) {
  data$relation <- factor(data$relation, levels = names(drawn$panels))
  data
}

# A panel's shared parts: its tiles or rectangles, the colour key, facets by
# relation, a plain theme with row 1 at the top.
panelBase <- function(data, key, facets, title, blocks = FALSE) {
  shape <- if (blocks) {
    ggplot2::geom_rect(ggplot2::aes(xmin = xmin, xmax = xmax, ymin = ymin, ymax = ymax))
  } else {
    ggplot2::geom_tile()
  }
  data$shade <- transformValues(data$value, key$transform)
  p <- ggplot2::ggplot(data, ggplot2::aes(x = colPos, y = rowPos, fill = shade)) +
    shape + key$fill + ggplot2::coord_fixed() +
    ggplot2::labs(x = NULL, y = NULL, title = title) +
    ggplot2::theme_minimal(base_size = 11) +
    ggplot2::theme(panel.grid = ggplot2::element_blank(),
                   panel.border = ggplot2::element_rect(fill = NA, colour = "grey40"))
  if (facets) p <- p + ggplot2::facet_wrap(~relation, ncol = 1L)
  p
}

networkPanel <- function(fit, drawn, key, labels, facets) {
  key$transform <- drawn$transform
  nr <- length(drawn$rowOrder)
  nc <- length(drawn$colOrder)
  data <- if (drawn$byBlock) networkBlocks(drawn) else networkCells(drawn)
  rowNames <- unitNames(fit$network, 1L)
  colNames <- unitNames(fit$network, 2L)
  writeRows <- writeCols <- labels
  clusterAxis <- function(sizes, clusterLabels) {
    ggplot2::dup_axis(breaks = clusterCentres(sizes), labels = clusterLabels, name = NULL)
  }
  xScale <- ggplot2::scale_x_continuous(
    breaks = if (writeCols) seq_len(nc) else NULL,
    labels = if (writeCols) shortenLabels(colNames[drawn$colOrder]) else NULL,
    expand = c(0, 0),
    sec.axis = clusterAxis(drawn$colSizes, drawn$colClusterLabels))
  # Row 1 at the top: the y axis runs downwards.
  yScale <- ggplot2::scale_y_reverse(
    breaks = if (writeRows) seq_len(nr) else NULL,
    labels = if (writeRows) shortenLabels(rowNames[drawn$rowOrder]) else NULL,
    expand = c(0, 0),
    sec.axis = clusterAxis(drawn$rowSizes, drawn$rowClusterLabels))
  small <- if (max(nr, nc) > 30) 6 else 8
  # Long cluster labels stand upright above narrow clusters.
  upright <- max(nchar(drawn$colClusterLabels)) > 3L
  title <- if (drawn$byBlock) paste0("Network by block density (", unitCount(drawn), ")") else
    "Network by cluster"
  caption <- c(if (drawn$ignoredDiagonal && !drawn$byBlock) unfittedCaption[["network"]],
               if (drawn$byBlock && any(drawn$noCells)) unfittedCaption[["means"]])
  hatching <- if (drawn$byBlock) hatchLayers(data, drawn, max(nr, nc) / hatchAcross) else list()
  panelBase(data, key, facets, title, blocks = drawn$byBlock) + hatching + xScale + yScale +
    ggplot2::labs(caption = if (length(caption)) paste(caption, collapse = "; ")) +
    ggplot2::geom_hline(yintercept = drawn$rowBreaks + 0.5, colour = lineColour, linewidth = 0.4) +
    ggplot2::geom_vline(xintercept = drawn$colBreaks + 0.5, colour = lineColour, linewidth = 0.4) +
    ggplot2::geom_hline(yintercept = drawn$strongUnits + 0.5, colour = lineColour, linewidth = 1.2) +
    ggplot2::geom_vline(xintercept = drawn$strongUnits + 0.5, colour = lineColour, linewidth = 1.2) +
    ggplot2::theme(axis.text.x.bottom = ggplot2::element_text(angle = 90, hjust = 1, vjust = 0.5,
                                                              size = small),
                   axis.text.y.left = ggplot2::element_text(size = small),
                   axis.text.x.top = if (upright) ggplot2::element_text(angle = 90, hjust = 0,
                                                                         vjust = 0.5))
}

meansPanel <- function(drawn, key, facets) {
  key$transform <- drawn$transform
  means <- meanCells(drawn)
  kRow <- length(drawn$rowClusterLabels)
  kCol <- length(drawn$colClusterLabels)
  strong <- drawn$strongClusters + 0.5
  p <- panelBase(means, key, facets, "Block means") + hatchLayers(means, drawn, 1 / hatchPerCell) +
    ggplot2::scale_x_continuous(breaks = seq_len(kCol), labels = drawn$colClusterLabels, expand = c(0, 0),
                                position = "top") +
    ggplot2::scale_y_reverse(breaks = seq_len(kRow), labels = drawn$rowClusterLabels, expand = c(0, 0)) +
    ggplot2::geom_hline(yintercept = strong, colour = lineColour, linewidth = 1.2) +
    ggplot2::geom_vline(xintercept = strong, colour = lineColour, linewidth = 1.2)
  if (anyNA(means$value)) p <- p + ggplot2::labs(caption = unfittedCaption[["means"]])
  if (max(nchar(drawn$colClusterLabels)) > 3L) {
    p <- p + ggplot2::theme(axis.text.x.top = ggplot2::element_text(angle = 90, hjust = 0,
                                                                     vjust = 0.5))
  }
  means$label <- ifelse(is.na(means$value), "no\ncells", formatMean(means$value))
  withDiag <- !is.na(means$diagMean)
  means$label[withDiag] <- paste0(means$label[withDiag], "\ndiag ", formatMean(means$diagMean[withDiag]))
  widest <- max(nchar(unlist(strsplit(means$label, "\n", fixed = TRUE))))
  size <- meansTextSize * min(1, meansCharsFull / (widest * kCol))
  if (kRow * kCol <= maxWrittenMeans && size >= meansTextMin) {
    means$textColour <- ifelse(!is.na(means$value) & key$shade(means$value) > darkShade, "white", "black")
    p <- p + ggplot2::geom_text(data = means, ggplot2::aes(x = colPos, y = rowPos, label = label,
                                                           colour = textColour),
                                size = size, lineheight = 0.85, inherit.aes = FALSE) +
      ggplot2::scale_colour_identity()
  }
  p
}

#' ggplot2 plot of a comparison of numbers of clusters
#'
#' The criterion of every fit of a [compareNClu()] comparison against its
#' total number of clusters, as the `plot()` method of the comparison draws
#' it: a line joins the lowest criterion of every total, settings with the
#' same total (as `c(2, 3)` and `c(3, 2)` of a two-mode network) sit side by
#' side around it, and settings of several modes are labelled by their
#' clusters per mode. Look for the number after which the criterion falls
#' only a little.
#'
#' @param object a `tavikCompare` object, from [compareNClu()].
#' @param ... ignored.
#' @return A ggplot object.
#' @examples
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   cmp <- compareNClu(notesBorrowing, 1:5, nStarts = 5, seed = 1)
#'   ggplot2::autoplot(cmp) + ggplot2::theme_bw()
#' }
#' @exportS3Method ggplot2::autoplot
autoplot.tavikCompare <- function(object, ...) {
  needPackage("ggplot2", "autoplot()")
  points <- data.frame(K = object$K, at = object$K + sameTotalOffsets(object$K),
                       criterion = compareCriterion(object), nClu = object$nClu, stringsAsFactors = FALSE)
  points$lowest <- FALSE
  for (k in unique(points$K)) {
    rows <- which(points$K == k)
    points$lowest[rows[which.min(points$criterion[rows])]] <- TRUE
  }
  line <- points[points$lowest, , drop = FALSE]
  line <- line[order(line$K), , drop = FALSE]
  p <- ggplot2::ggplot(points, ggplot2::aes(x = at, y = criterion)) +
    ggplot2::geom_line(data = line, colour = "grey30") +
    ggplot2::geom_point(size = 2.2) +
    ggplot2::scale_x_continuous(breaks = sort(unique(points$K)), minor_breaks = NULL) +
    ggplot2::labs(title = "Criterion by number of clusters", x = "clusters (all modes)", y = "criterion") +
    ggplot2::theme_minimal(base_size = 11)
  if (any(grepl(",", points$nClu))) {
    p <- p + ggplot2::geom_text(ggplot2::aes(label = nClu), vjust = -0.9, size = 3)
  }
  p
}

# The criterion of each row of a comparison.
compareCriterion <- function(x) {
  if (!is.null(x[["tot.withinss"]])) x[["tot.withinss"]] else x[["criterion"]]
}
