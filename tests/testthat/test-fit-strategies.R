# Start strategies and the perturbation search: every cluster filled, the
# structural start against Ward's method written out, k-means++ seeding on
# exact blocks, perturbations of the best partition, seeds and workers, and
# the checks of the new arguments.

# A problem as the routines take it, for the strategies' own functions.
routineProblem <- function(x, n = nrow(x), nClu, diagonal = "same", w = array(1, c(dim(x), 1))) {
  list(M = array(x, c(dim(x), 1)), W = w, n = as.integer(n), nClu = as.integer(nClu),
       K = sum(nClu), diagonal = diagonal)
}

test_that("every start and every perturbation fills every cluster of its own mode", {
  # mode 2 has as many clusters as units, mode 3 a single cluster
  n <- c(7L, 5L, 3L)
  nClu <- c(3L, 5L, 1L)
  networks <- list(uneven = matrix((seq_len(225) * 7) %% 11, 15), constant = matrix(1, 15, 15))
  for (name in names(networks)) {
    problem <- routineProblem(networks[[name]], n, nClu, diagonal = "ignore")
    profiles <- unitProfiles(problem)
    set.seed(3)
    for (draw in 1:15) {
      starts <- list(structuralFirst = structuralStart(problem, profiles, first = TRUE),
                     structuralLater = structuralStart(problem, profiles, first = FALSE),
                     kmeanspp = kmeansppStart(problem, profiles))
      for (share in c(0.01, 0.5, 1)) {
        starts[[paste("perturbed", share)]] <- perturbPartition(starts$kmeanspp, n, nClu, share)
      }
      for (kind in names(starts)) {
        # fromRoutineClu() fails on a unit outside the clusters of its mode
        labels <- fromRoutineClu(starts[[kind]], n, nClu)
        filled <- all(vapply(1:3, function(m) setequal(labels[[m]], seq_len(nClu[m])), logical(1)))
        expect_true(filled, label = paste(name, kind))
      }
    }
  }
})

test_that("a structural start is Ward's method on the units' rows and columns, mode by mode", {
  x <- fitPlanted
  ward <- function(profiles, k) stats::cutree(stats::hclust(stats::dist(profiles), "ward.D2"), k)
  offDiagonal <- x
  diag(offDiagonal) <- mean(x[row(x) != col(x)])
  cases <- list(
    list(diagonal = "same", k = 3L, expected = ward(cbind(x, t(x)), 3)),
    list(diagonal = "same", k = 5L, expected = ward(cbind(x, t(x)), 5)),
    # the cell of a unit with itself counts as the mean of the other cells
    list(diagonal = "ignore", k = 4L, expected = ward(cbind(offDiagonal, t(offDiagonal)), 4)))
  for (case in cases) {
    problem <- routineProblem(x, nClu = case$k, diagonal = case$diagonal)
    start <- structuralStart(problem, unitProfiles(problem), first = TRUE)
    expect_true(samePartition(start, case$expected), label = paste(case$diagonal, case$k))
  }
  # two modes: the rows on their rows, the columns on their columns, as the
  # fit sets the network up
  rect <- x[1:18, 19:30]
  setup <- prepareModel(rect, c(3, 2), list(diagonal = "same", borderType = "none"))
  start <- structuralStart(setup$problem, unitProfiles(setup$problem), first = TRUE)
  labels <- fromRoutineClu(start, c(18L, 12L), c(3L, 2L))
  expect_true(samePartition(labels[[1]], ward(rect, 3)))
  expect_true(samePartition(labels[[2]], ward(t(rect), 2)))
})

test_that("profiles weigh cells as the criterion does: a cell of weight 0 changes no start", {
  x <- fitPlanted
  w <- array(1, c(30, 30, 1))
  w[5, , 1] <- 0
  changed <- x
  changed[5, ] <- 100
  for (strategy in c("structural", "kmeanspp")) {
    starts <- lapply(list(x, changed), function(net) {
      problem <- routineProblem(net, nClu = 3L, w = w)
      profiles <- unitProfiles(problem)
      set.seed(8)
      if (strategy == "structural") structuralStart(problem, profiles, first = FALSE) else
        kmeansppStart(problem, profiles)
    })
    expect_identical(starts[[2]], starts[[1]], label = strategy)
  }
})

