# Spectral starts: valid partitions of every kind of network, the planted
# structure found, the same partition for a seed on every back-end,
# k-means++ starts in their place when the decomposition cannot be made in
# its share of the budget, and the default mix of starts at scale.

# A sparse network of 1200 units in 4 planted clusters of 300, 8 ties per
# unit, 7 in 8 of them inside the cluster: its profiles are large enough
# (1200 x 2400) for the truncated decomposition.
sparsePlanted <- local({
  skip_if_not_installed("Matrix")
  set.seed(11)
  n <- 1200L
  planted <- rep(1:4, each = 300L)[sample.int(n)]
  from <- rep(seq_len(n), each = 8L)
  inside <- stats::runif(length(from)) < 7 / 8
  to <- sample.int(n, length(from), replace = TRUE)
  members <- split(seq_len(n), planted)
  to[inside] <- vapply(planted[from[inside]], function(k) members[[k]][sample.int(300L, 1L)], integer(1))
  a <- Matrix::sparseMatrix(i = from, j = to, x = 1 + stats::runif(length(from)), dims = c(n, n),
                            use.last.ij = TRUE)
  list(A = a, planted = planted)
})

# The options of a fit with spectral starts, for the stages of a fit run here.
spectralOptions <- fitArgumentOptions(control = tavikControl(strategy = "spectral"))

test_that("spectral starts are valid partitions of every kind of network", {
  empty <- matrix(0, 30, 30)
  cases <- list(
    oneMode = list(x = fitPlanted, k = 3),
    twoMode = list(x = fitTwoMode, k = c(2, 2)),
    twoModeEdges = list(x = fitTwoMode, k = c(1, 4)),
    relations = list(x = list(fitPlanted, t(fitPlanted)), k = 3),
    emptyRelation = list(x = list(fitPlanted, empty), k = 4),
    onlyEmpty = list(x = empty, k = 3),
    oneCluster = list(x = fitBlocks, k = 1),
    everyUnit = list(x = fitBlocks, k = 6),
    sparse = list(x = sparsePlanted$A, k = 4))
  for (name in names(cases)) {
    case <- cases[[name]]
    # A start that leaves a cluster empty or a unit outside its mode's
    # clusters stops the fit with an internal error before any run.
    fit <- fitTavik(case$x, case$k, nStarts = 2, seed = 1,
                    control = tavikControl(strategy = "spectral", search = FALSE))
    expect_identical(fit$search$startStrategies, c("spectral", "spectral"), label = name)
    expect_true(all(unlist(lapply(seq_along(fit$cluByMode), function(m)
      tabulate(fit$cluByMode[[m]], fit$nClu[m]) > 0L))), label = name)
    expect_output(print(fit), "starts run: 2 spectral", fixed = TRUE)
  }
})

test_that("a spectral start finds planted clusters by itself", {
  # The start, before any run: dense profiles, and sparse ones of the
  # truncated decomposition.
  startOf <- function(x, k) {
    problem <- prepareFit(x, k, spectralOptions)$problem
    makeStart(list(kind = "spectral", base = 7L, s = 1L), problem, newPlanCache(), NULL,
                      Inf)
  }
  start <- startOf(fitPlanted, 3)
  expect_identical(start$kind, "spectral")
  expect_true(samePartition(start$clu, attr(fitPlanted, "planted")))
  start <- startOf(sparsePlanted$A, 4)
  expect_identical(start$kind, "spectral")
  agree <- table(start$clu, sparsePlanted$planted)
  # each cluster is one planted cluster, up to a few strays
  expect_true(all(apply(agree, 1, max) >= 0.95 * rowSums(agree)))
  expect_identical(length(unique(apply(agree, 1, which.max))), 4L)
})

test_that("a seed gives the same spectral fit in the session and on workers", {
  sendEveryStart()
  args <- list(sparsePlanted$A, 4, nStarts = 6, seed = 5,
               control = tavikControl(strategy = "spectral", roundSize = 3))
  serial <- do.call(fitTavik, args)
  again <- do.call(fitTavik, args)
  expect_identical(again$cluster, serial$cluster)
  expect_identical(again$search$startCriteria, serial$search$startCriteria)
  workers <- do.call(fitTavik, c(args, list(parallel = 2)))
  expect_identical(workers$cluster, serial$cluster)
  expect_identical(workers$search$startCriteria, serial$search$startCriteria)
  # another seed draws other k-means centres and still finds the planted clusters
  other <- fitTavik(fitPlanted, 3, nStarts = 1, seed = 6, control = tavikControl(strategy = "spectral"))
  expect_true(samePartition(other$cluster, attr(fitPlanted, "planted")))
})

