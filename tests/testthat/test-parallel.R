# The parallel back-ends over a whole fit: workers started once per fit, a
# fit of short starts kept in the session, the future plan's workers, and
# the structural start keeping to a time budget.

test_that("local cores are forked once per fit and a cluster gets the problem once, however many rounds", {
  skip_on_os("windows")
  sendEveryStart()
  seen <- stepCounter()
  observeSteps(seen$observer)
  # ten rounds of four starts
  serial <- fitTavik(notesBorrowing, 3, nStarts = 40, seed = 3, control = tavikControl(roundSize = 4))
  cores <- fitTavik(notesBorrowing, 3, nStarts = 40, seed = 3, parallel = 2, control = tavikControl(roundSize = 4))
  expect_identical(seen$count("fork"), 2L)
  expect_identical(cores$search$startCriteria, serial$search$startCriteria)
  expect_identical(cores$options$workers, 2L)
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  cluster <- fitTavik(notesBorrowing, 3, nStarts = 40, seed = 3, parallel = cl, control = tavikControl(roundSize = 4))
  expect_identical(seen$count("problem"), 1L)
  expect_identical(cluster$search$startCriteria, serial$search$startCriteria)
})

test_that("a fit whose starts are too short to be worth sending runs in the session", {
  # Both rest on how long a start takes, which valgrind stretches many times over.
  skip_if(nzchar(Sys.getenv("TAVIK_UNDER_VALGRIND")), "start timings under valgrind")
  skip_on_os("windows")
  seen <- stepCounter()
  observeSteps(seen$observer)
  # a run of thirteen units takes microseconds
  short <- fitTavik(notesBorrowing, 3, nStarts = 20, seed = 4, parallel = 2)
  expect_identical(seen$count("fork"), 0L)
  expect_identical(short$options$workers, 1L)
  expect_identical(short$search$startCriteria, fitTavik(notesBorrowing, 3, nStarts = 20, seed = 4)$search$startCriteria)
  # a single start never starts workers
  sendEveryStart()
  one <- fitTavik(notesBorrowing, 3, nStarts = 1, seed = 4, parallel = 2)
  expect_identical(seen$count("fork"), 0L)
  expect_identical(one$search$nStartsRun, 1L)
})

test_that("the same seed gives the same fit through a future plan as serially", {
  skip_if_not_installed("future")
  skip_on_cran()
  sendEveryStart()
  oldPlan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oldPlan), add = TRUE)
  configs <- list(mixed = list(), independent = list(search = FALSE),
                  structural = list(strategy = "structural"))
  for (name in names(configs)) {
    args <- list(baker, 3, diagonal = "seperate", nStarts = 16, seed = 6,
                 control = c(list(roundSize = 4), configs[[name]]))
    serial <- do.call(fitTavik, args)
    viaFuture <- do.call(fitTavik, c(args, list(parallel = "future")))
    expect_identical(viaFuture$search$startCriteria, serial$search$startCriteria, label = name)
    expect_identical(viaFuture$search$startStrategies, serial$search$startStrategies, label = name)
    expect_identical(viaFuture$cluster, serial$cluster, label = name)
    expect_identical(viaFuture$options$workers, 2L, label = name)
  }
  # no random numbers are drawn in the futures: future would warn of it
  expect_no_warning(fitTavik(baker, 3, nStarts = 8, seed = 1, parallel = "future"))
})

test_that("parallel = \"future\" without the future package says what to install", {
  expect_identical(errorMessage(futureBackend(hasFuture = FALSE)),
                   paste0("parallel = \"future\" needs the future package, which is not installed; ",
                          "install it (install.packages(\"future\")) or give parallel a number of local ",
                          "cores or a cluster."))
})

