# The block-sums engine against the exact routines and the plain-R oracle:
# block means and criterion, one reassignment pass (the same choice except
# at near-ties), the clustering loop, the network forms, and the errors.

sumsCaseTable <- function() {
  kindGrid <- function(kinds) {
    expand.grid(rep = 1:3, R = 1:2, kind = kinds, borderType = c("none", "inside", "outside"),
                diagonal = c("same", "ignore", "seperate"), stringsAsFactors = FALSE)
  }
  # Networks whose blocks between some modes are all 0, which the dense
  # tables leave unread, after the others.
  grid <- kindGrid(c("one", "modes", "twoMode"))
  grid$seed <- 7100L + seq_len(nrow(grid))
  zeros <- kindGrid(c("bipartite", "zeroBlocks"))
  zeros$seed <- 7100L + nrow(grid) + seq_len(nrow(zeros))
  grid <- rbind(grid, zeros)
  grid$emptyClusters <- grid$rep == 3L
  grid
}

# The case of one row of the table, with its bounds.
sumsRowCase <- function(row) {
  case <- sumsCase(row$seed, row$kind, row$R, row$emptyClusters)
  case$bounds <- caseBorders(case, row)
  case
}

# Runs body(k, row, case) for every row of the table and its case.
forEachSumsCase <- function(body) {
  cases <- sumsCaseTable()
  for (k in seq_len(nrow(cases))) body(k, cases[k, ], sumsRowCase(cases[k, ]))
}

# The block means of partition `clu` by `means` (meanByBlocks on the cube,
# sumsMeans on the engine's network `net`), and a routine of the engine
# (sumsCriterion, sumsClustering), under the case's options and bounds.
caseMeans <- function(means, net, clu, case, row) {
  do.call(means, c(list(net, clu, case$K, case$n, row$diagonal, row$borderType), case$bounds))
}
caseEngine <- function(routine, net, clu, case, row) {
  do.call(routine, c(list(net, clu, case$modeW, case$n, case$nClu, row$diagonal, row$borderType), case$bounds))
}

relativeGap <- function(a, b) {
  if (identical(a, b)) return(0)
  abs(a - b) / max(abs(a), abs(b))
}

test_that("block means and criterion agree with the exact routines", {
  forEachSumsCase(function(k, row, case) {
    net <- sumsNetwork(case$M)
    label <- sprintf("case %d (seed %d, %s, %s, %s)", k, row$seed, row$kind,
                     row$diagonal, row$borderType)
    exact <- caseMeans(meanByBlocks, case$M, case$clu, case, row)
    engine <- caseMeans(sumsMeans, net, case$clu, case, row)
    expect_equal(engine, exact, tolerance = 1e-12, label = label)
    exactCf <- do.call(critFunction, c(list(case$M, case$clu, case$weights, case$K, case$n,
                                            row$diagonal, row$borderType), case$bounds))
    engineCf <- caseEngine(sumsCriterion, net, case$clu, case, row)
    if (is.finite(exactCf)) {
      expect_lte(relativeGap(engineCf, exactCf), 1e-12, label = label)
    } else {
      expect_identical(engineCf, exactCf, label = label)
    }
  })
})

test_that("a pass chooses as the exact step does, except at near-ties of the costs", {
  forEachSumsCase(function(k, row, case) {
    label <- sprintf("case %d (seed %d, %s, %s)", k, row$seed, row$kind, row$diagonal)
    means <- caseMeans(meanByBlocks, case$M, case$clu, case, row)
    engine <- sumsPass(sumsNetwork(case$M), case$clu, case$modeW, case$n, case$nClu,
                       row$diagonal, means$meansByBlocs, means$meansByCluDiag)
    oracle <- sumsOraclePass(case$M, case$clu, case$weights, means$meansByBlocs,
                             case$nClu, case$n, means$meansByCluDiag, row$diagonal)
    if (!identical(engine, oracle$clu)) {
      # A different choice is allowed only where two costs nearly tie.
      expect_true(oracle$nearTie, label = label)
    } else {
      expect_identical(engine, oracle$clu, label = label)
    }
   })
})

