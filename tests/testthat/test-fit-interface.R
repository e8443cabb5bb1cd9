# fitTavik()'s interface: its written signature, the control of the search
# and the bounds as one value each, and the fields of a fit in the terms
# k-means users know.

test_that("tavikControl() checks every value when it is called", {
  cases <- list(
    failingCall(tavikControl(strategy = "best"),
                "strategy must be one of \"mixed\", \"random\", \"structural\", \"kmeanspp\", \"spectral\" in any letter case; it is \"best\"."),
    failingCall(tavikControl(strategy = c("random", "structural")),
                "strategy must be one of \"mixed\", \"random\", \"structural\", \"kmeanspp\", \"spectral\"; it is a character vector of length 2."),
    failingCall(tavikControl(search = "yes"), "search must be TRUE or FALSE; it is a character vector of length 1."),
    failingCall(tavikControl(perturbShare = c(0.4, 0.2)),
                "perturbShare gives the range a share is drawn from, lowest first; it is 0.4, 0.2."),
    failingCall(tavikControl(freshShare = 1.5), "freshShare must be a number from 0 to 1; it is 1.5."),
    failingCall(tavikControl(roundSize = 0), "roundSize must be a whole number of at least 1; it is 0."),
    failingCall(tavikControl(restartRounds = 0),
                "restartRounds must be a whole number of at least 1, or Inf; it is 0."),
    failingCall(tavikControl(unitMoves = NA), "unitMoves must be TRUE or FALSE; it is a logical vector of length 1."),
    failingCall(tavikControl(engine = "fast"),
                "engine must be one of \"auto\", \"sums\", \"exact\" in any letter case; it is \"fast\"."),
    failingCall(tavikControl(engine = NULL), "engine must be one of \"auto\", \"sums\", \"exact\"; it is NULL."),
    failingCall(tavikControl(polish = NA), "polish must be TRUE or FALSE; it is a logical vector of length 1."),
    failingCall(fitTavik(fitBlocks, 2, control = list(strategi = "random")),
                "control has an element \"strategi\", which tavikControl() does not take; it takes strategy, search, perturbShare, freshShare, roundSize, restartRounds, stopRounds, unitMoves, engine, polish."),
    failingCall(fitTavik(fitBlocks, 2, control = list("random")),
                "control is a list whose elements must all be named by arguments of tavikControl() (strategy, search, perturbShare, freshShare, roundSize, restartRounds, stopRounds, unitMoves, engine, polish)."),
    failingCall(fitTavik(fitBlocks, 2, control = "random"),
                "control must be made by tavikControl() (or be a list of its arguments); it is a character vector of length 1.")
  )
  for (row in cases) {
    expect_identical(errorMessage(eval(row$expr)), row$message, label = deparse(row$expr)[1])
  }
  # the checked values: words in lower case, counts as integers
  control <- tavikControl(strategy = "KMeansPP", roundSize = 4, restartRounds = Inf)
  expect_s3_class(control, "tavikControl")
  expect_identical(control$strategy, "kmeanspp")
  expect_identical(control$roundSize, 4L)
  expect_identical(control$restartRounds, Inf)
})

test_that("a control prints its values and the defaults of those that differ", {
  printed <- capture.output(print(tavikControl(roundSize = 4, strategy = "random")))
  expect_identical(printed[1], "Search control of a blockmodel fit")
  expect_true("  strategy      \"random\"  (default \"mixed\")" %in% printed)
  expect_true("  roundSize     4  (default 8)" %in% printed)
  expect_true("  perturbShare  c(0.15, 0.4)" %in% printed)
  expect_length(printed, 11L)
  expect_false(any(grepl("default", capture.output(print(tavikControl())))))
})

