# Input checks of the user layer: each wrong input ends in an error that says
# what is wrong and where, in the user's terms, before any routine runs.

test_that("wrong networks are refused with the cell or the part that is wrong", {
  withNA <- fitBlocks
  withNA[2, 5] <- NA
  withNaN <- withInf <- fitBlocks
  withNaN[3, 1] <- NaN
  withInf[, 6] <- Inf
  cube <- array(fitBlocks, c(6, 6, 2), list(NULL, NULL, c("a", "b")))
  cube[4, 4, 2] <- NA
  renamed <- fitBlocks
  colnames(renamed)[3] <- "x3"
  cases <- list(
    failingCall(fitTavik(withNA, 2),
         "network holds a missing value (NA) in cell [2, 5] (row \"u2\", column \"u5\"); missing and infinite values are not supported: replace them by numbers first."),
    failingCall(fitTavik(withNaN, 2),
         "network holds NaN in cell [3, 1] (row \"u3\", column \"u1\"); missing and infinite values are not supported: replace them by numbers first."),
    failingCall(fitTavik(withInf, 2),
         "network holds Inf in cell [1, 6] (row \"u1\", column \"u6\") (and 5 other cells); missing and infinite values are not supported: replace them by numbers first."),
    failingCall(fitTavik(cube, 2),
         "network holds a missing value (NA) in cell [4, 4] of relation 2 (\"b\"); missing and infinite values are not supported: replace them by numbers first."),
    failingCall(fitTavik(matrix(letters[1:4], 2), 1), "network holds character values; every cell must be a number."),
    failingCall(fitTavik(list(fitBlocks, matrix("a", 6, 6)), 2),
         "network[[2]] holds character values; every cell must be a number."),
    failingCall(fitTavik(data.frame(a = 1:2, b = c("x", "y")), 1),
         "network is a data frame whose column 2 (\"b\") holds character values; every cell must be a number."),
    failingCall(fitTavik(matrix(numeric(), 0, 0), 1), "network is empty (0 x 0 cells); it needs at least one unit."),
    failingCall(fitTavik(array(0, c(3, 3, 0)), 1), "network has no relations (its third dimension is 0)."),
    failingCall(fitTavik(list(), 1), "network is an empty list; give one matrix per relation."),
    failingCall(fitTavik(list(fitBlocks, fitBlocks[1:5, 1:5]), 2),
         "network[[2]] has 5 x 5 cells, but network[[1]] has 6 x 6; all relations must have the same units."),
    failingCall(fitTavik(1:9, 2),
         "network must be a numeric matrix, an array units x units x relations, a list of matrices (one per relation), a sparse matrix, an igraph graph or a network object; it is an integer vector of length 9."),
    failingCall(fitTavik(renamed, 2),
         "network's row names and column names differ (position 3: \"u3\" and \"x3\"); in a one-mode network rows and columns are the same units in the same order. For a two-mode network set twoMode = TRUE."),
    failingCall(fitTavik(fitTwoMode, c(2, 2), twoMode = FALSE),
         "network has 5 x 4 cells; a one-mode network needs as many rows as columns (leave twoMode NULL or set it to TRUE for a two-mode network)."),
    failingCall(fitTavik(fitBlocks, 2, edgeAttr = "weight"),
         "edgeAttr is used only with an edge list, an igraph graph or a network object (or a list of graphs), but network is a double matrix of 6 x 6.")
  )
  for (row in cases) expect_identical(errorMessage(eval(row$expr)), row$message)
})