test_that("the tie rules and the repair of the pass are the exact step's", {
  # Weights of 0: every cost is 0, so all units go to the lowest-numbered
  # cluster and the repair refills the other. NaN means (of a cluster that
  # was empty): every cost there is NaN, never chosen, and only the repair
  # fills the cluster, with the worst-fitting unit that can be spared.
  M <- array(c(0, 1, 5, 5, 1, 0, 5, 5, 5, 5, 0, 1, 5, 5, 1, 0), c(4, 4, 1))
  means <- array(c(0.5, 5, 5, 0.5), c(2, 2, 1))
  withNaN <- means
  withNaN[2, , 1] <- NaN
  withNaN[, 2, 1] <- NaN
  # A weight of 0 times a NaN mean, or times a difference whose square is
  # infinite (of a block, or of the diagonal cells), is NaN too.
  huge <- means
  huge[2, 2, 1] <- 1e200
  hugeDiagonal <- matrix(c(1e200, 0.5), 2L, 1L)
  settings <- list(list(c(1L, 1L, 0L, 0L), 0, means), list(c(1L, 1L, 0L, 0L), 1, means),
                   list(c(0L, 0L, 0L, 1L), 1, withNaN), list(c(0L, 1L, 0L, 1L), 2, withNaN),
                   list(c(0L, 1L, 0L, 1L), 0, withNaN), list(c(1L, 1L, 0L, 1L), 0, huge),
                   list(c(0L, 1L, 0L, 1L), 0, means, "seperate", hugeDiagonal))
  for (s in settings) {
    diagonal <- if (length(s) > 3L) s[[4]] else "ignore"
    diagMeans <- if (length(s) > 4L) s[[5]] else NULL
    exact <- refSetGroups(M, s[[1]], array(s[[2]], dim(M)), s[[3]], 2L, 4L, diagMeans, diagonal)
    for (form in sumsForms(M)) {
      expect_identical(sumsPass(form, s[[1]], array(s[[2]], c(1, 1, 1)), 4L, 2L, diagonal,
                                s[[3]], diagMeans), exact)
    }
  }
  expect_identical(refSetGroups(M, c(1L, 1L, 0L, 0L), array(0, dim(M)), means, 2L, 4L,
                                NULL, "ignore"), c(1L, 0L, 0L, 0L))
  # No relations: every cost is 0, so all go to the first cluster of their
  # mode and the repair spreads them, as the exact routine does.
  m0 <- array(0, c(5, 5, 0))
  fit <- sumsClustering(sumsNetwork(m0), c(0L, 1L, 2L, 0L, 1L), array(0, c(1, 1, 0)), 5L,
                        3L, "same")
  expect_identical(fit$bestClu, tavik(m0, c(0L, 1L, 2L, 0L, 1L), m0, 5L, 3L, "same")$bestClu)
})

test_that("dense, walked and sparse forms of a network give identical results", {
  forEachSumsCase(function(k, row, case) {
    forms <- sumsForms(case$M)
    results <- lapply(forms, function(net) {
      means <- caseMeans(sumsMeans, net, case$clu, case, row)
      list(means = means,
           criterion = caseEngine(sumsCriterion, net, case$clu, case, row),
           pass = sumsPass(net, case$clu, case$modeW, case$n, case$nClu, row$diagonal,
                           means$meansByBlocs, means$meansByCluDiag),
           fit = caseEngine(sumsClustering, net, case$clu, case, row))
    })
    for (form in names(forms)[-1L]) {
      expect_identical(results[[form]], results$dense,
                       label = sprintf("case %d, %s form", k, form))
    }
  })
})

test_that("a sparse pass decides as the square form does where rounding matters", {
  # The pass over a sparse network costs its candidates in an expanded form
  # and leaves to the square form the units whose decision its rounding
  # could change. Each setting is compared with the same sparse network
  # costed in the square form only, and with the dense form: nearly constant
  # blocks far from 0 (the expanded form's terms are 1e16 times the
  # differences between candidates), values whose squares are near the
  # largest or the smallest double, negative ties, two relations, two modes,
  # every diagonal option; then block means that tie two clusters exactly or
  # to the last bit, and means that empty a cluster so that the repair reads
  # the unit costs.
  settings <- expand.grid(scale = c("unit", "far", "huge", "tiny", "signed"), R = 1:2,
                          modes = c("one", "two"), diagonal = c("same", "ignore", "seperate"),
                          stringsAsFactors = FALSE)
  values <- function(scale, count) {
    switch(scale, unit = stats::runif(count, 1, 5), far = 1e8 + stats::runif(count, 0, 1e-3),
           huge = stats::runif(count, 1, 5) * 1e153, tiny = stats::runif(count, 1, 5) * 1e-160,
           signed = stats::runif(count, -5, 5))
  }
  for (k in seq_len(nrow(settings))) {
    row <- settings[k, ]
    label <- sprintf("%s values, R = %d, %s mode, %s", row$scale, row$R, row$modes, row$diagonal)
    withr::with_seed(500L + k, {
      n <- if (row$modes == "one") 70L else c(40L, 30L)
      nClu <- if (row$modes == "one") 4L else c(3L, 2L)
      N <- sum(n)
      M <- array(0, c(N, N, row$R))
      for (r in seq_len(row$R)) {
        cells <- sample.int(N * N, 6L * N)
        M[, , r][cells] <- values(row$scale, length(cells))
      }
      modes <- rep(seq_along(n), n)
      clu <- unlist(lapply(seq_along(n), function(m) {
        first <- c(0L, cumsum(nClu))[m]
        first + sample(rep_len(seq_len(nClu[m]) - 1L, n[m]))
      }))
    })
    modeW <- if (row$modes == "one") array(1, c(1L, 1L, row$R))
             else array(c(0.5, 1, 2, 0), c(2L, 2L, row$R))
    forms <- sumsForms(M)[c("dense", "sparse")]
    forms$square <- sumsNetwork(lapply(seq_len(row$R), function(r)
      Matrix::Matrix(M[, , r], sparse = TRUE)), squareCosts = TRUE)
    means <- sumsMeans(forms$dense, clu, sum(nClu), n, row$diagonal)
    tied <- means
    tied$meansByBlocs[2, , ] <- tied$meansByBlocs[1, , ]
    tied$meansByBlocs[, 2, ] <- tied$meansByBlocs[, 1, ]
    lastBit <- tied
    lastBit$meansByBlocs[2, , ] <- lastBit$meansByBlocs[2, , ] * (1 + .Machine$double.eps)
    emptied <- means
    emptied$meansByBlocs[3, , ] <- emptied$meansByBlocs[3, , ] * 7 + 100
    results <- lapply(forms, function(net) {
      passes <- lapply(list(means, tied, lastBit, emptied), function(mu)
        sumsPass(net, clu, modeW, n, nClu, row$diagonal, mu$meansByBlocs, mu$meansByCluDiag))
      list(passes = passes, fit = sumsClustering(net, clu, modeW, n, nClu, row$diagonal))
    })
    expect_identical(results$sparse, results$square, label = label)
    # Where squares underflow, the dense tables' criterion rounds apart
    # from the sparse form's (in both cost forms alike).
    if (row$scale != "tiny") expect_identical(results$sparse, results$dense, label = label)
  }
})