test_that("tavikBounds() checks what it can without the network, the fit the rest", {
  cases <- list(
    failingCall(tavikBounds("between", 0, 1),
                "type must be one of \"inside\", \"outside\" in any letter case; it is \"between\"."),
    failingCall(tavikBounds(upper = 1),
                "bounds of type \"inside\" need bounds of the block means: give both lower and upper (lower is missing)."),
    failingCall(tavikBounds("outside", lower = 0),
                "bounds of type \"outside\" need bounds of the block means: give both lower and upper (upper is missing)."),
    failingCall(tavikBounds(lower = "0", upper = 1),
                "lower must be numbers: a single number, a matrix or an array of bounds; it is a character vector of length 1."),
    failingCall(tavikBounds(lower = 0, upper = 1, diagUpper = list(1)),
                "diagUpper must be numbers: a single number, a matrix or an array of bounds; it is a list of length 1."),
    failingCall(fitTavik(fitBlocks, 2, bounds = list(type = "inside", low = 0, upper = 1)),
                "bounds has an element \"low\", which tavikBounds() does not take; it takes type, lower, upper, diagLower, diagUpper."),
    failingCall(fitTavik(fitBlocks, 2, bounds = "inside"),
                "bounds must be NULL (no bounds) or made by tavikBounds() (or be a list of its arguments); it is a character vector of length 1."),
    # the shape is checked against the clusters when the fit begins
    failingCall(fitTavik(fitBlocks, 2, bounds = tavikBounds(lower = 0, upper = matrix(1, 3, 3))),
                "upper must be a single number, a 2 x 2 matrix or a 2 x 2 x 1 array (clusters x clusters x relations); it is a double matrix of 3 x 3.")
  )
  for (row in cases) {
    expect_identical(errorMessage(eval(row$expr)), row$message, label = deparse(row$expr)[1])
  }
  bounds <- tavikBounds("OUTSIDE", lower = 1, upper = matrix(6, 3, 3))
  expect_identical(bounds$type, "outside")
  expect_identical(capture.output(print(bounds)),
                   c("Bounds of the block means, type \"outside\"", "  lower     1", "  upper     a matrix (3 x 3)"))
  # an object, a list of its arguments and the old options give the same fit
  fit <- fitTavik(notesBorrowing, 3, nStarts = 3, seed = 1, bounds = bounds)
  fromList <- fitTavik(notesBorrowing, 3, nStarts = 3, seed = 1,
                       bounds = list(type = "outside", lower = 1, upper = matrix(6, 3, 3)))
  expect_identical(fromList$cluster, fit$cluster)
  expect_identical(fit$options$borderType, "outside")
  expect_true(all(fit$centers <= 1 | fit$centers >= 6))
  expect_identical(fitTavik(notesBorrowing, 3, nStarts = 3, seed = 1)$options$borderType, "none")
})

test_that("fitTavik() has a written signature and refuses what its ... does not take", {
  expect_identical(names(formals(fitTavik)),
                   c("network", "nClu", "weights", "diagonal", "bounds", "start", "nStarts", "seed", "timeLimit",
                     "parallel", "progress", "control", "...", "n"))
  expect_identical(setdiff(names(formals(compareNClu)), names(formals(fitTavik))), character())
  takes <- paste("it takes network, nClu, weights, diagonal, bounds, start, nStarts, seed, timeLimit,",
                 "parallel, progress, control and, to read the network, n, twoMode, edgeAttr, directed.")
  cases <- list(
    failingCall(fitTavik(fitBlocks, 2, nstarts = 3),
                paste("fitTavik() has no argument \"nstarts\" (did you mean nStarts?);", takes)),
    failingCall(fitTavik(fitBlocks, 2, twomode = TRUE),
                paste("fitTavik() has no argument \"twomode\" (did you mean twoMode?);", takes)),
    failingCall(fitTavik(fitBlocks, 2, strategy = "random"),
                paste("fitTavik() has no argument \"strategy\" (strategy is an option of the search: give",
                      "control = tavikControl(strategy = ...));", takes)),
    failingCall(fitTavik(fitBlocks, 2, borderType = "inside"),
                paste("fitTavik() has no argument \"borderType\" (bounds are given as one value: bounds =",
                      "tavikBounds(type, lower, upper, diagLower, diagUpper));", takes)),
    failingCall(fitTavik(fitBlocks, 2, colour = "red"), paste("fitTavik() has no argument \"colour\";", takes)),
    failingCall(fitTavik(fitBlocks, 2, NULL, "ignore", NULL, NULL, 3, 1, NULL, NULL, FALSE, tavikControl(), TRUE),
                paste("fitTavik(): the arguments after control must be named \"n\", \"twoMode\", \"edgeAttr\",",
                      "\"directed\" (options that read the network); 1 unnamed given.")),
    failingCall(compareNClu(fitBlocks, 2:3, start = 1),
                paste("compareNClu() has no argument \"start\" (a starting partition fixes the number of clusters);",
                      "it takes network, nClu, weights, diagonal, bounds, nStarts, seed, timeLimit, parallel,",
                      "progress, control and, to read the network, n, twoMode, edgeAttr, directed."))
  )
  for (row in cases) {
    expect_identical(errorMessage(eval(row$expr)), row$message, label = deparse(row$expr)[1])
  }
  # partial names of the main arguments still match them, as in any R call
  expect_identical(fitTavik(fitBlocks, 2, nStart = 2, seed = 1)$search$nStarts, 2L)
})

