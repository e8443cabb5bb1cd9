# The ggplot2 panels of a fitted blockmodel: what they hold, not how they
# look (the figures are looked at by eye).

# The data of a ggplot object's first layer (the tiles).
tiles <- function(p) ggplot2::layer_data(p, 1L)

test_that("autoplot() is found through ggplot2's generic and makes the panels asked for", {
  skip_if_not_installed("ggplot2")
  fit <- fitTavik(notesBorrowing, nClu = 3, diagonal = "ignore", nStarts = 4, seed = 1)
  p <- ggplot2::autoplot(fit)
  expect_s3_class(p, "tavikAutoplot")
  expect_identical(names(p), c("network", "means"))
  expect_s3_class(p$network, "ggplot")
  expect_s3_class(p$means, "ggplot")
  expect_identical(names(ggplot2::autoplot(fit, what = "means")), "means")
  # Printing draws both panels; a null device takes them.
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(print(p))
  expect_invisible(print(ggplot2::autoplot(fit, what = "network")))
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
    cells <- ggplot2::autoplot(fit, what = "network")$network$data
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
  p <- ggplot2::autoplot(fit, what = "means")$means
  means <- p$data
  text <- ggplot2::layer_data(p, length(p$layers))
  hubCell <- means$rowPos == hub & means$colPos == hub
  expect_identical(means$value[hubCell], NA_real_)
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
  p <- ggplot2::autoplot(fit)
  expect_identical(levels(p$network$data$relation), c("borrows", "lends"))
  expect_identical(nrow(p$network$data), 2L * 169L)
  expect_identical(nrow(p$means$data), 2L * 4L)
  one <- ggplot2::autoplot(fit, relations = "lends")
  expect_identical(unique(as.character(one$network$data$relation)), "lends")
  expect_identical(one$network$data$value, as.vector(x[order(fit$cluster, 1:13), order(fit$cluster, 1:13), 2]))
})

test_that("labels are shortened, not dropped; transforms keep the sign as the base plot's do", {
  skip_if_not_installed("ggplot2")
  names <- c("Ann", "A very long name of a person", "exactly sixteen!", "seventeen chars!!")
  expect_identical(tavik:::shortenLabels(names),
                   c("Ann", "A very long nam\u2026", "exactly sixteen!", "seventeen chars\u2026"))
  fit <- fitTavik(davis, nClu = c(2, 2), nStarts = 2, seed = 1)
  built <- ggplot2::ggplot_build(ggplot2::autoplot(fit, labels = TRUE)$network)
  expect_identical(length(built$layout$panel_params[[1L]]$y$get_labels()), 18L)
  negative <- fitTavik(notesBorrowing - 5, nClu = 2, nStarts = 2, seed = 1)
  shapes <- list(none = function(v) v, sqrt = function(v) sign(v) * sqrt(abs(v)),
                 log = function(v) sign(v) * log1p(abs(v)))
  for (transform in names(shapes)) {
    p <- ggplot2::autoplot(negative, transform = transform)
    drawn <- plot(negative, transform = transform, key = FALSE)
    cells <- p$network$data
    expect_identical(cells$shade, shapes[[transform]](cells$value), label = transform)
    expect_true(any(cells$value < 0, na.rm = TRUE), label = transform)
    # The key: the base plot's range and ticks, labelled in the values.
    scale <- p$network$scales$get_scales("fill")
    expect_identical(scale$limits, drawn$panels[[1L]]$scale, label = transform)
    ticks <- tavik:::keyTicks(drawn$panels[[1L]]$zlim, transform)
    expect_identical(scale$breaks, shapes[[transform]](ticks), label = transform)
    expect_identical(scale$labels, tavik:::formatMean(ticks), label = transform)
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
    p <- ggplot2::autoplot(fit, maxCells = 10)
    blocks <- p$network$data
    means <- matrix(fit$centers[, , 1], nrow(drawn$noCells))
    means[drawn$noCells] <- NA
    expect_identical(blocks$value, as.vector(means), label = case$name)
    # Every block spans its clusters: the rectangles tile the whole panel.
    expect_equal(sum((blocks$xmax - blocks$xmin) * (blocks$ymax - blocks$ymin)),
                 length(drawn$rowOrder) * length(drawn$colOrder), label = case$name)
    expect_identical(sort(unique(blocks$xmin)), c(0, cumsum(drawn$colSizes))[seq_along(drawn$colSizes)] + 0.5,
                     label = case$name)
    expect_match(p$network$labels$title, "^Network by block density", label = case$name)
    expect_null(ggplot2::ggplot_build(p$network)$layout$panel_params[[1L]]$y$get_labels(), label = case$name)
  }
  # Cell by cell the sparse fit shows its cells, as the dense one does.
  sparse <- cases[[1L]]$fit
  dense <- fitTavik(star, nClu = 2, nStarts = 4, seed = 1)
  expect_identical(ggplot2::autoplot(sparse)$network$data$value, ggplot2::autoplot(dense)$network$data$value)
})

test_that("the means panel writes the diagonal means under their blocks' means", {
  skip_if_not_installed("ggplot2")
  fit <- fitTavik(baker, nClu = 3, diagonal = "seperate", nStarts = 4, seed = 1)
  p <- ggplot2::autoplot(fit, what = "means")$means
  text <- ggplot2::layer_data(p, length(p$layers))
  onDiagonal <- p$data$rowPos == p$data$colPos
  # A one-unit cluster's block has no cells, but its unit's self-tie has a mean.
  blockMean <- ifelse(diag(fit$blockCells[, , 1]) == 0, "no\ncells",
                      tavik:::formatMean(diag(fit$centers[, , 1])))
  expect_true(any(blockMean == "no\ncells"))
  expect_identical(text$label[onDiagonal], paste0(blockMean, "\ndiag ", tavik:::formatMean(fit$diagMeans[, 1])))
  expect_false(any(grepl("diag", text$label[!onDiagonal])))
})

test_that("the means panel leaves out values too long for its cells", {
  skip_if_not_installed("ggplot2")
  # Means of a sparse network are small numbers of many digits.
  sparse <- fitTavik(notesBorrowing / 1e4 + 1e-5, nClu = 6, nStarts = 4, seed = 1)
  dense <- fitTavik(notesBorrowing, nClu = 6, nStarts = 4, seed = 1)
  layers <- function(fit) {
    vapply(ggplot2::autoplot(fit, what = "means")$means$layers, function(l) class(l$geom)[1L], "")
  }
  expect_false("GeomText" %in% layers(sparse))
  expect_true("GeomText" %in% layers(dense))
})
