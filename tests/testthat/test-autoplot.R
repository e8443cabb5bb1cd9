# The ggplot2 panels of a fitted blockmodel: what they hold, not how they
# look (the figures are looked at by eye).

# The data of a ggplot object's first layer (the tiles).
tiles <- function(p) ggplot2::layer_data(p, 1L)

test_that("autoplot() gives one ggplot per panel asked for, and both as one plot that ggsave() takes", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("patchwork")
  fit <- fitTavik(notesBorrowing, nClu = 3, diagonal = "ignore", nStarts = 4, seed = 1)
  for (what in c("network", "means")) {
    p <- ggplot2::autoplot(fit, what = what)
    expect_s3_class(p, "ggplot")
    expect_false(inherits(p, "patchwork"), label = what)
  }
  both <- ggplot2::autoplot(fit)
  expect_s3_class(both, "patchwork")
  expect_s3_class(both, "ggplot")
  expect_identical(both[[1L]]$labels$title, "Network by cluster")
  expect_identical(both[[2L]]$labels$title, "Block means")
  # +, themes and ggsave() work on the whole as on one ggplot.
  titled <- both + ggplot2::ggtitle("x") + ggplot2::theme_bw()
  expect_s3_class(titled, "patchwork")
  for (p in list(both, titled, ggplot2::autoplot(fit, what = "means") + ggplot2::ggtitle("x"))) {
    file <- withr::local_tempfile(fileext = ".png")
    ggplot2::ggsave(file, p, width = 6, height = 4, dpi = 50)
    expect_gt(file.size(file), 1000)
  }
})

test_that("without patchwork both panels come as a list of ggplots, with a message saying so", {
  skip_if_not_installed("ggplot2")
  fit <- fitTavik(notesBorrowing, nClu = 3, diagonal = "ignore", nStarts = 4, seed = 1)
  panels <- list(network = ggplot2::autoplot(fit, what = "network"), means = ggplot2::autoplot(fit, what = "means"))
  expect_message(p <- combinePanels(panels, layout = FALSE), "patchwork package", fixed = TRUE)
  expect_s3_class(p, "tavikAutoplot")
  expect_identical(names(p), c("network", "means"))
  expect_s3_class(p$means, "ggplot")
  expect_identical(combinePanels(panels["means"], layout = FALSE), panels$means)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(print(p))
})

test_that("autoplot() of a comparison draws each criterion at its total and joins the lowest", {
  skip_if_not_installed("ggplot2")
  cases <- list(
    list(network = notesBorrowing, nClu = 1:4, labelled = FALSE),
    list(network = davis, nClu = list(c(2, 2), c(2, 3), c(3, 2), c(3, 3)), labelled = TRUE)
  )
  for (case in cases) {
    cmp <- compareNClu(case$network, case$nClu, nStarts = 2, seed = 1)
    p <- ggplot2::autoplot(cmp)
    expect_s3_class(p, "ggplot")
    points <- ggplot2::layer_data(p, 2L)
    expect_identical(points$y, compareCriterion(cmp))
    expect_equal(round(points$x), cmp$K)
    line <- ggplot2::layer_data(p, 1L)
    lowest <- vapply(sort(unique(cmp$K)), function(k) min(compareCriterion(cmp)[cmp$K == k]), 0)
    expect_identical(line$y, lowest)
    expect_identical(length(p$layers) == 3L, case$labelled)
  }
})

test_that("the network panel holds every cell in cluster order, ignored self-ties apart", {
  skip_if_not_installed("ggplot2")
  cases <- list(
    list(network = notesBorrowing, nClu = 3, diagonal = "ignore", n = NULL),
    list(network = baker, nClu = 3, diagonal = "same", n = NULL),
    list(network = notesBorrowing, nClu = c(2, 2), diagonal = "seperate", n = c(6, 7)),
    list(network = davis, nClu = c(3, 2), diagonal = "same", n = NULL)
  )
  for (case in cases) {
    fit <- fitTavik(case$network, nClu = case$nClu, n = case$n, diagonal = case$diagonal,
                    nStarts = 4, seed = 1)
    label <- paste(dim(case$network)[1L], case$diagonal)
    cells <- ggplot2::autoplot(fit, what = "network")$data
    x <- fit$network[, , 1]
    offsets <- c(0L, cumsum(fit$nClu))
    if (fit$twoMode) {
      rowOrder <- order(fit$cluByMode[[1L]], seq_len(nrow(x)))
      colOrder <- order(fit$cluByMode[[2L]], seq_len(ncol(x)))
    } else {
      global <- unlist(lapply(seq_along(fit$cluByMode), function(m) fit$cluByMode[[m]] + offsets[m]))
      rowOrder <- colOrder <- order(global, seq_along(global))
    }
    expected <- x[rowOrder, colOrder]
    if (case$diagonal == "ignore") expected[cbind(seq_along(rowOrder), seq_along(rowOrder))] <- NA
    expect_identical(nrow(cells), length(x), label = label)
    expect_identical(cells$value, as.vector(unname(expected)), label = label)
    expect_identical(anyNA(cells$value), case$diagonal == "ignore", label = label)
  }
})

