# A long clustering call interrupted from outside: the interrupt must reach R
# as R's own interrupt condition, and the session must go on. The call runs
# in a child R process, which gets SIGINT while it is inside the native loop.

# Waits (up to `startSeconds`) until the child marks "started", lets it run
# `pause` seconds into its call, interrupts it and waits for it to end; the
# child is killed should the test end first. Returns the child's markers
# and output, or NULL when it did not start (or, with `mustStillRun`, ended
# before the interrupt), which the expectations here record.
interruptChild <- function(child, startSeconds, pause, mustStillRun = FALSE, env = parent.frame()) {
  markers <- waitFor(child, function(m) "started" %in% m, startSeconds)
  pid <- childPid(markers)
  withr::defer(if (!is.na(pid) && !file.exists(child$status)) tools::pskill(pid, tools::SIGKILL),
               envir = env)
  expect_true("started" %in% markers, info = paste(readLines(child$output), collapse = "\n"))
  if (!("started" %in% markers)) return(NULL)
  Sys.sleep(pause)
  if (mustStillRun) {
    expect_false(file.exists(child$status), info = "the child ended before the interrupt")
    if (file.exists(child$status)) return(NULL)
  }
  tools::pskill(pid, tools::SIGINT)
  waitFor(child, function(m) FALSE, 120)
  list(markers = readMarkers(child), output = paste(readLines(child$output, warn = FALSE), collapse = "\n"))
}

test_that("an interrupt during a long clustering call reaches R as an interrupt and the session goes on", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  # One call with 4000 units in 2000 clusters: every pass costs each unit in
  # every cluster of its mode over its whole row and column, so a single pass
  # runs for seconds and the call for many passes. The interrupt must stop
  # it from inside the native loop: were it seen only once the call had
  # returned, the call would finish first and "finished" would be marked.
  child <- startChild(c(
    "set.seed(1)",
    "N <- 4000L; K <- 2000L",
    "M <- array(sample(0:5, N * N, replace = TRUE), c(N, N, 1L))",
    "W <- array(1, dim(M))",
    "clu <- sample(rep_len(seq_len(K) - 1L, N))",
    "mark('started')",
    "outcome <- tryCatch({",
    "  tavik(M, clu, W, N, K)",
    "  'finished'",
    "}, interrupt = function(e) paste('caught', class(e)[1]))",
    "mark(outcome)",
    "small <- tavik(array(c(0, 5, 5, 0), c(2, 2, 1)), c(0L, 1L), array(1, c(2, 2, 1)), 2L, 2L)",
    "mark('after', small$bestCf)"), dir)
  # Let it get into the call before the interrupt; the child then marks the
  # outcome, runs one more call, and exits.
  ended <- interruptChild(child, 300, 1, mustStillRun = TRUE)
  if (is.null(ended)) return(invisible())
  markers <- ended$markers
  output <- ended$output
  expect_true("caught interrupt" %in% markers, info = paste(c(markers, output), collapse = "\n"))
  expect_true("after 0" %in% markers, info = output)
  status <- if (file.exists(child$status)) readLines(child$status, warn = FALSE) else "still running"
  expect_identical(status, "0")
})

test_that("an interrupted fit on a socket cluster leaves the cluster able to serve the next fit", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  # The fit runs its starts on the cluster's workers; the interrupt reaches
  # the session while it waits for their replies, which are still on their
  # way when the next fit begins.
  child <- startChild(c(
    "set.seed(1)",
    "x <- matrix(sample(0:9, 250^2, replace = TRUE), 250)",
    # every start goes to the workers, however short
    "assign('minSendSeconds', 0, envir = tavik:::parallelTuning)",
    "cl <- parallel::makeCluster(2)",
    "fit <- fitTavik(x, 3, nStarts = 2, seed = 1, parallel = cl)",
    "mark('started')",
    "outcome <- tryCatch({",
    "  fitTavik(x, 6, timeLimit = 8, seed = 1, parallel = cl)",
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    "mark(outcome)",
    "after <- tryCatch(fitTavik(x, 3, nStarts = 4, seed = 2, parallel = cl)$search$nStartsRun,",
    "                  error = function(e) conditionMessage(e))",
    "mark('after', after)",
    "parallel::stopCluster(cl)"), dir)
  ended <- interruptChild(child, 120, 2)
  if (is.null(ended)) return(invisible())
  markers <- ended$markers
  output <- ended$output
  expect_true("interrupted" %in% markers, info = paste(c(markers, output), collapse = "\n"))
  expect_true("after 4" %in% markers, info = paste(c(markers, output), collapse = "\n"))
})

test_that("an interrupted fit keeps its best so far for lastFit(), serially and on forked cores", {
  skip_on_cran()
  skip_on_os("windows")
  cases <- list(serial = "NULL", cores = "2")
  for (name in names(cases)) {
    dir <- withr::local_tempdir()
    saved <- file.path(dir, "saved.rds")
    # A fit of an hour, interrupted after a few seconds; the caller's handler
    # still sees the interrupt, and saves what lastFit() holds.
    child <- startChild(c(
      "set.seed(2)",
      "x <- matrix(rpois(150^2, 3), 150)",
      "assign('minSendSeconds', 0, envir = tavik:::parallelTuning)",
      "mark('started')",
      "outcome <- tryCatch({",
      sprintf("  fitTavik(x, 4, timeLimit = 3600, nStarts = 1e9, seed = 1, parallel = %s)", cases[[name]]),
      "  'finished'",
      "}, interrupt = function(e) {",
      sprintf("  saveRDS(list(fit = lastFit(), x = x), %s)", deparse(saved)),
      "  'caught interrupt'",
      "})",
      "mark(outcome)"), dir)
    ended <- interruptChild(child, 120, 3, mustStillRun = TRUE)
    if (is.null(ended)) next
    info <- paste(c(name, ended$markers, ended$output), collapse = "\n")
    expect_true("caught interrupt" %in% ended$markers, info = info)
    if (!file.exists(saved)) next
    kept <- readRDS(saved)
    fit <- kept$fit
    expect_s3_class(fit, "tavikFit")
    expect_true(fit$interrupted, label = name)
    expect_gt(fit$search$nStartsRun, 1)
    expect_identical(fit$search$nStartsRun, sum(!is.na(fit$search$startCriteria)))
    expect_identical(fit$tot.withinss, min(fit$search$startCriteria, na.rm = TRUE))
    expect_identical(fit$tot.withinss, fit$search$startCriteria[fit$search$bestStart])
    expect_equal(partitionCriterion(kept$x, fit$cluster), fit$tot.withinss, tolerance = 1e-12)
  }
})

