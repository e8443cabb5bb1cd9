# Workers lost or silent mid-fit: a socket worker that dies costs its job,
# not the fit; a worker that stops answering cannot hold a fit with a time
# limit much beyond it; nothing is left behind and the session ends without
# an error. Every case runs in a child R process (see helper-child.R), so
# that a fault cannot hang or stop the suite.

# Child code that makes the workers `which` of the cluster `cl` send
# themselves `signal` as their `job`-th job begins (the observer of the
# fit's steps is set in the worker's own process).
faultyWorkers <- function(which, job, signal) {
  c(sprintf("invisible(parallel::clusterCall(cl[%s], function() {", deparse(which)),
    "  options(tavik.observer = function(step, ...) if (step == 'job') {",
    "    assign('jobs', get0('jobs', globalenv(), ifnotfound = 0L) + 1L, globalenv())",
    sprintf("    if (get('jobs', globalenv()) == %dL) tools::pskill(Sys.getpid(), tools::%s)", job, signal),
    "  })",
    "}))")
}

# Child code: a cluster of two workers, their pids marked; every start sent
# to the workers, however short; the warnings of `fit(...)` kept in order.
clusterChild <- function(...) {
  c("assign('minSendSeconds', 0, envir = tavik:::parallelTuning)",
    "cl <- parallel::makePSOCKcluster(2)",
    "pids <- unlist(parallel::clusterCall(cl, Sys.getpid))",
    "mark('workers', paste(pids, collapse = ' '))",
    "warned <- character()",
    "fit <- function(...) withCallingHandlers(fitTavik(...), warning = function(w) {",
    "  warned <<- c(warned, conditionMessage(w))",
    "  invokeRestart('muffleWarning')",
    "})",
    ...,
    "for (w in warned) mark('warning', w)",
    "parallel::stopCluster(cl)",
    "mark('done')")
}

# What every child must show: it ran to its end, said nothing of an error
# (at the session's exit either), and left no worker behind.
expectCleanEnd <- function(ended, label) {
  info <- paste(c(label, ended$markers, ended$output), collapse = "\n")
  expect_identical(ended$status, "0", info = info)
  expect_true("done" %in% ended$markers, info = info)
  expect_false(grepl("Error", ended$output), info = info)
  Sys.sleep(1)
  expect_false(any(processesLeft(ended$workers)), info = info)
}

warningsOf <- function(ended) sub("^warning ", "", grep("^warning ", ended$markers, value = TRUE))

test_that("a socket worker lost mid-fit costs its job: the others run it, the fit is the serial one", {
  skip_on_cran()
  skip_on_os("windows")
  ended <- runChild(clusterChild(
    "args <- list(baker, 3, diagonal = 'seperate', nStarts = 40, control = list(roundSize = 4), seed = 1)",
    faultyWorkers(2L, 3L, "SIGKILL"),
    "lost <- do.call(fit, c(args, list(parallel = cl)))",
    "serial <- do.call(fitTavik, args)",
    "mark('same', identical(lost$search$startCriteria, serial$search$startCriteria), identical(lost$cluster, serial$cluster))",
    "mark('interrupted', lost$interrupted, is.null(lastFit()))"))
  expectCleanEnd(ended, "one worker lost")
  info <- paste(ended$markers, collapse = "\n")
  expect_true("same TRUE TRUE" %in% ended$markers, info = info)
  expect_true("interrupted FALSE TRUE" %in% ended$markers, info = info)
  warned <- warningsOf(ended)
  expect_length(warned, 1L)
  expect_match(warned, paste0("^parallel: worker 2 was lost [0-9.]+ s into the fit \\(.+\\); starts? [0-9]+",
                              "( to [0-9]+)?(, [0-9]+( to [0-9]+)?)* run again on the other 1 worker\\.$"))
})

