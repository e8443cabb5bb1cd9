# The network stage: every input form read by asTavikNetwork() into the same
# validated network when it holds the same cells, the readings of data
# frames, and the faults that one of the two old pipelines had.

# What a validated network says of the network, as the fit reports it.
networkFields <- function(net) {
  c(unclass(net)[c("twoMode", "dims", "nUnits", "nRel", "n", "unitNames", "rowNames", "colNames",
                   "relNames", "modeNames")], list(cells = as.array(net)))
}

# An edge list of the nonzero cells of a matrix, its units as factors in the
# matrix's order.
edgeListOf <- function(m, value = "relation1") {
  at <- which(m != 0, arr.ind = TRUE)
  el <- data.frame(from = factor(rownames(m)[at[, 1]], rownames(m)), to = factor(colnames(m)[at[, 2]], colnames(m)))
  el[[value]] <- m[at]
  el
}

test_that("every form holding the same cells gives the same validated network and the same fit", {
  ref <- asTavikNetwork(fitBlocks)
  forms <- list(
    integer = `storage.mode<-`(fitBlocks, "integer"),
    array = array(fitBlocks, c(6, 6, 1), dimnames = c(dimnames(fitBlocks), list(NULL))),
    list = list(fitBlocks),
    dataFrame = as.data.frame(fitBlocks),
    # as read.csv() reads a matrix written with its row names
    rowNamesColumn = data.frame(id = rownames(fitBlocks), fitBlocks),
    edgeList = edgeListOf(fitBlocks))
  if (requireNamespace("Matrix", quietly = TRUE)) {
    forms$sparse <- Matrix::Matrix(fitBlocks, sparse = TRUE)
    forms$sparseList <- list(Matrix::Matrix(fitBlocks, sparse = TRUE))
    forms$denseMatrix <- Matrix::Matrix(fitBlocks, sparse = FALSE)
  }
  if (requireNamespace("igraph", quietly = TRUE)) {
    forms$igraph <- igraph::graph_from_adjacency_matrix(fitBlocks, mode = "directed", weighted = TRUE)
    forms$igraphList <- list(forms$igraph)
  }
  if (requireNamespace("network", quietly = TRUE)) {
    forms$network <- network::network(fitBlocks, matrix.type = "adjacency", ignore.eval = FALSE,
                                      names.eval = "weight")
  }
  fit <- fitTavik(fitBlocks, 2, nStarts = 4, seed = 11)
  for (form in names(forms)) {
    expect_identical(networkFields(asTavikNetwork(forms[[form]])), networkFields(ref), label = form)
    formFit <- fitTavik(forms[[form]], 2, nStarts = 4, seed = 11)
    expect_identical(formFit$cluster, fit$cluster, label = form)
    expect_identical(formFit$tot.withinss, fit$tot.withinss, label = form)
    expect_identical(unname(formFit$centers), unname(fit$centers), label = form)
  }
  # two-mode: rows and columns as two modes, whichever form says so
  twoRef <- networkFields(asTavikNetwork(fitTwoMode))
  twoForms <- list(array = array(fitTwoMode, c(5, 4, 1), c(dimnames(fitTwoMode), list(NULL))),
                   edgeList = edgeListOf(fitTwoMode))
  if (requireNamespace("Matrix", quietly = TRUE)) twoForms$sparse <- Matrix::Matrix(fitTwoMode, sparse = TRUE)
  if (requireNamespace("igraph", quietly = TRUE)) twoForms$igraph <- igraph::graph_from_incidence_matrix(fitTwoMode)
  if (requireNamespace("network", quietly = TRUE)) {
    twoForms$network <- network::network(fitTwoMode, bipartite = TRUE, matrix.type = "bipartite")
  }
  for (form in names(twoForms)) {
    net <- asTavikNetwork(twoForms[[form]], twoMode = if (form == "edgeList") TRUE)
    expect_identical(networkFields(net), twoRef, label = form)
  }
  # a validated network is read as it is, and its options were those of its reading
  expect_identical(asTavikNetwork(ref), ref)
  expect_identical(errorMessage(asTavikNetwork(ref, twoMode = TRUE)),
                   paste0("network is a network read already, with the options it was read with; give n, ",
                          "twoMode, edgeAttr and directed to asTavikNetwork() when it reads the network."))
  expect_identical(errorMessage(asTavikNetwork(fitBlocks, weights = 2)),
                   paste0("asTavikNetwork() has no argument \"weights\"; its arguments are \"x\", \"n\", ",
                          "\"twoMode\", \"edgeAttr\", \"directed\"."))
  # a classed matrix is read as the matrix it is
  expect_identical(networkFields(asTavikNetwork(structure(fitBlocks, class = "table"))), networkFields(ref))
})

