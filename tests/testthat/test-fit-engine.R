# The engine of fitTavik(): its choice, sparse inputs read without a dense
# copy, the exact polish of the engine's best partition, and the starts on
# sparse profiles.

# A planted network of `size` units in `k` clusters, valued, with ties
# mostly inside the blocks of a random block pattern.
plantedNetwork <- function(size, k, seed, density = 0.3) {
  withr::with_seed(seed, {
    planted <- sample(rep_len(seq_len(k), size))
    level <- matrix(stats::rbinom(k * k, 1, 0.5), k, k)
    p <- ifelse(level[planted, planted] == 1, 0.8, 0.05) * density / 0.3
    m <- matrix(stats::rbinom(size * size, 1, pmin(1, p)), size, size) *
      sample(1:3, size * size, replace = TRUE)
    dimnames(m) <- list(paste0("u", seq_len(size)), paste0("u", seq_len(size)))
    m
  })
}

test_that("auto takes the engine for weights it can take and the exact routines otherwise", {
  m <- plantedNetwork(30, 3, 1)
  cases <- list(
    list(weights = NULL, engine = "auto", ran = "sums"),
    list(weights = 2, engine = "auto", ran = "sums"),
    list(weights = array(1, c(30, 30, 1)), engine = "auto", ran = "exact"),
    list(weights = NULL, engine = "exact", ran = "exact"),
    list(weights = 0.5, engine = "sums", ran = "sums"))
  for (case in cases) {
    fit <- fitTavik(m, 3, weights = case$weights, nStarts = 3, seed = 1, control = tavikControl(engine = case$engine))
    expect_identical(fit$engine, case$ran, info = case$engine)
    expect_identical(fit$options$engine, case$engine)
    expect_identical(fit$polished, case$ran == "sums")
  }
  # A two-mode network's weights (0 within the modes) are the engine's too.
  expect_identical(fitTavik(davis, c(3, 3), nStarts = 3, seed = 1)$engine, "sums")
})

test_that("engine = \"sums\" is refused for weights it cannot take, and bad words are named", {
  m <- plantedNetwork(20, 2, 2)
  expect_error(fitTavik(m, 2, weights = array(1, c(20, 20, 1)), control = tavikControl(engine = "sums")),
               "engine is \"sums\".*weights is an array.*engine = \"auto\" or \"exact\"")
  expect_error(fitTavik(m, 2, control = tavikControl(engine = "fast")), "engine")
  expect_error(fitTavik(Matrix::Matrix(m, sparse = TRUE), 2, weights = c(1, 2)),
               "one number per relation \\(1\\); it has 2 numbers")
  expect_error(fitTavik(Matrix::Matrix(m, sparse = TRUE), 2, weights = -1), "negative weight")
})

test_that("the engine's fits equal the exact routines' on the same starts", {
  # With random starts both engines run the same partitions; their passes
  # agree, so the fits do, and the polish leaves the engine's fit as it is.
  cases <- list(list(diagonal = "same"), list(diagonal = "ignore"), list(diagonal = "seperate"))
  m <- plantedNetwork(40, 4, 3)
  for (case in cases) {
    args <- list(m, 4, diagonal = case$diagonal, nStarts = 12, seed = 5)
    sums <- do.call(fitTavik, c(args, control = list(tavikControl(strategy = "random", engine = "sums"))))
    exact <- do.call(fitTavik, c(args, control = list(tavikControl(strategy = "random", engine = "exact"))))
    expect_identical(sums$cluster, exact$cluster, info = case$diagonal)
    expect_equal(sums$tot.withinss, exact$tot.withinss, tolerance = 1e-12, info = case$diagonal)
    expect_equal(sums$centers, exact$centers, tolerance = 1e-12)
  }
})