test_that("a run that keeps settled units without costing them ends as one that costs all", {
  # The passes of a clustering run over a sparse network keep a unit in its
  # cluster without costing it where none of its ties' other ends moved and
  # its lead from its last costing outweighs how far the means and sizes
  # can have moved its costs. Each run is compared with the same network
  # whose passes cost every unit (skipUnits = FALSE) and with the square
  # form: planted networks of a few hundred units whose runs take many
  # passes, late ones with few moves (from a random start, and from the
  # planted partition with a few units displaced, where the means barely
  # move); binary values, whose costs tie exactly; two relations, two
  # modes, every diagonal option, self-ties; and the table of engine cases.
  planted <- function(seed, N, K, R, values, selfTies) {
    withr::with_seed(seed, sumsPlanted(N, K, R, values, tiesPerUnit = 8L,
                                       displaced = 50L, selfTies = selfTies))
  }
  settings <- data.frame(seed = 1:6, N = c(600L, 600L, 500L, 400L, 600L, 500L),
                         R = c(1L, 1L, 2L, 1L, 1L, 2L),
                         values = c("levels", "binary", "levels", "binary", "levels", "levels"),
                         selfTies = c(FALSE, FALSE, TRUE, TRUE, FALSE, FALSE),
                         diagonal = c("same", "ignore", "seperate", "same", "seperate", "ignore"),
                         modes = c("one", "one", "one", "one", "two", "two"),
                         stringsAsFactors = FALSE)
  for (k in seq_len(nrow(settings))) {
    row <- settings[k, ]
    K <- 6L
    net <- planted(row$seed, row$N, K, row$R, row$values, row$selfTies)
    if (row$modes == "one") {
      n <- row$N
      nClu <- K
      modeW <- array(1, c(1L, 1L, row$R))
      starts <- net$starts
    } else {
      # Two modes: the first half of the units and their clusters 0 to 2,
      # the second half and clusters 3 to 5.
      n <- c(row$N %/% 2L, row$N - row$N %/% 2L)
      nClu <- c(3L, 3L)
      modeW <- array(c(1, 0.5, 2, 1), c(2L, 2L, row$R))
      modes <- rep(1:2, n)
      starts <- lapply(net$starts, function(s) s %% 3L + 3L * (modes - 1L))
    }
    forms <- list(skipping = sumsNetwork(net$relations),
                  costing = sumsNetwork(net$relations, skipUnits = FALSE),
                  square = sumsNetwork(net$relations, squareCosts = TRUE))
    for (start in names(starts)) {
      fits <- lapply(forms, function(form)
        sumsClustering(form, starts[[start]], modeW, n, nClu, row$diagonal))
      label <- sprintf("setting %d, from the %s start", k, start)
      expect_gt(fits$costing$nPasses, 2L, label = label)
      expect_identical(fits$skipping, fits$costing, label = label)
      expect_identical(fits$skipping, fits$square, label = label)
    }
  }
  forEachSumsCase(function(k, row, case) {
    sparse <- lapply(seq_len(dim(case$M)[3]), function(r) Matrix::Matrix(case$M[, , r], sparse = TRUE))
    expect_identical(caseEngine(sumsClustering, sumsNetwork(sparse), case$clu, case, row),
                     caseEngine(sumsClustering, sumsNetwork(sparse, skipUnits = FALSE),
                                case$clu, case, row),
                     label = sprintf("case %d", k))
  })
  expect_error(sumsClustering(c(sumsNetwork(net$relations), list(skipUnits = NA)), starts$random,
                              modeW, n, nClu, "same"),
               "net$skipUnits must be TRUE or FALSE", fixed = TRUE)
})