test_that("the means panel writes every block mean and marks blocks without cells", {
  skip_if_not_installed("ggplot2")
  star <- matrix(c(0, 8, 8, 8, 8, 9, 0, 1, 0, 1, 9, 1, 0, 1, 0, 9, 0, 1, 0, 1, 9, 1, 0, 1, 0), 5)
  fit <- fitTavik(star, nClu = 2, diagonal = "ignore", nStarts = 4, seed = 1)
  hub <- fit$cluster[1]
  p <- ggplot2::autoplot(fit, what = "means")
  means <- p$data
  text <- ggplot2::layer_data(p, length(p$layers))
  hubCell <- means$rowPos == hub & means$colPos == hub
  expect_identical(means$value[hubCell], NA_real_)
  # The block without cells is hatched on white, as in the base plot; light
  # blue is left to ignored self-ties.
  expect_identical(p$labels$caption, "hatched: block without cells")
  white <- p$layers[[2L]]
  expect_identical(c(white$data$xmin, white$data$ymin), c(hub - 0.5, hub - 0.5))
  expect_identical(white$aes_params$fill, "white")
  hatch <- p$layers[[3L]]$data
  expect_gt(nrow(hatch), 3L)
  inside <- function(v) all(v >= hub - 0.5 - 1e-9 & v <= hub + 0.5 + 1e-9)
  expect_true(inside(c(hatch$x, hatch$xend)) && inside(c(hatch$y, hatch$yend)))
  expect_equal(hatch$yend - hatch$y, hatch$xend - hatch$x)
  expect_identical(means$value[!hubCell], as.vector(fit$centers[, , 1])[!hubCell])
  expect_identical(text$label[hubCell], "no\ncells")
  expect_identical(text$label[!hubCell],
                   trimws(formatC(signif(means$value[!hubCell], 3), format = "fg", digits = 3)))
})

test_that("several relations are facets; relations can be chosen", {
  skip_if_not_installed("ggplot2")
  x <- array(c(notesBorrowing, t(notesBorrowing)), c(13, 13, 2),
             dimnames = list(NULL, NULL, c("borrows", "lends")))
  fit <- fitTavik(x, nClu = 2, diagonal = "same", nStarts = 2, seed = 1)
  network <- ggplot2::autoplot(fit, what = "network")
  expect_identical(levels(network$data$relation), c("borrows", "lends"))
  expect_identical(nrow(network$data), 2L * 169L)
  expect_identical(nrow(ggplot2::autoplot(fit, what = "means")$data), 2L * 4L)
  one <- ggplot2::autoplot(fit, what = "network", relations = "lends")
  expect_identical(unique(as.character(one$data$relation)), "lends")
  expect_identical(one$data$value, as.vector(x[order(fit$cluster, 1:13), order(fit$cluster, 1:13), 2]))
})

test_that("labels are shortened, not dropped; transforms keep the sign as the base plot's do", {
  skip_if_not_installed("ggplot2")
  names <- c("Ann", "A very long name of a person", "exactly sixteen!", "seventeen chars!!")
  expect_identical(shortenLabels(names),
                   c("Ann", "A very long nam\u2026", "exactly sixteen!", "seventeen chars\u2026"))
  fit <- fitTavik(davis, nClu = c(2, 2), nStarts = 2, seed = 1)
  built <- ggplot2::ggplot_build(ggplot2::autoplot(fit, what = "network", labels = TRUE))
  expect_identical(length(built$layout$panel_params[[1L]]$y$get_labels()), 18L)
  negative <- fitTavik(notesBorrowing - 5, nClu = 2, nStarts = 2, seed = 1)
  shapes <- list(none = function(v) v, sqrt = function(v) sign(v) * sqrt(abs(v)),
                 log = function(v) sign(v) * log1p(abs(v)))
  for (transform in names(shapes)) {
    p <- ggplot2::autoplot(negative, what = "network", transform = transform)
    drawn <- plot(negative, transform = transform, key = FALSE)
    cells <- p$data
    expect_identical(cells$shade, shapes[[transform]](cells$value), label = transform)
    expect_true(any(cells$value < 0, na.rm = TRUE), label = transform)
    # The key: the base plot's range and ticks, labelled in the values.
    scale <- p$scales$get_scales("fill")
    expect_identical(scale$limits, drawn$panels[[1L]]$scale, label = transform)
    ticks <- keyTicks(drawn$panels[[1L]]$zlim, transform)
    expect_identical(scale$breaks, shapes[[transform]](ticks), label = transform)
    expect_identical(scale$labels, formatMean(ticks), label = transform)
  }
})