test_that("wrong modes, numbers of clusters and partitions are refused", {
  cases <- list(
    failingCall(fitTavik(fitBlocks), "nClu is missing: give the number of clusters."),
    failingCall(fitTavik(fitBlocks, 7),
         "nClu asks for 7 clusters in the network, which has only 6 units; every cluster needs at least one unit."),
    failingCall(fitTavik(fitBlocks, c(2, 3), n = c(4, 2)),
         "nClu asks for 3 clusters in mode 2 (mode2), which has only 2 units; every cluster needs at least one unit."),
    failingCall(fitTavik(fitBlocks, c(2, 2)),
         "nClu must give the number of clusters (a whole number of at least 1) of the network's one mode; it is c(2, 2)."),
    failingCall(fitTavik(fitTwoMode, 2),
         "nClu must give one number of clusters (a whole number of at least 1) for each of its 2 modes (rows, columns); it is c(2)."),
    failingCall(fitTavik(fitBlocks, 0),
         "nClu must give the number of clusters (a whole number of at least 1) of the network's one mode; it is c(0)."),
    failingCall(fitTavik(fitBlocks, c(1, 1), n = c(4, 3)), "n gives 4 + 3 = 7 units, but network has 6 units."),
    failingCall(fitTavik(fitBlocks, 1, n = c(6, 0)),
         "n must give the number of units of each mode as whole numbers of at least 1; it is c(6, 0)."),
    failingCall(fitTavik(fitTwoMode, c(2, 2), n = c(4, 5)),
         "n must be NULL or c(5, 4) for this two-mode network of 5 x 4 cells; it is c(4, 5)."),
    failingCall(fitTavik(fitBlocks, 2, start = c(1, 2, 3, 1, 1, 1)),
         "start gives unit 3 (\"u3\") the label 3, outside 1..2 (the clusters asked for)."),
    failingCall(fitTavik(fitBlocks, c(2, 2), n = c(3, 3), start = list(c(1, 2, 1), c(1, 0, 2))),
         "start gives unit 5 (\"u5\") of mode 2 (mode2) the label 0, outside 1..2 (the clusters of its mode)."),
    failingCall(fitTavik(fitBlocks, 2, start = 1:3), "start has 3 labels, but there are 6 units."),
    failingCall(fitTavik(fitBlocks, 2, start = c(1, 2, NA, 1, 2, 1)),
         "start has a missing label at position 3; labels must be whole numbers counted from 1."),
    failingCall(fitTavik(fitBlocks, 2, start = c(1, 2, 1.5, 1, 2, 1)),
         "start has the label 1.5 at position 3; labels must be whole numbers counted from 1."),
    failingCall(fitTavik(fitBlocks, 2, start = matrix(1:2, 2, 3)),
         "start must hold cluster labels counted from 1 (whole numbers) or cluster names, or be a factor or an igraph communities object; it is an integer matrix of 2 x 3."),
    failingCall(fitTavik(fitBlocks, 2, start = c("a", "b", NA, "a", "b", "a")),
         "start has a missing label at position 3; labels must be whole numbers counted from 1."),
    failingCall(fitTavik(fitBlocks, 2, start = letters[1:6]),
         "start gives unit 3 (\"u3\") the label 3, outside 1..2 (the clusters asked for)."),
    failingCall(fitTavik(fitBlocks, c(2, 2), n = c(3, 3), start = c("a", "b", "a", "b", "a", "b")),
         "start gives clusters by name (a factor or names), but the network has 2 modes, each with its own clusters; give a list of one vector of labels (or names) per mode."),
    failingCall(fitTavik(fitBlocks, c(2, 2), n = c(3, 3), start = list(1:3)),
         "start is a list of 1 partitions, but the network has 2 modes; give one vector of labels per mode."),
    failingCall(fitTavik(fitBlocks, c(2, 2), n = c(3, 3), start = factor(rep(1:2, 3))),
         "start gives clusters by name (a factor or names), but the network has 2 modes, each with its own clusters; give a list of one vector of labels (or names) per mode."),
    failingCall(fitTavik(fitBlocks, 2, start = stats::setNames(rep(1:2, 3), paste0("v", 1:6))),
         "start's names do not follow the units of network: position 1 is named \"v1\", but unit 1 of network is \"u1\"; give the labels in the order of the units."),
    failingCall(partitionCriterion(fitBlocks, c(1, 2, 3, 1, 2, 1), nClu = 2),
         "clu gives unit 3 (\"u3\") the label 3, outside 1..2 (the clusters asked for)."),
    failingCall(partitionMeans(fitBlocks), "clu is missing: give a partition of the units.")
  )
  for (row in cases) expect_identical(errorMessage(eval(row$expr)), row$message)
})