test_that("partitionCriterion() and partitionMeans() take the bounds and reading options as fitTavik() does", {
  bounds <- tavikBounds("inside", lower = 0.5, upper = 4, diagLower = 0, diagUpper = 1)
  fit <- fitTavik(baker, 3, nStarts = 3, seed = 1, diagonal = "seperate", bounds = bounds)
  asList <- unclass(bounds)[c("lower", "upper", "diagLower", "diagUpper")]
  for (given in list(bounds, c(list(type = "inside"), asList), asList)) {
    expect_identical(partitionCriterion(baker, fit$cluster, diagonal = "seperate", bounds = given), fit$tot.withinss)
    means <- partitionMeans(baker, fit$cluster, diagonal = "seperate", bounds = given)
    expect_identical(means$blockMeans, fit$centers)
    expect_identical(means$diagMeans, fit$diagMeans)
  }
  expect_false(identical(partitionMeans(baker, fit$cluster, diagonal = "seperate")$blockMeans, fit$centers))
  # the reading options go through ..., n after it
  rows <- c(1, 1, 2, 2, 2, 1)
  cols <- c(1, 2, 2, 1, 2, 2)
  byHand <- sum((fitBlocks - ave(fitBlocks, rows[row(fitBlocks)], cols[col(fitBlocks)]))^2)
  expect_equal(partitionCriterion(fitBlocks, list(rows, cols), twoMode = TRUE), byHand, tolerance = 1e-12)
  takes <- function(caller, args) {
    paste0("it takes ", args, " and, to read the network, n, twoMode, edgeAttr, directed.")
  }
  crit <- takes("partitionCriterion()", "network, clu, nClu, weights, diagonal, bounds")
  means <- takes("partitionMeans()", "network, clu, nClu, diagonal, bounds")
  pointer <- "(bounds are given as one value: bounds = tavikBounds(type, lower, upper, diagLower, diagUpper));"
  cases <- list(
    failingCall(partitionCriterion(fitBlocks, rep(1:2, 3), borderType = "inside", lower = 0, upper = 1),
                paste("partitionCriterion() has no argument \"borderType\"", pointer, crit)),
    failingCall(partitionMeans(fitBlocks, rep(1:2, 3), lower = 0),
                paste("partitionMeans() has no argument \"lower\"", pointer, means)),
    failingCall(partitionMeans(fitBlocks, rep(1:2, 3), twomode = TRUE),
                paste("partitionMeans() has no argument \"twomode\" (did you mean twoMode?);", means)),
    failingCall(partitionCriterion(fitBlocks, rep(1:2, 3), bounds = "inside"),
                paste("bounds must be NULL (no bounds) or made by tavikBounds() (or be a list of its arguments);",
                      "it is a character vector of length 1.")),
    failingCall(partitionMeans(fitBlocks, rep(1:2, 3), bounds = list(type = "outside")),
                "bounds of type \"outside\" need bounds of the block means: give both lower and upper (lower is missing).")
  )
  for (row in cases) {
    expect_identical(errorMessage(eval(row$expr)), row$message, label = deparse(row$expr)[1])
  }
})

test_that("n, twoMode, edgeAttr and directed reach the reading of the network", {
  ties <- data.frame(from = c("a", "a", "b", "c"), to = c("b", "c", "c", "d"), w = c(1, 2, 3, 4),
                     v = c(5, 6, 7, 8))
  directed <- fitTavik(ties, 2, nStarts = 2, seed = 1, edgeAttr = "v")
  expect_identical(dimnames(directed$centers)[[3]], "v")
  expect_identical(directed$network["a", "b", 1], 5)
  expect_identical(directed$network["b", "a", 1], 0)
  undirected <- fitTavik(ties, 2, nStarts = 2, seed = 1, edgeAttr = "w", directed = FALSE)
  expect_identical(undirected$network["b", "a", 1], 1)
  square <- fitTavik(fitBlocks, c(2, 2), nStarts = 2, seed = 1, twoMode = TRUE)
  expect_true(square$twoMode)
  expect_identical(unname(square$n), c(6L, 6L))
  modes <- fitTavik(fitBlocks, c(1, 2), nStarts = 2, seed = 1, n = c(2, 4))
  expect_identical(unname(modes$n), c(2L, 4L))
  expect_identical(names(modes$size), c("mode1.1", "mode2.1", "mode2.2"))
  # the same through compareNClu()
  cmp <- compareNClu(ties, 2:3, nStarts = 2, seed = 1, edgeAttr = "w", directed = FALSE)
  expect_identical(attr(cmp, "fits")[[1]]$network["b", "a", 1], 1)
})

