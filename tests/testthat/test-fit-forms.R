# Networks and partitions in the forms analysts already hold: edge lists,
# lists of graphs, one weight matrix for all relations, partitions by name
# or by community; and the diagonal option's words and default.

# The values a network form becomes, rows x columns x relations.
valuesOf <- function(x, twoMode = NULL, edgeAttr = NULL, directed = TRUE) {
  as.array(asTavikNetwork(x, twoMode = twoMode, edgeAttr = edgeAttr, directed = directed))
}

cube <- function(..., units, cols = units, relations = paste0("relation", seq_along(list(...)))) {
  m <- list(...)
  array(unlist(m), c(length(units), length(cols), length(m)), list(units, cols, relations))
}

test_that("edge lists become the matrices they describe", {
  el <- data.frame(from = c(1, 1, 2, 3, 4), to = c(2, 3, 3, 4, 5), weight = c(1, 2, 1, 3, 1))
  u5 <- as.character(1:5)
  directed <- matrix(0, 5, 5)
  directed[cbind(el$from, el$to)] <- el$weight
  cases <- list(
    numbers = list(valuesOf(el), cube(directed, units = u5, relations = "weight")),
    undirected = list(valuesOf(el, directed = FALSE),
                      cube(directed + t(directed), units = u5, relations = "weight")),
    # names in the order they first appear, row by row
    names = list(valuesOf(data.frame(source = c("x", "y", "z"), target = c("y", "x", "w"), n = 1:3)),
                 cube(matrix(c(0, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0), 4),
                      units = c("x", "y", "z", "w"), relations = "n")),
    # the levels of factors list every unit, one without ties included
    factors = list(valuesOf(data.frame(from = factor(c("p", "q"), c("q", "p", "r")),
                                       to = factor(c("q", "p"), c("q", "p", "r")))),
                   cube(matrix(c(0, 1, 0, 1, 0, 0, 0, 0, 0), 3), units = c("q", "p", "r"))),
    # numbers sort as numbers, not as text
    sortedNumbers = list(valuesOf(data.frame(i = c(10L, 2L, 9L), j = c(2L, 9L, 10L))),
                         cube(matrix(c(0, 0, 1, 1, 0, 0, 0, 1, 0), 3), units = c("2", "9", "10"))),
    # several value columns are several relations; edgeAttr picks one
    relations = list(valuesOf(cbind(el, other = el$weight * 10)),
                     cube(directed, directed * 10, units = u5, relations = c("weight", "other"))),
    edgeAttr = list(valuesOf(cbind(el, other = el$weight * 10), edgeAttr = "other"),
                    cube(directed * 10, units = u5, relations = "other")),
    noValues = list(valuesOf(el[1:2]), cube((directed > 0) + 0, units = u5)),
    selfTie = list(valuesOf(data.frame(from = c("a", "a"), to = c("a", "b"), w = c(4, 5))),
                   cube(matrix(c(4, 0, 5, 0), 2), units = c("a", "b"), relations = "w")),
    # two-mode: the first column's units are the rows, the second's the columns
    twoMode = list(valuesOf(data.frame(from = c("w1", "w2", "w1"), to = c("e1", "e1", "e2")), twoMode = TRUE),
                   cube(matrix(c(1, 1, 1, 0), 2), units = c("w1", "w2"), cols = c("e1", "e2"))),
    # three ties with a value column make a square data frame, still an edge list by its names
    squareByNames = list(valuesOf(data.frame(from = 1:3, to = c(2L, 3L, 1L), w = c(5, 6, 7))),
                         cube(matrix(c(0, 0, 7, 5, 0, 0, 0, 6, 0), 3), units = c("1", "2", "3"),
                              relations = "w")),
    squareByEdgeAttr = list(valuesOf(data.frame(a = 1:3, b = c(2L, 3L, 1L), w = c(5, 6, 7)), edgeAttr = "w"),
                            cube(matrix(c(0, 0, 7, 5, 0, 0, 0, 6, 0), 3), units = c("1", "2", "3"),
                                 relations = "w"))
  )
  for (name in names(cases)) {
    expect_identical(cases[[name]][[1]], cases[[name]][[2]], label = name)
  }
  # a square data frame of numbers stays the matrix it holds
  expect_identical(unname(valuesOf(as.data.frame(fitBlocks))[, , 1]), unname(fitBlocks))
  # and a fit of an edge list is the fit of its matrix, with the units' names
  fromList <- fitTavik(el, 2, nStarts = 3, seed = 1)
  fromMatrix <- fitTavik(`dimnames<-`(directed, list(u5, u5)), 2, nStarts = 3, seed = 1)
  expect_identical(fromList$cluster, fromMatrix$cluster)
  expect_identical(fromList$tot.withinss, fromMatrix$tot.withinss)
  expect_false(fromList$twoMode)
})