test_that("a structural start keeps to the time budget: past it, the first start is a random one", {
  # 300 units: Ward's distances are made in several blocks of rows, and a
  # spent budget stops them before the first
  set.seed(5)
  x <- matrix(rpois(300^2, 2), 300)
  spent <- fitTavik(x, 3, timeLimit = 1e-9, seed = 1, control = tavikControl(strategy = "structural"))
  expect_identical(spent$search$startStrategies, "random")
  expect_identical(spent$search$nStartsRun, 1L)
  unbounded <- fitTavik(x, 3, nStarts = 1, seed = 1, control = tavikControl(strategy = "structural"))
  expect_identical(unbounded$search$startStrategies, "structural")
})

test_that("later structural starts take their distances from those made once per fit", {
  problem <- prepareModel(baker, 3, list(diagonal = "seperate", borderType = "none"))$problem
  profiles <- unitProfiles(problem)
  cache <- newPlanCache()
  for (first in c(TRUE, FALSE, FALSE)) {
    set.seed(9)
    kept <- structuralStart(problem, profiles, first, cache)
    set.seed(9)
    expect_identical(kept, structuralStart(problem, profiles, first), label = paste("first", first))
  }
  expect_identical(dim(cache$distances[[1]]), c(20L, 20L))
})

test_that("every back-end gives the serial fit for a seed, on either engine, dense or sparse", {
  skip_on_cran()
  skip_on_os("windows")
  sendEveryStart()
  # planted blocks of 60 units: structural and k-means++ starts have
  # profiles to work on, in the workers too
  m <- withr::with_seed(8, {
    planted <- sample(rep_len(1:3, 60))
    p <- ifelse(outer(planted, planted, "=="), 0.5, 0.05)
    matrix(stats::rbinom(3600, 1, p) * sample(1:3, 3600, replace = TRUE), 60)
  })
  networks <- list(
    list(name = "dense, exact", network = m, engine = "exact"),
    list(name = "dense, sums", network = m, engine = "sums"),
    list(name = "sparse, sums", network = Matrix::Matrix(m, sparse = TRUE), engine = "auto"),
    # cells that are no whole numbers go to the workers as doubles
    list(name = "dense fractions, sums", network = m / 3, engine = "sums"))
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # A worker with a socket connection of its own cannot tell which one
  # leads to this session: it takes its jobs as calls of the parallel
  # package instead of serving them itself.
  mixed <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(mixed), add = TRUE)
  port <- 11000L + Sys.getpid() %% 999L
  server <- serverSocket(port)
  on.exit(close(server), add = TRUE)
  parallel::clusterCall(mixed[1], function(port) {
    assign("own", socketConnection("localhost", port, blocking = TRUE, open = "a+b"), globalenv())
    TRUE
  }, port)
  backends <- list(fork = 2, socket = cl, socketByCalls = mixed)
  if (requireNamespace("future", quietly = TRUE)) {
    oldPlan <- future::plan(future::multisession, workers = 2)
    on.exit(future::plan(oldPlan), add = TRUE)
    # the plan's workers serve the fit over connections of their own, or
    # take a future for every job
    backends$future <- "future"
    backends$futureJobs <- "future"
    on.exit(assign("serve", TRUE, envir = futureTuning), add = TRUE)
  }
  for (case in networks) {
    fit <- function(parallel = NULL) {
      fitTavik(case$network, 3, nStarts = 16, seed = 12,
               parallel = parallel, progress = FALSE, control = tavikControl(roundSize = 4, engine = case$engine))
    }
    serial <- fit()
    expect_identical(serial$engine, if (case$engine == "exact") "exact" else "sums", label = case$name)
    expect_true(all(c("structural", "kmeanspp") %in% serial$search$startStrategies), label = case$name)
    for (name in names(backends)) {
      label <- paste(case$name, "on", name)
      futureTuning$serve <- name != "futureJobs"
      other <- fit(backends[[name]])
      futureTuning$serve <- TRUE
      expect_identical(other$options$workers, 2L, label = label)
      expect_identical(other$search$startCriteria, serial$search$startCriteria, label = label)
      expect_identical(other$search$startStrategies, serial$search$startStrategies, label = label)
      expect_identical(other$cluster, serial$cluster, label = label)
      expect_identical(other$tot.withinss, serial$tot.withinss, label = label)
    }
  }
})