test_that("the best so far at an interrupt is what the same fit had reached by then", {
  # An interrupt signalled as the first job of starts after the sixth
  # begins: lastFit() holds the starts run by then (every job before it),
  # exactly as the whole fit ran them, and the interrupt reaches the caller.
  full <- fitTavik(baker, 3, nStarts = 24, seed = 7, control = tavikControl(roundSize = 4))
  observeSteps(function(step, chunk = NULL, ...) if (step == "job" && min(chunk$index) > 6L) {
    signalCondition(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
  })
  outcome <- tryCatch(fitTavik(baker, 3, nStarts = 24, seed = 7, control = tavikControl(roundSize = 4)),
                      interrupt = function(e) "interrupted")
  expect_identical(outcome, "interrupted")
  fit <- lastFit()
  expect_true(fit$interrupted)
  expect_identical(fit$search$stopped, "interrupted")
  expect_output(print(fit), "Search interrupted \\(")
  ran <- fit$search$nStartsRun
  expect_true(ran >= 6L && ran < 24L)
  expect_identical(fit$search$startCriteria, full$search$startCriteria[seq_len(ran)])
  expect_identical(fit$search$startStrategies, full$search$startStrategies[seq_len(ran)])
  expect_identical(fit$tot.withinss, min(full$search$startCriteria[seq_len(ran)]))
  expect_identical(fit$call, full$call)
  expect_false(full$interrupted)
  # the block-sums engine polishes once the search has ended: the interrupted
  # fit was not polished, and says why
  expect_identical(c(fit$engine, fit$polished, full$polished), c("sums", "FALSE", "TRUE"))
  for (printed in list(capture.output(print(fit)), capture.output(print(summary(fit))))) {
    expect_true("Engine: block sums, not polished (the fit was interrupted)" %in% printed)
    expect_false(any(grepl("memory", printed)))
  }
})

test_that("an interrupt during the polish, after every start has run, keeps the search's best", {
  # The interrupt comes as the polish's first exact run begins (the starts
  # run on the block-sums engine, so it is the fit's first run of the exact
  # routine): lastFit() holds the search whole, unpolished.
  full <- fitTavik(baker, 3, nStarts = 12, seed = 3, control = tavikControl(polish = FALSE))
  observeSteps(function(step, ...) if (step == "routine") {
    signalCondition(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
  })
  assign("fit", NULL, envir = interruptStore)
  outcome <- tryCatch(fitTavik(baker, 3, nStarts = 12, seed = 3), interrupt = function(e) "interrupted")
  expect_identical(outcome, "interrupted")
  fit <- lastFit()
  expect_s3_class(fit, "tavikFit")
  expect_true(fit$interrupted)
  expect_false(fit$polished)
  expect_identical(fit$search$polish, "interrupted")
  expect_identical(fit$search$nStartsRun, 12L)
  expect_identical(fit$search$startCriteria, full$search$startCriteria)
  expect_identical(fit$cluster, full$cluster)
  expect_identical(fit$tot.withinss, full$tot.withinss)
})

test_that("SIGINT during the exact polish leaves lastFit() the search's best", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  saved <- file.path(dir, "saved.rds")
  # One random start of 300 clusters: the engine's run takes a second or
  # two, each exact run of the polish about as long; the child marks
  # "started" as the polish's first exact run begins.
  child <- startChild(c(
    "set.seed(1)",
    "x <- matrix(rpois(1500^2, 2), 1500)",
    "marked <- FALSE",
    "options(tavik.observer = function(step, ...) if (step == 'routine' && !marked) {",
    "  marked <<- TRUE",
    "  mark('started')",
    "})",
    "outcome <- tryCatch({",
    "  fitTavik(x, 300, nStarts = 1, seed = 1, control = tavikControl(strategy = 'random'))",
    "  'finished'",
    "}, interrupt = function(e) {",
    sprintf("  saveRDS(lastFit(), %s)", deparse(saved)),
    "  'caught interrupt'",
    "})",
    "mark(outcome)"), dir)
  ended <- interruptChild(child, 120, 0.3, mustStillRun = TRUE)
  if (is.null(ended)) return(invisible())
  info <- paste(c(ended$markers, ended$output), collapse = "\n")
  expect_true("caught interrupt" %in% ended$markers, info = info)
  if (!file.exists(saved)) return(invisible())
  fit <- readRDS(saved)
  expect_s3_class(fit, "tavikFit")
  expect_true(fit$interrupted)
  expect_false(fit$polished)
  expect_identical(fit$search$polish, "interrupted")
  expect_identical(fit$search$nStartsRun, 1L)
  expect_identical(fit$tot.withinss, fit$search$startCriteria[1])
})
