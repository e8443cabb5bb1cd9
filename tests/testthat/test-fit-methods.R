# print and summary of fits, and the comparison of numbers of clusters.

test_that("print and summary report sizes, criterion and the starts that reached it", {
  # the diagonal as ordinary cells, as plainCriterion() counts them
  fit <- fitTavik(fitBlocks, 2, nStarts = 5, seed = 1, diagonal = "same")
  best <- which(fit$search$startCriteria == min(fit$search$startCriteria))
  expect_output(expect_identical(print(fit), fit),
                sprintf("Criterion %s, from start %d of 5 run (5 asked for)\n2 clusters, sizes 3, 3",
                        format(plainCriterion(fitBlocks, fit$cluster, fit$cluster), digits = 6), best[1]),
                fixed = TRUE)
  s <- summary(fit)
  expect_s3_class(s, "summary.tavikFit")
  expect_identical(s$sizes, list(mode1 = c(`1` = 3L, `2` = 3L)))
  expect_identical(s$nBest, length(best))
  text <- capture.output(print(s))
  expect_true(sprintf("Starts: 5 run of 5; the best criterion was reached by %d (first: start %d); 0.00 s",
                      length(best), best[1]) %in% sub("[0-9.]+ s$", "0.00 s", text))
  expect_true(any(grepl("^relation1$", text)))
  # several modes: sizes per mode, named by the modes' clusters
  modes <- summary(fitTavik(fitBlocks, c(2, 1), n = c(4, 2), nStarts = 2, seed = 1))
  expect_identical(names(modes$sizes), c("mode1", "mode2"))
  expect_identical(names(modes$sizes$mode1), c("mode1.1", "mode1.2"))
  expect_identical(unname(modes$sizes$mode2), 2L)
})

test_that("comparing numbers of clusters gives the fits of each, checked first", {
  cmp <- compareNClu(fitBlocks, 1:3, nStarts = 3, seed = 2)
  expect_s3_class(cmp, "tavikCompare")
  expect_identical(cmp$K, 1:3)
  for (k in 1:3) {
    expect_identical(cmp$criterion[k], fitTavik(fitBlocks, k, nStarts = 3, seed = 2)$tot.withinss)
  }
  expect_identical(lapply(attr(cmp, "fits"), `[[`, "cluster")[[2]], fitTavik(fitBlocks, 2, nStarts = 3, seed = 2)$cluster)
  expect_true(all(diff(cmp$criterion) <= 0))
  # the share explained beside the criterion: 0 for one cluster, rising with more
  expect_identical(names(cmp), c("nClu", "K", "criterion", "shareExplained", "nStartsRun"))
  expect_identical(cmp$shareExplained, vapply(attr(cmp, "fits"), `[[`, numeric(1), "shareExplained"))
  expect_equal(cmp$shareExplained, 1 - cmp$criterion / cmp$criterion[1], tolerance = 1e-12)
  expect_true(all(diff(cmp$shareExplained) >= 0))
  two <- compareNClu(fitTwoMode, list(c(1, 1), c(2, 2)), nStarts = 2, seed = 1)
  expect_identical(two$nClu, c("1,1", "2,2"))
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(two), two)
})

test_that("print and summary mark blocks without cells and count in singular and plural", {
  # a one-unit cluster with the diagonal left out
  fit <- fitTavik(fitBlocks, start = c(1, 1, 2, 3, 3, 3))
  printed <- capture.output(print(fit))
  expect_true(paste0("Block [2, 2] has no cells (a one-unit cluster's block with itself, without the ",
                     "diagonal cell), so its mean in centers is a stand-in") %in% printed)
  text <- capture.output(print(summary(fit)))
  means <- text[which(text == "relation1") + 1:4]
  expect_identical(strsplit(trimws(means[3]), " +")[[1]][3], "--")
  expect_true(any(startsWith(text, "--: no cells")))
  # with the diagonal as ordinary cells every block has cells
  same <- fitTavik(fitBlocks, start = c(1, 1, 2, 3, 3, 3), diagonal = "same")
  expect_false(any(grepl("no cells", capture.output(print(same), print(summary(same))))))
  lines <- list(
    list(fitTavik(fitBlocks, 1), c("Blockmodel of 6 units, 1 relation", "1 cluster, size 6")),
    list(fitTavik(fitBlocks, 2, nStarts = 2, seed = 1), "2 clusters, sizes 3, 3"),
    list(fitTavik(array(c(fitBlocks, fitBlocks), c(6, 6, 2)), 2, nStarts = 2, seed = 1),
         "Blockmodel of 6 units, 2 relations"),
    list(fitTavik(fitTwoMode[1, , drop = FALSE], c(1, 2), nStarts = 2, seed = 1),
         c("Blockmodel of 5 units (two-mode: 1 row, 4 columns), 1 relation", "rows: 1 cluster, size 1"))
  )
  for (case in lines) {
    printed <- capture.output(print(case[[1]]))
    for (line in case[[2]]) expect_true(line %in% printed, label = line)
  }
  expect_true("Network: 6 units, 1 relation" %in% capture.output(print(summary(fitTavik(fitBlocks, 1)))))
})