test_that("costs side by side, narrow labels and unlisted positions decide as the square form", {
  # A pass over a sparse network of at most 16 clusters costs every
  # candidate side by side in vectors of four (the code for this processor,
  # or with portableLanes = TRUE the code every processor runs), reads the
  # clusters as one byte each up to 256 clusters, and keeps no list of the
  # positions a unit's ties reached up to 32 positions (clusters times
  # relations). The table covers one to four vectors, with and without
  # padding lanes, more than 16 clusters (no lanes), more than 32 positions
  # (the list kept), more than 256 clusters (labels as int), binary values
  # (exact ties of the costs), two relations and two modes; each case from
  # a random start and from a start near its planted groups, with a single
  # pass against means that tie two clusters exactly and a whole run.
  settings <- data.frame(
    K = c(3L, 8L, 11L, 16L, 12L, 17L, 20L, 300L, 6L),
    R = c(1L, 1L, 2L, 2L, 3L, 1L, 2L, 1L, 2L),
    values = c("levels", "binary", "levels", "binary", "levels", "levels", "binary",
               "levels", "signed"),
    modes = c("one", "one", "one", "one", "one", "one", "one", "one", "two"),
    stringsAsFactors = FALSE)
  for (k in seq_len(nrow(settings))) {
    row <- settings[k, ]
    N <- if (row$K > 256L) 900L else 400L
    net <- withr::with_seed(700L + k, sumsPlanted(N, row$K, row$R, row$values,
                                                  tiesPerUnit = 6L, displaced = 20L))
    relations <- net$relations
    random <- net$starts$random
    near <- net$starts$near
    if (row$modes == "one") {
      n <- N
      nClu <- row$K
      modeW <- array(1, c(1L, 1L, row$R))
      starts <- list(random = random, near = near)
    } else {
      n <- c(N %/% 2L, N - N %/% 2L)
      nClu <- c(row$K %/% 2L, row$K - row$K %/% 2L)
      modeW <- array(c(1, 0.5, 2, 1), c(2L, 2L, row$R))
      modes <- rep(1:2, n)
      starts <- lapply(list(random = random, near = near),
                       function(s) s %% nClu[1] + nClu[1] * (modes - 1L))
    }
    forms <- list(chosen = sumsNetwork(relations),
                  portable = sumsNetwork(relations, portableLanes = TRUE),
                  square = sumsNetwork(relations, squareCosts = TRUE))
    for (start in names(starts)) {
      clu <- starts[[start]]
      mu <- sumsMeans(forms$square, clu, sum(nClu), n, "same")$meansByBlocs
      tied <- mu
      tied[2, , ] <- tied[1, , ]
      tied[, 2, ] <- tied[, 1, ]
      results <- lapply(forms, function(net) list(
        pass = sumsPass(net, clu, modeW, n, nClu, "same", mu),
        tied = sumsPass(net, clu, modeW, n, nClu, "same", tied),
        run = sumsClustering(net, clu, modeW, n, nClu, "same")))
      label <- sprintf("%d clusters, %d relations, %s values, %s mode, from the %s start",
                       row$K, row$R, row$values, row$modes, start)
      expect_gt(sum(results$square$pass != clu), 0L, label = label)
      expect_identical(results$chosen, results$portable, label = label)
      expect_identical(results$chosen, results$square, label = label)
    }
  }
  expect_error(sumsPass(c(sumsNetwork(relations), list(portableLanes = "yes")), clu, modeW, n,
                        nClu, "same", mu),
               "net$portableLanes must be TRUE or FALSE", fixed = TRUE)
})