test_that("huge or tiny values and weights change no structural or k-means++ start", {
  # Powers of two scale every value exactly, so the starts must be those of
  # the unscaled network; before the profiles were scaled, squared distances
  # of such values overflowed and Ward's tree was garbage.
  x <- fitPlanted
  w <- array(1, c(30, 30, 1))
  w[3, , 1] <- 4
  cases <- list(
    list(name = "values 2^500", x = x * 2^500, w = w),
    list(name = "values 2^-600", x = x * 2^-600, w = w),
    list(name = "weights 2^996", x = x, w = w * 2^996),
    list(name = "both", x = x * 2^450, w = w * 2^900))
  startsOf <- function(net, weights) {
    problem <- routineProblem(net, nClu = 4L, w = weights)
    profiles <- unitProfiles(problem)
    set.seed(12)
    list(first = structuralStart(problem, profiles, first = TRUE),
         later = structuralStart(problem, profiles, first = FALSE),
         kmeanspp = kmeansppStart(problem, profiles))
  }
  expected <- startsOf(x, w)
  for (case in cases) expect_identical(startsOf(case$x, case$w), expected, label = case$name)
})

test_that("fits of huge values and weights end in a result, never a crash", {
  cases <- list(
    list(name = "notesBorrowing, weights 1e300", network = notesBorrowing, nClu = 3, weights = 1e300),
    list(name = "5 x 5 times 1e150", network = matrix(1:25, 5) * 1e150, nClu = 2, weights = NULL),
    list(name = "4 x 4 times 1e150", network = matrix(c(1, 7, 2, 9, 4, 4, 8, 1, 3, 6, 5, 2, 9, 1, 7, 3), 4) * 1e150,
         nClu = 3, weights = NULL),
    list(name = "baker, weights 1e300", network = baker, nClu = 3, weights = 1e300))
  for (case in cases) {
    fit <- fitTavik(case$network, case$nClu, weights = case$weights, nStarts = 4, seed = 1)
    expect_true(is.finite(fit$tot.withinss), label = case$name)
    expect_setequal(fit$cluster, seq_len(case$nClu))
  }
  # scaled by powers of two, the fit is the fit of the plain network
  ref <- fitTavik(notesBorrowing, 3, nStarts = 6, seed = 2)
  scaled <- fitTavik(notesBorrowing, 3, weights = 2^996, nStarts = 6, seed = 2)
  expect_identical(scaled$cluster, ref$cluster)
  expect_identical(scaled$tot.withinss, ref$tot.withinss * 2^996)
})

test_that("a start that does not fill exactly the clusters asked for never reaches a routine", {
  cases <- list(
    list(clu = c(0L, 1L, 2L, 2L, 1L, 0L), why = "2 units outside the 2 clusters of mode 1 and 2 of them filled"),
    list(clu = c(0L, 0L, 0L, 0L, 0L, 0L), why = "0 units outside the 2 clusters of mode 1 and 1 of them filled"),
    list(clu = c(0L, 1L, 0L), why = "3 cluster numbers for 6 units"),
    list(clu = c(0L, 1L, NA, 0L, 1L, 0L), why = "6 cluster numbers for 6 units"))
  for (case in cases) {
    expect_identical(errorMessage(checkStartFilled(case$clu, 6L, 2L, "structural", 1L)),
                     paste0("internal error: structural start 1 has ", case$why,
                            "; it was stopped before the clustering routine. Please report this."))
  }
  expect_silent(checkStartFilled(c(0L, 1L, 1L, 2L, 3L, 3L), c(3L, 3L), c(2L, 2L), "random", 4L))
  # a strategy gone wrong (here Ward's labels shifted by one) is stopped in
  # the planner, before any run of the clustering routine
  counter <- routineCounter()
  observeSteps(counter$observer)
  shifted <- function(p, k, chosen = NULL, distances = NULL) wardLabels(p, k, chosen, distances) + 1L
  message <- withr::with_options(list(tavik.wardLabels = shifted), errorMessage(
    fitTavik(fitBlocks, 2, nStarts = 2, control = tavikControl(strategy = "structural"))))
  expect_match(message, "internal error: structural start 1 has 3 units outside the 2 clusters of mode 1",
               fixed = TRUE)
  expect_identical(counter$runs, 0L)
})

