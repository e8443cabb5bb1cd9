# The statistics of a sparse fit from its partition, block means and stored
# ties, without a dense copy: the same tables as the fit with its network
# held dense, to rounding.

# The fit with its network as the dense array of the same cells (as a fit
# of a dense network holds it), so that its methods read every cell.
withDenseNetwork <- function(fit, network) {
  values <- as.array(asTavikNetwork(network, twoMode = if (fit$twoMode) TRUE))
  dimnames(values)[[3L]] <- dimnames(fit$centers)[[3L]]
  fit$network <- values
  fit
}

sparseFitCases <- function() {
  skip_if_not_installed("Matrix")
  sparse <- function(m) Matrix::Matrix(m, sparse = TRUE)
  list(
    list(name = "ignore", network = notesBorrowing, nClu = 3, diagonal = "ignore", weights = NULL),
    list(name = "same", network = notesBorrowing, nClu = 3, diagonal = "same", weights = NULL),
    list(name = "seperate", network = baker, nClu = 3, diagonal = "seperate", weights = NULL),
    list(name = "two relations, weighted", network = list(a = baker, b = t(baker)), nClu = 4,
         diagonal = "ignore", weights = c(2, 0.5)),
    list(name = "two-mode", network = davis, nClu = c(3, 2), diagonal = "ignore", weights = NULL)) |>
    lapply(function(case) {
      case$sparse <- if (is.list(case$network)) lapply(case$network, sparse) else sparse(case$network)
      case
    })
}

test_that("tidy(), augment() and fitted() of a sparse fit are those of the same fit read dense", {
  for (case in sparseFitCases()) {
    fit <- fitTavik(case$sparse, case$nClu, weights = case$weights, diagonal = case$diagonal, nStarts = 4,
                    seed = 1)
    expect_true(methods::is(if (is.list(fit$network)) fit$network[[1]] else fit$network, "dgCMatrix"),
                label = case$name)
    dense <- withDenseNetwork(fit, case$network)
    # The sparse sums add (x - mean)^2 - mean^2 per stored tie to the cells
    # times the mean squared, so they differ from the cell-by-cell sums in
    # the last bits.
    expect_equal(tidy(fit), tidy(dense), tolerance = 1e-12, label = case$name)
    expect_equal(augment(fit), augment(dense), tolerance = 1e-12, label = case$name)
    expect_equal(sum(augment(fit)$.withinss), fit$tot.withinss, tolerance = 1e-12, label = case$name)
    # The same table columns, and what reads no cell the same bit for bit.
    expect_identical(names(tidy(fit)), names(tidy(dense)))
    expect_identical(tidy(fit)[c("mean", "cells", "row.size")], tidy(dense)[c("mean", "cells", "row.size")])
    expect_identical(fitted(fit), fitted(dense), label = case$name)
    expect_identical(as.data.frame(fit), as.data.frame(dense))
    expect_identical(nobs(fit), nobs(dense))
    expect_identical(blockMembership(fit), blockMembership(dense))
  }
})

# The residual of every cell from residuals(fit, form = "sparse"): each
# block's cells without a stored tie, then the units' ties with themselves,
# then the stored ties over them.
expandResiduals <- function(parts, fit) {
  rowClu <- if (fit$twoMode) fit$cluByMode[[1L]] else fit$cluster
  colClu <- if (fit$twoMode) fit$cluByMode[[2L]] else fit$cluster
  cells <- lapply(parts, function(part) {
    out <- unname(part$blocks[rowClu, colClu, drop = FALSE])
    if (!is.null(part$diagonal)) diag(out) <- part$diagonal[rowClu]
    x <- part$ties
    out[cbind(x@i + 1L, rep.int(seq_len(ncol(x)), diff(x@p)))] <- x@x
    out
  })
  array(unlist(cells), c(dim(cells[[1L]]), length(cells)))
}

