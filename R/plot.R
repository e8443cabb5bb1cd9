# The plot of a fitted blockmodel: for every relation the network reordered
# by cluster (cell by cell, or block by block when it is large), its block
# means, and a colour key. What is drawn is computed by plotData(), apart
# from the drawing, so that other drawing back-ends show the same thing.

# Networks of more cells than this (500 x 500 units) are drawn block by
# block: beyond it a cell is smaller than a pixel of a plot of common size,
# and the blocks are what the eye can still read.
defaultMaxCells <- 250000
# Text of unit names is at most this size, and at least this size: smaller
# text no longer reads on screen; names that do not fit at it are thinned
# out (with a message) or not drawn.
unitTextMax <- 0.75
unitTextMin <- 0.45
# A name takes this many times its text height, so that neighbours keep a
# gap between them.
labelGap <- 1.15
# Unit names take at most this share of the figure's width (rows) or height
# (columns); longer ones are shortened with an ellipsis.
labelShare <- 0.22
ellipsis <- "..."
# Shades of grey from white (the smallest value) to nearly black: more than
# the eye tells apart in a cell.
greyLevels <- 64
# Ignored diagonal cells take this colour, which no grey of the scale has;
# it means nothing else, in this plot and in autoplot()'s (blocks without
# cells are hatched in both).
ignoredColour <- "#9DC3E6"
lineColour <- "#C0392B"
# Values written on cells darker than this share of the scale are white, so
# that they stay readable.
darkShade <- 0.55
# The block means' labels and written values are of this size: few, and
# in cells much larger than those of the network.
meansText <- 0.8
# The block means get their values written in up to this many blocks (12 x
# 12 clusters); more numbers would not fit in their cells.
maxWrittenMeans <- 144
# Hatching of blocks without cells: lines per inch.
hatchDensity <- 14
# The widths of the panels of a row: network, block means, key (the key in
# centimetres, as it holds text of a fixed size).
panelWidths <- c(network = 3, means = 2)
keyWidthCm <- 3.2
# Neighbouring ticks of the key are at least this share of its length
# apart, so that their labels never crowd.
minTickGap <- 0.15
# The network panel's cells are square, unless the panel would then be
# more than this many times as wide as high (or as high as wide): a
# two-mode network of few rows and many columns stays readable.
maxPanelAspect <- 3

# The names of the units along side 1 (rows) or 2 (columns) of a fit's
# network; units without names are called by their numbers, as augment()
# and as.data.frame() call them.
unitNames <- function(network, side) {
  names <- networkNames(network, side)
  if (!is.null(names)) return(names)
  first <- if (is.list(network) && !is.array(network)) network[[1L]] else network
  as.character(seq_len(dim(first)[side]))
}

# The units of the network drawn, as a title says them: "100,000 units",
# "18 x 14 units".
unitCount <- function(drawn) {
  count <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)
  nr <- length(drawn$rowOrder)
  nc <- length(drawn$colOrder)
  paste(if (drawn$twoMode) paste(count(nr), "x", count(nc)) else count(nr), "units")
}

# Units in cluster order: by mode, then cluster, then their own order.
clusterOrder <- function(labels) {
  order(labels, seq_along(labels))
}

# Positions of the lines between clusters of sorted labels, as counts of
# units before each line.
clusterBreaks <- function(sortedLabels) {
  which(diff(unname(sortedLabels)) != 0)
}

# The value transforms: monotone, defined for every real value and keeping
# the sign, so that zero stays zero and negative values keep their order.
transformValues <- function(v, transform) {
  switch(transform,
         none = v,
         sqrt = sign(v) * sqrt(abs(v)),
         log = sign(v) * log1p(abs(v)))
}

# The number of cells in each block as the plot draws it, clusters of the
# rows x clusters of the columns, without dimnames: the fit's own counts
# when it records them, else counted from its partition.
plotCellCounts <- function(x) {
  cells <- if (!is.null(x$blockCells)) x$blockCells else blockCellCounts(fitModelData(x, values = FALSE))
  if (length(dim(cells)) == 3L) cells <- cells[, , 1L]
  matrix(as.numeric(cells), nrow = NROW(cells))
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
    colOffset <- offsets[2L]
  } else {
    rowClu <- colClu <- unlist(lapply(seq_along(x$cluByMode), function(m) x$cluByMode[[m]] + offsets[m]),
                               use.names = FALSE)
    meanRowLabels <- meanColLabels <- x$clusterLabels
    # The thick lines go where every mode but the first starts.
    strongUnits <- modeOffsets(x$n)[seq_along(x$n)][-1L]
    strongClusters <- offsets[seq_along(x$nClu)][-1L]
    colOffset <- 0
  }
  list(rowClu = rowClu, colClu = colClu, meanRowLabels = meanRowLabels,
       meanColLabels = meanColLabels, strongUnits = strongUnits, strongClusters = strongClusters,
       colOffset = colOffset)
}

