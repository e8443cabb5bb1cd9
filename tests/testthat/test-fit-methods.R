# print, summary and plot of fits, and the comparison of numbers of clusters.

test_that("print and summary report sizes, criterion and the starts that reached it", {
  # the diagonal as ordinary cells, as plainCriterion() counts them
  fit <- fitTavik(fitBlocks, 2, nStarts = 5, seed = 1, diagonal = "same")
  best <- which(fit$startCriteria == min(fit$startCriteria))
  expect_output(expect_identical(print(fit), fit),
                sprintf("Criterion %s, from start %d of 5 run (5 asked for)\n2 clusters, sizes 3, 3",
                        format(plainCriterion(fitBlocks, fit$clu, fit$clu), digits = 6), best[1]),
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

test_that("plots draw every form of fit and leave the graphics settings as they were", {
  pdf(NULL)
  on.exit(dev.off())
  before <- par(no.readonly = TRUE)
  cube <- array(c(fitBlocks, t(fitBlocks)), c(6, 6, 2),
                dimnames = list(rownames(fitBlocks), colnames(fitBlocks), c("out", "in")))
  fits <- list(
    oneMode = fitTavik(fitBlocks, 2, nStarts = 2, seed = 1),
    relations = fitTavik(cube, 2, nStarts = 2, seed = 1),
    modes = fitTavik(fitBlocks, c(2, 1), n = c(4, 2), nStarts = 2, seed = 1),
    twoMode = fitTavik(fitTwoMode, c(2, 2), nStarts = 2, seed = 1),
    oneCluster = fitTavik(fitBlocks, 1),
    separate = fitTavik(baker, 3, diagonal = "seperate", nStarts = 2, seed = 1)
  )
  for (name in names(fits)) {
    expect_identical(plot(fits[[name]]), fits[[name]], label = name)
    expect_identical(par(no.readonly = TRUE), before, label = name)
  }
  expect_silent(plot(fits$relations, what = "means", relations = "in"))
  expect_silent(plot(fits$oneMode, what = "network", labels = FALSE))
  expect_identical(errorMessage(plot(fits$relations, relations = "both")),
                   "relations: \"both\" is not a relation of the fit; its relations are \"out\", \"in\".")
  expect_identical(errorMessage(plot(fits$relations, relations = 3)),
                   "relations must be relation numbers in 1..2 or names of relations.")
})

test_that("comparing numbers of clusters gives the fits of each, checked first", {
  cmp <- compareNClu(fitBlocks, 1:3, nStarts = 3, seed = 2)
  expect_s3_class(cmp, "tavikCompare")
  expect_identical(cmp$K, 1:3)
  for (k in 1:3) {
    expect_identical(cmp$criterion[k], fitTavik(fitBlocks, k, nStarts = 3, seed = 2)$criterion)
  }
  expect_identical(lapply(attr(cmp, "fits"), `[[`, "clu")[[2]], fitTavik(fitBlocks, 2, nStarts = 3, seed = 2)$clu)
  expect_true(all(diff(cmp$criterion) <= 0))
  two <- compareNClu(fitTwoMode, list(c(1, 1), c(2, 2)), nStarts = 2, seed = 1)
  expect_identical(two$nClu, c("1,1", "2,2"))
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(two), two)
})