test_that("a network beyond maxCells is drawn by block, from a sparse fit without a dense copy", {
  skip_if_not_installed("ggplot2")
  star <- matrix(c(0, 8, 8, 8, 8, 9, 0, 1, 0, 1, 9, 1, 0, 1, 0, 9, 0, 1, 0, 1, 9, 1, 0, 1, 0), 5)
  cases <- list(
    list(name = "sparse, one unit alone", fit = fitTavik(Matrix::Matrix(star, sparse = TRUE), nClu = 2,
                                                       nStarts = 4, seed = 1)),
    list(name = "two-mode", fit = fitTavik(davis, nClu = c(3, 2), nStarts = 4, seed = 1))
  )
  for (case in cases) {
    fit <- case$fit
    drawn <- plot(fit, maxCells = 10, key = FALSE)
    p <- ggplot2::autoplot(fit, what = "network", maxCells = 10)
    blocks <- p$data
    means <- matrix(fit$centers[, , 1], nrow(drawn$noCells))
    means[drawn$noCells] <- NA
    expect_identical(blocks$value, as.vector(means), label = case$name)
    # Every block spans its clusters: the rectangles tile the whole panel.
    expect_equal(sum((blocks$xmax - blocks$xmin) * (blocks$ymax - blocks$ymin)),
                 length(drawn$rowOrder) * length(drawn$colOrder), label = case$name)
    expect_identical(sort(unique(blocks$xmin)), c(0, cumsum(drawn$colSizes))[seq_along(drawn$colSizes)] + 0.5,
                     label = case$name)
    expect_match(p$labels$title, "^Network by block density \\(.* units\\)$", label = case$name)
    expect_null(ggplot2::ggplot_build(p)$layout$panel_params[[1L]]$y$get_labels(), label = case$name)
    expect_message(named <- ggplot2::autoplot(fit, what = "network", maxCells = 10, labels = TRUE),
                   "so its unit names are not written", label = case$name)
    expect_null(ggplot2::ggplot_build(named)$layout$panel_params[[1L]]$y$get_labels(), label = case$name)
  }
  # Cell by cell the sparse fit shows its cells, as the dense one does.
  sparse <- cases[[1L]]$fit
  dense <- fitTavik(star, nClu = 2, nStarts = 4, seed = 1)
  expect_identical(ggplot2::autoplot(sparse, what = "network")$data$value,
                   ggplot2::autoplot(dense, what = "network")$data$value)
})

test_that("the means panel writes the diagonal means under their blocks' means", {
  skip_if_not_installed("ggplot2")
  fit <- fitTavik(baker, nClu = 3, diagonal = "seperate", nStarts = 4, seed = 1)
  p <- ggplot2::autoplot(fit, what = "means")
  text <- ggplot2::layer_data(p, length(p$layers))
  onDiagonal <- p$data$rowPos == p$data$colPos
  # A one-unit cluster's block has no cells, but its unit's self-tie has a mean.
  blockMean <- ifelse(diag(fit$blockCells[, , 1]) == 0, "no\ncells",
                      formatMean(diag(fit$centers[, , 1])))
  expect_true(any(blockMean == "no\ncells"))
  expect_identical(text$label[onDiagonal], paste0(blockMean, "\ndiag ", formatMean(fit$diagMeans[, 1])))
  expect_false(any(grepl("diag", text$label[!onDiagonal])))
})

test_that("the means panel leaves out values too long for its cells", {
  skip_if_not_installed("ggplot2")
  # Means of a sparse network are small numbers of many digits.
  sparse <- fitTavik(notesBorrowing / 1e4 + 1e-5, nClu = 6, nStarts = 4, seed = 1)
  dense <- fitTavik(notesBorrowing, nClu = 6, nStarts = 4, seed = 1)
  layers <- function(fit) {
    vapply(ggplot2::autoplot(fit, what = "means")$layers, function(l) class(l$geom)[1L], "")
  }
  expect_false("GeomText" %in% layers(sparse))
  expect_true("GeomText" %in% layers(dense))
  # Rows of long values are written smaller, so that neighbours keep apart.
  textSize <- function(fit) {
    p <- ggplot2::autoplot(fit, what = "means")
    p$layers[[length(p$layers)]]$aes_params$size
  }
  longer <- fitTavik(baker, nClu = 4, diagonal = "seperate", nStarts = 4, seed = 1)
  expect_identical(textSize(dense), 3.2)
  expect_lt(textSize(longer), 3.2)
  expect_gt(textSize(longer), 2)
})

test_that("units without names are labelled by their numbers, in both plots", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("igraph")
  cases <- list(
    list(name = "igraph graph without names", fit = fitTavik(igraph::make_graph("Zachary"), 2, nStarts = 2, seed = 1)),
    list(name = "matrix without dimnames", fit = fitTavik(unname(notesBorrowing), 3, nStarts = 2, seed = 1))
  )
  grDevices::pdf(NULL, width = 10, height = 6)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (case in cases) {
    fit <- case$fit
    drawn <- plot(fit, labels = TRUE)
    units <- as.character(seq_along(fit$cluster))
    expect_identical(drawn$rowLabels, units[drawn$rowOrder], label = case$name)
    built <- ggplot2::ggplot_build(ggplot2::autoplot(fit, what = "network", labels = TRUE))
    expect_identical(built$layout$panel_params[[1L]]$y$get_labels(), units[drawn$rowOrder], label = case$name)
    # The names the tidiers give the units are the same.
    expect_identical(as.data.frame(fit)$unit, units, label = case$name)
  }
})