test_that("rows of a comparison keep their own fits", {
  cmp <- compareNClu(fitBlocks, 1:4, nStarts = 2, seed = 1)
  nClus <- function(x) vapply(attr(x, "fits"), function(f) unname(f$nClu), integer(1))
  subsets <- list(
    list(cmp[cmp$K >= 3, ], 3:4),
    list(cmp[-1, ], 2:4),
    list(cmp[c(4, 2), ], c(4L, 2L)),
    list(cmp[c(TRUE, FALSE), ], c(1L, 3L)),
    list(cmp["2", , drop = FALSE], 2L),
    list(subset(cmp, K < 3), 1:2),
    list(head(cmp, 1), 1L),
    list(cmp[, c("K", "criterion", "nClu")], 1:4),
    list(cmp[c("nClu", "K", "criterion")], 1:4)
  )
  for (s in subsets) {
    expect_s3_class(s[[1]], "tavikCompare")
    expect_identical(nClus(s[[1]]), s[[2]])
    expect_identical(s[[1]]$K, s[[2]])
  }
  expect_identical(attr(cmp[cmp$K >= 3, ], "fits")[[1]]$cluster, attr(cmp, "fits")[[3]]$cluster)
  # without the columns its plot needs it is a plain data frame, or a vector
  partial <- cmp[, c("K", "nStartsRun")]
  expect_identical(class(partial), "data.frame")
  expect_null(attr(partial, "fits"))
  expect_identical(cmp[, "K"], 1:4)
})

test_that("comparisons of several modes say how to give their settings, and plot equal totals apart", {
  expect_identical(errorMessage(compareNClu(davis, 2:4)),
                   paste0("nClu gives single numbers of clusters, but network is a two-mode network (18 rows ",
                          "x 14 columns), which needs one number for the rows and one for the columns: give a ",
                          "list of c(rows, columns) vectors, one per setting, for example nClu = list(c(2, 2), ",
                          "c(3, 2), c(3, 3))."))
  expect_identical(errorMessage(compareNClu(fitBlocks, 1:2, n = c(3, 3))),
                   paste0("nClu gives single numbers of clusters, but n gives the network 2 modes, each with ",
                          "its own clusters: give a list of vectors of 2 numbers (one per mode), one per ",
                          "setting, for example nClu = list(c(2, 2), c(3, 3))."))
  # n reaches the fits (it is not taken as a partial name of network or nClu)
  modes <- compareNClu(fitBlocks, list(c(1, 1), c(2, 2)), n = c(3, 3), nStarts = 2, seed = 1)
  expect_identical(modes$nClu, c("1,1", "2,2"))
  expect_identical(attr(modes, "fits")[[2]]$n, c(mode1 = 3L, mode2 = 3L))
  K <- c(4L, 5L, 5L, 6L, 5L)
  at <- K + sameTotalOffsets(K)
  expect_identical(anyDuplicated(at), 0L)
  expect_true(all(abs(at - K) < 0.5))
  expect_identical(at[c(1, 4)], c(4, 6))
  cmp <- compareNClu(fitTwoMode, list(c(2, 2), c(1, 3), c(3, 1), c(2, 1)), nStarts = 2, seed = 1)
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(cmp), cmp)
})

test_that("print and summary say how much the partition explains and which engine ran", {
  exact <- fitTavik(baker, 3, nStarts = 2, seed = 1, control = tavikControl(engine = "exact"))
  # Without the unit moves, which only the block-sums engine makes, both
  # engines reach the same partition.
  sums <- fitTavik(baker, 3, nStarts = 2, seed = 1, control = tavikControl(unitMoves = FALSE))
  unpolished <- sums
  unpolished$polished <- FALSE
  older <- sums
  older[c("engine", "polished", "shareExplained", "totss")] <- NULL
  share <- sprintf("Share explained %s of %s, the criterion of one cluster per mode",
                   format(signif(sums$shareExplained, 3)), format(sums$totss, digits = 6))
  cases <- list(
    list(fit = exact, lines = c(share, "Engine: exact routines")),
    list(fit = sums, lines = c(share, "Engine: block sums, polished by the exact routine")),
    list(fit = unpolished,
         lines = "Engine: block sums, not polished (the dense network would not fit in memory)"),
    list(fit = older, lines = character(), absent = c("^Share explained", "^Engine:"))
  )
  for (case in cases) {
    printed <- capture.output(print(case$fit))
    summarised <- capture.output(print(summary(case$fit)))
    for (line in case$lines) {
      expect_true(line %in% printed, label = line)
      expect_true(line %in% summarised, label = line)
    }
    for (pattern in case$absent) {
      expect_false(any(grepl(pattern, c(printed, summarised))), label = pattern)
    }
  }
  expect_identical(sums$engine, "sums")
  expect_identical(exact$shareExplained, sums$shareExplained)
  expect_identical(glance(exact)$engine, "exact")
})