test_that("the dense tables agree with the other forms on networks of many columns", {
  # More units than the dense tables read in one column group or row chunk,
  # and a multiple of neither; cells that are 0 or -0; two modes; a start far
  # enough from the planted blocks that the passes move many units, with one
  # cluster emptied so that the repair refills it. Then the same network
  # with only its cells from the first mode to the second, as a two-mode
  # fit holds it, and with the block within the second mode all 0 in one
  # relation: the blocks of zeros are left unread, their column groups end
  # within the table's groups.
  withr::with_seed(11, {
    n <- c(180L, 121L)
    nClu <- c(3L, 2L)
    N <- sum(n)
    planted <- c(sample(0:2, n[1], TRUE), sample(3:4, n[2], TRUE))
    M <- array(0, c(N, N, 2L))
    for (r in 1:2) {
      level <- matrix(sample(c(0, 1, 4), 25L, TRUE), 5L, 5L)
      # Noise that rounds when added, so that the order of additions shows.
      M[, , r] <- level[planted + 1L, planted + 1L] + stats::runif(N * N, -1, 3) / 3
      M[, , r][sample.int(N * N, N * N %/% 4L)] <- sample(c(0, -0), N * N %/% 4L, TRUE)
    }
    start <- planted
    moved <- sample.int(n[1], 60L)
    start[moved] <- sample(0:2, 60L, TRUE)
    start[start == 4L] <- 3L
  })
  modes <- rep(1:2, n)
  bipartite <- M
  for (r in 1:2) bipartite[, , r][outer(modes, modes, ">=")] <- 0
  blocks <- M
  blocks[, , 2][outer(modes == 2L, modes == 2L)] <- 0
  layouts <- list(full = list(M = M, modeW = array(c(1, 0.5, 2, 1), c(2L, 2L, 2L))),
                  bipartite = list(M = bipartite, modeW = array(c(0, 1, 1, 0), c(2L, 2L, 2L))),
                  blocks = list(M = blocks, modeW = array(c(1, 0.5, 2, 0), c(2L, 2L, 2L))))
  for (layout in names(layouts)) {
    M <- layouts[[layout]]$M
    modeW <- layouts[[layout]]$modeW
    for (diagonal in c("same", "ignore", "seperate")) {
      results <- lapply(sumsForms(M), function(net) {
        fit <- sumsClustering(net, start, modeW, n, nClu, diagonal)
        means <- sumsMeans(net, fit$bestClu, 5L, n, diagonal)
        list(fit = fit, means = means,
             criterion = sumsCriterion(net, fit$bestClu, modeW, n, nClu, diagonal),
             pass = sumsPass(net, start, modeW, n, nClu, diagonal, means$meansByBlocs,
                             means$meansByCluDiag))
      })
      expect_gt(results$dense$fit$nPasses, 2L)
      for (form in names(results)[-1L]) {
        expect_identical(results[[form]], results$dense,
                         label = sprintf("%s layout, %s diagonal, %s form", layout, diagonal, form))
      }
    }
  }
})

test_that("the clustering loop descends to the partition whose means it returns", {
  forEachSumsCase(function(k, row, case) {
    net <- sumsNetwork(case$M)
    label <- sprintf("case %d (seed %d)", k, row$seed)
    fit <- caseEngine(sumsClustering, net, case$clu, case, row)
    start <- caseEngine(sumsCriterion, net, case$clu, case, row)
    expect_named(fit, c("bestCf", "bestClu", "IM",
                        if (row$diagonal == "seperate") "meansByCluDiag", "nPasses", "startCf", "cut",
                        "bestOwnCf"))
    expect_false(fit$cut)
    expect_identical(fit$startCf, start, label = label)
    if (!is.finite(start) || start >= .Machine$double.xmax) {
      # No pass ran: the means of the start.
      expect_identical(fit$bestClu, integer(0), label = label)
      expect_identical(fit$nPasses, 1L, label = label)
      expect_identical(fit$bestOwnCf, NA_real_, label = label)
      return()
    }
    # The partition returned is scored as a fresh criterion call scores it,
    # whether the last pass formed that value or a sweep after the loop.
    expect_identical(fit$bestOwnCf, caseEngine(sumsCriterion, net, fit$bestClu, case, row),
                     label = label)
    # The first pass records the criterion of the start; every later one a
    # strictly lower one.
    if (fit$nPasses == 2L) expect_identical(fit$bestCf, start, label = label)
    expect_lte(fit$bestCf, start)
    means <- caseMeans(sumsMeans, net, fit$bestClu, case, row)
    expect_identical(fit$IM, means$meansByBlocs, label = label)
    expect_identical(fit$meansByCluDiag, means$meansByCluDiag, label = label)
    if (case$continuous) {
      # No two costs tie: the exact routine takes the same path.
      exact <- do.call(tavik, c(list(case$M, case$clu, case$weights, case$n, case$nClu,
                                     row$diagonal, row$borderType), case$bounds))
      expect_identical(fit$bestClu, exact$bestClu, label = label)
      expect_lte(relativeGap(fit$bestCf, exact$bestCf), 1e-12, label = label)
      expect_equal(fit$IM, exact$IM, tolerance = 1e-12, label = label)
    }
   })
})