test_that("k-means++ seeding puts one centre in every group of exactly equal units", {
  # four groups of units with identical rows and columns: once a group holds
  # a centre, its units are at distance 0 and cannot be drawn again
  group <- rep(1:4, c(5, 2, 6, 3))[c(3, 9, 14, 1, 7, 16, 11, 4, 12, 6, 2, 15, 8, 13, 5, 10)]
  blocks <- matrix(c(1, 4, 0, 2, 3, 0, 5, 1, 2, 2, 0, 6, 1, 5, 3, 0), 4)
  x <- blocks[group, group]
  problem <- routineProblem(x, nClu = 4L)
  profiles <- unitProfiles(problem)
  set.seed(5)
  for (draw in 1:20) {
    expect_true(samePartition(kmeansppStart(problem, profiles), group))
  }
})

test_that("structural and k-means++ starts keep to a deadline: given up once it has passed, unchanged before", {
  tuning <- scaleTuning
  saved <- tuning$smallDenseCells
  on.exit(tuning$smallDenseCells <- saved, add = TRUE)
  m <- withr::with_seed(6, matrix(stats::rbinom(40 * 40, 1, 0.2) * sample(1:4, 1600, replace = TRUE), 40))
  # dense profiles, and sparse ones (a small sparse network taken as large)
  forms <- list(dense = list(x = m, smallCells = saved),
                sparse = list(x = Matrix::Matrix(m, sparse = TRUE), smallCells = 0))
  for (form in names(forms)) {
    tuning$smallDenseCells <- forms[[form]]$smallCells
    problem <- prepareModel(forms[[form]]$x, 4, list(diagonal = "ignore", borderType = "none",
                                                     engine = "auto"))$problem
    cache <- newPlanCache()
    profiles <- cachedProfiles(cache, problem)
    starts <- list(
      kmeanspp = function(deadline) kmeansppStart(problem, profiles, deadline),
      structural = function(deadline) structuralStart(problem, profiles, TRUE, NULL, deadline),
      # its distances already made: the clustering of the mode is still given up
      structuralCached = function(deadline) structuralStart(problem, profiles, TRUE, cache, deadline))
    set.seed(2)
    structuralStart(problem, profiles, TRUE, cache)
    for (kind in names(starts)) {
      label <- paste(form, kind)
      set.seed(5)
      unbounded <- starts[[kind]](Inf)
      expect_false(is.null(unbounded), label = label)
      set.seed(5)
      expect_identical(starts[[kind]](now() + 3600), unbounded, label = label)
      expect_null(starts[[kind]](now() - 1), label = label)
    }
  }
  # in a fit: a spent budget gives a k-means++ first start up for a random one
  spent <- fitTavik(m, 3, timeLimit = 1e-9, seed = 1, control = tavikControl(strategy = "kmeanspp"))
  expect_identical(spent$search$startStrategies, "random")
  expect_identical(fitTavik(m, 3, nStarts = 1, seed = 1, control = tavikControl(strategy = "kmeanspp"))$
                     search$startStrategies, "kmeanspp")
})

test_that("a perturbation moves the share of units asked for, each within its mode", {
  n <- c(40L, 20L, 5L)
  nClu <- c(2L, 4L, 1L)
  base <- c(rep(0:1, 20), rep(2:5, 5), rep(6L, 5))
  set.seed(11)
  for (share in c(0.25, 0.01)) {
    for (draw in 1:10) {
      perturbed <- perturbPartition(base, n, nClu, share)
      moved <- perturbed != base
      # no cluster can empty here, so exactly round(share * units) move
      expect_identical(c(sum(moved[1:40]), sum(moved[41:60])),
                       as.integer(pmax(1, round(share * c(40, 20)))))
      expect_false(any(moved[61:65]))
      expect_true(all(perturbed[1:40] %in% 0:1) && all(perturbed[41:60] %in% 2:5))
    }
  }
  # one unit per cluster: every move empties a cluster, which gets a unit back
  perturbed <- perturbPartition(0:3, 4L, 4L, 0.5)
  expect_setequal(perturbed, 0:3)
})