test_that("residuals() of a sparse fit, as an array or in sparse form, are those of the same fit read dense", {
  for (case in sparseFitCases()) {
    fit <- fitTavik(case$sparse, case$nClu, weights = case$weights, diagonal = case$diagonal, nStarts = 4,
                    seed = 1)
    dense <- withDenseNetwork(fit, case$network)
    expected <- residuals(dense)
    expect_identical(residuals(fit), expected, label = case$name)
    parts <- residuals(fit, form = "sparse")
    expect_identical(names(parts), dimnames(expected)[[3L]], label = case$name)
    expect_identical(expandResiduals(parts, fit), unname(expected), label = case$name)
    relations <- if (is.list(case$sparse)) case$sparse else list(case$sparse)
    for (r in seq_along(parts)) {
      # Every stored tie keeps its place, whatever its residual.
      stored <- methods::as(relations[[r]], "CsparseMatrix")
      expect_identical(c(parts[[r]]$ties@i, parts[[r]]$ties@p), c(stored@i, stored@p), label = case$name)
      expect_identical(dimnames(parts[[r]]$ties), dimnames(expected)[1:2], label = case$name)
      expect_identical(dimnames(parts[[r]]$blocks), dimnames(fit$centers)[1:2], label = case$name)
      expect_identical(is.null(parts[[r]]$diagonal), fit$twoMode || case$diagonal == "same", label = case$name)
    }
  }
  # Ties fitted exactly keep their zero residuals: two blocks of ones.
  ones <- Matrix::sparseMatrix(i = c(1, 2, 3, 4), j = c(2, 1, 4, 3), x = 1, dims = c(4, 4))
  fit <- fitTavik(ones, 2, start = c(1, 1, 2, 2), diagonal = "ignore")
  parts <- residuals(fit, form = "sparse")[[1L]]
  expect_identical(parts$ties@x, rep(0, 4))
  expect_identical(length(parts$ties@i), 4L)
  expect_identical(parts$diagonal, c("1" = NA_real_, "2" = NA_real_))
  expect_identical(expandResiduals(list(parts), fit)[, , 1], unname(residuals(fit)[, , 1]))
})

test_that("residuals() says what it takes", {
  skip_if_not_installed("Matrix")
  sparse <- fitTavik(Matrix::Matrix(baker, sparse = TRUE), 3, nStarts = 2, seed = 1)
  dense <- fitTavik(baker, 3, nStarts = 2, seed = 1)
  expect_error(residuals(dense, form = "sparse"),
               paste("form = \"sparse\" is for a fit whose network is held sparse; this fit's network is",
                     "dense, and residuals(fit) gives its residuals as an array like it."), fixed = TRUE)
  expect_error(residuals(sparse, form = "blocks"),
               "form must be one of \"array\", \"sparse\" in any letter case; it is \"blocks\".", fixed = TRUE)
  expect_identical(residuals(sparse, form = "ARRAY"), residuals(sparse))
})

test_that("the methods of a sparse fit read no dense copy of its network", {
  skip_if_not_installed("Matrix")
  fit <- fitTavik(Matrix::Matrix(baker, sparse = TRUE), 3, diagonal = "seperate", nStarts = 2, seed = 1)
  undirected <- lapply(list(karate, notesBorrowing), function(x) {
    dense <- fitTavik(x, 3, nStarts = 2, seed = 1)
    list(sparse = fitTavik(Matrix::Matrix(x, sparse = TRUE), 3, nStarts = 2, seed = 1),
         directed = if (requireNamespace("igraph", quietly = TRUE)) igraph::is_directed(reducedGraph(dense)))
  })
  observeSteps(function(step, ...) if (step == "dense") stop("a dense copy was made"))
  expect_no_error({
    tidy(fit)
    augment(fit)
    glance(fit)
    fitted(fit)
    residuals(fit)
    residuals(fit, form = "sparse")
    nobs(fit)
    as.data.frame(fit)
    blockMembership(fit)
  })
  if (requireNamespace("igraph", quietly = TRUE)) {
    expect_no_error(reducedGraph(fit))
    expect_no_error(addClusters(igraph::make_empty_graph(nrow(baker)), fit))
    # An undirected network's reduced graph is undirected, read from the ties.
    for (pair in undirected) {
      expect_identical(igraph::is_directed(reducedGraph(pair$sparse)), pair$directed)
    }
  }
})