test_that("perturbations sent ahead of their round give the serial fit, whether their guess held or failed", {
  skip_on_cran()
  skip_on_os("windows")
  sendEveryStart()
  # Poisson noise of 40 units: the search keeps finding lower criteria for
  # a while, so some rounds bring a gain and guesses made before them fail
  m <- withr::with_seed(8, matrix(stats::rpois(40 * 40, 2), 40))
  # Every job the forked cores run, kept in a file: a job sent on a guess
  # that failed has its starts sent again in a later job; one whose guess
  # held has them in no other.
  guesses <- c(held = 0L, failed = 0L)
  cases <- expand.grid(workers = 2:3, seed = 1:3)
  for (i in seq_len(nrow(cases))) {
    label <- sprintf("%d workers, seed %d", cases$workers[i], cases$seed[i])
    fit <- function(parallel = NULL) {
      fitTavik(m, 4, nStarts = 60, seed = cases$seed[i], parallel = parallel, progress = FALSE, control = tavikControl(roundSize = 4))
    }
    serial <- fit()
    jobs <- withr::local_tempdir()
    other <- withr::with_options(list(tavik.observer = jobRecorder(jobs)), fit(cases$workers[i]))
    ran <- lapply(list.files(jobs, full.names = TRUE), readRDS)
    for (job in ran[vapply(ran, function(job) job$guessed, NA)]) {
      again <- sum(vapply(ran, function(other) any(job$index %in% other$index), NA)) > 1L
      guesses[if (again) "failed" else "held"] <- guesses[if (again) "failed" else "held"] + 1L
    }
    expect_identical(other$search$startCriteria, serial$search$startCriteria, label = label)
    expect_identical(other$search$startStrategies, serial$search$startStrategies, label = label)
    expect_identical(other$cluster, serial$cluster, label = label)
  }
  # both ways of settling a guess were taken
  expect_gt(guesses[["failed"]], 0L)
  expect_gt(guesses[["held"]], 0L)
})

test_that("structural and k-means++ starts on sparse profiles take the fit's cached distances and norms", {
  # Small sparse networks get dense profiles: this one is taken as large.
  tuning <- scaleTuning
  saved <- tuning$smallDenseCells
  tuning$smallDenseCells <- 0
  on.exit(tuning$smallDenseCells <- saved, add = TRUE)
  m <- withr::with_seed(3, matrix(stats::rbinom(50 * 50, 1, 0.2) * sample(1:4, 2500, replace = TRUE), 50))
  problem <- prepareModel(Matrix::Matrix(m, sparse = TRUE), 3,
                                  list(diagonal = "ignore", borderType = "none", engine = "auto"))$problem
  expect_null(problem$M)
  cache <- newPlanCache()
  profiles <- cachedProfiles(cache, problem)
  expect_s3_class(profiles, "sparseProfiles")
  expect_identical(attr(profiles[[1]], "squaredNorms"), Matrix::rowSums(profiles[[1]]^2))
  plain <- sparseProfiles(problem)
  for (first in c(TRUE, FALSE, FALSE)) {
    set.seed(9)
    kept <- structuralStart(problem, profiles, first, cache)
    set.seed(9)
    expect_identical(kept, structuralStart(problem, plain, first), label = paste("first", first))
  }
  expect_identical(dim(cache$distances[[1]]), c(50L, 50L))
  set.seed(4)
  kept <- kmeansppStart(problem, profiles)
  set.seed(4)
  expect_identical(kept, kmeansppStart(problem, plain))
  # a spent budget gives the structural start up
  expect_null(structuralStart(problem, plain, TRUE, newPlanCache(), deadline = 0))
})
