# The plot of a fit: what it draws for every shape of fit and option, and
# its checks of the arguments.

# Fits of every shape the plot must draw, small enough to fit in seconds.
plotFits <- local({
  cube <- array(c(fitBlocks, t(fitBlocks)), c(6, 6, 2),
                dimnames = list(rownames(fitBlocks), colnames(fitBlocks), c("out", "in")))
  list(
    oneMode = fitTavik(fitBlocks, 2, nStarts = 2, seed = 1),
    relations = fitTavik(cube, 2, nStarts = 2, seed = 1),
    modes = fitTavik(fitBlocks, c(2, 1), n = c(4, 2), nStarts = 2, seed = 1),
    twoMode = fitTavik(fitTwoMode, c(2, 2), nStarts = 2, seed = 1),
    oneCluster = fitTavik(fitBlocks, 1),
    separate = fitTavik(baker, 3, diagonal = "seperate", nStarts = 2, seed = 1),
    # clusters of one unit: their diagonal blocks have no cells
    ignoreSingletons = fitTavik(notesBorrowing, 6, diagonal = "ignore", nStarts = 20, seed = 1)
  )
})

# The options of a plot, each a list of arguments after the fit.
plotOptions <- list(
  default = list(),
  means = list(what = "means"),
  network = list(what = "network", labels = FALSE),
  sqrt = list(transform = "sqrt"),
  log = list(transform = "log", key = FALSE),
  names = list(labels = TRUE),
  byBlock = list(maxCells = 4),
  dots = list(main = "A title", col = grDevices::heat.colors(12), cex.main = 0.9)
)

test_that("every shape of fit draws with every option and leaves the graphics settings as they were", {
  pdf(NULL)
  on.exit(dev.off())
  before <- par(no.readonly = TRUE)
  for (fitName in names(plotFits)) for (optName in names(plotOptions)) {
    fit <- plotFits[[fitName]]
    label <- paste(fitName, optName)
    drawn <- suppressMessages(do.call(plot, c(list(fit), plotOptions[[optName]])))
    expect_identical(par(no.readonly = TRUE), before, label = label)
    expect_identical(drawn$relations, seq_len(dim(fit$network)[3L]), label = label)
    # rows and columns in cluster order, with a line wherever the cluster changes
    rows <- unname(if (fit$twoMode) fit$cluByMode[[1L]] else
      unlist(fit$cluByMode) + rep(modeOffsets(fit$nClu)[seq_along(fit$n)], fit$n))
    expect_identical(sort(drawn$rowOrder), seq_along(rows), label = label)
    expect_false(is.unsorted(rows[drawn$rowOrder]), label = label)
    expect_identical(drawn$rowBreaks, which(diff(rows[drawn$rowOrder]) != 0), label = label)
    expect_identical(drawn$rowBreaks, cumsum(drawn$rowSizes)[-length(drawn$rowSizes)], label = label)
    expect_identical(drawn$transform, if (is.null(plotOptions[[optName]]$transform)) "none" else plotOptions[[optName]]$transform, label = label)
    expect_identical(drawn$byBlock, optName == "byBlock", label = label)
    for (panel in drawn$panels) {
      # a scale of one value is widened so that it still has a range
      widen <- if (diff(panel$zlim) == 0) c(-0.5, 0.5) else 0
      expect_equal(panel$scale, transformValues(panel$zlim, drawn$transform) + widen, label = label)
      if (drawn$byBlock) expect_null(panel$values, label = label)
      else expect_identical(unname(panel$values),
                            unname(fit$network[drawn$rowOrder, drawn$colOrder, panel$relation]), label = label)
    }
  }
})

test_that("blocks without cells are found from the partition, the diagonal and the modes, or taken from the fit", {
  fits <- plotFits
  sizes <- function(fit) tabulate(fit$cluster, sum(fit$nClu))
  cases <- list(
    list(fit = "ignoreSingletons", expected = function(f) diag(sizes(f) == 1L)),
    list(fit = "oneMode", expected = function(f) matrix(FALSE, 2, 2)),
    list(fit = "twoMode", expected = function(f) matrix(FALSE, 2, 2))
  )
  pdf(NULL)
  on.exit(dev.off())
  for (case in cases) {
    fit <- fits[[case$fit]]
    expect_identical(unname(plot(fit)$noCells), case$expected(fit), label = case$fit)
  }
  # a one-unit cluster with means of its own on the diagonal
  separate <- fitTavik(notesBorrowing, 6, diagonal = "seperate", nStarts = 20, seed = 1)
  expect_identical(unname(plot(separate)$noCells), diag(sizes(separate) == 1L))
  expect_true(any(sizes(separate) == 1L))
  # a fit that records its own cell counts is taken at its word
  recorded <- fits$oneMode
  recorded$blockCells <- array(c(0, 2, 3, 4), c(2, 2, 1))
  expect_identical(unname(plot(recorded)$noCells), matrix(c(TRUE, FALSE, FALSE, FALSE), 2))
})

