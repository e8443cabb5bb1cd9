# Fitted blockmodels on igraph graphs and network objects: the partition as
# a vertex attribute and the reduced graph of clusters.

# Two relations of 13 students: notes borrowed, and strong lending as 0/1.
twoRelationsEco <- local({
  x <- array(c(notesBorrowing, t(notesBorrowing) > 5), c(13, 13, 2))
  dimnames(x) <- list(rownames(notesBorrowing), colnames(notesBorrowing), c("borrows", "lends"))
  x
})

test_that("addClusters() puts every unit's cluster on its vertex, by name or by position", {
  skip_if_not_installed("igraph")
  fit <- fitTavik(karate, nClu = 2, diagonal = "ignore", nStarts = 4, seed = 1)
  named <- igraph::graph_from_adjacency_matrix(karate, mode = "undirected", weighted = TRUE)
  unnamed <- igraph::graph_from_adjacency_matrix(unname(karate), mode = "undirected", weighted = TRUE)
  # The same graph with its vertices in another order: names decide.
  shuffled <- igraph::permute(named, c(34:1))
  cases <- list(list(graph = named, units = igraph::V(named)$name),
                list(graph = unnamed, units = as.character(1:34)),
                list(graph = shuffled, units = igraph::V(shuffled)$name))
  for (case in cases) {
    before <- case$graph
    g <- addClusters(case$graph, fit)
    expect_identical(igraph::V(g)$cluster, unname(fit$cluster[case$units]))
    expect_null(igraph::V(g)$mode)
    expect_identical(case$graph, before)
  }
  g <- addClusters(named, fit, name = "position")
  expect_identical(igraph::V(g)$position, unname(fit$cluster))
})

test_that("addClusters() matches the rows and columns of a two-mode fit to the two kinds of vertices", {
  skip_if_not_installed("igraph")
  fit <- fitTavik(davis, nClu = c(3, 2), nStarts = 4, seed = 1)
  toGraph <- if (exists("graph_from_biadjacency_matrix", envir = asNamespace("igraph")))
    get("graph_from_biadjacency_matrix", envir = asNamespace("igraph")) else igraph::graph_from_incidence_matrix
  g <- addClusters(toGraph(davis), fit)
  women <- !igraph::V(g)$type
  expect_identical(igraph::V(g)$cluster[women], unname(fit$cluByMode$rows))
  expect_identical(igraph::V(g)$cluster[!women], unname(fit$cluByMode$columns))
  expect_identical(igraph::V(g)$mode, rep(c("rows", "columns"), c(18, 14)))
  unnamedGraph <- toGraph(unname(davis))
  unnamedFit <- fitTavik(unname(davis), nClu = c(3, 2), nStarts = 4, seed = 1)
  expect_identical(igraph::V(addClusters(unnamedGraph, unnamedFit))$cluster, unname(unnamedFit$cluster))
})

test_that("addClusters() sets the attribute on a network object without changing the caller's", {
  skip_if_not_installed("network")
  fit <- fitTavik(notesBorrowing, nClu = 3, nStarts = 4, seed = 1)
  net <- network::network(notesBorrowing, directed = TRUE, ignore.eval = FALSE, names.eval = "weight")
  before <- net
  tagged <- addClusters(net, fit)
  expect_identical(network::get.vertex.attribute(tagged, "cluster"), unname(fit$cluster))
  expect_identical(net, before)
  davisNet <- network::network(davis, bipartite = 18, directed = FALSE)
  davisFit <- fitTavik(davis, nClu = c(2, 3), nStarts = 4, seed = 1)
  expect_identical(network::get.vertex.attribute(addClusters(davisNet, davisFit), "cluster"),
                   unname(davisFit$cluster))
})