# Everything the plot shows, with no device needed: the order of the rows
# and columns, the lines between clusters and modes, the cluster sizes, the
# blocks without cells, and for each relation the values as drawn (the
# network in cluster order, or NULL when drawn by block), the block means,
# the diagonal means, and the range of the scale, before and after the
# transform. Ignored diagonal cells and blocks without cells take no part
# in the scale.
plotData <- function(x, relations = NULL, transform = "none", maxCells = defaultMaxCells) {
  relNames <- fitRelationNames(x)
  relations <- checkRelations(relations, relNames)
  o <- plotOrder(x)
  rowOrder <- clusterOrder(o$rowClu)
  colOrder <- clusterOrder(o$colClu)
  rowSorted <- o$rowClu[rowOrder]
  colSorted <- o$colClu[colOrder]
  cells <- plotCellCounts(x)
  byBlock <- as.numeric(length(rowOrder)) * length(colOrder) > maxCells
  ignoredDiagonal <- !x$twoMode && x$options$diagonal == "ignore"
  panels <- lapply(relations, function(r) {
    means <- matrix(x$centers[, , r], length(o$meanRowLabels),
                    dimnames = list(o$meanRowLabels, o$meanColLabels))
    diagMeans <- if (!is.null(x$diagMeans)) x$diagMeans[, r]
    values <- NULL
    shown <- c(means[cells > 0], diagMeans)
    if (!byBlock) {
      values <- fitNetworkCells(x$network, r, rowOrder, colOrder)
      dimnames(values) <- list(networkNames(x$network, 1L)[rowOrder],
                               networkNames(x$network, 2L)[colOrder])
      shown <- c(shown, if (ignoredDiagonal) values[row(values) != col(values)] else values)
    }
    zlim <- if (length(shown)) range(shown) else c(0, 1)
    scale <- transformValues(zlim, transform)
    if (diff(scale) == 0) scale <- scale + c(-0.5, 0.5)
    list(relation = relNames[r], values = values, means = means, diagMeans = diagMeans,
         zlim = zlim, scale = scale)
  })
  names(panels) <- relNames[relations]
  list(relations = relations, rowOrder = rowOrder, colOrder = colOrder,
       rowBreaks = clusterBreaks(rowSorted), colBreaks = clusterBreaks(colSorted),
       rowSizes = rle(unname(rowSorted))$lengths, colSizes = rle(unname(colSorted))$lengths,
       strongUnits = o$strongUnits, strongClusters = o$strongClusters,
       rowClusterLabels = o$meanRowLabels, colClusterLabels = o$meanColLabels,
       noCells = cells == 0, byBlock = byBlock, ignoredDiagonal = ignoredDiagonal,
       separateDiagonal = !x$twoMode && x$options$diagonal %in% c("seperate", "separate"), twoMode = x$twoMode,
       transform = transform, panels = panels)
}