test_that("the scale leaves out ignored diagonal cells and blocks without cells", {
  m <- fitBlocks
  diag(m) <- 100
  pdf(NULL)
  on.exit(dev.off())
  ignored <- plot(fitTavik(m, 2, diagonal = "ignore", nStarts = 2, seed = 1))
  expect_identical(ignored$panels[[1L]]$zlim, range(fitBlocks[row(m) != col(m)]))
  expect_true(ignored$ignoredDiagonal)
  same <- plot(fitTavik(m, 2, diagonal = "same", nStarts = 2, seed = 1))
  expect_identical(same$panels[[1L]]$zlim, c(0, 100))
  expect_false(same$ignoredDiagonal)
  singletons <- plot(plotFits$ignoreSingletons)
  means <- plotFits$ignoreSingletons$centers[, , 1L]
  expect_identical(singletons$panels[[1L]]$zlim[2L], max(notesBorrowing[row(notesBorrowing) != col(notesBorrowing)]))
  expect_true(all(means[singletons$noCells] < singletons$panels[[1L]]$zlim[2L]))
})

test_that("the transforms keep order, sign and zero", {
  v <- c(-20, -1, -0.25, 0, 0.25, 1, 20)
  for (transform in c("none", "sqrt", "log")) {
    t <- transformValues(v, transform)
    expect_false(is.unsorted(t, strictly = TRUE), label = transform)
    expect_identical(sign(t), sign(v), label = transform)
  }
  expect_identical(transformValues(c(-4, 9), "sqrt"), c(-2, 3))
  expect_identical(transformValues(c(-1, exp(1) - 1), "log"), c(-log(2), 1))
})

test_that("unit names fit the cells: all of them, every second with a message, or none by default", {
  fit <- fitTavik(fitPlanted, 3, nStarts = 2, seed = 1)
  pdf(NULL, width = 10, height = 8)
  large <- expect_silent(plot(fit))
  dev.off()
  expect_identical(large$rowLabels, rownames(fitPlanted)[large$rowOrder])
  pdf(NULL, width = 4, height = 2.5)
  on.exit(dev.off())
  expect_null(expect_silent(plot(fit))$rowLabels)
  expect_null(plot(fit, labels = FALSE)$colLabels)
  expect_message(small <- plot(fit, labels = TRUE),
                 "labels: 15 of the 30 unit names of the rows and columns are left out", fixed = TRUE)
  expect_identical(sum(is.na(small$rowLabels)), 15L)
  written <- !is.na(small$rowLabels)
  expect_identical(small$rowLabels[written], rownames(fitPlanted)[small$rowOrder][written])
  # messages once for all relations, and for each axis of a two-mode network
  twoMode <- fitTavik(t(fitPlanted)[, 1:20], c(2, 2), nStarts = 2, seed = 1)
  expect_message(expect_message(plot(twoMode, labels = TRUE), "of the rows"), "of the columns")
})

test_that("long names are shortened with an ellipsis to the width they are given", {
  pdf(NULL)
  on.exit(dev.off())
  names <- c("Short", "A rather long name of a unit", "Another long name, longer still")
  short <- shortenNames(names, 0.75, 1)
  expect_identical(short[1L], "Short")
  expect_true(all(endsWith(short[-1L], "...")))
  expect_true(all(startsWith(names[-1L], sub("...", "", short[-1L], fixed = TRUE))))
  expect_true(all(strwidth(short, "inches", cex = 0.75) <= 1))
  m <- fitBlocks
  dimnames(m) <- list(paste0("unit with a very long name number ", 1:6), paste0("unit with a very long name number ", 1:6))
  drawn <- plot(fitTavik(m, 2, nStarts = 2, seed = 1))
  expect_true(all(endsWith(drawn$rowLabels, "...")))
})

test_that("plot arguments are checked with messages that name them", {
  pdf(NULL)
  on.exit(dev.off())
  fit <- plotFits$relations
  cases <- list(
    failingCall(plot(fit, relations = integer()),
                "relations must name at least one relation to draw; it is an integer vector of length 0. The fit's relations are \"out\", \"in\"."),
    failingCall(plot(fit, relations = "both"),
                "relations: \"both\" is not a relation of the fit; its relations are \"out\", \"in\"."),
    failingCall(plot(fit, relations = 3),
                "relations must be relation numbers in 1..2 or names of relations."),
    failingCall(plot(fit, what = "bars"),
                "what must be \"network\", \"means\" or both; it is a character vector of length 1."),
    failingCall(plot(fit, transform = "cube"),
                "transform must be one of \"none\", \"sqrt\", \"log\" in any letter case; it is \"cube\"."),
    failingCall(plot(fit, labels = "yes"), "labels must be TRUE or FALSE; it is a character vector of length 1."),
    failingCall(plot(fit, key = NA), "key must be TRUE or FALSE; it is a logical vector of length 1."),
    failingCall(plot(fit, maxCells = 0), "maxCells must be a whole number of at least 1; it is 0."),
    failingCall(plot(fit, col = "nocolour"),
                "col must be at least two colours, from the smallest value to the largest; it is a character vector of length 1."),
    failingCall(plot(fit, col = c("red", "nocolour")),
                "col must be at least two colours, from the smallest value to the largest; it is a character vector of length 2."),
    failingCall(plot(fit, main = c("a", "b")), "main must be a title (a single string); it is a character vector of length 2."),
    failingCall(plot(fit, colour = "red"),
                "plot() of a fit takes main, col and graphical parameters of par(); \"colour\" is none of these."),
    failingCall(plot(fit, "network", NULL, NULL, "none", TRUE, 10, "x"),
                "the arguments after labels must be named (main, col or graphical parameters of par()).")
  )
  before <- fit
  for (case in cases) {
    expect_identical(errorMessage(eval(case$expr)), case$message, label = deparse(case$expr))
  }
  expect_identical(fit, before)
})