# Every cluster's part of the criterion in plain R from the fitted means:
# each cell's weighted squared deviation, half to the cluster of its row and
# half to that of its column (clusters over all modes, in label order).
plainWithinss <- function(fit, weights = 1) {
  x <- fit$network
  if (!is.array(x)) x <- array(as.matrix(x), c(dim(x), 1L))
  ss <- weights * (x - fitted(fit))^2
  ss[is.na(ss)] <- 0
  K <- length(fit$clusterLabels)
  if (fit$twoMode) {
    rowClu <- fit$cluByMode[[1]]
    colClu <- fit$nClu[1] + fit$cluByMode[[2]]
  } else {
    rowClu <- colClu <- unname(fit$cluster) + rep(cumsum(c(0, fit$nClu))[seq_along(fit$n)], fit$n)
  }
  out <- numeric(K)
  for (i in seq_len(dim(x)[1])) for (j in seq_len(dim(x)[2])) {
    cell <- sum(ss[i, j, ])
    out[rowClu[i]] <- out[rowClu[i]] + cell / 2
    out[colClu[j]] <- out[colClu[j]] + cell / 2
  }
  stats::setNames(out, fit$clusterLabels)
}

test_that("size, withinss, tot.withinss, totss and betweenss agree with each other and the criterion", {
  weights <- array(seq(0.5, 2, length.out = 13 * 13), c(13, 13, 1))
  cases <- list(
    list(name = "one mode", network = notesBorrowing, nClu = 3),
    list(name = "two-mode", network = davis, nClu = c(3, 2)),
    list(name = "diagonal seperate", network = baker, nClu = 3, diagonal = "seperate"),
    list(name = "modes of one network, same", network = notesBorrowing, nClu = c(2, 2), n = c(6, 7),
         diagonal = "same"),
    list(name = "weights array, bounds", network = notesBorrowing, nClu = 3, weights = weights,
         bounds = tavikBounds("outside", lower = 1, upper = 4)),
    list(name = "sparse", network = Matrix::Matrix(notesBorrowing, sparse = TRUE), nClu = 3),
    list(name = "sparse, seperate, two relations", network = list(a = Matrix::Matrix(baker, sparse = TRUE),
                                                                   b = Matrix::Matrix(t(baker), sparse = TRUE)),
         nClu = 3, diagonal = "seperate", weights = c(1, 0.5))
  )
  for (case in cases) {
    args <- case[setdiff(names(case), c("name", "network"))]
    fit <- do.call(fitTavik, c(list(case$network), args, list(nStarts = 3, seed = 1)))
    expect_identical(names(fit)[1:8], c("cluster", "centers", "size", "withinss", "tot.withinss", "totss",
                                        "betweenss", "blockCells"), label = case$name)
    expect_null(fit$clu)
    labels <- fit$clusterLabels
    allClusters <- unlist(lapply(seq_along(fit$cluByMode), function(m)
      labels[sum(fit$nClu[seq_len(m - 1)]) + fit$cluByMode[[m]]]))
    expect_identical(fit$size, stats::setNames(as.vector(table(factor(allClusters, labels))), labels),
                     label = case$name)
    expect_identical(names(fit$withinss), labels, label = case$name)
    expect_equal(sum(fit$withinss), fit$tot.withinss, tolerance = 1e-12, label = case$name)
    dense <- if (inherits(case$network, "Matrix")) as.matrix(case$network) else
      if (is.list(case$network)) lapply(case$network, as.matrix) else case$network
    expect_identical(fit$tot.withinss, partitionCriterion(
      dense, fit$cluByMode, nClu = fit$nClu, n = case$n, weights = case$weights, diagonal = fit$options$diagonal,
      bounds = case$bounds), label = case$name)
    expect_identical(fit$betweenss, fit$totss - fit$tot.withinss, label = case$name)
    expect_equal(fit$shareExplained, fit$betweenss / fit$totss, tolerance = 1e-15, label = case$name)
    # augment() shares the criterion among the units alike (it knows no
    # array of weights the fit did not keep)
    if (!is.array(case$weights)) {
      byCluster <- tapply(augment(fit)$.withinss, factor(allClusters, labels), sum)
      expect_equal(fit$withinss, stats::setNames(as.vector(byCluster), labels), tolerance = 1e-10,
                   label = case$name)
    }
    if (!is.list(case$network) || is.data.frame(case$network)) {
      w <- if (is.null(case$weights)) 1 else case$weights
      expect_equal(fit$withinss, plainWithinss(fit, w), tolerance = 1e-10, label = case$name)
    }
  }
})

