# The kernels read a network as contiguous rows when its cells and weights
# have the same shape, and with a test on every element otherwise (weights may
# be larger than the network). Both paths must give identical results.

padded <- function(W) {
  P <- array(7, dim(W) + c(1L, 2L, 1L))
  P[seq_len(dim(W)[1]), seq_len(dim(W)[2]), seq_len(dim(W)[3])] <- W
  P
}

randomNetwork <- function(seed, n, nClu, R) {
  set.seed(seed)
  N <- sum(n)
  values <- sample(list(0:3, c(0, 0.5, 1.25, 2), c(-1, 0, 1e3)), 1)[[1]]
  M <- array(sample(values, N * N * R, replace = TRUE), c(N, N, R))
  W <- array(sample(c(0, 1, 1, 2.5), N * N * R, replace = TRUE), c(N, N, R))
  first <- cumsum(c(0L, nClu))[seq_along(nClu)]
  clu <- unlist(lapply(seq_along(n), function(m)
    first[m] + sample(c(seq_len(nClu[m]), sample(nClu[m], n[m] - nClu[m], TRUE))) - 1L))
  list(M = M, W = W, clu = as.integer(clu))
}

test_that("contiguous and element-tested paths agree bit for bit", {
  settings <- expand.grid(diagonal = c("same", "ignore", "seperate"),
                          borderType = c("none", "inside", "outside"),
                          shape = 1:4, stringsAsFactors = FALSE)
  shapes <- list(list(n = 12L, nClu = 3L, R = 1L), list(n = 9L, nClu = 6L, R = 2L),
                 list(n = c(5L, 7L), nClu = c(2L, 3L), R = 2L),
                 list(n = c(4L, 3L, 6L), nClu = c(1L, 3L, 5L), R = 3L))
  for (k in seq_len(nrow(settings))) {
    s <- settings[k, ]
    shape <- shapes[[s$shape]]
    K <- sum(shape$nClu)
    for (seed in 1:4) {
      net <- randomNetwork(1000 * k + seed, shape$n, shape$nClu, shape$R)
      bounds <- if (s$borderType == "none") list() else list(
        array(runif(K * K * shape$R, -1, 1), c(K, K, shape$R)),
        array(runif(K * K * shape$R, 0.5, 2), c(K, K, shape$R)),
        matrix(runif(K * shape$R, -1, 1), K, shape$R),
        matrix(runif(K * shape$R, 0.5, 2), K, shape$R))
      fit <- function(W) do.call(tavik, c(list(net$M, net$clu, W, shape$n, shape$nClu,
                                              s$diagonal, s$borderType), bounds))
      crit <- function(W) do.call(critFunction, c(list(net$M, net$clu, W, K, shape$n,
                                                      s$diagonal, s$borderType), bounds))
      expect_identical(fit(net$W), fit(padded(net$W)))
      expect_identical(crit(net$W), crit(padded(net$W)))
    }
  }
})

test_that("larger networks agree with the reference across windows and strips of rows", {
  # Past the sizes of the row windows (8 and 32 rows) and of the strips in
  # which the transposed copies are made (64 rows), with partial windows at
  # the end and clusters that repeat within a window (up to all eight of its
  # rows in one cluster).
  for (setting in list(list(n = 131L, nClu = 5L, R = 2L, diagonal = "seperate"),
                       list(n = c(70L, 66L), nClu = c(3L, 4L), R = 1L, diagonal = "ignore"),
                       list(n = 97L, nClu = 2L, R = 3L, diagonal = "same"),
                       # More clusters than a window has rows, most of one or
                       # two units.
                       list(n = 45L, nClu = 30L, R = 2L, diagonal = "seperate"))) {
    net <- randomNetwork(sum(setting$n), setting$n, setting$nClu, setting$R)
    K <- sum(setting$nClu)
    expect_identical(meanByBlocks(net$M, net$clu, K, setting$n, setting$diagonal),
                     refMeansByBlocks(net$M, net$clu, K, setting$n, setting$diagonal))
    expect_identical(critFunction(net$M, net$clu, net$W, K, setting$n, setting$diagonal),
                     refCritFunction(net$M, net$clu, net$W, K, setting$n, setting$diagonal))
    # The clustering routine reads the transposed copies; its block means
    # and its fixed point must agree with the routines that read M itself.
    fit <- tavik(net$M, net$clu, net$W, setting$n, setting$nClu, setting$diagonal)
    expect_identical(fit$IM, meanByBlocks(net$M, fit$bestClu, K, setting$n,
                                          setting$diagonal)$meansByBlocs)
    expect_identical(fit, tavik(net$M, net$clu, padded(net$W), setting$n, setting$nClu,
                                setting$diagonal))
  }
})