test_that("with every socket worker lost, the fit holds the best so far, or says that no start reported", {
  skip_on_cran()
  skip_on_os("windows")
  cases <- list(
    midFit = list(job = 3L, code = c(
      "lost <- fit(baker, 3, diagonal = 'seperate', nStarts = 400, control = list(roundSize = 4), seed = 1, parallel = cl)",
      "kept <- lastFit()",
      "mark('ran', lost$search$nStartsRun < 400, kept$search$nStartsRun == lost$search$nStartsRun, kept$interrupted, lost$interrupted)",
      "mark('best', identical(kept$tot.withinss, min(kept$search$startCriteria, na.rm = TRUE)))")),
    firstJob = list(job = 1L, code = c(
      "message <- tryCatch(fit(baker, 3, nStarts = 40, seed = 1, parallel = cl), error = conditionMessage)",
      "mark('error', message)")))
  for (name in names(cases)) {
    case <- cases[[name]]
    ended <- runChild(clusterChild(faultyWorkers(1:2, case$job, "SIGKILL"), case$code))
    expectCleanEnd(ended, name)
    info <- paste(c(name, ended$markers), collapse = "\n")
    warned <- warningsOf(ended)
    expect_match(warned[1L], "^parallel: worker [12] was lost .* run again on the other 1 worker\\.$", info = info)
    expect_match(warned[2L], "^parallel: worker [12] was lost [0-9.]+ s into the fit \\(.+\\); no worker is left\\.$",
                 info = info)
    if (name == "midFit") {
      expect_true("ran TRUE TRUE TRUE TRUE" %in% ended$markers, info = info)
      expect_true("best TRUE" %in% ended$markers, info = info)
      expect_match(warned[3L], paste("^parallel: every worker of the cluster was lost; the fit holds the best of",
                                     "the [0-9]+ starts run before \\(lastFit\\(\\) returns it as an interrupted",
                                     "fit\\)\\.$"), info = info)
    } else {
      expect_true(paste("error parallel: every worker of the cluster was lost before any start reported; make",
                        "a new cluster and fit again.") %in% ended$markers, info = info)
    }
  }
})

# Child code: forked cores, the first that begins a job for which `pick`
# holds stops itself.
forkedStops <- function(pick) {
  c("assign('minSendSeconds', 0, envir = tavik:::parallelTuning)",
    "fit <- fitTavik",
    "master <- Sys.getpid()",
    "flag <- tempfile()",
    sprintf("options(tavik.observer = function(step, chunk = NULL, ...) if (step == 'job' && %s &&", pick),
    "  Sys.getpid() != master && dir.create(flag, showWarnings = FALSE)) tools::pskill(Sys.getpid(), tools::SIGSTOP))",
    sprintf(stoppedFitLines, "2"),
    "mark('done')")
}

stoppedFitLines <- c(
  "assign('lateSeconds', 1, envir = tavik:::parallelTuning)",
  "x <- withr::with_seed(1, matrix(rpois(100^2, 2), 100))",
  "took <- system.time(stopped <- fit(x, 4, nStarts = 1e6, timeLimit = 2, seed = 1, parallel = %s))",
  "mark('took', took[['elapsed']])",
  "mark('ran', stopped$search$nStartsRun > 1, stopped$interrupted)")

test_that("a worker that stops answering is given up once its budget and the margin are spent", {
  skip_on_cran()
  skip_on_os("windows")
  children <- list(
    # A socket worker stops (SIGSTOP, as a host that stops answering) in its
    # third job; a stopped worker of the caller's cluster is the caller's to
    # end.
    socket = clusterChild(faultyWorkers(2L, 3L, "SIGSTOP"), sprintf(stoppedFitLines, "cl"),
                          "tools::pskill(pids[2], tools::SIGKILL)"),
    # A forked core stops as the fit's first job begins, or its first job
    # after that (once: the core that replaces it runs on); the fit kills it.
    forkedFirst = forkedStops("isTRUE(chunk$forceFirst)"),
    forkedLater = forkedStops("!isTRUE(chunk$forceFirst)"))
  for (name in names(children)) {
    ended <- runChild(children[[name]])
    expectCleanEnd(ended, name)
    info <- paste(c(name, ended$markers, ended$output), collapse = "\n")
    took <- as.numeric(sub("^took ", "", grep("^took ", ended$markers, value = TRUE)))
    # the budget, the margin, and time for the last starts on a loaded machine
    expect_lt(took, 2 + 1 + 1.5, label = name)
    expect_true("ran TRUE FALSE" %in% ended$markers, info = info)
    if (name == "socket") {
      expect_match(warningsOf(ended), paste0("^parallel: worker 2 did not answer [0-9.]+ s into the fit \\(no reply ",
                                             "[0-9.]+ s after its job was sent\\); .* run again on the other 1 ",
                                             "worker\\.$"))
    }
  }
})