test_that("the methods and partition functions serve a sparse network too large to make dense", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("Matrix")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE), "the address space cannot be capped under AddressSanitizer")
  # 20,000 units: one dense copy is 3.2 GB, past the child's 1.5 GB of
  # address space; the fit, its tables and the criterion of a partition
  # come from the ties.
  dir <- withr::local_tempdir()
  script <- file.path(dir, "child.R")
  results <- file.path(dir, "results")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(dirname(find.package("tavik")))),
    "library(tavik)",
    "set.seed(1)",
    "N <- 20000; planted <- sample.int(5, N, replace = TRUE)",
    "from <- sample.int(N, 2e5, replace = TRUE); to <- sample.int(N, 2e5, replace = TRUE)",
    "s <- Matrix::sparseMatrix(i = from, j = to, x = ifelse(planted[from] == planted[to], 3, 1),",
    "                          dims = c(N, N), use.last.ij = TRUE)",
    "run <- function(expr) tryCatch(expr, error = function(e) paste('error:', conditionMessage(e)))",
    "fit <- fitTavik(s, 5, nStarts = 2, seed = 1)",
    "out <- c(",
    "  run(identical(partitionCriterion(s, fit$cluster), fit$tot.withinss)),",
    "  run(identical(unname(partitionMeans(s, fit$cluster)$blockMeans), unname(fit$centers))),",
    "  run(nrow(tidy(fit))), run(nrow(augment(fit))),",
    "  run(abs(sum(augment(fit)$.withinss) / fit$tot.withinss - 1) < 1e-9),",
    "  run(nobs(fit)), run(nrow(as.data.frame(fit))), run(length(blockMembership(fit)$membership)),",
    "  run(if (requireNamespace('igraph', quietly = TRUE)) igraph::vcount(reducedGraph(fit)) else 5),",
    "  run(paste(compareNClu(s, 2:3, nStarts = 2, seed = 1)$K, collapse = ',')),",
    "  run(partitionCriterion(s, planted) > 0),",
    # Its residuals in sparse form; as an array they are refused, saying so.
    "  run(identical(residuals(fit, form = 'sparse')[[1]]$ties@i, s@i)),",
    "  run(tryCatch(residuals(fit), error = function(e) grepl('form = \"sparse\"', conditionMessage(e)))),",
    # The same ties as an edge list reach the engine sparse.
    "  run({ el <- Matrix::summary(s); edges <- data.frame(from = el$i, to = el$j, weight = el$x)",
    "        class(fitTavik(edges, 5, nStarts = 1, seed = 1)$network)[1] }))",
    sprintf("writeLines(as.character(out), %s)", deparse(results))), script)
  cmd <- sprintf("ulimit -v 1500000; %s %s 2>&1", shQuote(file.path(R.home("bin"), "Rscript")),
                 shQuote(script))
  output <- suppressWarnings(system2("sh", c("-c", shQuote(cmd)), stdout = TRUE))
  lines <- if (file.exists(results)) readLines(results) else output
  expect_identical(lines, c("TRUE", "TRUE", "25", "20000", "TRUE", "20000", "20000", "20000", "5", "2,3",
                            "TRUE", "TRUE", "TRUE", "dgCMatrix"), info = paste(output, collapse = "\n"))
})

test_that("the criterion and means of a partition on the engine are the exact routines' to rounding", {
  # A sparse network whose dense copy is large is scored by the block-sums
  # engine; here the size is set to 0 so that small fixtures take that path
  # beside the exact one. The engine's sums differ from the routines' in
  # the last bits by design (about 1e-12 relative).
  skip_if_not_installed("Matrix")
  onEngine <- function(network, clu, options, needWeights = TRUE) {
    model <- preparePartitionModel(network, NULL, c(options, list(start = clu)),
                                           needWeights = needWeights, denseCells = 0)
    expect_s3_class(model$problem, "tavikSumsEngine")
    expect_null(model$problem$M)
    model
  }
  for (case in sparseFitCases()) {
    clu <- if (length(case$nClu) == 2L) list(rep_len(1:3, 18), rep_len(1:2, 14)) else
      rep_len(seq_len(case$nClu), nrow(if (is.list(case$network)) case$network[[1]] else case$network))
    options <- list(weights = case$weights, diagonal = case$diagonal, borderType = "none")
    model <- onEngine(case$sparse, clu, options)
    engineCf <- unscaleCriterion(problemCriterion(model$problem, model$first), model$problem)
    exactCf <- partitionCriterion(case$network, clu, weights = case$weights, diagonal = case$diagonal)
    expect_equal(engineCf, exactCf, tolerance = 1e-12, label = case$name)
    # Small sparse networks go to the exact routines, as the dense ones do.
    expect_identical(partitionCriterion(case$sparse, clu, weights = case$weights, diagonal = case$diagonal),
                     exactCf, label = case$name)
    model <- onEngine(case$sparse, clu, options, needWeights = FALSE)
    engineMeans <- userMeans(unscaleMeans(problemMeans(model$problem, model$first),
                                                          model$problem), model, model$first)
    expect_equal(engineMeans, partitionMeans(case$network, clu, diagonal = case$diagonal), tolerance = 1e-12,
                 label = case$name)
  }
})
