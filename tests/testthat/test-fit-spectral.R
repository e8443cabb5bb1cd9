# Spectral starts: valid partitions of every kind of network, the planted
# structure found, the same partition for a seed on every back-end, and
# k-means++ starts in their place without the decomposition's package.

skip_if_not_installed("RSpectra")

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

test_that("without the decomposition's package a spectral start is a k-means++ start", {
  problem <- prepareFit(fitPlanted, 3, spectralOptions)$problem
  missingPackage <- newPlanCache()
  missingPackage$spectralPackage <- "aPackageThatIsNotInstalled"
  fallback <- makeStart(list(kind = "spectral", base = 3L, s = 2L), problem, missingPackage, NULL, Inf)
  kmeanspp <- makeStart(list(kind = "kmeanspp", base = 3L, s = 2L), problem, newPlanCache(),
                                NULL, Inf)
  expect_identical(fallback, kmeanspp)
  # a decomposition that failed leaves the same fallback for the fit
  failed <- newPlanCache()
  failed$spectral <- FALSE
  expect_identical(makeStart(list(kind = "spectral", base = 3L, s = 2L), problem, failed, NULL, Inf),
                   kmeanspp)
})