test_that("the search perturbs the best partition of the rounds before, and keeps only lower criteria", {
  # fit, seen, results and cf
  list2env(tracedPlantedFit(nStarts = 30, seed = 4, control = list(roundSize = 6, perturbShare = 0.2)), environment())
  x <- fitPlanted
  expect_length(seen, 30)
  # every start ran from the partition recorded for it
  expect_identical(fit$search$startCriteria, cf)
  expect_identical(fit$search$startStrategies[1:6],
                   c("structural", "kmeanspp", "random", "kmeanspp", "random", "kmeanspp"))
  perturbed <- which(fit$search$startStrategies == "perturbation")
  expect_true(length(perturbed) >= 12 && all(perturbed > 6))
  # the best start after each round, and the rounds in a row before round
  # `round` after which it stayed the same
  bestAfter <- vapply(1:5, function(round) which.min(cf[seq_len(6 * round)]), integer(1))
  staleBefore <- function(round) {
    stale <- 0L
    if (round > 2L) for (r in 2:(round - 1L)) {
      stale <- if (bestAfter[r] == bestAfter[r - 1L]) stale + 1L else 0L
    }
    stale
  }
  stales <- vapply(2:5, staleBefore, integer(1))
  expect_true(any(stales > 0L))
  for (s in perturbed) {
    round <- (s - 1L) %/% 6L + 1L
    base <- bestAfter[round - 1L]
    # a fifth of the thirty units moved away from the best partition so far,
    # 15% more for every round in a row that found nothing better
    moved <- as.integer(round(30 * min(1, 0.2 * 1.15^staleBefore(round))))
    expect_identical(sum(seen[[s]] != results[[base]]), moved, label = paste("start", s))
  }
  expect_identical(fit$search$bestStart, which.min(cf))
  expect_identical(unname(fit$cluster), results[[which.min(cf)]] + 1L)
  expect_identical(fit$search$bestStrategy, fit$search$startStrategies[which.min(cf)])
  # without the search, or with fresh starts only, nothing is perturbed
  for (control in list(list(search = FALSE), list(freshShare = 1))) {
    plain <- fitTavik(x, 3, nStarts = 20, seed = 4, control = c(list(roundSize = 4), control))
    expect_false(any(plain$search$startStrategies == "perturbation"))
  }
})

test_that("a search stuck for restartRounds rounds begins again from a fresh start, keeping the best", {
  size <- 4L
  # fit, seen, results and cf
  list2env(tracedPlantedFit(nStarts = 48, seed = 4,
                            control = list(roundSize = size, perturbShare = 0.2, restartRounds = 2)), environment())
  x <- fitPlanted
  expect_identical(fit$search$startCriteria, cf)
  # The base of every round's perturbations and the stale rounds before it,
  # played through as the search keeps them: the better of the base and the
  # round's best, and after two stale rounds the best fresh start since the
  # search last began that is not the base.
  firstOf <- function(starts) starts[which.min(cf[starts])]
  base <- stale <- integer(13)
  chain <- NA_integer_
  count <- 0L
  restarts <- 0L
  fresh <- integer(0)
  for (round in 1:12) {
    starts <- (round - 1L) * size + seq_len(size)
    best <- firstOf(starts)
    before <- chain
    chain <- if (is.na(before)) best else firstOf(sort(c(before, best)))
    count <- if (!is.na(before) && chain == before) count + 1L else 0L
    # the round's best fresh start, unless it became the base
    roundFresh <- starts[fit$search$startStrategies[starts] != "perturbation"]
    if (length(roundFresh) && firstOf(roundFresh) != chain) fresh <- c(fresh, firstOf(roundFresh))
    if (count >= 2L && length(fresh)) {
      chain <- firstOf(fresh)
      fresh <- integer(0)
      count <- 0L
      restarts <- restarts + 1L
    }
    base[round + 1L] <- chain
    stale[round + 1L] <- count
  }
  expect_gt(restarts, 0L)
  expect_identical(fit$search$restarts, restarts)
  for (s in which(fit$search$startStrategies == "perturbation")) {
    round <- (s - 1L) %/% size + 1L
    moved <- as.integer(round(30 * min(1, 0.2 * 1.15^stale[round])))
    expect_identical(sum(seen[[s]] != results[[base[round]]]), moved, label = paste("start", s))
  }
  # The fit's best is the best of all starts, whatever chain found it.
  expect_identical(fit$search$bestStart, which.min(cf))
  expect_identical(unname(fit$cluster), results[[which.min(cf)]] + 1L)
  expect_true(any(grepl(sprintf("the search began again %d times$", restarts), capture.output(summary(fit)))))
  # Never with Inf, nor without the search.
  for (control in list(list(restartRounds = Inf), list(restartRounds = 1, search = FALSE))) {
    again <- fitTavik(x, 3, nStarts = 48, seed = 4, control = c(list(roundSize = size), control))
    expect_identical(again$search$restarts, 0L)
  }
})