test_that("a data frame is read as an edge list or as a matrix, and the reading is kept", {
  written <- data.frame(X = rownames(baker), baker, check.names = FALSE)
  rownames(written) <- NULL
  square <- as.data.frame(fitBlocks)
  el <- data.frame(from = c("a", "b"), to = c("b", "c"), w = 1:2)
  cases <- list(
    list(written, "rowNames", "its first column (\"X\") holds one name per row"),
    list(square, "matrix", "it is square"),
    list(el, "edgeList", "its first columns are named from and to"),
    list(data.frame(a = c(1, 2), b = c(2, 3), w = 1:2), "edgeList", "it is not square"),
    list(data.frame(a = 1:3, b = c(2L, 3L, 1L), w = 5:7), "edgeList", "edgeAttr is given", "w"),
    # names repeated in the first column are ids of an edge list, not row names
    list(data.frame(ego = c("a", "a"), x = 1:2, y = 2:1), "edgeList", "it is not square"))
  for (case in cases) {
    net <- asTavikNetwork(case[[1]], edgeAttr = if (length(case) > 3) case[[4]])
    expect_identical(net$reading$as, case[[2]], label = case[[3]])
    expect_identical(net$reading$because, case[[3]])
  }
  expect_output(print(asTavikNetwork(written)),
                "read from a data frame as a matrix, its first column (\"X\") naming the rows", fixed = TRUE)
  expect_output(print(asTavikNetwork(el)),
                "read from a data frame as an edge list, because its first columns are named from and to",
                fixed = TRUE)
  # A matrix written with its row names and read back is that matrix.
  file <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(baker, file)
  fromFile <- fitTavik(utils::read.csv(file), 3, nStarts = 3, seed = 1)
  fromMatrix <- fitTavik(baker, 3, nStarts = 3, seed = 1)
  expect_identical(fromFile$cluster, fromMatrix$cluster)
  expect_identical(fromFile$tot.withinss, fromMatrix$tot.withinss)
  expect_identical(fromFile$centers, fromMatrix$centers)
  # print() and summary() of a fit say which reading was taken, for data frames only
  readings <- list(
    list(fit = fromFile, line = "Network read from a data frame as a matrix, its first column (\"X\") naming the rows"),
    list(fit = fitTavik(square, 2, nStarts = 2, seed = 1),
         line = "Network read from a data frame as a matrix, because it is square"),
    list(fit = fitTavik(el, 2, nStarts = 2, seed = 1),
         line = "Network read from a data frame as an edge list, because its first columns are named from and to"),
    list(fit = fromMatrix, line = NULL))
  for (case in readings) {
    printed <- c(capture.output(print(case$fit)), capture.output(print(summary(case$fit))))
    said <- grep("^Network read from", printed, value = TRUE)
    expect_identical(said, if (is.null(case$line)) character() else rep(case$line, 2L))
  }
})

test_that("inputs that a reading cannot serve say what is wrong and how to give them", {
  cases <- list(
    failingCall(fitTavik(data.frame(ego = c("ann", "bob", "cid"), alter = c("bob", "cid", "ann"), weight = 1:3), 2),
                paste0("network is a data frame of 3 rows x 3 columns, read as a matrix because it is square, ",
                       "but its column 1 (\"ego\") holds character values, and every cell of a matrix must be a ",
                       "number. To have it read as an edge list, name its first two columns from and to (or ",
                       "source and target, or sender and receiver), or name its column of values with edgeAttr.")))
  if (requireNamespace("igraph", quietly = TRUE)) {
    oneType <- igraph::set_vertex_attr(igraph::make_empty_graph(4), "type", value = FALSE)
    cases <- c(cases, list(failingCall(fitTavik(oneType, c(2, 2)), paste0(
      "network is an igraph graph with the vertex attribute \"type\", so it is fitted as a two-mode network, ",
      "but all its 4 vertices are of type FALSE; a two-mode network needs vertices in both modes: give the ",
      "vertices of each mode their own type, or set twoMode = FALSE to fit a one-mode network."))))
  }
  if (requireNamespace("network", quietly = TRUE)) {
    firstOnly <- network::network.initialize(4, bipartite = 4)
    cases <- c(cases, list(failingCall(fitTavik(firstOnly, c(2, 2)), paste0(
      "network is a network object with bipartite = 4, so it is fitted as a two-mode network, but all its 4 ",
      "vertices are in the first mode (vertices 1 to 4); a two-mode network needs vertices in both modes: ",
      "give the vertices of each mode their own type, or set twoMode = FALSE to fit a one-mode network."))))
  }
  for (row in cases) {
    expect_identical(errorMessage(eval(row$expr)), row$message, label = deparse(row$expr)[1])
  }
  # The same edge list read as one, by its column names or by edgeAttr.
  named <- data.frame(from = c("ann", "bob", "cid"), to = c("bob", "cid", "ann"), weight = 1:3)
  byAttr <- setNames(named, c("ego", "alter", "weight"))
  expect_identical(networkFields(asTavikNetwork(byAttr, edgeAttr = "weight")),
                   networkFields(asTavikNetwork(named)))
})