test_that("sparse and dense inputs give the same fit with the engine", {
  m <- plantedNetwork(50, 4, 4)
  two <- m[1:20, 21:50]
  g <- igraph::graph_from_adjacency_matrix(m, mode = "directed", weighted = TRUE)
  nw <- network::as.network(m, directed = TRUE, ignore.eval = FALSE, names.eval = "weight")
  cases <- list(
    list(dense = m, sparse = Matrix::Matrix(m, sparse = TRUE), nClu = 4, what = "dgCMatrix"),
    list(dense = list(a = m, b = t(m)), sparse = list(a = Matrix::Matrix(m, sparse = TRUE),
                                                      b = Matrix::Matrix(t(m), sparse = TRUE)),
         nClu = 4, what = "two relations"),
    list(dense = two, sparse = Matrix::Matrix(two, sparse = TRUE), nClu = c(2, 3), what = "two-mode"),
    list(dense = m, sparse = g, nClu = 4, what = "igraph"),
    # as.network() drops the loops: the dense form is the network object's.
    list(dense = network::as.matrix.network.adjacency(nw, attrname = "weight"), sparse = nw,
         nClu = 4, what = "network"))
  for (case in cases) {
    args <- list(nClu = case$nClu, nStarts = 10, seed = 7,
                 control = tavikControl(strategy = "random", engine = "sums"))
    dense <- do.call(fitTavik, c(list(case$dense), args))
    sparse <- do.call(fitTavik, c(list(case$sparse), args))
    expect_identical(sparse$cluster, dense$cluster, info = case$what)
    expect_identical(sparse$tot.withinss, dense$tot.withinss, info = case$what)
    expect_equal(sparse$centers, dense$centers, tolerance = 1e-12, info = case$what)
    expect_true(is.list(sparse$network) || methods::is(sparse$network, "sparseMatrix"))
    # The methods read the sparse network as they read the dense one.
    expect_equal(fitted(sparse), fitted(dense), info = case$what)
    expect_equal(augment(sparse)$.withinss, augment(dense)$.withinss, info = case$what)
  }
})

test_that("the polished partition is a fixed point of the exact routine at critFunction's criterion", {
  cases <- list(list(network = plantedNetwork(60, 5, 8), nClu = 5, diagonal = "same"),
                list(network = plantedNetwork(60, 5, 9), nClu = 5, diagonal = "seperate"),
                list(network = Matrix::Matrix(plantedNetwork(60, 3, 10), sparse = TRUE), nClu = 3,
                     diagonal = "ignore"),
                list(network = davis, nClu = c(3, 3), diagonal = "same"))
  for (case in cases) {
    fit <- fitTavik(case$network, case$nClu, diagonal = case$diagonal, nStarts = 6, seed = 11)
    expect_true(fit$polished)
    dense <- as.matrix(case$network)
    expect_identical(fit$tot.withinss, partitionCriterion(dense, fit$cluster, diagonal = case$diagonal,
                                                       n = if (length(case$nClu) == 2L) fit$n))
    again <- fitTavik(dense, start = fit$cluByMode, diagonal = case$diagonal, control = tavikControl(engine = "exact"))
    expect_identical(again$cluster, fit$cluster)
    expect_identical(again$tot.withinss, fit$tot.withinss)
  }
})

test_that("fits by the engine are reproducible for a seed, serially and in parallel", {
  skip_on_os("windows")
  s <- Matrix::Matrix(plantedNetwork(80, 4, 12, density = 0.1), sparse = TRUE)
  a <- fitTavik(s, 4, nStarts = 16, seed = 3)
  b <- fitTavik(s, 4, nStarts = 16, seed = 3)
  c <- fitTavik(s, 4, nStarts = 16, seed = 3, parallel = 2)
  expect_identical(a$cluster, b$cluster)
  expect_identical(a$search$startCriteria, b$search$startCriteria)
  expect_identical(a$cluster, c$cluster)
  expect_identical(a$search$startCriteria, c$search$startCriteria)
})

test_that("structural and k-means++ starts on sparse profiles fill every cluster and find planted blocks", {
  m <- plantedNetwork(90, 3, 13)
  s <- Matrix::Matrix(m, sparse = TRUE)
  for (strategy in c("structural", "kmeanspp")) {
    fit <- fitTavik(s, 3, nStarts = 3, seed = 2, control = tavikControl(strategy = strategy, search = FALSE))
    expect_identical(unique(fit$search$startStrategies), strategy)
    exact <- fitTavik(m, 3, nStarts = 3, seed = 2, control = tavikControl(strategy = strategy, search = FALSE, engine = "exact"))
    expect_lte(fit$tot.withinss, exact$tot.withinss * (1 + 1e-9))
  }
  # Several modes, Ward on a sample of a large mode, and a unit alone.
  problem <- list(sumsNet = sumsNetwork(s), sumsW = array(1, c(2, 2, 1)), n = c(40L, 50L),
                  nClu = c(2L, 3L), diagonal = "ignore")
  profiles <- sparseProfiles(problem)
  expect_identical(vapply(profiles, nrow, 1L), c(40L, 50L))
  withr::with_seed(1, {
    labels <- wardLabels(profiles[[2L]], 3L, chosen = sort(sample.int(50, 20)))
  })
  expect_setequal(labels, 1:3)
  expect_identical(kmeansppLabels(profiles[[1L]][1:2, , drop = FALSE], 2L), 1:2)
})