test_that("addClusters() refuses graphs that are not the fit's", {
  skip_if_not_installed("igraph")
  fit <- fitTavik(notesBorrowing, nClu = 3, nStarts = 2, seed = 1)
  small <- igraph::make_ring(5)
  strangers <- igraph::set_vertex_attr(igraph::make_ring(13), "name", value = paste0("x", 1:13))
  cases <- list(
    failingCall(addClusters(small, fit),
                "graph has 5 vertices but the fit has 13 units; give the graph the fit was made from."),
    failingCall(addClusters(strangers, fit),
                "vertex 1 of graph is named \"x1\", which is not a unit of the fit; give the graph the fit was made from."),
    failingCall(addClusters(notesBorrowing, fit),
                "graph must be an igraph graph or a network object; it is a double matrix of 13 x 13."),
    failingCall(addClusters(igraph::make_ring(13), fit, name = NA),
                "name must be the name of a vertex attribute; it is a logical vector of length 1."),
    failingCall(addClusters(igraph::make_ring(13), list()),
                "fit must be a fitted blockmodel from fitTavik(); it is a list of length 0.")
  )
  for (case in cases) {
    expect_identical(errorMessage(eval(case$expr)), case$message, label = deparse(case$expr))
  }
})

test_that("reducedGraph() ties clusters by their block means", {
  skip_if_not_installed("igraph")
  fit <- fitTavik(twoRelationsEco, nClu = 3, diagonal = "ignore", nStarts = 4, seed = 1)
  blocks <- tidy(fit)
  for (relation in list(1L, "lends")) {
    g <- reducedGraph(fit, relation = relation)
    rel <- if (is.character(relation)) relation else "borrows"
    expect_true(igraph::is_directed(g))
    v <- igraph::as_data_frame(g, "vertices")
    expect_identical(v$name, fit$clusterLabels)
    expect_identical(v$size, tabulate(fit$cluster, 3L))
    e <- igraph::as_data_frame(g, "edges")
    b <- blocks[blocks$relation == rel, ]
    kept <- b[b$cells > 0 & (b$mean != 0 | blocks$mean[blocks$relation != rel] != 0), ]
    expect_identical(paste(e$from, e$to), paste(kept$row.cluster, kept$col.cluster))
    expect_identical(e$weight, kept$mean)
    expect_identical(e$cells, kept$cells)
    expect_identical(e[[rel]], kept$mean)
  }
  strong <- igraph::as_data_frame(reducedGraph(fit, minMean = 5), "edges")
  b <- blocks[blocks$relation == "borrows" & !is.na(blocks$mean) & blocks$mean > 5, ]
  expect_identical(paste(strong$from, strong$to), paste(b$row.cluster, b$col.cluster))
})

test_that("reducedGraph() of an undirected network is undirected; loops and weak ties can be dropped", {
  skip_if_not_installed("igraph")
  karateFit <- fitTavik(karate, nClu = 3, nStarts = 4, seed = 1)
  notesFit <- fitTavik(notesBorrowing, nClu = 3, nStarts = 4, seed = 1)
  pairs <- function(g) {
    e <- igraph::as_data_frame(g, "edges")
    paste(e$from, e$to)
  }
  blockPairs <- function(fit, keep) {
    b <- tidy(fit)
    b <- b[b$part == "block" & b$cells > 0 & b$mean != 0, ]
    k <- match(b$row.cluster, fit$clusterLabels)
    l <- match(b$col.cluster, fit$clusterLabels)
    b <- b[keep(k, l, b$mean), ]
    paste(b$row.cluster, b$col.cluster)
  }
  cases <- list(
    list(name = "undirected", fit = karateFit, args = list(), directed = FALSE,
         keep = function(k, l, m) k <= l),
    list(name = "undirected, no loops", fit = karateFit, args = list(loops = FALSE), directed = FALSE,
         keep = function(k, l, m) k < l),
    list(name = "undirected, strong", fit = karateFit, args = list(minMean = 0.3), directed = FALSE,
         keep = function(k, l, m) k <= l & m > 0.3),
    list(name = "undirected, asked directed", fit = karateFit, args = list(directed = TRUE), directed = TRUE,
         keep = function(k, l, m) rep(TRUE, length(k))),
    list(name = "directed, no loops", fit = notesFit, args = list(loops = FALSE), directed = TRUE,
         keep = function(k, l, m) k != l),
    list(name = "directed, asked undirected", fit = notesFit, args = list(directed = FALSE), directed = FALSE,
         keep = function(k, l, m) k <= l)
  )
  for (case in cases) {
    g <- do.call(reducedGraph, c(list(case$fit), case$args))
    expect_identical(igraph::is_directed(g), case$directed, label = case$name)
    expect_identical(pairs(g), blockPairs(case$fit, case$keep), label = case$name)
  }
  # An undirected graph has one edge per pair of clusters: no two edges join the same pair.
  expect_false(any(igraph::which_multiple(reducedGraph(karateFit))))
  expect_identical(errorMessage(reducedGraph(karateFit, loops = NA)),
                   "loops must be TRUE or FALSE; it is a logical vector of length 1.")
  expect_identical(errorMessage(reducedGraph(karateFit, directed = "no")),
                   "directed must be TRUE or FALSE; it is a character vector of length 1.")
})