test_that("missing names are told as missing, at the position where the names differ", {
  naRow <- naBoth <- fitBlocks
  rownames(naRow)[2] <- NA
  rownames(naBoth)[2] <- colnames(naBoth)[2] <- NA
  colnames(naBoth)[4] <- "x4"
  other <- fitBlocks
  rownames(other)[3] <- NA
  colnames(other)[3] <- NA
  cases <- list(
    failingCall(fitTavik(naRow, 2),
      "network's row names and column names differ (position 2: NA (a missing name) and \"u2\"); in a one-mode network rows and columns are the same units in the same order. For a two-mode network set twoMode = TRUE."),
    failingCall(fitTavik(naBoth, 2),
      "network's row names and column names differ (position 4: \"u4\" and \"x4\"); in a one-mode network rows and columns are the same units in the same order. For a two-mode network set twoMode = TRUE."),
    failingCall(fitTavik(list(fitBlocks, other), 2),
      "network[[2]] has other row names than network[[1]]: position 3 is NA (a missing name) there but \"u3\" in network[[1]]; all relations must list the same units in the same order."),
    failingCall(fitTavik(fitBlocks, 2, start = stats::setNames(rep(1:2, 3), c("u1", NA, paste0("u", 3:6)))),
      "start's names do not follow the units of network: position 2 is named NA (a missing name), but unit 2 of network is \"u2\"; give the labels in the order of the units."))
  for (row in cases) expect_identical(errorMessage(eval(row$expr)), row$message)
})

test_that("labels larger than any cluster are refused in terms of the start, not of nClu", {
  # Before, 1e10 gave a coercion warning and then an error about nClu,
  # which was not given.
  cases <- list(
    failingCall(fitTavik(fitBlocks, start = c(1e10, 1, 2, 1, 2, 1)),
      "start has the label 1e+10 at position 1, but there are only 6 units; labels count clusters from 1, and every cluster needs at least one unit."),
    failingCall(fitTavik(fitBlocks, 2, start = c(1, 1, 2, 1, 2, -1e10)),
      "start gives unit 6 (\"u6\") the label -2147483647, outside 1..2 (the clusters asked for)."),
    failingCall(fitTavik(fitBlocks, n = c(3, 3), start = list(c(1, 2, 1), c(1, 2, 4))),
      "start[[2]] has the label 4 at position 3, but there are only 3 units in this mode; labels count clusters from 1, and every cluster needs at least one unit."),
    failingCall(fitTavik(fitBlocks, n = c(3, 3), start = c(1, 2, 1, 1, 2, 5)),
      "start uses the label 5 in mode 2 (mode2), but that mode has only 3 units; labels count clusters from 1, and every cluster needs at least one unit."),
    failingCall(partitionCriterion(fitBlocks, c(1, 1, 2, 2, 9, 1)),
      "clu has the label 9 at position 5, but there are only 6 units; labels count clusters from 1, and every cluster needs at least one unit."))
  for (row in cases) {
    expect_identical(expect_no_warning(errorMessage(eval(row$expr))), row$message)
  }
})

test_that("TRUE is no number, and counts beyond the integers are refused in words", {
  cases <- list(
    failingCall(fitTavik(fitBlocks, TRUE),
      "nClu must give the number of clusters (a whole number of at least 1) of the network's one mode; it is a logical vector of length 1."),
    failingCall(fitTavik(fitBlocks, 2, nStarts = TRUE), "nStarts must be a whole number of at least 1; it is a logical vector of length 1."),
    failingCall(fitTavik(fitBlocks, 2, seed = TRUE), "seed must be NULL or a whole number; it is a logical vector of length 1."),
    failingCall(fitTavik(fitBlocks, 2, parallel = TRUE),
      "parallel must be NULL, a number of local cores (a whole number of at least 1), a cluster made by parallel::makeCluster() or \"future\" (the workers of future::plan()); it is TRUE: give the number of cores (parallel::detectCores() counts them)."),
    failingCall(fitTavik(fitBlocks, 2, n = TRUE),
      "n must give the number of units of each mode as whole numbers of at least 1; it is a logical vector of length 1."),
    failingCall(fitTavik(fitBlocks, 2, nStarts = 2^31), "nStarts must be a whole number from 1 to 2147483647; it is 2147483648."),
    failingCall(fitTavik(fitBlocks, 2, control = tavikControl(roundSize = 1e10)), "roundSize must be a whole number from 1 to 2147483647; it is 10000000000."))
  for (row in cases) expect_identical(expect_no_warning(errorMessage(eval(row$expr))), row$message)
  # the largest count is taken
  expect_identical(fitTavik(fitBlocks, 2, nStarts = .Machine$integer.max, timeLimit = 1e-9)$search$nStarts,
                   .Machine$integer.max)
})

