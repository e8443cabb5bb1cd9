# Network forms the fitting function accepts and what each becomes (the
# forms holding the same cells are compared in test-network.R).

test_that("a logical network is its 0/1 matrix", {
  binary <- fitBlocks > 4
  expect_identical(fitTavik(binary, 2, nStarts = 10, seed = 1)$search$startCriteria,
                   fitTavik(binary + 0, 2, nStarts = 10, seed = 1)$search$startCriteria)
})

test_that("graphs give their edge attribute, or 1 per edge, and their vertex names", {
  skip_if_not_installed("igraph")
  g <- igraph::graph_from_adjacency_matrix(fitBlocks, mode = "directed", weighted = TRUE)
  igraph::E(g)$strength <- igraph::E(g)$weight * 2
  doubled <- fitTavik(g, 2, edgeAttr = "strength", nStarts = 2, seed = 1)
  expect_equal(doubled$centers, fitTavik(fitBlocks * 2, 2, nStarts = 2, seed = 1)$centers)
  unweighted <- igraph::delete_edge_attr(igraph::delete_edge_attr(g, "weight"), "strength")
  fit <- fitTavik(unweighted, 2, nStarts = 2, seed = 1)
  # A graph is read sparse for the engine, and kept so.
  expect_identical(as.matrix(fit$network), (fitBlocks > 0) + 0)
  expect_named(fit$cluster, rownames(fitBlocks))
  expect_identical(errorMessage(fitTavik(g, 2, edgeAttr = "size")),
                   "edgeAttr \"size\" is not an edge attribute of network; its edge attributes are \"weight\", \"strength\".")
})

test_that("several relations: array and list agree, names are kept, relations add up", {
  second <- t(fitBlocks) + diag(6)
  cube <- array(c(fitBlocks, second), c(6, 6, 2),
                dimnames = list(rownames(fitBlocks), colnames(fitBlocks), c("give", "get")))
  # the diagonal as ordinary cells, as plainCriterion() counts them
  fromArray <- fitTavik(cube, 2, nStarts = 3, seed = 4, diagonal = "same")
  fromList <- fitTavik(list(give = fitBlocks, get = second), 2, nStarts = 3, seed = 4, diagonal = "same")
  expect_identical(fromList$cluster, fromArray$cluster)
  expect_identical(fromList$tot.withinss, fromArray$tot.withinss)
  expect_identical(dimnames(fromArray$centers), list(c("1", "2"), c("1", "2"), c("give", "get")))
  unnamed <- fitTavik(list(fitBlocks, second), 2, nStarts = 3, seed = 4)
  expect_identical(dimnames(unnamed$centers)[[3]], c("relation1", "relation2"))
  clu <- fromArray$cluster
  expect_equal(fromArray$tot.withinss,
               plainCriterion(fitBlocks, clu, clu) + plainCriterion(second, clu, clu))
})

test_that("a rectangular matrix is a two-mode network: only row-to-column cells count", {
  fit <- fitTavik(fitTwoMode, nClu = c(2, 2), nStarts = 5, seed = 2)
  expect_true(fit$twoMode)
  expect_identical(names(fit$cluByMode), c("rows", "columns"))
  expect_named(fit$cluByMode$rows, rownames(fitTwoMode))
  expect_named(fit$cluByMode$columns, colnames(fitTwoMode))
  rows <- fit$cluByMode$rows
  cols <- fit$cluByMode$columns
  expect_equal(fit$tot.withinss, plainCriterion(fitTwoMode, rows, cols))
  expect_identical(dim(fit$centers), c(2L, 2L, 1L))
  expect_equal(fit$centers[2, 1, 1], mean(fitTwoMode[rows == 2, cols == 1]))
  expect_identical(dimnames(fit$centers)[1:2],
                   list(c("rows.1", "rows.2"), c("columns.1", "columns.2")))
  # the same network as a square matrix is two-mode only when asked
  square <- fitTwoMode[1:4, ]
  sq <- fitTavik(square, nClu = c(2, 2), twoMode = TRUE, nStarts = 3, seed = 1)
  expect_equal(sq$tot.withinss, plainCriterion(square, sq$cluByMode$rows, sq$cluByMode$columns))
  expect_identical(sum(sq$n), 8L)
})

test_that("bipartite graphs are two-mode networks like their matrix", {
  ref <- fitTavik(fitTwoMode, nClu = c(2, 2), nStarts = 5, seed = 2)
  if (requireNamespace("igraph", quietly = TRUE)) {
    g <- igraph::graph_from_incidence_matrix(fitTwoMode)
    fit <- fitTavik(g, nClu = c(2, 2), nStarts = 5, seed = 2)
    expect_identical(fit$cluByMode, ref$cluByMode)
  }
  if (requireNamespace("network", quietly = TRUE)) {
    nw <- network::network(fitTwoMode, bipartite = TRUE, matrix.type = "bipartite")
    fit <- fitTavik(nw, nClu = c(2, 2), nStarts = 5, seed = 2)
    expect_identical(fit$cluByMode, ref$cluByMode)
  }
  if (!requireNamespace("igraph", quietly = TRUE) && !requireNamespace("network", quietly = TRUE)) {
    skip("neither igraph nor network is installed")
  }
})

test_that("dense copies that cannot fit in memory are refused before they are made", {
  skip_if_not_installed("Matrix")
  skip_if(is.na(memoryAvailable()), "available memory is not known here")
  huge <- Matrix::sparseMatrix(i = 1, j = 2, x = 1, dims = c(1e6, 1e6))
  expect_match(errorMessage(fitTavik(huge, 2, control = tavikControl(engine = "exact"))),
               "^network is a sparse matrix of 1000000 units and 1 relation; fitting works on dense copies, which need about [0-9.]+ GB, but only [0-9.]+ GB of memory is available\\.$")
  if (requireNamespace("igraph", quietly = TRUE)) {
    expect_match(errorMessage(fitTavik(igraph::make_empty_graph(1e6), 2, control = tavikControl(engine = "exact"))),
                 "network is an igraph graph of 1000000 units", fixed = TRUE)
  }
  # The engine reads it sparse and needs no dense copy.
  expect_identical(fitTavik(huge, 2, nStarts = 1, control = tavikControl(strategy = "random"))$engine, "sums")
})