test_that("format() is the first line of print(), and update() refits with the same arguments", {
  fit <- fitTavik(davis, c(3, 3), nStarts = 3, seed = 1, control = tavikControl(strategy = "random"))
  expect_identical(format(fit), "Blockmodel of 32 units (two-mode: 18 rows, 14 columns), 1 relation")
  expect_identical(format(fit), capture.output(print(fit))[1])
  four <- fitTavik(notesBorrowing, 3, nStarts = 3, seed = 2, control = list(strategy = "random", search = FALSE),
                   bounds = tavikBounds(lower = 0, upper = 10))
  again <- update(four, nClu = 4)
  expect_identical(unname(again$nClu), 4L)
  expect_identical(again$options[c("strategy", "search", "borderType")],
                   list(strategy = "random", search = FALSE, borderType = "inside"))
  expect_identical(again$cluster,
                   fitTavik(notesBorrowing, 4, nStarts = 3, seed = 2,
                            control = list(strategy = "random", search = FALSE),
                            bounds = tavikBounds(lower = 0, upper = 10))$cluster)
})

test_that("update() of a fit from compareNClu() refits that fit alone", {
  cmp <- compareNClu(notesBorrowing, 2:4, nStarts = 3, seed = 1, control = tavikControl(strategy = "random"),
                     bounds = tavikBounds(lower = 0, upper = 8))
  fits <- attr(cmp, "fits")
  for (i in seq_along(fits)) {
    expect_identical(fits[[i]]$call[[1]], as.name("fitTavik"))
    expect_identical(update(fits[[i]])$cluster, fits[[i]]$cluster)
  }
  again <- update(fits[[2]], seed = 3)
  expect_s3_class(again, "tavikFit")
  expect_identical(again$cluster,
                   fitTavik(notesBorrowing, 3L, nStarts = 3, seed = 3, control = tavikControl(strategy = "random"),
                            bounds = tavikBounds(lower = 0, upper = 8))$cluster)
  # the default search (nStarts = NULL: no count in the refitting call) and a
  # call through the namespace; under valgrind's slowdown the default search
  # reaches its 10-s cap, and two capped searches need not end alike
  skip_if(nzchar(Sys.getenv("TAVIK_UNDER_VALGRIND")), "default searches reach their time cap under valgrind")
  byName <- tavik::compareNClu(fitTwoMode, list(c(2, 2), c(2, 1)), nStarts = NULL, seed = 1)
  one <- attr(byName, "fits")[[2]]
  expect_identical(deparse(one$call[[1]]), "tavik::fitTavik")
  expect_false("nStarts" %in% names(one$call))
  expect_identical(one$search$stopped, "noGain")
  expect_identical(update(one)$cluster, one$cluster)
  expect_identical(unname(update(one, nClu = c(1, 1))$nClu), c(1L, 1L))
})

test_that("compareNClu() takes the control and the bounds for every fit", {
  cmp <- compareNClu(notesBorrowing, 2:3, nStarts = 3, seed = 1, control = tavikControl(strategy = "random"),
                     bounds = tavikBounds(lower = 0, upper = 8))
  expect_identical(names(cmp), c("nClu", "K", "criterion", "shareExplained", "nStartsRun"))
  fits <- attr(cmp, "fits")
  expect_identical(vapply(fits, function(f) f$options$strategy, ""), c("random", "random"))
  expect_identical(vapply(fits, function(f) f$options$borderType, ""), c("inside", "inside"))
  expect_identical(cmp$criterion, vapply(fits, `[[`, 0, "tot.withinss"))
  expect_identical(cmp$criterion[2], fitTavik(notesBorrowing, 3, nStarts = 3, seed = 1,
                                              control = tavikControl(strategy = "random"),
                                              bounds = tavikBounds(lower = 0, upper = 8))$tot.withinss)
})