test_that("more local cores than the machine has are cut to its cores, with a warning", {
  skip_on_os("windows")
  cores <- parallel::detectCores()
  skip_if(is.na(cores))
  sendEveryStart()
  # three starts: the first runs in the session, the other two on the cores
  expect_warning(fit <- fitTavik(fitBlocks, 2, nStarts = 3, seed = 1, parallel = cores + 49),
                 sprintf("parallel asks for %d local cores, but this machine has %d; using %d.", cores + 49,
                         cores, cores), fixed = TRUE)
  expect_identical(fit$options$workers, min(cores, 2L))
  expect_identical(fit$cluster, fitTavik(fitBlocks, 2, nStarts = 3, seed = 1)$cluster)
})

test_that("wrong weights, options and bounds are refused", {
  negative <- matrix(1, 6, 6)
  negative[4, 1] <- -0.5
  cases <- list(
    failingCall(fitTavik(fitBlocks, 2, weights = matrix(1, 6, 5)),
         "weights must be a single number, one number per relation (1), or an array of 6 x 6 x 1 cells like network; it has 6 x 5 x 1 cells."),
    failingCall(fitTavik(fitBlocks, 2, weights = c(1, 2)),
         "weights must be a single number, one number per relation (1), or an array of 6 x 6 x 1 cells like network; it is a double vector of length 2."),
    failingCall(fitTavik(fitBlocks, 2, weights = negative),
         "weights holds the negative weight -0.5 in cell [4, 1] (row \"u4\", column \"u1\"); weights must be 0 or more."),
    failingCall(fitTavik(fitBlocks, 2, weights = -1), "weights gives relation 1 the negative weight -1; weights must be 0 or more."),
    failingCall(fitTavik(fitBlocks, 2, weights = NA_real_),
         "weights gives relation 1 a missing value (NA); weights must be finite numbers of 0 or more."),
    failingCall(fitTavik(fitBlocks, 2, weights = matrix(c(1, NaN), 6, 6)),
         "weights holds NaN in cell [2, 1] (row \"u2\", column \"u1\") (and 17 other cells); missing and infinite weights are not supported: replace them by numbers first."),
    failingCall(fitTavik(fitBlocks, 2, diagonal = "separated"),
         "diagonal must be one of \"same\", \"ignore\", \"seperate\", \"separate\" in any letter case; it is \"separated\"."),
    failingCall(fitTavik(fitBlocks, 2, diagonal = c("same", "ignore")),
         "diagonal must be one of \"same\", \"ignore\", \"seperate\", \"separate\"; it is a character vector of length 2."),
    failingCall(fitTavik(fitBlocks, 2, bounds = tavikBounds("between")),
         "type must be one of \"inside\", \"outside\" in any letter case; it is \"between\"."),
    failingCall(fitTavik(fitTwoMode, c(2, 2), diagonal = "Separate"),
         "diagonal is \"Separate\", but a two-mode network has no cells of a unit with itself; leave diagonal out (or give \"ignore\" or \"same\", which mean the same here)."),
    failingCall(fitTavik(fitTwoMode, c(2, 2), diagonal = "seperate"),
         "diagonal is \"seperate\", but a two-mode network has no cells of a unit with itself; leave diagonal out (or give \"ignore\" or \"same\", which mean the same here)."),
    failingCall(fitTavik(fitBlocks, 2, bounds = tavikBounds(lower = 0)),
         "bounds of type \"inside\" need bounds of the block means: give both lower and upper (upper is missing)."),
    failingCall(fitTavik(fitBlocks, 2, bounds = tavikBounds("inside", upper = 1)),
         "bounds of type \"inside\" need bounds of the block means: give both lower and upper (lower is missing)."),
    failingCall(fitTavik(fitBlocks, 2, bounds = tavikBounds("inside", lower = 0, upper = matrix(1, 3, 3))),
         "upper must be a single number, a 2 x 2 matrix or a 2 x 2 x 1 array (clusters x clusters x relations); it is a double matrix of 3 x 3."),
    failingCall(fitTavik(fitBlocks, 2, bounds = tavikBounds("inside", lower = c(0, 1), upper = 1)),
         "lower must be a single number, a 2 x 2 matrix or a 2 x 2 x 1 array (clusters x clusters x relations); it is a double vector of length 2."),
    failingCall(fitTavik(fitBlocks, 2, bounds = tavikBounds("inside", lower = NA_real_, upper = 1)),
         "lower has a missing value (NA) for block [1, 1]; bounds must be numbers (-Inf and Inf are allowed)."),
    failingCall(fitTavik(fitBlocks, 2, bounds = tavikBounds("outside", lower = matrix(c(0, 0, 5, 0), 2), upper = 4)),
         "lower is above upper for block [1, 2] (5 > 4); every lower bound must be at most its upper bound."),
    failingCall(fitTavik(fitBlocks, 2, diagonal = "seperate", bounds = tavikBounds("inside", lower = 0, upper = 1)),
         "diagonal \"seperate\" with borderType \"inside\" also bounds the diagonal means: give both diagLower and diagUpper (diagLower is missing)."),
    failingCall(fitTavik(fitBlocks, 2, diagonal = "seperate", bounds = tavikBounds("inside", lower = 0, upper = 1, diagLower = matrix(0, 3, 1), diagUpper = 1)),
         "diagLower must be a single number or a 2 x 1 matrix (clusters x relations); it is a double matrix of 3 x 1."),
    failingCall(fitTavik(fitBlocks, 2, bounds = tavikBounds("inside", lower = 0, upper = 1, diagUpper = 1)),
         "diagUpper bounds the diagonal means, which exist only with diagonal = \"seperate\"; leave it out or set diagonal = \"seperate\"."),
    failingCall(fitTavik(fitBlocks, 2, nStarts = 0), "nStarts must be a whole number of at least 1; it is 0."),
    failingCall(fitTavik(fitBlocks, 2, timeLimit = 0), "timeLimit must be NULL or a number of seconds above 0; it is 0."),
    failingCall(fitTavik(fitBlocks, 2, seed = 1.5), "seed must be NULL or a whole number; it is 1.5."),
    failingCall(fitTavik(fitBlocks, 2, seed = 1e10),
         "seed must be NULL or a whole number from -2147483647 to 2147483647 (as set.seed() takes it); it is 1e+10."),
    failingCall(fitTavik(fitBlocks / 9 * 1e308, 2),
         "the values of network are too large for the criterion to be computed in double precision (values up to about 1.8e+308): its sums of squares pass the largest double (about 1.8e+308). Divide them by a constant first."),
    failingCall(fitTavik(fitBlocks * 1e-170, 2),
         "the values of network are too small for the criterion to be computed in double precision (values up to about 1.3e-169): its sums of squares fall below the smallest double (about 2.2e-308). Multiply them by a constant first."),
    failingCall(partitionCriterion(fitBlocks * 1e-170, rep(1:2, 3)),
         "the values of network are too small for the criterion to be computed in double precision (values up to about 1.3e-169): its sums of squares fall below the smallest double (about 2.2e-308). Multiply them by a constant first."),
    failingCall(fitTavik(fitBlocks, 2, parallel = "two"),
         "parallel must be NULL, a number of local cores (a whole number of at least 1), a cluster made by parallel::makeCluster() or \"future\" (the workers of future::plan()); it is a character vector of length 1."),
    failingCall(fitTavik(fitBlocks, 2, progress = NA), "progress must be TRUE or FALSE; it is a logical vector of length 1."),
    failingCall(compareNClu(fitBlocks, 2:3, start = 1),
         "compareNClu() has no argument \"start\" (a starting partition fixes the number of clusters); it takes network, nClu, weights, diagonal, bounds, nStarts, seed, timeLimit, parallel, progress, control and, to read the network, n, twoMode, edgeAttr, directed."),
    failingCall(compareNClu(fitBlocks, c(2, 7), nStarts = 2),
         "nClu asks for 7 clusters in the network, which has only 6 units; every cluster needs at least one unit.")
  )
  for (row in cases) expect_identical(errorMessage(eval(row$expr)), row$message)
})