test_that("the reduced graph of a two-mode fit is bipartite; of a diagonal fit it keeps the diagonal means", {
  skip_if_not_installed("igraph")
  fit <- fitTavik(davis, nClu = c(2, 3), nStarts = 4, seed = 1)
  g <- reducedGraph(fit)
  expect_true(igraph::is_bipartite(g))
  expect_identical(igraph::V(g)$type, c(FALSE, FALSE, TRUE, TRUE, TRUE))
  e <- igraph::as_data_frame(g, "edges")
  expect_true(all(startsWith(e$from, "rows.") & startsWith(e$to, "columns.")))
  fitBaker <- fitTavik(baker, nClu = 3, diagonal = "seperate", nStarts = 4, seed = 1)
  expect_identical(igraph::V(reducedGraph(fitBaker))$diagMean, unname(fitBaker$diagMeans[, 1]))
})

test_that("reducedGraph() names a bad relation or minMean", {
  skip_if_not_installed("igraph")
  fit <- fitTavik(twoRelationsEco, nClu = 2, nStarts = 2, seed = 1)
  cases <- list(
    failingCall(reducedGraph(fit, relation = 3),
                "relation must be the number (1..2) or name of a relation of the fit (\"borrows\", \"lends\"); it is 3."),
    failingCall(reducedGraph(fit, relation = "gives"),
                "relation must be the number (1..2) or name of a relation of the fit (\"borrows\", \"lends\"); it is \"gives\"."),
    failingCall(reducedGraph(fit, minMean = "a"),
                "minMean must be NULL or a single number; it is a character vector of length 1.")
  )
  for (case in cases) {
    expect_identical(errorMessage(eval(case$expr)), case$message, label = deparse(case$expr))
  }
})

test_that("functions that need a missing package say which and how to install it", {
  expect_identical(errorMessage(needPackage("notInstalledAnywhere", "reducedGraph()")),
                   paste0("reducedGraph() needs the notInstalledAnywhere package, which is not installed; ",
                          "install it with install.packages(\"notInstalledAnywhere\")."))
  skip_if_not(exists("local_mocked_bindings", envir = asNamespace("testthat")),
              "this testthat cannot mock requireNamespace()")
  fit <- fitTavik(fitBlocks, nClu = 2, nStarts = 2, seed = 1)
  testthat::local_mocked_bindings(requireNamespace = function(...) FALSE, .package = "base")
  expect_match(errorMessage(reducedGraph(fit)), "reducedGraph() needs the igraph package", fixed = TRUE)
})