test_that("a decomposition that cannot be made in its share of the budget leaves k-means++ starts", {
  # sparse profiles of 1200 x 2400 cells: decomposed by subspace iteration,
  # whose first chunk of products shows the deadline cannot be met
  problem <- prepareFit(sparsePlanted$A, 4, spectralOptions)$problem
  kmeanspp <- makeStart(list(kind = "kmeanspp", base = 3L, s = 2L), problem, newPlanCache(), NULL, Inf)
  late <- newPlanCache()
  cachedProfiles(late, problem)
  expect_false(spectralEmbeddings(problem, late, now()))
  expect_false(late$spectral)
  # the fit's later spectral starts, with time enough, stay k-means++ starts
  expect_identical(makeStart(list(kind = "spectral", base = 3L, s = 2L), problem, late, NULL, Inf), kmeanspp)
  # a decomposition that failed leaves the same fallback for the fit
  dense <- prepareFit(fitPlanted, 3, spectralOptions)$problem
  failed <- newPlanCache()
  failed$spectral <- FALSE
  expect_identical(makeStart(list(kind = "spectral", base = 3L, s = 2L), dense, failed, NULL, Inf),
                   makeStart(list(kind = "kmeanspp", base = 3L, s = 2L), dense, newPlanCache(), NULL, Inf))
  # with time enough the start is spectral, and a whole fit that ran out of
  # it records k-means++ starts
  expect_identical(makeStart(list(kind = "spectral", base = 3L, s = 2L), problem, newPlanCache(), NULL,
                             now() + 600)$kind, "spectral")
})

test_that("the subspace iteration finds the leading singular values and is the same every time", {
  p <- cachedProfiles(newPlanCache(), prepareFit(sparsePlanted$A, 4, spectralOptions)$problem)[[1]]
  p <- as.matrix(p)
  exact <- svd(p, nu = 3L, nv = 0L)
  # the caller's random numbers are neither drawn nor reset
  set.seed(42)
  before <- .Random.seed
  s <- subspaceIteration(p, 8L)
  expect_identical(.Random.seed, before)
  expect_identical(subspaceIteration(p, 8L), s)
  expect_identical(dim(s$u), c(nrow(p), 8L))
  expect_equal(crossprod(s$u), diag(8), tolerance = 1e-10)
  # the planted part (3 values well above the rest: 3.6 to 3.7, then 2.5)
  # and its subspace
  expect_equal(s$d[1:3], exact$d[1:3], tolerance = 1e-3)
  overlap <- svd(crossprod(s$u[, 1:3], exact$u))$d
  expect_gt(min(overlap), 0.99)
  # sparse profiles give the same decomposition as their dense copy
  sparse <- Matrix::Matrix(p, sparse = TRUE)
  expect_equal(subspaceIteration(sparse, 8L), s, tolerance = 1e-10)
})

test_that("one or two Cholesky passes give orthonormal columns of the same span, QR where they fail", {
  set.seed(5)
  y <- matrix(stats::rnorm(400 * 6), 400, 6)
  cases <- list(
    list(name = "well conditioned", y = y),
    # columns of lengths 1e-6 to 1e6: a condition number of about 1e12,
    # whose cross product a Cholesky factor cannot take
    list(name = "badly scaled", y = y * rep(10^seq(-6, 6, length.out = 6), each = 400)),
    # the last column a combination of the others
    list(name = "dependent", y = cbind(y[, 1:5], y[, 1:5] %*% (1:5)))
  )
  for (case in cases) {
    for (passes in 1:2) {
      q <- orthonormalColumns(case$y, passes = passes)
      label <- sprintf("%s, %d passes", case$name, passes)
      expect_identical(dim(q), dim(case$y), label = label)
      rank <- qr(case$y)$rank
      # the columns of y lie in the span of q's first `rank` columns ...
      residual <- case$y - q %*% crossprod(q, case$y)
      expect_lt(max(abs(residual)) / max(abs(case$y)), 1e-8, label = label)
      # ... which are orthonormal
      expect_equal(crossprod(q[, seq_len(rank)]), diag(rank), tolerance = 1e-8, label = label)
    }
  }
  # two passes (the default) leave well-conditioned columns orthonormal to
  # about the rounding error
  expect_lt(max(abs(crossprod(orthonormalColumns(y)) - diag(6))), 1e-14)
})

test_that("the sample's k-means is stats::kmeans with its starts, draws and choice of the best", {
  set.seed(8)
  separated <- rbind(c(1, 0), c(0, 1), c(-1, 0))[rep(1:3, 40), ] + matrix(stats::rnorm(240, sd = 0.05), 120)
  # overlapping clusters, where the starts end at different sums
  overlapping <- matrix(stats::rnorm(600), 300)
  # many units at a few places: the centres are drawn from distinct rows
  # only, and as many clusters as places
  repeated <- rbind(diag(3), c(1, 1, 0))[sample(rep(1:4, c(50, 30, 10, 2))), ]
  cases <- list(list(x = separated, k = 3L, starts = 3L), list(x = overlapping, k = 6L, starts = 5L),
                list(x = overlapping, k = 6L, starts = 2L), list(x = repeated, k = 4L, starts = 3L),
                list(x = repeated, k = 2L, starts = 50L))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    set.seed(100 + i)
    expected <- stats::kmeans(case$x, case$k, iter.max = 50L, nstart = case$starts)
    drawn <- .Random.seed
    set.seed(100 + i)
    fit <- bestKmeans(case$x, unique(case$x), case$k, case$starts)
    expect_identical(.Random.seed, drawn, label = i)
    expect_identical(fit$cluster, expected$cluster, label = i)
    expect_identical(unname(fit$centers), unname(expected$centers), label = i)
    expect_identical(fit$tot.withinss, expected$tot.withinss, label = i)
  }
})