test_that("the key's ticks are round values in the values' terms and keep apart on every scale", {
  cases <- list(
    list(zlim = c(0, 30), transform = "sqrt", ticks = c(0, 1, 4, 9, 16, 25)),
    list(zlim = c(-5, 14), transform = "sqrt", ticks = c(-4, -1, 0, 1, 4, 9)),
    list(zlim = c(0, 1000), transform = "log", ticks = c(0, 10, 100, 1000)),
    list(zlim = c(0, 31), transform = "log", ticks = c(0, 1, 10)),
    list(zlim = c(-5, 20), transform = "none", ticks = c(-5, 0, 5, 10, 15, 20)),
    list(zlim = c(0, 2e-4), transform = "sqrt", ticks = NULL),
    list(zlim = c(3, 3), transform = "log", ticks = 3)
  )
  for (case in cases) {
    label <- paste(case$transform, paste(case$zlim, collapse = ".."))
    ticks <- keyTicks(case$zlim, case$transform)
    if (!is.null(case$ticks)) expect_identical(ticks, case$ticks, label = label)
    expect_true(all(ticks >= case$zlim[1L] & ticks <= case$zlim[2L]), label = label)
    if (length(ticks) > 1L) {
      at <- transformValues(ticks, case$transform)
      expect_gte(min(diff(at)) / diff(transformValues(case$zlim, case$transform)), 0.15 - 1e-12)
      expect_gte(length(ticks), 3L)
    }
  }
})

test_that("a network of one unit draws, its one block without cells hatched", {
  pdf(NULL)
  on.exit(dev.off())
  one <- fitTavik(matrix(5, 1, 1), 1)
  for (what in list(c("network", "means"), "means")) {
    drawn <- expect_silent(plot(one, what = what))
    expect_identical(unname(drawn$noCells), matrix(TRUE, 1, 1))
  }
  expect_silent(plot(fitTavik(matrix(5, 1, 1), 1, diagonal = "seperate")))
})

test_that("a network drawn by block writes no unit names, says so when they are asked for, and says its size", {
  pdf(NULL)
  on.exit(dev.off())
  fit <- fitTavik(fitPlanted, 3, nStarts = 2, seed = 1)
  expect_message(drawn <- plot(fit, labels = TRUE, maxCells = 10),
                 "labels: the network is drawn by block (30 units), so its unit names are not written",
                 fixed = TRUE)
  expect_null(drawn$rowLabels)
  expect_null(expect_silent(plot(fit, maxCells = 10))$rowLabels)
  expect_silent(plot(fit, labels = TRUE, maxCells = 10, what = "means"))
  sizes <- list(list(rows = 1:100000, cols = 1:100000, twoMode = FALSE, text = "100,000 units"),
                list(rows = 1:18, cols = 1:14, twoMode = TRUE, text = "18 x 14 units"),
                list(rows = 1:2500, cols = 1:1e6, twoMode = TRUE, text = "2,500 x 1,000,000 units"))
  for (size in sizes) {
    drawn <- list(rowOrder = size$rows, colOrder = size$cols, twoMode = size$twoMode)
    expect_identical(unitCount(drawn), size$text)
  }
})

test_that("the network's cells are square, unless the panel would be too long and thin", {
  pdf(NULL, width = 10, height = 9)
  on.exit(dev.off())
  line <- par("csi") * par("mex")
  panel <- function(mar, fin) fin - c(mar[2L] + mar[4L], mar[1L] + mar[3L]) * line
  cases <- list(list(fin = c(4.8, 4.5), nr = 73, nc = 73, aspect = 1),
                list(fin = c(4.8, 8), nr = 73, nc = 73, aspect = 1),
                list(fin = c(6, 4), nr = 18, nc = 14, aspect = 14 / 18),
                list(fin = c(6, 4), nr = 10, nc = 500, aspect = 3),
                list(fin = c(6, 4), nr = 500, nc = 10, aspect = 1 / 3))
  for (case in cases) {
    mar <- c(1, 2, 3, 1)
    squared <- squareMargins(mar, case$fin, case$nr, case$nc)
    pin <- panel(squared, case$fin)
    label <- paste(case$nr, "x", case$nc, "in", paste(case$fin, collapse = " x "))
    expect_equal(pin[1L] / pin[2L], case$aspect, label = label)
    expect_true(all(squared >= mar), label = label)
    # the title's margin never grows, so that titles stay level
    expect_identical(squared[3L], mar[3L], label = label)
  }
})