test_that("every strategy gives the same fit from the same seed, serially and on 2 workers", {
  sendEveryStart()
  configs <- list(mixed = list(), random = list(strategy = "random"),
                  structural = list(strategy = "structural"), kmeanspp = list(strategy = "kmeanspp"),
                  independent = list(search = FALSE), restarts = list(restartRounds = 1))
  fitWith <- function(config, ...) {
    fitTavik(baker, 3, diagonal = "seperate", nStarts = 16, seed = 6, ...,
             control = c(list(roundSize = 4), config))
  }
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  for (name in names(configs)) {
    serial <- fitWith(configs[[name]])
    runs <- list(again = fitWith(configs[[name]]), cluster = fitWith(configs[[name]], parallel = cl))
    if (.Platform$OS.type != "windows") runs$cores <- fitWith(configs[[name]], parallel = 2)
    for (run in names(runs)) {
      label <- paste(name, run)
      expect_identical(runs[[run]]$search$startCriteria, serial$search$startCriteria, label = label)
      expect_identical(runs[[run]]$search$startStrategies, serial$search$startStrategies, label = label)
      expect_identical(runs[[run]]$cluster, serial$cluster, label = label)
    }
  }
  # a two-mode network, on the cluster
  serial <- fitTavik(davis, c(3, 3), nStarts = 12, seed = 2, control = tavikControl(roundSize = 3))
  expect_identical(fitTavik(davis, c(3, 3), nStarts = 12, seed = 2, parallel = cl, control = tavikControl(roundSize = 3))$cluster,
                   serial$cluster)
})

test_that("print, summary and compareNClu() tell and take the strategies", {
  fit <- fitTavik(fitPlanted, 3, start = attr(fitPlanted, "planted"), nStarts = 3, seed = 1)
  expect_identical(fit$search$startStrategies, c("given", "structural", "kmeanspp"))
  expect_identical(summary(fit)$strategyCounts,
                   c(given = 1L, structural = 1L, kmeanspp = 1L, random = 0L, perturbation = 0L, spectral = 0L))
  expect_output(print(fit), sprintf("Best from %s; starts run: 1 given, 1 structural, 1 k-means++",
                                    c(given = "the given start", structural = "a structural start",
                                      kmeanspp = "a k-means++ start")[[fit$search$bestStrategy]]), fixed = TRUE)
  expect_output(print(summary(fitTavik(baker, 2, nStarts = 3, control = tavikControl(strategy = "KMeansPP", search = FALSE)))),
                "Best from a k-means++ start; starts run: 3 k-means++", fixed = TRUE)
  cmp <- compareNClu(baker, 2:3, nStarts = 4, seed = 1, control = tavikControl(strategy = "random", search = FALSE))
  expect_identical(lapply(attr(cmp, "fits"), function(f) f$search$startStrategies), list(rep("random", 4), rep("random", 4)))
})