# The relations to draw as numbers: all when NULL, else the numbers or names
# given, checked against the fit's relations.
checkRelations <- function(relations, relNames) {
  nRel <- length(relNames)
  if (is.null(relations)) return(seq_len(nRel))
  if (length(relations) == 0L) {
    stopUser("relations must name at least one relation to draw; it is ", describeObject(relations),
             ". The fit's relations are ", quoteWords(relNames), ".")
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
  as.integer(relations)
}

# The colours of the scale, from the smallest value to the largest: `col`
# as given (at least two colours R knows), else shades of grey.
checkColours <- function(col) {
  if (is.null(col)) return(grDevices::grey(seq(1, 0.1, length.out = greyLevels)))
  known <- (is.character(col) || is.numeric(col)) && length(col) >= 2L && !anyNA(col) &&
    !inherits(tryCatch(grDevices::col2rgb(col), error = function(e) e), "error")
  if (!known) {
    stopUser("col must be at least two colours, from the smallest value to the largest; it is ",
             describeObject(col), ".")
  }
  col
}

# The arguments in `...`: `main` and `col`, and graphical parameters of
# par() (such as `cex.main` or `family`), which are set while the plot is
# drawn. Anything else is an error rather than silently left out.
splitDots <- function(dots) {
  if (length(dots) && (is.null(names(dots)) || any(names(dots) == ""))) {
    stopUser("the arguments after labels must be named (main, col or graphical parameters of par()).")
  }
  parNames <- setdiff(names(graphics::par(no.readonly = TRUE)), c("mar", "mai", "mfrow", "mfcol", "mfg",
                                                                  "oma", "omi", "omd", "fig", "fin",
                                                                  "plt", "pin", "usr", "new"))
  unknown <- setdiff(names(dots), c("main", "col", parNames))
  if (length(unknown)) {
    stopUser("plot() of a fit takes main, col and graphical parameters of par(); ",
             quoteWords(unknown), if (length(unknown) == 1L) " is" else " are", " none of these.")
  }
  main <- dots$main
  if (!is.null(main) && !is.expression(main) && !(is.character(main) && length(main) == 1L)) {
    stopUser("main must be a title (a single string); it is ", describeObject(main), ".")
  }
  list(main = main, col = dots$col, par = dots[setdiff(intersect(names(dots), parNames), c("main", "col"))])
}

#' Plot a fitted blockmodel
#'
#' Draws, for every relation, the network with its units reordered by cluster
#' and lines between the clusters (thicker between modes), the block means
#' with their values written in, and a colour key. Darker cells hold larger
#' values; the network and its block means share one scale per relation.
#'
#' The network panel labels each cluster above its columns and right of its
#' rows. Diagonal cells left out of the fit (`diagonal = "ignore"`) are drawn
#' in blue, apart from the cells that hold zeros. Blocks with no cells (the
#' diagonal block of a one-unit cluster when the diagonal is ignored or has
#' means of its own) have no mean: they are hatched and left without a value
#' (the fit holds a stand-in value for them, which the plot does not show).
#' With `diagonal = "seperate"`, the diagonal means are written under the
#' block means of the diagonal blocks.
#'
#' A network of more than `maxCells` cells is drawn block by block: each
#' block is one rectangle, as wide and high as its clusters, shaded by its
#' mean (the block density of a binary network).
#'
#' Unit names are written at the size that fits the cells, between
#' `r unitTextMin` and `r unitTextMax` times the usual size. Names longer
#' than about a fifth of the plot's width are shortened, ending in
#' `r ellipsis`. With `labels = TRUE`, when even the smallest text would let
#' neighbouring names overlap, every second (third, ...) name is written and
#' a message says how many were left out; a larger device shows them all.
#'
#' @param x a `tavikFit` object, from [fitTavik()].
#' @param what which panels to draw: `"network"`, `"means"` or both (the
#'   default: one row per relation, the network on the left and its block
#'   means on the right).
#' @param relations the relations to draw (numbers or names, at least one);
#'   all by default.
#' @param labels write the unit names on the axes: `TRUE`, `FALSE`, or `NULL`
#'   (the default) to write them when all of them fit at a readable size.
#' @param transform `"none"` (the default), `"sqrt"` or `"log"`: the shades
#'   follow the square root or the logarithm (`log(1 + v)`) of the values,
#'   so that weak ties stand out from the zeros; negative values are
#'   transformed by their size and keep their sign. The key is labelled in the
#'   values themselves.
#' @param key draw a colour key right of each relation's panels (`TRUE`, the
#'   default); its notes tell what the blue diagonal cells and the hatched
#'   blocks are.
#' @param maxCells the largest number of cells (rows x columns of the
#'   network) drawn cell by cell; larger networks are drawn by block.
#'   Default 250000 (500 x 500 units).
#' @param ... `main`, a title over the whole plot; `col`, the colours of the
#'   scale from the smallest value to the largest (shades of grey by
#'   default); and graphical parameters of [par()] such as `cex.main`, set
#'   while the plot is drawn.
#' @return Invisibly, what was drawn: a list with `relations` (the relation
#'   numbers), `rowOrder` and `colOrder` (the units of the rows and columns
#'   in the order drawn), `rowBreaks` and `colBreaks` (the number of units
#'   before each line between clusters), `rowSizes` and `colSizes` (the
#'   cluster sizes in the order drawn), `strongUnits` and `strongClusters`
#'   (where modes meet), `rowClusterLabels` and `colClusterLabels`, `noCells`
#'   (a logical matrix, clusters x clusters: blocks without cells), `byBlock`
#'   (drawn block by block), `ignoredDiagonal`, `separateDiagonal`,
#'   `transform`, `panels` (one list per relation with its `values` in the
#'   order drawn, `means`, `diagMeans`, `zlim`, the range of the values, and
#'   `scale`, the range of the shades after the transform), and
#'   `rowLabels` and `colLabels` (the names as written, shortened, with `NA`
#'   for names left out; `NULL` when none were written).
#' @examples
#' fit <- fitTavik(notesBorrowing, nClu = 3, nStarts = 5, seed = 1)
#' plot(fit)
#' plot(fit, what = "means")
#' plot(fit, transform = "sqrt", main = "Notes borrowing")
#' plot(fitTavik(davis, nClu = c(3, 3), nStarts = 5, seed = 1))
#' @export
plot.tavikFit <- function(x, what = c("network", "means"), relations = NULL, labels = NULL,
                          transform = c("none", "sqrt", "log"), key = TRUE,
                          maxCells = defaultMaxCells, ...) {
  if (!is.character(what) || !length(what) || anyNA(what) || !all(what %in% c("network", "means"))) {
    stopUser("what must be \"network\", \"means\" or both; it is ", describeObject(what), ".")
  }
  what <- intersect(c("network", "means"), what)
  if (missing(transform)) transform <- "none"
  transform <- checkWord(transform, c("none", "sqrt", "log"), "transform")
  if (!is.null(labels)) labels <- checkFlag(labels, "labels")
  key <- checkFlag(key, "key")
  maxCells <- checkCount(maxCells, "maxCells")
  dots <- splitDots(list(...))
  colours <- checkColours(dots$col)
  drawn <- plotData(x, relations, transform, maxCells)
  if (drawn$byBlock && "network" %in% what) {
    # A block stands for thousands of units: a name here and there along it
    # would say nothing of the block.
    if (isTRUE(labels)) {
      message("labels: the network is drawn by block (", unitCount(drawn), "), so its unit names are ",
              "not written; a larger maxCells draws it cell by cell, with the names.")
    }
    labels <- FALSE
  }
  nRows <- length(drawn$relations)
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  if (length(dots$par)) graphics::par(dots$par)
  if (!is.null(dots$main)) graphics::par(oma = c(0, 0, 2, 0))
  notes <- keyNotes(drawn)
  withKey <- key || length(notes)
  widths <- panelWidths[what] / sum(panelWidths[what])
  nCols <- length(what) + withKey
  graphics::layout(matrix(seq_len(nCols * nRows), nrow = nRows, byrow = TRUE),
                   widths = if (withKey) c(widths, graphics::lcm(keyWidthCm)) else widths)
  # layout() shrinks text with the number of panels; text sizes here are
  # fitted to the cells instead, so the base size stays that of the device.
  graphics::par(cex = 1)
  rowNames <- unitNames(x$network, 1L)[drawn$rowOrder]
  colNames <- unitNames(x$network, 2L)[drawn$colOrder]
  for (i in seq_along(drawn$panels)) {
    panel <- drawn$panels[[i]]
    title <- if (length(fitRelationNames(x)) > 1L) panel$relation
    if ("network" %in% what) {
      written <- drawNetworkPanel(drawn, panel, colours, labels, rowNames, colNames, title, quiet = i > 1L)
      drawn$rowLabels <- written$rowLabels
      drawn$colLabels <- written$colLabels
    }
    if ("means" %in% what) drawMeansPanel(drawn, panel, colours, title)
    if (withKey) drawKey(panel, colours, transform, key, notes)
  }
  if (!is.null(dots$main)) graphics::mtext(dots$main, side = 3, outer = TRUE, line = 0.5, font = 2, cex = 1.2)
  invisible(drawn)
}

# The notes the key holds: what the special colours and hatching stand for,
# when the plot has any of them.
keyNotes <- function(drawn) {
  notes <- character()
  if (drawn$ignoredDiagonal && !drawn$byBlock) notes <- c(notes, ignored = "diagonal ignored")
  if (any(drawn$noCells)) notes <- c(notes, noCells = "block with no cells")
  notes
}

# An empty panel with user coordinates of one unit a cell, row 1 at the top,
# in the figure that plot.new() opened. Its margins are known only once the
# figure's size is, so they are set afterwards, and the figure is opened
# again in place: the drawing is clipped to the plot region that plot.new()
# set, which would else be that of the margins before.
openPanel <- function(nr, nc, mar) {
  graphics::par(mar = mar, new = TRUE)
  graphics::plot.new()
  graphics::plot.window(c(0.5, nc + 0.5), c(0.5, nr + 0.5), xaxs = "i", yaxs = "i")
}

# Draw a matrix of values in cells of one unit, row 1 at the top; cells
# whose value is NA stay empty.
drawCells <- function(z, colours, scale, transform) {
  nr <- nrow(z)
  nc <- ncol(z)
  flipped <- t(transformValues(z, transform))[, nr:1, drop = FALSE]
  many <- length(z) > 10000 && identical(grDevices::dev.capabilities("rasterImage")$rasterImage, "yes")
  graphics::image(seq(0.5, nc + 0.5), seq(0.5, nr + 0.5), flipped, zlim = scale, col = colours,
                  add = TRUE, useRaster = many)
}

# The lines between clusters (thin) and modes (thick), at unit counts.
drawBreaks <- function(nr, rowBreaks, colBreaks, strongRows, strongCols) {
  graphics::abline(h = nr - rowBreaks + 0.5, v = colBreaks + 0.5, col = lineColour, lwd = 1.2)
  if (length(strongRows) || length(strongCols)) {
    graphics::abline(h = nr - strongRows + 0.5, v = strongCols + 0.5, col = lineColour, lwd = 3)
  }
}

# Hatch the blocks given by their corners (left, bottom, right, top, in user
# coordinates) that have no cells.
hatchBlocks <- function(left, bottom, right, top) {
  if (!length(left)) return(invisible())
  graphics::rect(left, bottom, right, top, col = "white", border = NA)
  graphics::rect(left, bottom, right, top, density = hatchDensity, angle = 45, col = "grey45",
                 border = "grey45")
}

# The height of a line of margin text, in inches.
lineInches <- function() {
  graphics::par("csi") * graphics::par("mex")
}

# Unit names as they are written along an axis of `n` cells of
# `cellInches` each: the text size that lets neighbours not overlap, every
# `step`-th name when even the smallest size would (NA for the others), and
# names shortened to `maxInches`. NULL when no names are written: none
# asked for, none in the fit, or (by default) not all of them fit.
fitUnitLabels <- function(names, cellInches, wanted, maxInches) {
  if (is.null(names) || isFALSE(wanted)) return(NULL)
  height <- graphics::strheight("Mg", units = "inches") * labelGap
  cex <- min(unitTextMax, cellInches / height)
  step <- 1L
  if (cex < unitTextMin) {
    if (is.null(wanted)) return(NULL)
    step <- as.integer(ceiling(unitTextMin / cex))
    cex <- unitTextMin
  }
  text <- shortenNames(names, cex, maxInches)
  text[seq_along(text) %% step != 1L %% step] <- NA_character_
  # across the axis when they fit in their cells' width, else along it
  across <- max(graphics::strwidth(text[!is.na(text)], units = "inches", cex = cex), 0) <= 0.9 * cellInches * step
  list(text = text, cex = cex, step = step, leftOut = sum(is.na(text)), across = across)
}

# Names wider than `maxInches` at text size `cex` cut to the longest start
# that fits with an ellipsis.
shortenNames <- function(names, cex, maxInches) {
  width <- function(s) graphics::strwidth(s, units = "inches", cex = cex)
  long <- which(width(names) > maxInches)
  for (i in long) {
    chars <- nchar(names[i])
    lo <- 0L
    hi <- chars
    # the longest start that fits, by halving the range of lengths
    while (lo < hi) {
      mid <- (lo + hi + 1L) %/% 2L
      if (width(paste0(substr(names[i], 1L, mid), ellipsis)) <= maxInches) lo <- mid else hi <- mid - 1L
    }
    names[i] <- paste0(substr(names[i], 1L, max(lo, 1L)), ellipsis)
  }
  names
}

# Say which names were left out, so that thinning is never silent.
reportLeftOut <- function(fitted, axis, total) {
  if (is.null(fitted) || fitted$leftOut == 0L) return(invisible())
  message("labels: ", fitted$leftOut, " of the ", total, " unit names of the ", axis,
          " are left out, as they would overlap even at the smallest text; every ",
          ordinal(fitted$step), " name is written. A larger device shows them all.")
}

ordinal <- function(k) {
  if (k == 2L) "second" else if (k == 3L) "third" else paste0(k, "th")
}

# Margin lines that the written names take (one line when none).
labelMargin <- function(fitted, side = 2L) {
  if (is.null(fitted)) return(1)
  if (side == 1L && fitted$across) return(fitted$cex + 1)
  width <- max(graphics::strwidth(fitted$text[!is.na(fitted$text)], units = "inches", cex = fitted$cex), 0)
  width / lineInches() + 0.8
}

# The network panel: cells (or blocks), lines between clusters and modes,
# cluster labels above and to the right, unit names to the left and below.
drawNetworkPanel <- function(drawn, panel, colours, labels, rowNames, colNames, title, quiet = FALSE) {
  nr <- length(drawn$rowOrder)
  nc <- length(drawn$colOrder)
  graphics::plot.new()
  fin <- graphics::par("fin")
  top <- if (is.null(title)) 2.8 else 3.4
  # Names are fitted twice: their size depends on the cells, and the cells'
  # size on the margins that the names take.
  rows <- cols <- NULL
  # room right of the cells for the labels of the row clusters
  right <- max(graphics::strwidth(drawn$rowClusterLabels, units = "inches", cex = meansText)) /
    lineInches() + 0.8
  for (pass in 1:2) {
    mar <- squareMargins(c(labelMargin(cols, 1L), labelMargin(rows), top, right), fin, nr, nc)
    pin <- fin - c(mar[2L] + mar[4L], mar[1L] + mar[3L]) * lineInches()
    rows <- fitUnitLabels(rowNames, pin[2L] / nr, labels, labelShare * fin[1L])
    cols <- fitUnitLabels(colNames, pin[1L] / nc, labels, labelShare * fin[2L])
  }
  openPanel(nr, nc, squareMargins(c(labelMargin(cols, 1L), labelMargin(rows), top, right), fin, nr, nc))
  if (drawn$byBlock) {
    drawBlocks(panel$means, drawn, colours, panel$scale, drawn$transform)
  } else {
    drawCells(panel$values, colours, panel$scale, drawn$transform)
    if (drawn$ignoredDiagonal) {
      d <- seq_len(min(nr, nc))
      graphics::rect(d - 0.5, nr - d + 0.5, d + 0.5, nr - d + 1.5, col = ignoredColour, border = NA)
    }
  }
  drawBreaks(nr, drawn$rowBreaks, drawn$colBreaks, drawn$strongUnits, drawn$strongUnits)
  graphics::box()
  how <- if (!drawn$byBlock) "network by cluster" else paste0("network by block density (", unitCount(drawn), ")")
  drawTitle(paste(c(title, how), collapse = ": "), line = top - 1.2)
  drawClusterLabels(drawn, nr)
  if (!is.null(rows)) {
    graphics::mtext(rows$text, side = 2, at = nr:1, las = 1, line = 0.3, cex = rows$cex, adj = 1)
  }
  if (!is.null(cols)) {
    graphics::mtext(cols$text, side = 1, at = seq_len(nc), las = if (cols$across) 1 else 2, line = 0.3,
                    cex = cols$cex, adj = if (cols$across) NA else 1)
  }
  if (!quiet) {
    reportLeftOut(rows, if (drawn$twoMode) "rows" else "rows and columns", nr)
    if (drawn$twoMode) reportLeftOut(cols, "columns", nc)
  }
  list(rowLabels = rows$text, colLabels = cols$text)
}

# Margins (in lines) that give the cells of an nr x nc panel the same width
# and height within a figure of `fin` inches: the side that is too long
# gains equal margins on both ends (a panel too high gains them below
# it). The panel's width to height stays within maxPanelAspect.
squareMargins <- function(mar, fin, nr, nc) {
  line <- lineInches()
  pin <- fin - c(mar[2L] + mar[4L], mar[1L] + mar[3L]) * line
  if (any(pin <= 0)) return(mar)
  aspect <- min(maxPanelAspect, max(1 / maxPanelAspect, nc / nr))
  if (pin[1L] / pin[2L] > aspect) {
    extra <- (pin[1L] - pin[2L] * aspect) / line / 2
    mar[c(2L, 4L)] <- mar[c(2L, 4L)] + extra
  } else {
    # below the panel, so that its title stays level with the others'
    mar[1L] <- mar[1L] + (pin[2L] - pin[1L] / aspect) / line
  }
  mar
}

# A panel's title, in bold, made smaller where it would be wider than the
# figure (a long title is cut at both ends otherwise).
drawTitle <- function(main, line) {
  size <- graphics::par("cex.main")
  width <- graphics::strwidth(main, units = "inches", cex = size, font = 2)
  room <- 0.96 * graphics::par("fin")[1L]
  graphics::title(main = main, line = line, cex.main = if (width > room) size * room / width else size)
}

# The network drawn block by block: one rectangle per block, as large as
# its clusters, shaded by its mean; blocks without cells hatched.
drawBlocks <- function(means, drawn, colours, scale, transform) {
  nr <- length(drawn$rowOrder)
  xb <- c(0, cumsum(drawn$colSizes)) + 0.5
  yb <- nr + 0.5 - c(0, cumsum(drawn$rowSizes))
  z <- means
  z[drawn$noCells] <- NA
  k <- nrow(z)
  graphics::image(xb, rev(yb), t(transformValues(z, transform))[, k:1, drop = FALSE], zlim = scale,
                  col = colours, add = TRUE)
  empty <- which(drawn$noCells, arr.ind = TRUE)
  hatchBlocks(xb[empty[, 2L]], yb[empty[, 1L] + 1L], xb[empty[, 2L] + 1L], yb[empty[, 1L]])
}

# Cluster labels centred on their clusters, above the columns and right of
# the rows, at one size that lets them fit their spans; labels of clusters
# too small for that size are left to the block means panel.
drawClusterLabels <- function(drawn, nr) {
  usrPerInch <- diff(graphics::par("usr"))[c(1L, 3L)] / graphics::par("pin")
  place <- function(sizes, labels, side) {
    centres <- cumsum(sizes) - sizes / 2 + 0.5
    span <- sizes / usrPerInch[if (side == 3L) 1L else 2L]
    need <- if (side == 3L) graphics::strwidth(labels, units = "inches") else
      rep(graphics::strheight("M", units = "inches"), length(labels))
    cex <- max(unitTextMin, min(meansText, span / (need * labelGap)))
    fits <- span >= need * cex
    at <- if (side == 3L) centres else nr + 1 - centres
    graphics::mtext(labels[fits], side = side, at = at[fits], line = 0.25, las = 1, cex = cex,
                    col = lineColour, font = 2, adj = if (side == 4L) 0 else NA)
  }
  place(drawn$colSizes, drawn$colClusterLabels, 3L)
  place(drawn$rowSizes, drawn$rowClusterLabels, 4L)
}

# The block means panel: one cell per block, blocks without cells hatched,
# the means written in (with the diagonal means below them when the
# diagonal has means of its own).
drawMeansPanel <- function(drawn, panel, colours, title) {
  m <- panel$means
  nr <- nrow(m)
  nc <- ncol(m)
  graphics::plot.new()
  rowLab <- rownames(m)
  colLab <- colnames(m)
  left <- max(graphics::strwidth(rowLab, "inches", cex = meansText)) / lineInches() + 0.8
  bottom <- max(graphics::strwidth(colLab, "inches", cex = meansText)) / lineInches() + 1
  cellWidth <- (graphics::par("fin")[1L] - (left + 0.8) * lineInches()) / nc
  horizontal <- max(graphics::strwidth(colLab, "inches", cex = meansText)) <= 0.9 * cellWidth
  openPanel(nr, nc, c(if (horizontal) 2 else bottom, left, if (is.null(title)) 2.8 else 3.4, 0.8))
  z <- m
  z[drawn$noCells] <- NA
  drawCells(z, colours, panel$scale, drawn$transform)
  empty <- which(drawn$noCells, arr.ind = TRUE)
  hatchBlocks(empty[, 2L] - 0.5, nr - empty[, 1L] + 0.5, empty[, 2L] + 0.5, nr - empty[, 1L] + 1.5)
  drawBreaks(nr, integer(), integer(), drawn$strongClusters, drawn$strongClusters)
  graphics::box()
  drawTitle(paste(c(title, "block means"), collapse = ": "), line = if (is.null(title)) 1.6 else 2.2)
  graphics::mtext(rowLab, side = 2, at = nr:1, las = 1, line = 0.4, cex = meansText, adj = 1)
  graphics::mtext(colLab, side = 1, at = seq_len(nc), las = if (horizontal) 1 else 2, line = 0.4,
                  cex = meansText, adj = if (horizontal) NA else 1)
  if (length(m) <= maxWrittenMeans) writeMeans(z, panel, drawn, colours)
}

# The values of the block means in their cells, white on dark shades; the
# diagonal means, when there are any, below those of the diagonal blocks.
writeMeans <- function(z, panel, drawn, colours) {
  nr <- nrow(z)
  nc <- ncol(z)
  shade <- (transformValues(z, drawn$transform) - panel$scale[1L]) / diff(panel$scale)
  ink <- ifelse(is.finite(shade) & shade > darkShade, "white", "black")
  keep <- !is.na(z)
  x <- col(z)[keep]
  y <- nr + 1 - row(z)[keep]
  d <- panel$diagMeans
  hasDiag <- !is.null(d) && drawn$separateDiagonal
  onDiag <- hasDiag & row(z)[keep] == col(z)[keep]
  if (!any(keep) && !hasDiag) return(invisible())
  text <- formatMean(z[keep])
  # the values shrink to fit their cells, in width and in height (one line,
  # or two with the diagonal means), and are left out when too small to
  # read (the shades and the key still tell them)
  cellInches <- graphics::par("pin") / c(nc, nr)
  widest <- max(graphics::strwidth(c(text, if (hasDiag) paste("diag", formatMean(d))), "inches"), 1e-9)
  lines <- if (hasDiag) 2.4 else 1.6
  cex <- min(meansText, 0.9 * cellInches[1L] / widest,
             cellInches[2L] / (lines * graphics::strheight("M", units = "inches")))
  if (cex < unitTextMin) return(invisible())
  if (any(keep)) graphics::text(x, y + ifelse(onDiag, 0.12, 0), text, col = ink[keep], cex = cex)
  if (hasDiag) {
    k <- seq_len(min(nr, nc))
    blockMean <- diag(z)
    # under the block's own mean, or alone in a hatched block without cells
    graphics::text(k, nr + 1 - k - ifelse(is.na(blockMean), 0, 0.14), paste("diag", formatMean(d[k])),
                   col = ifelse(is.na(blockMean), "black", diag(ink)), cex = cex * 0.85, font = 3)
  }
}

formatMean <- function(v) {
  trimws(formatC(signif(v, 3), format = "fg", digits = 3))
}

# The colour key: a bar of the scale labelled in the values themselves
# (before the transform), and notes on the special cells below it.
drawKey <- function(panel, colours, transform, bar, notes) {
  graphics::par(mar = c(1, 0.3, 3.4, 0.3))
  graphics::plot.new()
  graphics::plot.window(c(0, 1), c(0, 1), xaxs = "i", yaxs = "i")
  if (bar) {
    bottom <- if (length(notes)) 0.42 else 0.05
    steps <- seq(panel$scale[1L], panel$scale[2L], length.out = length(colours) + 1L)
    y <- bottom + (steps - steps[1L]) / diff(range(steps)) * (0.95 - bottom)
    graphics::rect(0.08, y[-length(y)], 0.3, y[-1L], col = colours, border = NA)
    graphics::rect(0.08, bottom, 0.3, 0.95)
    ticks <- keyTicks(panel$zlim, transform)
    at <- bottom + (transformValues(ticks, transform) - panel$scale[1L]) / diff(panel$scale) * (0.95 - bottom)
    graphics::segments(0.3, at, 0.36, at)
    graphics::text(0.39, at, formatMean(ticks), adj = 0, cex = 0.75, xpd = NA)
    graphics::text(0.05, 0.965, switch(transform, none = "value", sqrt = "value\n(sqrt scale)",
                                       log = "value\n(log scale)"), adj = c(0, 0), cex = 0.75, xpd = NA)
  }
  y <- 0.3
  for (kind in names(notes)) {
    if (kind == "ignored") {
      graphics::rect(0.08, y - 0.025, 0.24, y + 0.025, col = ignoredColour, border = "grey40")
    } else {
      hatchBlocks(0.08, y - 0.025, 0.24, y + 0.025)
      graphics::rect(0.08, y - 0.025, 0.24, y + 0.025, border = "grey40")
    }
    graphics::text(0.28, y, sub(" ", "\n", sub("block with ", "block with\n", notes[[kind]], fixed = TRUE)),
                   adj = 0, cex = 0.7, xpd = NA)
    y <- y - 0.12
  }
}

# Tick values of the key in the values' own terms, within the range shown:
# even steps for no transform, squares of even steps for the square root
# (evenly spaced on its scale), powers of ten for the logarithm (with their
# negatives). Ticks closer than minTickGap of the key to the one below are
# left out, so that labels never crowd.
keyTicks <- function(zlim, transform) {
  within <- function(ticks) ticks[ticks >= zlim[1L] & ticks <= zlim[2L]]
  ticks <- switch(transform,
    log = {
      top <- max(abs(zlim))
      powers <- if (top >= 1) 10^(0:floor(log10(top))) else numeric()
      within(sort(unique(c(-powers, 0, powers))))
    },
    sqrt = {
      roots <- pretty(transformValues(zlim, "sqrt"))
      within(unique(sign(roots) * signif(roots^2, 3)))
    },
    none = numeric())
  if (length(ticks) < 2L) ticks <- within(pretty(zlim))
  # a scale of one value (or too narrow for round numbers) shows its ends
  if (length(ticks) < 2L) return(unique(zlim))
  spaceTicks(ticks, transform, zlim)
}

# Ticks in increasing order, without those closer than minTickGap of the
# scale to the last one kept.
spaceTicks <- function(ticks, transform, zlim) {
  at <- transformValues(ticks, transform)
  span <- diff(transformValues(zlim, transform))
  if (span <= 0) return(ticks)
  kept <- 1L
  for (i in seq_along(ticks)[-1L]) {
    if (at[i] - at[kept[length(kept)]] >= minTickGap * span) kept <- c(kept, i)
  }
  ticks[kept]
}