test_that("a start on which the clustering routine runs no pass is an error, not a result", {
  # outside (-Inf, Inf) pushes every block mean to Inf: no criterion is finite
  for (start in list(NULL, rep(1:2, 3))) {
    expect_identical(
      errorMessage(fitTavik(fitBlocks, 2,
                            start = start, nStarts = 2, seed = 1, control = tavikControl(strategy = "random"), bounds = tavikBounds("outside", lower = -Inf, upper = Inf))),
      paste0("the criterion of ", if (is.null(start)) "random start 1" else
        "the starting partition (argument start)", " is Inf, not a finite number, so the clustering routine ran no pass. Bounds that push block means to infinity (borderType \"outside\" with -Inf or Inf bounds) cause this; give finite bounds."))
  }
  skip_on_os("windows")
  expect_match(errorMessage(fitTavik(fitBlocks, 2,
                                     nStarts = 4, seed = 1, parallel = 2, control = tavikControl(strategy = "random"), bounds = tavikBounds("outside", lower = -Inf, upper = Inf))),
               "the criterion of random start 1 is Inf", fixed = TRUE)
})

test_that("values near the ends of the doubles are scaled: small ones fit as their multiples do", {
  # 1e-100: the squares of the values would lose every digit unscaled
  # (1e-200 and below), yet the routines see them scaled by a power of two.
  for (network in list(fitBlocks, Matrix::Matrix(fitBlocks, sparse = TRUE))) {
    plain <- fitTavik(network, 2, seed = 1, progress = FALSE)
    small <- fitTavik(network * 1e-100, 2, seed = 1, progress = FALSE)
    expect_identical(small$cluster, plain$cluster)
    expect_equal(small$tot.withinss, plain$tot.withinss * 1e-200, tolerance = 1e-12)
    expect_equal(small$shareExplained, plain$shareExplained, tolerance = 1e-12)
  }
})