test_that("a deadline stops the loop after the pass under way; none, or one not reached, changes nothing", {
  forEachSumsCase(function(k, row, case) {
    net <- sumsNetwork(case$M)
    label <- sprintf("case %d (seed %d, %s, %s)", k, row$seed, row$diagonal, row$borderType)
    whole <- caseEngine(sumsClustering, net, case$clu, case, row)
    loop <- function(secondsLeft) {
      do.call(sumsClustering, c(list(net, case$clu, case$modeW, case$n, case$nClu, row$diagonal,
                                     row$borderType), case$bounds, list(secondsLeft = secondsLeft)))
    }
    for (none in list(Inf, NA, NA_real_, NaN, 3600, 3600L)) {
      expect_identical(loop(none), whole, label = paste(label, "seconds left", format(none)))
    }
    for (spent in list(0, -1, -Inf, 0L)) {
      cut <- loop(spent)
      if (!length(whole$bestClu)) {
        # A start whose criterion is not finite runs no loop to cut.
        expect_identical(cut, whole, label = label)
        next
      }
      # Cut after the first pass: its partition, the start's criterion, and
      # the block means of that partition.
      expect_true(cut$cut, label = label)
      expect_identical(cut$nPasses, 1L, label = label)
      expect_identical(cut$bestCf, whole$startCf, label = label)
      means <- caseMeans(sumsMeans, net, case$clu, case, row)
      expect_identical(cut$bestClu, sumsPass(net, case$clu, case$modeW, case$n, case$nClu, row$diagonal,
                                             means$meansByBlocs, means$meansByCluDiag), label = label)
      own <- caseMeans(sumsMeans, net, cut$bestClu, case, row)
      expect_identical(cut$IM, own$meansByBlocs, label = label)
      expect_identical(cut$meansByCluDiag, own$meansByCluDiag, label = label)
      expect_identical(cut$bestOwnCf, caseEngine(sumsCriterion, net, cut$bestClu, case, row),
                       label = label)
    }
  })
})

test_that("cancellation in the block sums does not reach the criterion", {
  # Blocks of nearly constant values far from 0: sums of squares minus
  # squared sums would lose about ten digits here.
  set.seed(3)
  N <- 30L
  clu <- rep(0:2, each = 10L)
  M <- array(1e5 + outer(clu, clu, "+") * 1e-3 + runif(N * N, 0, 1e-3), c(N, N, 1))
  for (net in list(sumsNetwork(M), sumsFullyStored(M))) {
    engine <- sumsCriterion(net, clu, array(1, c(1, 1, 1)), N, 3L, "ignore")
    means <- refMeansByBlocks(M, clu, 3L, N, "ignore")$meansByBlocs
    # The criterion at the engine's own means differs from the exact one
    # only by their rounding; at the exact means it is the exact one.
    exact <- refCriterion(M, clu, array(1, dim(M)), means, NULL, "ignore")
    expect_lte(relativeGap(engine, exact), 1e-6)
    own <- sumsMeans(net, clu, 3L, N, "ignore")$meansByBlocs
    expect_lte(relativeGap(engine, refCriterion(M, clu, array(1, dim(M)), own, NULL,
                                                "ignore")), 1e-12)
  }
})

test_that("the routines leave their arguments and R's random stream alone", {
  M <- array(as.numeric(notesBorrowing), c(13, 13, 1))
  net <- sumsNetwork(Matrix::Matrix(M[, , 1], sparse = TRUE))
  clu <- rep(0:2, length.out = 13)
  copies <- list(net = net, clu = clu, M = M)
  set.seed(1)
  before <- .Random.seed
  fit <- sumsClustering(net, clu, array(1, c(1, 1, 1)), 13L, 3L, "seperate")
  sumsPass(net, clu, array(1, c(1, 1, 1)), 13L, 3L, "seperate", fit$IM, fit$meansByCluDiag)
  expect_identical(list(net = net, clu = clu, M = M), copies)
  expect_identical(.Random.seed, before)
})