test_that("units outside the sample join their nearest centre, the sample keeps its k-means labels", {
  centres <- rbind(c(0, 0), c(4, 0), c(0, 4))
  cases <- list(
    # unit 1 nearest centre 2, unit 2 nearest 3, unit 3 nearest 1
    list(e = rbind(c(3, 1), c(1, 3), c(-1, -1)), sample = integer(0), sampleLabels = integer(0),
         labels = c(2L, 3L, 1L)),
    # equally near centres 1 and 2 (and 1 and 3): the first
    list(e = rbind(c(2, 0), c(0, 2)), sample = integer(0), sampleLabels = integer(0), labels = c(1L, 1L)),
    # a sampled unit keeps its label, though another centre lies nearer
    list(e = rbind(c(3, 0), c(3, 0), c(0, 3)), sample = 2L, sampleLabels = 1L, labels = c(2L, 1L, 3L))
  )
  for (case in cases) {
    expect_identical(nearestCentres(case$e, centres, case$sample, case$sampleLabels), case$labels)
  }
})

test_that("a sampled spectral clustering finds separated clusters, the same for a seed", {
  # 3 tight clusters of 200 points each, in random order, clustered from a
  # sample of 30 units
  set.seed(3)
  planted <- sample(rep(1:3, each = 200L))
  e <- rbind(c(1, 0, 0), c(0, 1, 0), c(0, 0, 1))[planted, ] + matrix(stats::rnorm(1800, sd = 0.05), 600)
  labelsFor <- function(seed) {
    set.seed(seed)
    spectralLabels(e, 600L, 3L, sampleUnits = 30L)
  }
  for (seed in 1:3) {
    labels <- labelsFor(seed)
    # one label per planted cluster, every cluster filled
    expect_identical(sum(!duplicated(cbind(labels, planted))), 3L, label = seed)
    expect_setequal(labels, 1:3)
    expect_identical(labelsFor(seed), labels)
  }
  # with fewer distinct places in the sample than clusters, all units are
  # clustered and every cluster is filled
  few <- e
  few[-(1:3), ] <- few[rep(1, 597), ]
  set.seed(1)
  expect_setequal(spectralLabels(few, 600L, 3L, sampleUnits = 30L), 1:3)
})

test_that("the default mix is made of spectral starts at scale only", {
  scaleUnits <- mixTuning$scaleUnits
  on.exit(mixTuning$scaleUnits <- scaleUnits)
  kindsOf <- function(x, k, ...) {
    fit <- fitTavik(x, k, nStarts = 5, seed = 2, ...)
    fit$search$startStrategies
  }
  oldMix <- c("structural", "kmeanspp", "random", "kmeanspp", "random")
  cases <- list(
    list(x = sparsePlanted$A, scaleUnits = scaleUnits, kinds = oldMix),
    list(x = sparsePlanted$A, scaleUnits = 1000L, kinds = rep("spectral", 5)),
    # a network held dense is never at scale
    list(x = fitPlanted, scaleUnits = 10L, kinds = oldMix))
  for (case in cases) {
    mixTuning$scaleUnits <- case$scaleUnits
    expect_identical(kindsOf(case$x, 4, control = tavikControl(search = FALSE)), case$kinds)
    # the default strategy is "mixed", so naming it changes nothing
    expect_identical(kindsOf(case$x, 4, control = tavikControl(strategy = "mixed", search = FALSE)),
                     case$kinds)
  }
  # below the size of scale, the default fit with its search is the fit of
  # the old mix (the size of scale out of reach)
  mixTuning$scaleUnits <- scaleUnits
  small <- fitTavik(sparsePlanted$A, 4, nStarts = 20, seed = 4)
  mixTuning$scaleUnits <- Inf
  old <- fitTavik(sparsePlanted$A, 4, nStarts = 20, seed = 4)
  expect_identical(small$cluster, old$cluster)
  expect_identical(small$search$startCriteria, old$search$startCriteria)
  expect_identical(small$search$startStrategies, old$search$startStrategies)
  # at scale, a seed gives the same fit again
  mixTuning$scaleUnits <- 1000L
  first <- fitTavik(sparsePlanted$A, 4, nStarts = 6, seed = 4)
  again <- fitTavik(sparsePlanted$A, 4, nStarts = 6, seed = 4)
  expect_identical(first$cluster, again$cluster)
  expect_identical(first$search$startCriteria, again$search$startCriteria)
  expect_true("spectral" %in% first$search$startStrategies)
})