test_that("data frames that are no edge lists are refused with their shape and the forms to give", {
  ways <- paste0(". Give an edge list as a data frame of the units ties come from and go to (numbers or ",
                 "names) in its first two columns, then one column of values per relation (or name one ",
                 "with edgeAttr); a one-mode network as a square matrix or data frame; a two-mode network ",
                 "as a matrix rows x columns (as.matrix(x)).")
  twoModeFrame <- as.data.frame(fitTwoMode)
  cases <- list(
    failingCall(fitTavik(data.frame(a = 1:5), 2),
                paste0("network is a data frame of 5 rows x 1 column, read as an edge list because it is ",
                       "not square, but it needs at least two columns, the units ties come from and go to", ways)),
    # a two-mode matrix given as a data frame repeats its 0/1 "ties"
    failingCall(fitTavik(twoModeFrame, c(2, 2)),
                paste0("network is a data frame of 5 rows x 4 columns, read as an edge list because it is ",
                       "not square, but rows 1 and 2 both give the tie from \"1\" to \"1\"; give each tie ",
                       "once (sum or average them first)", ways)),
    failingCall(fitTavik(data.frame(x = c(0.5, 2.25), y = c(1, 3), z = 1:2), 2),
                paste0("network is a data frame of 2 rows x 3 columns, read as an edge list because it is ",
                       "not square, but its column 1 (\"x\") holds 0.5 in row 1, and units are whole numbers ",
                       "or names", ways)),
    failingCall(fitTavik(data.frame(from = c("a", NA, "b"), to = c("b", "a", "a")), 2),
                paste0("network is a data frame of 3 rows x 2 columns, read as an edge list because its ",
                       "first columns are named from and to, but its column 1 (\"from\") has a missing unit ",
                       "in row 2", ways)),
    failingCall(fitTavik(data.frame(from = c(TRUE, FALSE), to = 1:2, w = 1:2), 2),
                paste0("network is a data frame of 2 rows x 3 columns, read as an edge list because its ",
                       "first columns are named from and to, but its column 1 (\"from\") holds logical ",
                       "values, which cannot name units", ways)),
    failingCall(fitTavik(data.frame(from = c("a", "b"), to = c("b", "c"), kind = c("x", "y")), 2),
                paste0("network is a data frame of 2 rows x 3 columns, read as an edge list because its ",
                       "first columns are named from and to, but its column 3 (\"kind\") holds character ",
                       "values, and the values of ties must be numbers (name the column of values with ",
                       "edgeAttr)", ways)),
    failingCall(fitTavik(data.frame(from = c("a", "b"), to = c("b", "a")), 2, directed = FALSE),
                paste0("network is a data frame of 2 rows x 2 columns, read as an edge list because its ",
                       "first columns are named from and to, but rows 1 and 2 both give the tie between ",
                       "\"a\" and \"b\" (the edge list is undirected); give each tie once (sum or average ",
                       "them first)", ways)),
    failingCall(fitTavik(data.frame(from = c("a", "b"), to = c("b", "c"), w = c(1, NA)), 2),
                paste0("network's column 3 (\"w\") holds a missing value (NA) in row 2; missing and infinite ",
                       "values are not supported: give the tie a number or leave its row out (a tie not ",
                       "listed is 0).")),
    failingCall(fitTavik(data.frame(from = 1:2, to = 2:3, w = 1:2), 2, edgeAttr = "weight"),
                "edgeAttr \"weight\" is not a column of values of network; its columns of values are \"w\"."),
    failingCall(fitTavik(data.frame(from = 1:2, to = 2:3, w = 1:2), 2, edgeAttr = "to"),
                paste0("edgeAttr \"to\" is not a column of values of network (its first two columns hold ",
                       "the units); its columns of values are \"w\".")),
    failingCall(fitTavik(fitBlocks, 2, directed = FALSE),
                paste0("directed = FALSE is used only with an edge list (a data frame of from, to and ",
                       "values), but network is a double matrix of 6 x 6, whose cells give every tie in its ",
                       "own direction.")),
    failingCall(fitTavik(data.frame(from = 1:2, to = 2:3), 2, directed = NA),
                "directed must be TRUE or FALSE; it is a logical vector of length 1."),
    failingCall(fitTavik(list(fitBlocks, twoModeFrame), 2),
                paste0("network[[2]] is a data frame of 5 rows x 4 columns; a list of relations holds one ",
                       "square matrix (or graph) per relation. Give an edge list as one data frame with one ",
                       "column of values per relation, or a two-mode matrix as as.matrix(x)."))
  )
  for (row in cases) {
    expect_identical(errorMessage(eval(row$expr)), row$message, label = deparse(row$expr)[1])
  }
  # the data frame refused is the same data frame afterwards
  before <- twoModeFrame
  errorMessage(fitTavik(twoModeFrame, 2))
  expect_identical(twoModeFrame, before)
})