test_that("a sparse network too large to be made dense is fitted, plotted, explained and refused by fitted()", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE))
  # 20,000 units: a dense copy needs 3.2 GB, the child may take 1.5 GB.
  dir <- withr::local_tempdir()
  results <- file.path(dir, "results")
  output <- runCappedChild(c(
    "set.seed(1)",
    "N <- 20000; planted <- sample.int(5, N, replace = TRUE)",
    "from <- sample.int(N, 2e5, replace = TRUE); to <- sample.int(N, 2e5, replace = TRUE)",
    "x <- ifelse(planted[from] == planted[to], 3, 1)",
    "s <- Matrix::sparseMatrix(i = from, j = to, x = x, dims = c(N, N), use.last.ij = TRUE)",
    "out <- tryCatch({",
    "  fit <- fitTavik(s, 5, nStarts = 4, seed = 1)",
    "  grDevices::pdf(NULL); plot(fit); grDevices::dev.off()",
    "  refused <- tryCatch({ fitted(fit); 'fitted' }, error = function(e) conditionMessage(e))",
    # One cluster under "ignore": the ties between distinct units about their mean.
    "  d <- Matrix::diag(s); cells <- N * (N - 1); s1 <- sum(s@x) - sum(d)",
    "  total <- sum(s@x^2) - sum(d^2) - s1^2 / cells",
    "  share <- c(abs(fit$totss / total - 1) < 1e-9, glance(fit)$share.explained == fit$shareExplained,",
    "             abs(fit$shareExplained - (1 - fit$tot.withinss / total)) < 1e-9)",
    # autoplot() draws it by block, reading no cell.
    "  blocks <- if (requireNamespace('ggplot2', quietly = TRUE)) {",
    "    p <- ggplot2::autoplot(fit); grDevices::pdf(NULL); print(p); grDevices::dev.off()",
    "    nrow(ggplot2::autoplot(fit, what = 'network')$data)",
    "  } else 25",
    "  c(fit$engine, fit$polished, class(fit$network), length(unique(fit$cluster)), refused, share, blocks)",
    "}, error = function(e) paste('error:', conditionMessage(e)))",
    sprintf("writeLines(out, %s)", deparse(results))), dir, 1500000L)
  lines <- if (file.exists(results)) readLines(results) else output
  expect_identical(lines[1:4], c("sums", "FALSE", "dgCMatrix", "5"), info = paste(lines, collapse = "\n"))
  expect_match(lines[5], "stored sparse.*would not fit in memory")
  # The share explained, from the engine's criterion of one cluster, and glance() read it.
  expect_identical(lines[6:8], rep("TRUE", 3), info = paste(lines, collapse = "\n"))
  expect_identical(lines[9], "25", info = paste(lines, collapse = "\n"))
})

test_that("a fit's engine is made once, of the class of the routines that run, and works as a plain list", {
  skip_if_not_installed("Matrix")
  m <- plantedNetwork(24, 3, 4)
  setUp <- function(network, ...) {
    prepareFit(network, 3, fitArgumentOptions(progress = FALSE, ...))$problem
  }
  cases <- list(
    list(name = "dense, auto", engine = setUp(m), class = "tavikSumsEngine", dense = TRUE),
    list(name = "dense, exact", engine = setUp(m, control = tavikControl(engine = "exact")), class = "tavikExactEngine", dense = TRUE),
    list(name = "weights array", engine = setUp(m, weights = array(1, c(24, 24, 1))), class = "tavikExactEngine",
         dense = TRUE),
    list(name = "sparse", engine = setUp(Matrix::Matrix(m, sparse = TRUE)), class = "tavikSumsEngine",
         dense = FALSE))
  clu <- rep(0:2, 8)
  exactCf <- critFunction(array(m, c(24, 24, 1)), clu, array(1, c(24, 24, 1)), 3L, 24L, "ignore")
  for (case in cases) {
    engine <- case$engine
    expect_identical(class(engine), c(case$class, "tavikEngine"), label = case$name)
    expect_identical(!is.null(engine$M), case$dense, label = case$name)
    # What a socket worker gets: the same list with its class, which runs the
    # same start.
    copy <- unserialize(serialize(engine, NULL))
    expect_identical(runStart(copy, clu), runStart(engine, clu), label = case$name)
    expect_equal(problemCriterion(engine, clu), exactCf, tolerance = 1e-12, label = case$name)
  }
  # The model stage's validator refuses an engine without its fields.
  fields <- unclass(cases[[1]]$engine)
  expect_error(newEngine("sums", fields[setdiff(names(fields), c("sumsNet", "engine"))]),
               "^internal error: the fit's engine has no sumsNet\\. Please report this\\.$")
})

