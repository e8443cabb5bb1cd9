# The default search (no nStarts, no timeLimit, no start): it ends after the
# control's stopRounds rounds in a row without a lower criterion, decided in
# round order, within a budget; nStarts and timeLimit keep their meaning.

# The best criterion of every round of a fit's starts, and the rounds in a
# row at its end that did not lower the best of the rounds before them.
roundBests <- function(fit, roundSize = 8L) {
  cf <- fit$search$startCriteria
  vapply(split(cf, (seq_along(cf) - 1L) %/% roundSize), min, numeric(1), na.rm = TRUE)
}
staleTail <- function(bests) {
  gains <- which(bests < c(Inf, cummin(bests)[-length(bests)]))
  length(bests) - max(gains)
}

# Blocks of constant values: the first round finds the planted partition,
# and no later round can lower it.
plantedConstant <- local({
  group <- rep(1:3, c(4, 5, 6))
  level <- matrix(c(5, 1, 0, 2, 6, 1, 0, 3, 7), 3)
  x <- level[group, group]
  diag(x) <- 0
  x
})

test_that("the default search ends once it has stopped gaining, later on a network where it keeps gaining", {
  stopAfter <- function(S) tavikControl(stopRounds = S)
  easy <- fitTavik(plantedConstant, 3, seed = 1, control = stopAfter(6))
  expect_identical(easy$search$stopped, "noGain")
  # round 1 gains, then 6 rounds without a lower criterion
  expect_identical(easy$search$nStartsRun, 7L * 8L)
  expect_identical(easy$options$stopRounds, 6L)
  short <- fitTavik(plantedConstant, 3, seed = 1, control = list(stopRounds = 2))
  expect_identical(short$search$nStartsRun, 3L * 8L)
  expect_identical(short$cluster, easy$cluster)

  hard <- fitTavik(lesMiserables, 8, seed = 1, control = stopAfter(6))
  expect_identical(hard$search$stopped, "noGain")
  bests <- roundBests(hard)
  expect_identical(staleTail(bests), 6L)
  expect_gt(hard$search$nStartsRun, easy$search$nStartsRun)
  expect_equal(hard$tot.withinss, min(bests), tolerance = 1e-12)
  # with fewer rounds allowed it ends earlier, never lower
  quick <- fitTavik(lesMiserables, 8, seed = 1, control = stopAfter(2))
  expect_lt(quick$search$nStartsRun, hard$search$nStartsRun)
  expect_gte(quick$tot.withinss, hard$tot.withinss)
  expect_identical(staleTail(roundBests(quick)), 2L)
  # the default call: the control's count, within the default budget
  default <- fitTavik(plantedConstant, 3, seed = 1)
  expect_identical(default$options$stopRounds, formals(tavikControl)$stopRounds)
  expect_identical(default$options$timeLimit, tavik:::defaultSearch$seconds)
  expect_true(default$search$stopped %in% c("noGain", "timeLimit"))
})

test_that("a seed gives the same default fit twice, serially and on 2 forked cores", {
  skip_on_os("windows")
  sendEveryStart()
  cases <- list(list(x = notesBorrowing, k = 3), list(x = lesMiserables, k = 6),
                list(x = davis, k = c(3, 3)))
  for (case in cases) {
    control <- tavikControl(stopRounds = 8)
    serial <- fitTavik(case$x, case$k, seed = 7, control = control)
    again <- fitTavik(case$x, case$k, seed = 7, control = control)
    forked <- fitTavik(case$x, case$k, seed = 7, control = control, parallel = 2)
    expect_identical(forked$options$workers, 2L)
    for (other in list(again, forked)) {
      expect_identical(other$cluster, serial$cluster)
      expect_identical(other$tot.withinss, serial$tot.withinss)
      expect_identical(other$search$startCriteria, serial$search$startCriteria)
      expect_identical(other$search$startStrategies, serial$search$startStrategies)
      expect_identical(other$search$bestStart, serial$search$bestStart)
      expect_identical(other$search$stopped, "noGain")
    }
  }
})

test_that("nStarts runs that many starts, timeLimit spends its budget, and a start runs alone", {
  fixed <- fitTavik(lesMiserables, 6, nStarts = 30, seed = 2)
  expect_identical(fixed$search$nStartsRun, 30L)
  expect_identical(fixed$search$stopped, "allStarts")
  # a fixed count is the same search as before: the default stops it early
  long <- fitTavik(lesMiserables, 6, nStarts = 2000, seed = 2)
  adaptive <- fitTavik(lesMiserables, 6, seed = 2, control = tavikControl(stopRounds = 10))
  expect_lt(adaptive$search$nStartsRun, 2000L)
  expect_identical(adaptive$search$startCriteria,
                   long$search$startCriteria[seq_along(adaptive$search$startCriteria)])
  budget <- fitTavik(plantedConstant, 3, timeLimit = 0.3, seed = 2)
  expect_identical(budget$search$stopped, "timeLimit")
  expect_gt(budget$search$nStartsRun, 1L)
  # the budget is spent, less the moment kept for building the result (a
  # few times one criterion: well under a millisecond here)
  expect_gte(budget$search$elapsed, 0.25)
  expect_identical(budget$options$timeLimit, 0.3)
  # one cluster has one partition
  one <- fitTavik(plantedConstant, 1, seed = 2)
  expect_identical(one$search$nStartsRun, 1L)
  expect_identical(one$search$stopped, "allStarts")
  given <- fitTavik(plantedConstant, start = rep(1:3, 5))
  expect_identical(given$search$nStartsRun, 1L)
  expect_identical(given$search$stopped, "allStarts")
  expect_error(tavikControl(stopRounds = 0), "stopRounds must be a whole number of at least 1, or Inf")
})

test_that("print, summary and glance tell how the search ended", {
  fits <- list(
    noGain = fitTavik(plantedConstant, 3, seed = 1, control = tavikControl(stopRounds = 4)),
    allStarts = fitTavik(plantedConstant, 3, nStarts = 5, seed = 1),
    timeLimit = fitTavik(plantedConstant, 3, timeLimit = 0.05, seed = 1))
  said <- c(noGain = "Search stopped after 4 rounds without a lower criterion \\([0-9.]+ s\\)",
            allStarts = "Search ended when all 5 starts had run",
            timeLimit = "Search ended at the time limit of 0.05 s")
  for (name in names(fits)) {
    expect_output(print(fits[[name]]), said[[name]], label = name)
    expect_output(print(summary(fits[[name]])), said[[name]], label = name)
    # the default search asks for no count
    expect_output(print(fits[[name]]), if (name == "noGain") "[0-9] run\n" else "run \\([0-9]+ asked for\\)",
                  label = name)
    expect_identical(fits[[name]]$search$stopped, name)
    expect_identical(as.data.frame(generics::glance(fits[[name]]))$stopped, name)
  }
})