test_that("a list of graphs gives one relation per graph", {
  second <- t(fitBlocks) * 2
  ref <- valuesOf(list(a = fitBlocks, b = second))
  if (requireNamespace("igraph", quietly = TRUE)) {
    graphs <- lapply(list(a = fitBlocks, b = second), igraph::graph_from_adjacency_matrix,
                     mode = "directed", weighted = TRUE)
    expect_identical(valuesOf(graphs), ref)
    igraph::E(graphs$a)$strength <- igraph::E(graphs$a)$weight
    igraph::E(graphs$b)$strength <- igraph::E(graphs$b)$weight * 2
    doubled <- ref
    doubled[, , "b"] <- doubled[, , "b"] * 2
    expect_identical(valuesOf(graphs, edgeAttr = "strength"), doubled)
    # a list of graphs fits as the array does
    expect_identical(fitTavik(graphs, 2, nStarts = 3, seed = 2)$cluster, fitTavik(ref, 2, nStarts = 3, seed = 2)$cluster)
    expect_identical(errorMessage(fitTavik(list(graphs$a, igraph::make_ring(4)), 2)),
                     "network[[2]] has 4 x 4 cells, but network[[1]] has 6 x 6; all relations must have the same units.")
    bip <- igraph::graph_from_incidence_matrix(fitTwoMode)
    expect_identical(errorMessage(fitTavik(list(bip, igraph::make_ring(9)), c(2, 2))),
                     "network[[2]] is not a bipartite graph, but network[[1]] is ; all relations must have the same units.")
    expect_true(fitTavik(list(bip, bip), c(2, 2), nStarts = 2, seed = 1)$twoMode)
  }
  if (requireNamespace("network", quietly = TRUE)) {
    nets <- lapply(list(a = fitBlocks, b = second), network::network, matrix.type = "adjacency",
                   ignore.eval = FALSE, names.eval = "weight")
    expect_identical(valuesOf(nets), ref)
  }
  if (!requireNamespace("igraph", quietly = TRUE) && !requireNamespace("network", quietly = TRUE)) {
    skip("neither igraph nor network is installed")
  }
})

test_that("one weight matrix holds for every relation", {
  cube2 <- array(c(fitBlocks, t(fitBlocks)), c(6, 6, 2))
  w <- matrix(1:36 / 10, 6)
  start <- rep(1:2, 3)
  expect_identical(partitionCriterion(cube2, start, weights = w),
                   partitionCriterion(cube2, start, weights = array(w, c(6, 6, 2))))
  expect_identical(errorMessage(fitTavik(cube2, 2, weights = matrix(1, 5, 5))),
                   paste0("weights must be a single number, one number per relation (2), a matrix of 6 x 6 ",
                          "cells for every relation, or an array of 6 x 6 x 2 cells like network; it has ",
                          "5 x 5 x 1 cells."))
})

test_that("partitions by name, by community and as membership vectors are read as labels", {
  labels <- c(2, 2, 3, 1, 3, 1)
  ref <- partitionMeans(fitBlocks, labels)$blockMeans
  # names sort in the C locale: "B" before "a" before "b"
  forms <- list(character = c("a", "a", "b", "B", "b", "B"),
                factor = factor(c("a", "a", "b", "B", "b", "B"), c("B", "a", "b")),
                list = list(c("a", "a", "b", "B", "b", "B")))
  if (requireNamespace("igraph", quietly = TRUE)) {
    g <- igraph::graph_from_adjacency_matrix(fitBlocks, mode = "directed", weighted = TRUE)
    communities <- igraph::make_clusters(g, labels)
    forms$communities <- communities
    forms$membership <- igraph::membership(communities)
  }
  for (form in names(forms)) {
    expect_identical(partitionMeans(fitBlocks, forms[[form]])$blockMeans, ref, label = form)
  }
  if (requireNamespace("igraph", quietly = TRUE)) {
    fit <- fitTavik(fitBlocks, start = forms$communities)
    expect_identical(fit$nClu, c(mode1 = 3L))
    # a membership vector names its units, which must be those of the network
    renamed <- forms$membership
    names(renamed) <- paste0("v", 1:6)
    expect_identical(errorMessage(fitTavik(fitBlocks, start = renamed)),
                     "start's names do not follow the units of network: position 1 is named \"v1\", but unit 1 of network is \"u1\"; give the labels in the order of the units.")
  }
})