test_that("empty relations are relations: sparse forms fit as their dense forms do", {
  skip_if_not_installed("Matrix")
  empty <- Matrix::sparseMatrix(i = integer(0), j = integer(0), x = numeric(0), dims = c(5, 5))
  zeros <- matrix(0, 5, 5)
  some <- matrix(c(0, 3, 0, 1, 0), 5, 5)
  cases <- list(
    list(what = "an empty sparse matrix", sparse = empty, dense = zeros),
    list(what = "one empty relation of a list", sparse = list(Matrix::Matrix(some, sparse = TRUE), empty),
         dense = list(some, zeros)))
  if (requireNamespace("igraph", quietly = TRUE)) {
    cases <- c(cases, list(list(what = "an empty graph", sparse = igraph::make_empty_graph(5), dense = zeros)))
  }
  for (case in cases) {
    for (engine in c("sums", "exact")) {
      sparse <- fitTavik(case$sparse, 2, nStarts = 3, seed = 1, control = tavikControl(engine = engine))
      dense <- fitTavik(case$dense, 2, nStarts = 3, seed = 1, control = tavikControl(engine = engine))
      expect_identical(unname(sparse$cluster), unname(dense$cluster), label = paste(case$what, engine))
      expect_identical(sparse$tot.withinss, dense$tot.withinss, label = paste(case$what, engine))
      expect_identical(unname(sparse$centers), unname(dense$centers), label = paste(case$what, engine))
    }
  }
})

test_that("the build a network gets follows its form and the engine", {
  skip_if_not_installed("Matrix")
  sparse <- Matrix::Matrix(fitBlocks, sparse = TRUE)
  cases <- list(
    list(sparse, "sums", "dgCMatrix"), list(sparse, "exact", "array"),
    list(list(sparse, sparse), "sums", "list"), list(fitBlocks, "sums", "array"),
    list(edgeListOf(fitBlocks), "sums", "dgCMatrix"), list(edgeListOf(fitBlocks), "exact", "array"), list(list(fitBlocks, sparse), "sums", "array"))
  for (case in cases) {
    fit <- fitTavik(case[[1]], 2, nStarts = 2, seed = 1, control = tavikControl(engine = case[[2]]))
    kept <- if (is.list(fit$network)) "list" else if (methods::is(fit$network, "dgCMatrix")) "dgCMatrix" else
      if (is.array(fit$network)) "array"
    expect_identical(kept, case[[3]], label = paste(class(case[[1]])[1], case[[2]]))
  }
})

test_that("one validation for every form: the same fault is told the same way", {
  skip_if_not_installed("Matrix")
  sparse <- function(m) Matrix::Matrix(m, sparse = TRUE)
  withNA <- fitBlocks
  withNA[2, 5] <- NA
  withNA[4, 1] <- NaN
  renamed <- fitBlocks
  colnames(renamed)[3] <- "x3"
  other <- fitBlocks
  dimnames(other) <- list(paste0("v", 1:6), paste0("v", 1:6))
  faults <- list(
    list(forms = list(withNA, sparse(withNA), list(fitBlocks, withNA), list(sparse(fitBlocks), sparse(withNA))),
         message = paste0("network holds NaN in cell [4, 1] (row \"u4\", column \"u1\")",
                          c("", "", " of relation 2 (\"relation2\")", " of relation 2 (\"relation2\")"),
                          " (and 1 other cell); missing and infinite values are not supported: replace them ",
                          "by numbers first.")),
    list(forms = list(renamed, sparse(renamed), list(renamed)),
         message = paste0("network's row names and column names differ (position 3: \"u3\" and \"x3\"); in a ",
                          "one-mode network rows and columns are the same units in the same order. For a ",
                          "two-mode network set twoMode = TRUE.")),
    list(forms = list(list(fitBlocks, other), list(sparse(fitBlocks), sparse(other))),
         message = paste0("network[[2]] has other row names than network[[1]]: position 1 is \"v1\" there but ",
                          "\"u1\" in network[[1]]; all relations must list the same units in the same order.")))
  for (fault in faults) {
    for (f in seq_along(fault$forms)) {
      for (engine in c("sums", "exact")) {
        expect_identical(errorMessage(fitTavik(fault$forms[[f]], 2, control = tavikControl(engine = engine))),
                         rep_len(fault$message, length(fault$forms))[f],
                         label = paste(fault$message[1], f, engine))
      }
    }
  }
})
