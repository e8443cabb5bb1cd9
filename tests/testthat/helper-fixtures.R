# Seeded random networks for the comparisons with the reference, and the tiny
# hand-made networks whose results are worked out by hand in the tests.

# Cell values: a few per pool so that costs tie. The fraction pool holds
# values with no exact binary form, so that the order of every sum shows in
# its rounding; binary and constant networks make costs tie exactly.
fixtureValuePools <- list(
  integer = c(0, 1, 2, 3, 5),
  fraction = c(0, 0.1, 0.25, 1 / 3, 0.7, 1.5, 2.2),
  binary = c(0, 1),
  constant = 1.5
)
fixtureValueProb <- c(0.35, 0.35, 0.2, 0.1)
fixtureWeightValues <- c(0, 1, 1, 2, 0.5, 0.3)
# Bounds lie among the cell values; infinite bounds are rare, since a block
# between two infinite bounds is pushed to +Inf under "outside".
fixtureLowerValues <- c(-Inf, 0, 0.3, 0.5, 1, 1.5, 2)
fixtureLowerProb <- c(0.06, 0.2, 0.15, 0.15, 0.2, 0.12, 0.12)
fixtureUpperValues <- c(Inf, 0.5, 1, 1.6, 2, 3, 4)
fixtureUpperProb <- c(0.06, 0.12, 0.15, 0.2, 0.2, 0.15, 0.12)

# A random valid case: every unit in a cluster of its own mode, every mode
# with at least as many units as clusters (modes of a single unit included).
# With emptyClusters, some modes of two or more clusters leave one cluster
# without units. Some cases have an idle unit, all of whose cells weigh 0, so
# that its costs tie in every cluster. Clusters are counted from 0. The bound
# cubes are K x K x R and the bound matrices K x R; some lower bounds exceed
# their upper bounds. R's random stream is left as it was.
randomCase <- function(seed, nModes = 1L, R = 1L, emptyClusters = FALSE,
                       named = FALSE) {
  withr::with_seed(seed, {
    nClu <- sample.int(3L, nModes, replace = TRUE)
    n <- nClu + sample(0:3, nModes, replace = TRUE)
    N <- sum(n)
    K <- sum(nClu)
    clu <- integer(0)
    firstCluster <- 0L
    for (m in seq_len(nModes)) {
      clusters <- firstCluster + seq_len(nClu[m]) - 1L
      filled <- clusters
      if (emptyClusters && nClu[m] >= 2L && stats::runif(1) < 0.7) {
        filled <- clusters[-sample.int(nClu[m], 1L)]
      }
      extra <- filled[sample.int(length(filled), n[m] - length(filled),
                                 replace = TRUE)]
      units <- c(filled, extra)
      clu <- c(clu, units[sample.int(n[m])])
      firstCluster <- firstCluster + nClu[m]
    }
    clu <- as.integer(clu)
    if (named) names(clu) <- paste0("u", seq_len(N))
    # sample.int throughout: sample() of a single number draws from 1:x.
    draw <- function(values, size, prob = NULL) {
      values[sample.int(length(values), size, replace = TRUE, prob = prob)]
    }
    values <- fixtureValuePools[[sample.int(length(fixtureValuePools), 1L,
                                            prob = fixtureValueProb)]]
    M <- array(draw(values, N * N * R), c(N, N, R))
    weights <- array(draw(fixtureWeightValues, N * N * R), c(N, N, R))
    if (stats::runif(1) < 0.3) {
      idle <- sample.int(N, 1L)
      weights[idle, , ] <- 0
      weights[, idle, ] <- 0
    }
    drawLower <- function(size) draw(fixtureLowerValues, size, fixtureLowerProb)
    drawUpper <- function(size) draw(fixtureUpperValues, size, fixtureUpperProb)
    list(M = M, clu = clu, weights = weights, n = as.integer(n),
         nClu = as.integer(nClu), K = as.integer(K),
         bordersMatLower = array(drawLower(K * K * R), c(K, K, R)),
         bordersMatUpper = array(drawUpper(K * K * R), c(K, K, R)),
         bordersSeperateLower = matrix(drawLower(K * R), K, R),
         bordersSeperateUpper = matrix(drawUpper(K * R), K, R))
  })
}

# The table of random cases: diagonal word x border type x modes x relations,
# a few seeds each. Words come in varied letter case; some cases start with
# empty clusters, some partitions carry names.
randomCaseTable <- function(seedsPerCell = 5L) {
  grid <- expand.grid(rep = seq_len(seedsPerCell), R = 1:2, nModes = 1:3,
                      borderType = c("none", "inside", "outside"),
                      diagonal = c("same", "ignore", "seperate"),
                      stringsAsFactors = FALSE)
  grid$seed <- 20240L + seq_len(nrow(grid))
  spell <- function(word, how) {
    switch(how + 1L, word, toupper(word),
           paste0(toupper(substr(word, 1, 1)), substring(word, 2)))
  }
  grid$diagonalWord <- mapply(spell, grid$diagonal, grid$seed %% 3L,
                              USE.NAMES = FALSE)
  grid$borderWord <- mapply(spell, grid$borderType,
                            (grid$seed %/% 3L) %% 3L, USE.NAMES = FALSE)
  grid$emptyClusters <- grid$rep %% 3L == 0L
  grid$named <- grid$rep %% 2L == 0L
  grid
}

# The bound arguments a case passes. Under border type "none": all four NULL
# for even seeds, all four given (and never read) for odd ones. Otherwise the
# two cubes, and the two matrices under "seperate" only (NULL else).
caseBorders <- function(case, row) {
  if (row$borderType == "none" && row$seed %% 2L == 0L) {
    return(list(NULL, NULL, NULL, NULL))
  }
  seperate <- row$diagonal == "seperate"
  list(case$bordersMatLower, case$bordersMatUpper,
       if (seperate || row$borderType == "none") case$bordersSeperateLower,
       if (seperate || row$borderType == "none") case$bordersSeperateUpper)
}

# A one-relation network of n units as a cube, filled row by row.
byRows <- function(values, n) array(t(matrix(values, n, n)), c(n, n, 1L))

# Three units, one mode, clu = (0, 0, 1): the cells are all different, so
# that every block mean and diagonal mean is a distinct number.
threeUnits <- list(
  M = byRows(c(1, 2, 10,
               4, 3, 20,
               6, 8, 7), 3L),
  clu = c(0L, 0L, 1L), K = 2L, n = 3L
)