test_that("diagonal \"separate\" fits as \"seperate\" does and is recorded and printed as given", {
  given <- fitTavik(fitBlocks, 2, diagonal = "Separate", nStarts = 20, seed = 1)
  routine <- fitTavik(fitBlocks, 2, diagonal = "seperate", nStarts = 20, seed = 1)
  fields <- c("cluster", "tot.withinss", "centers", "diagMeans")
  expect_identical(given[fields], routine[fields])
  expect_identical(given$search$startCriteria, routine$search$startCriteria)
  expect_identical(c(given$options$diagonal, routine$options$diagonal), c("separate", "seperate"))
  expect_true(any(grepl("diagonal \"separate\"", capture.output(summary(given)), fixed = TRUE)))
  expect_identical(partitionMeans(fitBlocks, given$cluster, diagonal = "separate"),
                   partitionMeans(fitBlocks, given$cluster, diagonal = "seperate"))
})

test_that("checks run before any routine: a failing fit of several numbers of clusters fits none", {
  counter <- routineCounter()
  observeSteps(counter$observer)
  errorMessage(compareNClu(fitBlocks, c(2, 3, 7), nStarts = 2))
  errorMessage(fitTavik(fitBlocks, 2, nStarts = 2, parallel = "x"))
  expect_identical(counter$runs, 0L)
  fitTavik(fitBlocks, 2, nStarts = 2, control = tavikControl(engine = "exact"))
  expect_identical(counter$runs, 2L)
  # The engine's fit runs no exact clustering: its polish finds the engine's
  # best a fixed point of the exact routine by the routine's first step.
  polished <- fitTavik(fitBlocks, 2, nStarts = 2)
  expect_true(polished$polished)
  expect_identical(counter$runs, 2L)
})