test_that("an engine's start reports the criterion a fresh criterion call gives its partition", {
  skip_if_not_installed("Matrix")
  # The steps of a start spelled out: the run, its partition scored, the
  # start kept where the run made it worse, and the descent scored.
  stepwise <- function(engine, clu) {
    fit <- sumsClustering(engine$sumsNet, clu, engine$sumsW, engine$n, engine$nClu, engine$diagonal)
    cf <- problemCriterion(engine, fit$bestClu)
    if (is.finite(fit$startCf) && !(cf <= fit$startCf)) return(list(cf = fit$startCf, clu = clu))
    if (is.null(engine$unitMoveBlocks)) return(list(cf = cf, clu = fit$bestClu))
    moved <- descendByUnitMoves(engine, fit$bestClu)
    if (moved$moves && problemCriterion(engine, moved$clu) < cf) {
      return(list(cf = problemCriterion(engine, moved$clu), clu = moved$clu))
    }
    list(cf = cf, clu = fit$bestClu)
  }
  setUp <- function(network, k, ...) prepareFit(network, k, fitArgumentOptions(progress = FALSE, ...))$problem
  m <- plantedNetwork(36, 3, 9)
  valued <- withr::with_seed(4, matrix(sample(c(0, 0.5, 1, 3), 40 * 40, TRUE), 40))
  twoMode <- withr::with_seed(5, matrix(sample(0:3, 30 * 20, TRUE), 30))
  cases <- list(
    list(name = "dense, moves", engine = setUp(m, 3)),
    list(name = "dense, valued, seperate", engine = setUp(valued, 5, diagonal = "seperate")),
    list(name = "dense, no moves", engine = setUp(m, 3, control = tavikControl(unitMoves = FALSE))),
    list(name = "dense, weighted", engine = setUp(valued, 4, weights = 0.3)),
    list(name = "sparse", engine = setUp(Matrix::Matrix(m, sparse = TRUE), 3)),
    list(name = "two modes", engine = setUp(twoMode, c(3, 2), twoMode = TRUE)))
  for (case in cases) for (seed in 1:4) {
    engine <- case$engine
    label <- paste(case$name, "seed", seed)
    clu <- withr::with_seed(seed, unlist(lapply(seq_along(engine$n), function(m) {
      sample(rep_len(seq_len(engine$nClu[m]) - 1L, engine$n[m])) + sum(engine$nClu[seq_len(m - 1L)])
    })))
    start <- runStart(engine, clu)
    expect_false(start$noPass, label = label)
    expect_identical(start$cf, problemCriterion(engine, start$clu), label = label)
    expect_identical(start[c("cf", "clu")], stepwise(engine, clu), label = label)
  }
  # A run cut by the budget is scored the same way.
  engine <- cases[[1]]$engine
  cut <- runStart(engine, rep_len(0:2, 36), secondsLeft = 0)
  expect_true(cut$cut)
  expect_identical(cut$cf, problemCriterion(engine, cut$clu))
})

test_that("dense and sparse networks and their bounds are scaled by one step, and scale back alike", {
  skip_if_not_installed("Matrix")
  m <- plantedNetwork(20, 2, 6) * 2^300
  options <- list(diagonal = "ignore", borderType = "inside", lower = 2^299, upper = 2^301, engine = "auto")
  dense <- prepareModel(m, 2, options)$problem
  sparse <- prepareModel(Matrix::Matrix(m, sparse = TRUE), 2, options)$problem
  scaled <- c("valueExponent", "weightExponent", "bordersMatLower", "bordersMatUpper", "sumsW")
  expect_identical(sparse[scaled], dense[scaled])
  expect_identical(dense$valueExponent, 302L)
  expect_identical(as.vector(dense$bordersMatLower), rep(2^-3, 4))
  expect_identical(unlist(sparse$sumsNet$x), m[m != 0] * 2^-302)
  # The criterion of one cluster per mode, scaled back, is the same whichever
  # form the network came in (the engine sums a sparse network its own way).
  expect_equal(oneClusterCriterion(sparse), oneClusterCriterion(dense), tolerance = 1e-12)
})

test_that("a network read by asTavikNetwork() is built for the engine as its form is, and fits alike", {
  skip_if_not_installed("Matrix")
  m <- plantedNetwork(24, 3, 8)
  for (network in list(m, Matrix::Matrix(m, sparse = TRUE))) {
    read <- fitTavik(asTavikNetwork(network), 3, nStarts = 4, seed = 2)
    given <- fitTavik(network, 3, nStarts = 4, seed = 2)
    expect_identical(read[c("cluster", "tot.withinss", "centers", "engine")],
                     given[c("cluster", "tot.withinss", "centers", "engine")])
    expect_identical(inherits(read$network, "sparseMatrix"), inherits(network, "sparseMatrix"))
  }
})