test_that("wrong strategy and search arguments are refused before any routine runs", {
  cases <- list(
    failingCall(fitTavik(fitBlocks, 2, control = tavikControl(strategy = "best")),
                "strategy must be one of \"mixed\", \"random\", \"structural\", \"kmeanspp\", \"spectral\" in any letter case; it is \"best\"."),
    failingCall(fitTavik(fitBlocks, 2, control = tavikControl(strategy = c("random", "structural"))),
                "strategy must be one of \"mixed\", \"random\", \"structural\", \"kmeanspp\", \"spectral\"; it is a character vector of length 2."),
    failingCall(fitTavik(fitBlocks, 2, control = tavikControl(search = "yes")), "search must be TRUE or FALSE; it is a character vector of length 1."),
    failingCall(fitTavik(fitBlocks, 2, control = tavikControl(perturbShare = 0)),
                "perturbShare must be a share of units above 0 and at most 1, or two such shares (the range a share is drawn from); it is 0."),
    failingCall(fitTavik(fitBlocks, 2, control = tavikControl(perturbShare = c(0.2, 1.5))),
                "perturbShare must be a share of units above 0 and at most 1, or two such shares (the range a share is drawn from); it is 0.2, 1.5."),
    failingCall(fitTavik(fitBlocks, 2, control = tavikControl(perturbShare = c(0.1, 0.2, 0.3))),
                "perturbShare must be a share of units above 0 and at most 1, or two such shares (the range a share is drawn from); it is a double vector of length 3."),
    failingCall(fitTavik(fitBlocks, 2, control = tavikControl(perturbShare = c(0.4, 0.2))),
                "perturbShare gives the range a share is drawn from, lowest first; it is 0.4, 0.2."),
    failingCall(fitTavik(fitBlocks, 2, control = tavikControl(freshShare = 1.5)), "freshShare must be a number from 0 to 1; it is 1.5."),
    failingCall(fitTavik(fitBlocks, 2, control = tavikControl(freshShare = NA_real_)), "freshShare must be a number from 0 to 1; it is NA."),
    failingCall(fitTavik(fitBlocks, 2, control = tavikControl(roundSize = 0)), "roundSize must be a whole number of at least 1; it is 0."),
    failingCall(fitTavik(fitBlocks, 2, control = tavikControl(restartRounds = 0)),
                "restartRounds must be a whole number of at least 1, or Inf; it is 0."),
    failingCall(fitTavik(fitBlocks, 2, control = tavikControl(restartRounds = c(5, 10))),
                "restartRounds must be a whole number of at least 1, or Inf; it is a double vector of length 2."),
    failingCall(compareNClu(fitBlocks, 2:3, control = tavikControl(strategy = "ward")),
                "strategy must be one of \"mixed\", \"random\", \"structural\", \"kmeanspp\", \"spectral\" in any letter case; it is \"ward\".")
  )
  counter <- routineCounter()
  observeSteps(counter$observer)
  for (row in cases) expect_identical(errorMessage(eval(row$expr)), row$message)
  expect_identical(counter$runs, 0L)
  # a start that runs no pass is named by its strategy
  for (strategy in c("mixed", "structural", "kmeanspp")) {
    expect_match(errorMessage(fitTavik(fitBlocks, 2,
                                       nStarts = 2, control = tavikControl(strategy = strategy), bounds = tavikBounds("outside", lower = -Inf, upper = Inf))),
                 paste("the criterion of", if (strategy == "kmeanspp") "k-means++" else "structural",
                       "start 1 is Inf"), fixed = TRUE)
  }
})

test_that("perturbations grow while rounds bring nothing better, then start again near the best", {
  run <- list(perturbShare = c(0.15, 0.4))
  share <- function(stale) perturbationShare(list(u = 0.5), run, stale)$share
  shares <- vapply(0:17, share, numeric(1))
  expect_identical(shares[1L], 0.275)
  expect_true(all(diff(shares[1:7]) > 0))
  # seven stale rounds take the top of the default range to every unit; the
  # eighth starts from the range asked for again
  expect_equal(shares[8L], (0.15 * 1.15^7 + 1) / 2)
  expect_identical(shares[9L], shares[1L])
  expect_identical(shares[10:18], shares[2:10])
})