test_that("malformed inputs are errors that say what is wrong", {
  M <- array(c(0, 1, 5, 5, 1, 0, 5, 5, 5, 5, 0, 1, 5, 5, 1, 0), c(4, 4, 1))
  net <- sumsNetwork(M)
  sp <- sumsFullyStored(M)
  w1 <- array(1, c(1, 1, 1))
  clu <- c(0L, 0L, 1L, 1L)
  im <- array(1, c(2, 2, 1))
  badSparse <- function(...) {
    changes <- list(...)
    sp[names(changes)] <- changes
    sp
  }
  cases <- list(
    list(quote(sumsMeans(M, clu, 2L, 4L)),
         "Invalid argument: net must be a list with elements form and M (dense) or form, nUnits, i, p and x (sparse)"),
    list(quote(sumsMeans(list(M = M), clu, 2L, 4L)),
         "Invalid argument: net$form must be \"dense\" or \"sparse\""),
    list(quote(sumsMeans(list(form = "Dense", M = M), clu, 2L, 4L)),
         "Invalid argument: net$form must be \"dense\" or \"sparse\" but is \"Dense\""),
    list(quote(sumsMeans(list(form = "dense", M = M[, 1:3, , drop = FALSE]), clu, 2L, 4L)),
         "Invalid argument: net$M must be a numeric array of units x units x relations"),
    list(quote(sumsMeans(list(form = "dense", M = replace(M, 6, NA)), clu, 2L, 4L)),
         "Invalid argument: net$M holds a value that is not finite (NA, NaN or infinite) at position 6"),
    # The first such value counts, in the second relation and in a column's
    # last cell, past every value that is 0.
    list(quote(sumsMeans(list(form = "dense", M = replace(array(0, c(4, 4, 2)), c(32, 31), c(Inf, NaN))),
                         clu, 2L, 4L)),
         "Invalid argument: net$M holds a value that is not finite (NA, NaN or infinite) at position 31"),
    list(quote(sumsMeans(list(form = "dense", M = M, tables = NA), clu, 2L, 4L)),
         "Invalid argument: net$tables must be TRUE or FALSE"),
    list(quote(sumsMeans(badSparse(squareCosts = c(TRUE, FALSE)), clu, 2L, 4L)),
         "Invalid argument: net$squareCosts must be TRUE or FALSE"),
    list(quote(sumsMeans(badSparse(nUnits = -1), clu, 2L, 4L)),
         "Invalid argument: net$nUnits must be a whole number from 0 to 2147483646"),
    list(quote(sumsMeans(badSparse(nUnits = 4.5), clu, 2L, 4L)),
         "Invalid argument: net$nUnits must be a whole number"),
    list(quote(sumsMeans(badSparse(p = c(sp$p, sp$p)), clu, 2L, 4L)),
         "Invalid argument: net$i, net$p and net$x must have one element per relation each, but have 1, 2 and 1"),
    list(quote(sumsMeans(badSparse(p = list(sp$p[[1]][-1])), clu, 2L, 4L)),
         "Invalid argument: net$p[[1]] must have nUnits + 1 = 5 column pointers but has 4"),
    list(quote(sumsMeans(badSparse(p = list(sp$p[[1]] + 1L)), clu, 2L, 4L)),
         "Invalid argument: net$p[[1]] must start at 0 and end at the length of net$i[[1]] (16)"),
    list(quote(sumsMeans(badSparse(p = list(c(0L, 5L, 4L, 12L, 16L))), clu, 2L, 4L)),
         "Invalid argument: net$p[[1]] decreases after column 1 (counted from 0)"),
    list(quote(sumsMeans(badSparse(i = list(replace(sp$i[[1]], 6, 4L))), clu, 2L, 4L)),
         "Invalid argument: net$i[[1]] must hold row numbers from 0 to nUnits - 1, strictly increasing within each column; column 1 (counted from 0) breaks this"),
    list(quote(sumsMeans(badSparse(i = list(replace(sp$i[[1]], 6, 0L))), clu, 2L, 4L)),
         "column 1 (counted from 0) breaks this"),
    list(quote(sumsMeans(badSparse(i = list(replace(sp$i[[1]], 1, NA))), clu, 2L, 4L)),
         "column 0 (counted from 0) breaks this"),
    list(quote(sumsMeans(badSparse(i = list(as.numeric(sp$i[[1]]))), clu, 2L, 4L)),
         "Invalid argument: net$i[[1]] and net$p[[1]] must be integer vectors"),
    list(quote(sumsMeans(badSparse(x = list(sp$x[[1]][-1])), clu, 2L, 4L)),
         "Invalid argument: net$x[[1]] has 15 values for the 16 row numbers of net$i[[1]]"),
    list(quote(sumsMeans(badSparse(x = list(replace(sp$x[[1]], 3, Inf))), clu, 2L, 4L)),
         "Invalid argument: net$x[[1]] holds a value that is not finite (NA, NaN or infinite) at position 3"),
    list(quote(sumsMeans(badSparse(x = list(as.character(sp$x[[1]]))), clu, 2L, 4L)),
         "Invalid argument: net$x[[1]] must be a numeric vector"),
    list(quote(sumsMeans(badSparse(i = NULL), clu, 2L, 4L)),
         "Invalid argument: net$i must be a list with one vector per relation"),
    list(quote(sumsCriterion(net, clu, array(1, c(2, 2, 1)), 4L, 2L)),
         "Invalid argument: weights must be a numeric array of modes x modes x relations (1 x 1 x 1): one weight per relation and ordered pair of modes"),
    list(quote(sumsCriterion(net, clu, array(1, dim(M)), 4L, 2L)),
         "weights must be a numeric array of modes x modes x relations (1 x 1 x 1)"),
    list(quote(sumsClustering(net, clu, -w1, 4L, 2L)),
         "Invalid argument: weights must be finite and 0 or more, but element 1 is -1.000000"),
    list(quote(sumsPass(net, clu, w1 * NaN, 4L, 2L, "same", im)),
         "Invalid argument: weights must be finite and 0 or more, but element 1 is nan"),
    list(quote(sumsClustering(net, clu[-1], w1, 4L, 2L)),
         "Invalid argument: clu has 3 units but the network has 4"),
    list(quote(sumsClustering(net, c(0L, 0L, 2L, 1L), w1, 4L, 2L)),
         "Invalid argument: unit 2 of mode 0 is in cluster 2, which is not a cluster of that mode (units, modes and clusters counted from 0)"),
    list(quote(sumsClustering(net, c(0L, 1L, 1L, 1L), sumsWeights(2, 1), c(2L, 2L),
                              c(1L, 1L))),
         "Invalid argument: unit 1 of mode 0 is in cluster 1, which is not a cluster of that mode"),
    list(quote(sumsClustering(net, c(0L, NA, 1L, 1L), w1, 4L, 2L)),
         "Invalid argument: unit 1 of mode 0 is in cluster NA"),
    list(quote(sumsMeans(net, c(0L, 0L, 1L, 2L), 2L, 4L)),
         "Invalid argument: clu gives unit 3 (counted from 0) cluster 2, outside 0 .. K - 1 = 1"),
    list(quote(sumsMeans(net, clu, NA_integer_, 4L)),
         "Invalid argument: the number of clusters K is NA"),
    list(quote(sumsMeans(net, clu, -2L, 4L)),
         "Invalid argument: the number of clusters K is -2; it must be 0 or more"),
    list(quote(sumsMeans(net, clu, 2L, 3L)),
         "Invalid argument: n adds up to 3 units but the network has 4"),
    list(quote(sumsPass(net, clu, w1, c(5L, -1L), c(1L, 1L), "same", im)),
         "Invalid argument: n gives mode 1 (counted from 0) a negative or NA number of units"),
    list(quote(sumsClustering(net, clu, w1, 4L, c(1L, 1L))),
         "Invalid argument: nClu must give the clusters of each of the 1 modes of n, but has 2 elements"),
    list(quote(sumsClustering(net, clu, w1, 4L, 5L)),
         "Invalid argument: mode 0 (counted from 0) has 4 units but 5 clusters; every cluster needs a unit"),
    list(quote(sumsClustering(net, clu, w1, 4L, NA_integer_)),
         "Invalid argument: nClu gives mode 0 (counted from 0) a negative or NA number of clusters"),
    list(quote(sumsClustering(net, clu, w1, 4L, 2L, secondsLeft = "1")),
         "Invalid argument: secondsLeft must be a single number of seconds (NA or Inf for no deadline)"),
    list(quote(sumsClustering(net, clu, w1, 4L, 2L, secondsLeft = c(1, 2))),
         "secondsLeft must be a single number of seconds"),
    list(quote(sumsClustering(net, clu, w1, 4L, 2L, secondsLeft = numeric(0))),
         "secondsLeft must be a single number of seconds"),
    list(quote(sumsClustering(net, clu, w1, 4L, 2L, secondsLeft = NULL)),
         "secondsLeft must be a single number of seconds"),
    list(quote(sumsClustering(net, clu, w1, 4L, 2L, secondsLeft = TRUE)),
         "secondsLeft must be a single number of seconds"),
    list(quote(sumsClustering(net, clu, w1, 4L, 2L, secondsLeft = as.difftime(1, units = "secs"))),
         "secondsLeft must be a single number of seconds"),
    # the other arguments are checked first, in their order
    list(quote(sumsClustering(net, clu[-1], w1, 4L, 2L, secondsLeft = "1")),
         "Invalid argument: clu has 3 units but the network has 4"),
    list(quote(sumsPass(net, clu, w1, 4L, 2L, "same", array(1, c(2, 2, 2)))),
         "Invalid argument: blockMeans must be a numeric array of 2 x 2 x 1 (clusters x clusters x relations)"),
    list(quote(sumsPass(net, clu, w1, 4L, 2L, "seperate", im)),
         "Invalid argument: meansByCluDiag must be a numeric matrix of 2 x 1 (clusters x relations)")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)

  # Words and bounds fail with the exact routines' own messages.
  shared <- list(
    list(quote(sumsClustering(net, clu, w1, 4L, 2L, "sideways")),
         quote(tavik(M, clu, array(1, dim(M)), 4L, 2L, "sideways"))),
    list(quote(sumsMeans(net, clu, 2L, 4L, "same", "around")),
         quote(meanByBlocks(M, clu, 2L, 4L, "same", "around"))),
    list(quote(sumsCriterion(net, clu, w1, 4L, 2L, "same", "inside")),
         quote(critFunction(M, clu, array(1, dim(M)), 2L, 4L, "same", "inside"))),
    list(quote(sumsClustering(net, clu, w1, 4L, 2L, "seperate", "outside", im, im)),
         quote(tavik(M, clu, array(1, dim(M)), 4L, 2L, "seperate", "outside", im, im))),
    list(quote(sumsClustering(net, clu, w1, 4L, 2L, "same", "inside", im[1, 1, , drop = FALSE],
                              im)),
         quote(tavik(M, clu, array(1, dim(M)), 4L, 2L, "same", "inside",
                     im[1, 1, , drop = FALSE], im)))
  )
  for (case in shared) {
    exactMessage <- tryCatch(eval(case[[2]]), error = conditionMessage)
    expect_error(eval(case[[1]]), exactMessage, fixed = TRUE)
  }
})