test_that("the diagonal is ignored by default, \"separate\" fits as \"seperate\", and two-mode networks have none", {
  default <- fitTavik(baker, 3, nStarts = 3, seed = 1)
  expect_identical(default$options$diagonal, "ignore")
  expect_identical(default$tot.withinss, fitTavik(baker, 3, nStarts = 3, seed = 1, diagonal = "ignore")$tot.withinss)
  # the helpers take the same default as the fit
  expect_identical(partitionCriterion(baker, default$cluster), default$tot.withinss)
  expect_identical(partitionMeans(baker, default$cluster)$blockMeans, default$centers)
  for (word in c("separate", "Separate", "SEPERATE")) {
    fit <- fitTavik(baker, 3, nStarts = 3, seed = 1, diagonal = word)
    # the fit records the word given, in lower case
    expect_identical(fit$options$diagonal, tolower(word), label = word)
    expect_identical(fit$diagMeans, fitTavik(baker, 3, nStarts = 3, seed = 1, diagonal = "seperate")$diagMeans,
                     label = word)
  }
  expect_identical(partitionCriterion(baker, default$cluster, diagonal = "separate"),
                   partitionCriterion(baker, default$cluster, diagonal = "seperate"))
  # without self-ties, ignoring the diagonal does not count absent ties as zeros
  clu <- c(1, 1, 1, 2, 2, 2)
  expect_equal(partitionMeans(fitBlocks, clu)$blockMeans[1, 1, 1], sum(fitBlocks[1:3, 1:3]) / 6)
  # two-mode: the default, "ignore" and "same" are one and the same fit
  twoModeFits <- lapply(list(NULL, "ignore", "same"), function(d) {
    args <- list(fitTwoMode, c(2, 2), nStarts = 4, seed = 3)
    if (!is.null(d)) args$diagonal <- d
    do.call(fitTavik, args)
  })
  for (fit in twoModeFits[-1]) {
    expect_identical(fit$search$startCriteria, twoModeFits[[1]]$search$startCriteria)
    expect_identical(fit$options$diagonal, "same")
  }
})

test_that("edge lists and partitions by name come back unchanged, in their compact form too", {
  # numbers turned into text are kept compact until read; reading them whole
  # would expand the caller's vector in place
  ids <- as.character(c(1L, 2L, 3L, 1L))
  ties <- data.frame(from = as.character(1:4), to = as.character(c(2L, 3L, 4L, 4L)))
  start <- as.character(c(1L, 2L, 1L, 2L, 1L, 2L))
  before <- lapply(list(ids, ties, start), serialize, NULL)
  fitTavik(ties, 2, nStarts = 2, seed = 1)
  fitTavik(ties, start = ids)
  partitionMeans(fitBlocks, start)
  expect_identical(lapply(list(ids, ties, start), serialize, NULL), before)
})

test_that("a small network gives the same fit for a seed whatever form holds its cells", {
  skip_if_not_installed("Matrix")
  skip_if_not_installed("igraph")
  # An edge list of the nonzero cells, its units as factors in the network's
  # order (so that units without ties are units too).
  edges <- function(x, twoMode = FALSE) {
    rows <- rownames(x)
    cols <- colnames(x)
    nz <- which(x != 0, arr.ind = TRUE)
    data.frame(from = factor(rows[nz[, 1]], levels = rows), to = factor(cols[nz[, 2]], levels = cols),
               weight = x[nz])
  }
  cases <- list(
    list(name = "notes borrowing", x = notesBorrowing, nClu = 3, nStarts = 50, seeds = 1:5,
         forms = list(sparse = Matrix::Matrix(notesBorrowing, sparse = TRUE),
                      igraph = igraph::graph_from_adjacency_matrix(notesBorrowing, weighted = TRUE, diag = TRUE),
                      edges = edges(notesBorrowing))),
    list(name = "baker, two relations", x = list(a = baker, b = t(baker)), nClu = 3, nStarts = 12, seeds = 1:2,
         forms = list(sparse = list(a = Matrix::Matrix(baker, sparse = TRUE),
                                    b = Matrix::Matrix(t(baker), sparse = TRUE)))),
    list(name = "davis, two-mode", x = davis, nClu = c(3, 3), nStarts = 12, seeds = 1:2,
         forms = list(sparse = Matrix::Matrix(davis, sparse = TRUE),
                      edges = edges(davis))))
  same <- c("cluster", "tot.withinss", "totss", "withinss", "polished")
  for (case in cases) for (seed in case$seeds) {
    dense <- fitTavik(case$x, case$nClu, nStarts = case$nStarts, seed = seed)
    for (form in names(case$forms)) {
      fit <- fitTavik(case$forms[[form]], case$nClu, nStarts = case$nStarts, seed = seed,
                      twoMode = if (length(case$nClu) == 2L) TRUE)
      label <- sprintf("%s, %s, seed %d", case$name, form, seed)
      # An edge list names its relation by its column of values.
      expect_identical(unname(fit$centers), unname(dense$centers), label = label)
      expect_identical(fit[same], dense[same], label = label)
      expect_identical(fit$search$startCriteria, dense$search$startCriteria, label = label)
    }
  }
})