test_that("a worker of a future plan lost mid-fit costs its job: the fit is the serial one", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future")
  # The futures of a multisession plan go to whichever worker is free, so
  # both workers count their jobs and the second kills itself in its third;
  # the counts go to files (the plan cleans the workers' global environment
  # after each future).
  ended <- runChild(c(
    "assign('minSendSeconds', 0, envir = tavik:::parallelTuning)",
    "future::plan(future::multisession, workers = 2)",
    "onBoth <- function(expr) {",
    "  fs <- lapply(1:2, function(i) future::future({ Sys.sleep(0.5); eval(expr) }, globals = list(expr = expr)))",
    "  lapply(fs, future::value)",
    "}",
    "pids <- unlist(onBoth(quote(Sys.getpid())))",
    "mark('workers', paste(pids, collapse = ' '))",
    "dir <- tempfile()",
    "dir.create(dir)",
    "invisible(onBoth(bquote({",
    "  loadNamespace('tavik')",
    "  suppressMessages(trace('runChunk', quote({",
    "    n <- length(list.files(.(dir), pattern = paste0('^', Sys.getpid(), '_'))) + 1L",
    "    file.create(file.path(.(dir), paste0(Sys.getpid(), '_', n)))",
    "    if (Sys.getpid() == .(pids[2]) && n == 3L) tools::pskill(Sys.getpid(), tools::SIGKILL)",
    "  }), where = asNamespace('tavik'), print = FALSE))",
    "})))",
    "args <- list(baker, 3, diagonal = 'seperate', nStarts = 40, control = list(roundSize = 4), seed = 1)",
    "warned <- character()",
    "lost <- withCallingHandlers(do.call(fitTavik, c(args, list(parallel = 'future'))), warning = function(w) {",
    "  warned <<- c(warned, conditionMessage(w))",
    "  invokeRestart('muffleWarning')",
    "})",
    "serial <- do.call(fitTavik, args)",
    "mark('same', identical(lost$search$startCriteria, serial$search$startCriteria), identical(lost$cluster, serial$cluster))",
    "for (w in warned) mark('warning', w)",
    "future::plan(future::sequential)",
    "mark('done')"))
  expectCleanEnd(ended, "future plan")
  info <- paste(c(ended$markers, ended$output), collapse = "\n")
  expect_true("same TRUE TRUE" %in% ended$markers, info = info)
  warned <- warningsOf(ended)
  expect_length(warned, 2L)
  expect_match(warned[1L], paste0("^parallel: worker [12] was lost [0-9.]+ s into the fit \\(.+\\); starts? [0-9]+",
                                  "( to [0-9]+)?(, [0-9]+( to [0-9]+)?)* run again on the other 1 worker\\.$"),
               info = info)
  # a multisession plan would fail the futures sent to the lost worker later
  expect_identical(warned[2L], paste("parallel: a worker of the future plan was lost; the plan is made anew",
                                     "(future::plan() of the same plan) for the fits that follow."), info = info)
})

# Child code: a multisession plan of two workers, served (`serve`) or
# taking a future for every job, their pids marked; the worker that begins
# the job that `when` picks (the fit's first job, or its third job after
# that) sends itself `signal`, once, and marks its pid; the fit's warnings
# kept in order. The jobs are counted in files (the plan cleans the
# workers' global environment after each future).
futureChild <- function(serve, when, signal, ...) {
  pick <- switch(when, first = "isTRUE(forceFirst)", later = "!isTRUE(forceFirst) && n >= 3L")
  c("assign('minSendSeconds', 0, envir = tavik:::parallelTuning)",
    sprintf("assign('serve', %s, envir = tavik:::futureTuning)", serve),
    "future::plan(future::multisession, workers = 2)",
    "fs <- lapply(1:2, function(i) future::future({ Sys.sleep(0.5); Sys.getpid() }))",
    "pids <- unlist(lapply(fs, future::value))",
    "mark('workers', paste(pids, collapse = ' '))",
    "dir <- tempfile()",
    "dir.create(dir)",
    "fs <- lapply(1:2, function(i) future::future(eval(code), globals = list(code = bquote({",
    "  Sys.sleep(0.5)",
    "  loadNamespace('tavik')",
    "  suppressMessages(trace('runChunk', quote({",
    "    n <- length(list.files(.(dir), pattern = paste0('^', Sys.getpid(), '_'))) + 1L",
    "    file.create(file.path(.(dir), paste0(Sys.getpid(), '_', n)))",
    sprintf("    if (%s && dir.create(file.path(.(dir), 'signalled'), showWarnings = FALSE)) {", pick),
    "      writeLines(format(Sys.getpid()), file.path(.(dir), 'signalled', 'pid'))",
    sprintf("      tools::pskill(Sys.getpid(), tools::%s)", signal),
    "    }",
    "  }), where = asNamespace('tavik'), print = FALSE))",
    "}))))",
    "invisible(lapply(fs, future::value))",
    "warned <- character()",
    "fit <- function(...) withCallingHandlers(fitTavik(...), warning = function(w) {",
    "  warned <<- c(warned, conditionMessage(w))",
    "  invokeRestart('muffleWarning')",
    "})",
    ...,
    "for (w in warned) mark('warning', w)",
    # a stopped worker of the caller's plan is the caller's to end
    "signalled <- file.path(dir, 'signalled', 'pid')",
    "if (file.exists(signalled)) tools::pskill(as.integer(readLines(signalled)), tools::SIGKILL)",
    "future::plan(future::sequential)",
    "mark('done')")
}