test_that("blockMembership() gives igraph communities that igraph's functions for communities take", {
  skip_if_not_installed("igraph")
  g <- igraph::graph_from_adjacency_matrix(karate, mode = "undirected", weighted = TRUE)
  fit <- fitTavik(g, nClu = 3, nStarts = 4, seed = 1)
  comm <- blockMembership(fit)
  expect_s3_class(comm, "communities")
  expect_identical(as.vector(igraph::membership(comm)), unname(fit$cluster))
  expect_identical(names(igraph::membership(comm)), rownames(karate))
  expect_identical(as.vector(igraph::sizes(comm)), tabulate(fit$cluster, 3L))
  expect_identical(length(comm), 3L)
  expect_identical(as.vector(lengths(igraph::groups(comm))), tabulate(fit$cluster, 3L))
  expect_error(igraph::modularity(comm), "not calculated")
  # Given the graph: its vertices' order, the ties that cross clusters, the modularity.
  shuffled <- igraph::permute(g, 34:1)
  inGraph <- blockMembership(fit, graph = shuffled)
  expect_identical(names(igraph::membership(inGraph)), igraph::V(shuffled)$name)
  expect_identical(as.vector(igraph::membership(inGraph)), unname(fit$cluster[igraph::V(shuffled)$name]))
  expect_equal(igraph::modularity(inGraph), igraph::modularity(g, fit$cluster, weights = igraph::E(g)$weight))
  ends <- igraph::ends(shuffled, igraph::E(shuffled))
  expect_identical(unname(igraph::crossing(inGraph, shuffled)),
                   unname(fit$cluster[ends[, 1L]] != fit$cluster[ends[, 2L]]))
  expect_equal(igraph::compare(comm, fit$cluster, method = "rand"), 1)
})

test_that("blockMembership() numbers the clusters of several modes apart, or within the mode asked for", {
  cases <- list(
    list(fit = fitTavik(davis, nClu = c(3, 2), nStarts = 4, seed = 1), mode = "columns", offset = 3L),
    list(fit = fitTavik(notesBorrowing, nClu = c(2, 3), n = c(6, 7), nStarts = 3, seed = 1), mode = 2,
         offset = 2L)
  )
  for (case in cases) {
    fit <- case$fit
    comm <- blockMembership(fit)
    label <- paste(fit$n, collapse = "+")
    expect_identical(comm$membership, unname(c(fit$cluByMode[[1L]], fit$cluByMode[[2L]] + case$offset)), label = label)
    expect_identical(comm$clusterLabels, fit$clusterLabels, label = label)
    one <- blockMembership(fit, case$mode)
    expect_identical(one$membership, unname(fit$cluByMode[[2L]]), label = label)
    expect_identical(one$names, names(fit$cluByMode[[2L]]), label = label)
    expect_identical(one$clusterLabels, fit$clusterLabels[case$offset + seq_len(fit$nClu[2L])], label = label)
    if (requireNamespace("igraph", quietly = TRUE)) {
      made <- igraph::make_clusters(NULL, one$membership, algorithm = one$algorithm, modularity = FALSE)
      expect_identical(unclass(one)[names(unclass(made))], unclass(made), label = label)
    }
  }
  toGraph <- if (requireNamespace("igraph", quietly = TRUE)) {
    if (exists("graph_from_biadjacency_matrix", envir = asNamespace("igraph")))
      get("graph_from_biadjacency_matrix", envir = asNamespace("igraph")) else igraph::graph_from_incidence_matrix
  }
  if (!is.null(toGraph)) {
    bipartite <- blockMembership(cases[[1L]]$fit, graph = toGraph(davis))
    expect_identical(bipartite$membership, comm <- blockMembership(cases[[1L]]$fit)$membership)
    expect_true(is.numeric(bipartite$modularity))
    expect_identical(errorMessage(blockMembership(cases[[1L]]$fit, graph = davis)),
                     "graph must be NULL or an igraph graph; it is a double matrix of 18 x 14.")
  }
})