test_that("a worker of a future plan lost or silent, in the fit's first job or later, costs its job", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future")
  killedLines <- c(
    "args <- list(baker, 3, diagonal = 'seperate', nStarts = 40, control = list(roundSize = 4), seed = 1)",
    "lost <- do.call(fit, c(args, list(parallel = 'future')))",
    "serial <- do.call(fitTavik, args)",
    "mark('same', identical(lost$search$startCriteria, serial$search$startCriteria), identical(lost$cluster, serial$cluster))")
  stoppedLines <- sprintf(stoppedFitLines, "'future'")
  lostWorker <- "^parallel: worker [12] was lost [0-9.]+ s into the fit \\(.+\\); starts? .* run again on the other 1 worker\\.$"
  silentWorker <- paste0("^parallel: worker [12] did not answer [0-9.]+ s into the fit \\(no reply [0-9.]+ s after its ",
                         "job was sent\\); starts? .* run again on the other 1 worker\\.$")
  lostFuture <- "^parallel: a worker of the future plan was lost [0-9.]+ s into the fit \\(.+\\); starts? .* run again\\.$"
  cases <- expand.grid(serve = c(TRUE, FALSE), when = c("first", "later"), signal = c("SIGKILL", "SIGSTOP"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    name <- paste(if (case$serve) "served" else "job futures", case$when, case$signal)
    killed <- case$signal == "SIGKILL"
    ended <- runChild(futureChild(case$serve, case$when, case$signal, if (killed) killedLines else stoppedLines))
    expectCleanEnd(ended, name)
    info <- paste(c(name, ended$markers, ended$output), collapse = "\n")
    warned <- warningsOf(ended)
    if (killed) {
      expect_true("same TRUE TRUE" %in% ended$markers, info = info)
      expect_match(warned[1L], if (case$serve) lostWorker else lostFuture, info = info)
    } else {
      took <- as.numeric(sub("^took ", "", grep("^took ", ended$markers, value = TRUE)))
      # the budget, the margin, and time for the last starts on a loaded machine
      expect_lt(took, 2 + 1 + 1.5, label = name)
      expect_true("ran TRUE FALSE" %in% ended$markers, info = info)
      # a plan may find out for itself that a worker does not answer
      expect_match(warned[1L], if (case$serve) silentWorker else lostFuture, info = info)
    }
  }
})

test_that("a fit takes only the free workers of a future plan, and says so when none is free", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future")
  # futures of the caller's own (or a silent worker's) hold the plan's
  # workers: a new future would wait for one
  ended <- runChild(c(
    "assign('minSendSeconds', 0, envir = tavik:::parallelTuning)",
    "future::plan(future::multisession, workers = 2)",
    "flag <- tempfile()",
    "busy <- future::future({ while (!file.exists(flag)) Sys.sleep(0.05); Sys.getpid() }, globals = list(flag = flag))",
    "fit <- fitTavik(baker, 3, nStarts = 24, seed = 1, parallel = 'future')",
    "mark('used', fit$options$workers)",
    "other <- future::future({ while (!file.exists(flag)) Sys.sleep(0.05); 1 }, globals = list(flag = flag))",
    "mark('error', tryCatch(fitTavik(baker, 3, nStarts = 24, seed = 1, parallel = 'future'), error = conditionMessage))",
    "file.create(flag)",
    "invisible(future::value(busy)); invisible(future::value(other))",
    "future::plan(future::sequential)",
    "mark('done')"))
  info <- paste(c(ended$markers, ended$output), collapse = "\n")
  expect_identical(ended$status, "0", info = info)
  expect_true("used 1" %in% ended$markers, info = info)
  expect_true(paste("error parallel: none of the 2 workers of the future plan is free (each runs a future not yet",
                    "resolved); wait for them, or make the plan anew (future::plan()).") %in% ended$markers,
              info = info)
})
