# Benchmark of fits with a time budget on parallel workers: a baseline
# revision against the working tree, side by side in one run.
#
#   Rscript bench/parallel.R [--quick] [--baseline REV] [--budget S] [--repeats R]
#                            [--workers 1,2,4,8] [--only starts|planning|budget]
#                            [--backend fork|socket|multisession|futurecluster]
#                            [--networks a,b]
#                            [--planning-time S] [--out DIR]
#
# Both versions are installed into temporary libraries of their own, and every
# fit runs in a child Rscript process of its own, the two versions in turn.
# Three measures:
#
# * starts: the starts run within a budget of S seconds (default 3) with the
#   default strategy, serially and with `parallel = 2, 4, 8` (forked local
#   cores), on 1000 planted units and on the bundled networks; the medians over
#   R repeats (default 3; repeat r fits with seed r) of the starts run, the
#   elapsed time of the call and the starts per second, the ratio of the
#   starts to those of the serial fit of the same repeat, and the ratio of the
#   working tree's starts to the baseline's;
# * planning: on 2000 planted units, a fit of 10 s (--planning-time) serially
#   and on 4 cores, with the master session profiled by Rprof: the share of
#   the fit's elapsed time that the master spends in the functions that plan
#   starts (the table `planningFunctions` below);
# * budget: `timeLimit = 0.5` on 2000 planted units, serially and on 4 cores:
#   the elapsed time against 0.5 s plus one start's own run, measured alone
#   as a fit of one given start.
#
# --backend socket: the workers of the starts measure are a socket cluster
# made with parallel::makePSOCKcluster(W) in the child before its fit (the
# files are then named parallel-socket*); --backend multisession or
# futurecluster: the plan future::plan(future::multisession, workers = W) or
# future::plan(future::cluster, workers = W), with parallel = "future"
# (files parallel-multisession*, parallel-futurecluster*). --networks a,b:
# the starts measure on these networks only; besides the ones above,
# planted3000 (3000 dense units) and sparse100k (100,000 units, 1,000,000
# ties, a sparse matrix; bench/common.R's plantedSparse()). The starts
# measure also reports the efficiency (starts per second on W workers over
# W times the serial ones), its target for the backend, and the bytes sent
# to the workers per fit and worker (the problem, and the jobs), counted
# through the fit's "send" steps, against the network's own size (the
# serialized matrix as the user gives it).
#
# --quick: a budget of 1 s, one repeat, workers 1, 2 and 4 and a planning fit
# of 3 s, written to tavik-parallel-quick in the system's temporary directory
# unless --out is given. --only runs
# one of the measures (or several, comma-separated) and writes only its files.
#
# Writes to DIR (default bench/results): parallel.csv (starts: one row per
# network and workers, the two versions side by side), parallel-planning.csv and
# parallel-planning-functions.csv, parallel-budget.csv, parallel-runs.csv
# (every child's figures), parallel.png (starts per second and the ratio to
# serial against the workers) and parallel-sessionInfo.txt.

source("bench/common.R")

# The revision compared against: main before the parallel layer was reworked.
defaultBaseline <- "5c21abe"
# A cap on the starts far beyond what a budget of seconds holds, so that the
# budget ends every fit (the default cap with a budget, 10000, is reached in
# under a second on the smallest networks). A fit that reaches it is flagged.
startsCap <- 1000000L
# The time budget of the budget measure, and the workers of the planning and
# budget measures besides serial.
shortBudget <- 0.5
sideWorkers <- 4L
# Rprof's sampling interval: fine enough for planning steps of tens of ms.
profileInterval <- 0.01

numbers <- function(x) as.numeric(strsplit(x, ",", fixed = TRUE)[[1L]])

# ---- networks ----------------------------------------------------------------
# A planted blockmodel of N units and k clusters of (nearly) equal sizes in
# random order, one relation of counts: every cell is Poisson with its block's
# mean, drawn for every block from 0.5, 1 and 1.5; self-ties get means of
# their own (diagonal "seperate"). Seeded by N and k alone.
plantedNetwork <- function(N, k) {
  set.seed(100L * N + k, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  clusters <- sample(rep_len(seq_len(k), N))
  block <- matrix(sample(c(0.5, 1, 1.5), k * k, replace = TRUE), k)
  x <- matrix(stats::rpois(N * N, block[cbind(rep(clusters, N), rep(clusters, each = N))]), N)
  list(x = x, nClu = k, diagonal = "seperate")
}

# The networks by name: the planted ones and the bundled ones with the
# clusters and diagonal of their examples.
benchNetworks <- list(
  planted1000 = list(planted = c(1000L, 8L)),
  lesMiserables = list(data = "lesMiserables", nClu = 4L, diagonal = "ignore"),
  notesBorrowing = list(data = "notesBorrowing", nClu = 3L, diagonal = "ignore"),
  baker = list(data = "baker", nClu = 5L, diagonal = "seperate"),
  davis = list(data = "davis", nClu = c(3L, 3L), diagonal = "same"),
  planted2000 = list(planted = c(2000L, 8L)),
  planted3000 = list(planted = c(3000L, 8L)),
  sparse100k = list(sparse = c(100000L, 1000000L, 10L))
)
startsNetworks <- c("planted1000", "lesMiserables", "notesBorrowing", "baker", "davis")

loadNetwork <- function(name) {
  entry <- benchNetworks[[name]]
  if (!is.null(entry$planted)) return(plantedNetwork(entry$planted[1L], entry$planted[2L]))
  if (!is.null(entry$sparse)) {
    source(file.path("bench", "common.R"), local = TRUE)
    planted <- plantedSparse(entry$sparse[1L], entry$sparse[2L], entry$sparse[3L], seed = 1, lastTie = TRUE)
    return(list(x = planted$A, nClu = entry$sparse[3L], diagonal = "ignore"))
  }
  env <- new.env()
  utils::data(list = entry$data, package = "tavik", envir = env)
  list(x = env[[entry$data]], nClu = entry$nClu, diagonal = entry$diagonal)
}

# The functions of the master that plan starts, as Rprof names them (a
# package prefix such as "stats::" is dropped before matching): profiles and
# their distances, the strategies' starts and the perturbations, and the
# planner that calls them. Edit the table when they are renamed; the report
# says which of them the profiles saw.
planningFunctions <- data.frame(
  name = c("unitProfiles", "squaredDistances", "wardLabels", "structuralStart", "kmeansppLabels",
           "kmeansppStart", "drawStart", "perturbPartition", "freshStart", "planner$plan",
           "modeDistances", "makeStart", "decide", "perturbationShare"),
  what = c("units' profiles", "distances between profiles", "Ward's method", "structural start",
           "k-means++ seeding", "k-means++ start", "random start", "perturbation",
           "planner: one fresh start", "planner: the starts of a round",
           "distances of a mode, made once", "a start's partition", "deciding what a start is",
           "a perturbation's share"),
  stringsAsFactors = FALSE)

source(file.path("bench", "versions.R"))

# ---- child mode: one fit in a fresh process ------------------------------------
# Elapsed seconds of an expression, by the wall clock.
wall <- function(expr) {
  started <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - started
}

# The workers: forked local cores, or with --backend socket a socket cluster
# made by parallel::makePSOCKcluster() before the fit (as a user makes one:
# its connections without no-delay), stopped when the child ends.
fitArgs <- function(net, job) {
  workers <- if (job$workers > 1L) job$workers
  if (!is.null(workers) && identical(job$backend, "socket")) workers <- parallel::makePSOCKcluster(workers)
  if (!is.null(workers) && job$backend %in% c("multisession", "futurecluster")) {
    strategy <- if (job$backend == "multisession") future::multisession else future::cluster
    future::plan(strategy, workers = workers)
    workers <- "future"
  }
  list(net$x, nClu = net$nClu, diagonal = net$diagonal, seed = job$seed, progress = FALSE,
       parallel = workers)
}

startsRun <- function(fit) {
  if (!is.null(fitValue(fit, "nStartsRun"))) fitValue(fit, "nStartsRun") else
    sum(!is.na(fitValue(fit, "startCriteria")))
}

kindsText <- function(fit) {
  counts <- table(fitValue(fit, "startStrategies"))
  paste(names(counts), counts, sep = "=", collapse = " ")
}

# The network's units (rows x columns for a two-mode one) and the job's figures.
childJob <- function(job) {
  net <- loadNetwork(job$network)
  units <- if (nrow(net$x) == ncol(net$x)) nrow(net$x) else paste(dim(net$x), collapse = "x")
  c(list(units = as.character(units)), childFit(net, job))
}

# starts and budget: a fit with a time budget. planning: the same under Rprof,
# keeping the master's samples and its own CPU time. oneStart: a fit of one
# given random partition, and the clustering routine alone from it.
childFit <- function(net, job) {
  if (job$kind %in% c("starts", "budget")) {
    call <- c(fitArgs(net, job), list(timeLimit = job$budget),
              if (job$kind == "starts") list(nStarts = startsCap))
    # The bytes sent to the workers (a version without the "send" step of
    # the fit counts none).
    sent <- c(problem = 0, jobs = 0)
    options(tavik.observer = function(step, problem = FALSE, bytes = 0, ...) {
      if (step == "send") sent[[if (problem) "problem" else "jobs"]] <<- sent[[if (problem) "problem" else "jobs"]] + bytes
    })
    elapsed <- wall(fit <- do.call(fitTavik, call))
    options(tavik.observer = NULL)
    workers <- if (is.null(fit$options$workers)) job$workers else fit$options$workers
    return(list(nStartsRun = startsRun(fit), elapsed = elapsed, fitElapsed = fitValue(fit, "elapsed"),
                criterion = fitValue(fit, "criterion"), kinds = kindsText(fit),
                networkBytes = length(serialize(net$x, NULL)), problemBytes = sent[["problem"]] / workers,
                jobBytes = sent[["jobs"]] / workers))
  }
  if (job$kind == "planning") {
    call <- c(fitArgs(net, job), list(timeLimit = job$budget, nStarts = startsCap))
    profile <- tempfile(fileext = ".prof")
    cpu <- proc.time()
    utils::Rprof(profile, interval = profileInterval)
    elapsed <- wall(fit <- do.call(fitTavik, call))
    utils::Rprof(NULL)
    cpu <- proc.time() - cpu
    ns <- asNamespace("tavik")
    defined <- vapply(planningFunctions$name, function(f) exists(f, envir = ns, mode = "function", inherits = FALSE),
                      logical(1))
    return(list(nStartsRun = startsRun(fit), elapsed = elapsed, fitElapsed = fitValue(fit, "elapsed"),
                criterion = fitValue(fit, "criterion"), kinds = kindsText(fit),
                masterCpu = cpu[["user.self"]] + cpu[["sys.self"]], samples = readLines(profile),
                defined = defined))
  }
  # One mode only: a random partition with every cluster of (nearly) equal size.
  N <- nrow(net$x)
  set.seed(job$seed)
  labels <- sample(rep_len(seq_len(net$nClu), N))
  M <- array(net$x, c(N, N, 1L))
  W <- array(1, dim(M))
  # The fit first, so that its run is a first call in a fresh process, as the
  # first start of a budget fit is; the routine alone then runs warm.
  args <- fitArgs(net, job)
  args$seed <- NULL
  elapsed <- wall(fit <- do.call(fitTavik, c(args, list(start = labels))))
  routine <- wall({
    run <- tavik(M, labels - 1L, W, N, net$nClu, net$diagonal)
    critFunction(M, run$bestClu, W, net$nClu, N, net$diagonal)
  })
  list(nStartsRun = startsRun(fit), elapsed = elapsed, fitElapsed = fitValue(fit, "elapsed"),
       criterion = fitValue(fit, "criterion"), kinds = kindsText(fit), routine = routine)
}

if (identical(args[1L], "--child")) {
  job <- readRDS(args[2L])
  .libPaths(c(job$lib, .libPaths()))
  suppressMessages(library(tavik, lib.loc = job$lib))
  result <- tryCatch(childJob(job), error = function(e) list(error = conditionMessage(e)))
  saveRDS(result, job$out)
  quit(save = "no")
}

# ---- options -----------------------------------------------------------------
quick <- "--quick" %in% args
baseline <- option("baseline", defaultBaseline)
budget <- as.numeric(option("budget", if (quick) "1" else "3"))
repeats <- as.integer(option("repeats", if (quick) "1" else "3"))
workers <- as.integer(numbers(option("workers", if (quick) "1,2,4" else "1,2,4,8")))
planningTime <- as.numeric(option("planning-time", if (quick) "3" else "10"))
sections <- strsplit(option("only", "starts,planning,budget"), ",", fixed = TRUE)[[1L]]
backend <- option("backend", "fork")
if (!is.na(match("--networks", args))) {
  startsNetworks <- strsplit(option("networks", ""), ",", fixed = TRUE)[[1L]]
}
# The files of a socket run are named apart: parallel-socket.csv, ...
outFile <- function(name) {
  file.path(outDir, if (backend == "fork") name else sub("^parallel", paste0("parallel-", backend), name))
}
# R removes its own tempdir() on exit: a quick run's files go beside it.
outDir <- option("out", if (quick) file.path(dirname(tempdir()), "tavik-parallel-quick") else
  file.path("bench", "results"))
stopifnot(is.finite(budget), budget > 0, !is.na(repeats), repeats >= 1L, length(workers) >= 1L,
          !anyNA(workers), all(workers >= 1L), is.finite(planningTime), planningTime > 0,
          all(sections %in% c("starts", "planning", "budget")), backend %in% c("fork", "socket", "multisession", "futurecluster"),
          all(startsNetworks %in% names(benchNetworks)))
if (!file.exists("DESCRIPTION") || !dir.exists("bench")) stop("run bench/parallel.R from the package's root")
dir.create(outDir, showWarnings = FALSE, recursive = TRUE)
script <- normalizePath(file.path("bench", "parallel.R"))

loadAverage <- function() {
  if (file.exists("/proc/loadavg")) paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = " ")
  else paste(system("uptime", intern = TRUE), collapse = " ")
}
cores <- parallel::detectCores()
options(width = 160)
loadAtStart <- loadAverage()
cat(sprintf("cores: %d; load average at the start: %s\n", cores, loadAtStart))

# ---- install both versions -----------------------------------------------------
installed <- installBaselineAndCurrent(baseline, "tavik-parallel-bench-")
work <- installed$work
libs <- installed$libs
revisions <- installed$revisions
cat(sprintf("baseline %s and working tree %s installed\n", revisions[["baseline"]], revisions[["current"]]))

# ---- running children ----------------------------------------------------------
runChild <- function(version, job) {
  job$lib <- libs[[version]]
  job$out <- tempfile("result-", work, ".rds")
  jobFile <- tempfile("job-", work, ".rds")
  log <- tempfile("log-", work, ".txt")
  saveRDS(job, jobFile)
  system2("Rscript", c(shQuote(script), "--child", shQuote(jobFile)), stdout = log, stderr = log)
  if (file.exists(job$out)) return(readRDS(job$out))
  list(error = paste(c("the child process ended without a result", utils::tail(readLines(log), 5L)),
                     collapse = "\n"))
}

# One row of parallel-runs.csv.
runRow <- function(job, version, result) {
  value <- function(name) if (is.null(result[[name]])) NA else result[[name]]
  data.frame(section = job$kind, network = job$network, units = value("units"), version = version,
             revision = revisions[[version]],
             workers = job$workers, rep = job$rep, seed = job$seed, budget = job$budget,
             nStartsRun = value("nStartsRun"), elapsed = value("elapsed"), fitElapsed = value("fitElapsed"),
             criterion = value("criterion"), kinds = value("kinds"), routine = value("routine"),
             masterCpu = value("masterCpu"), planningSeconds = value("planningSeconds"),
             networkBytes = value("networkBytes"), problemBytes = value("problemBytes"),
             jobBytes = value("jobBytes"),
             error = value("error"), stringsAsFactors = FALSE)
}

# Run the jobs repeat by repeat, the two versions in turn (the baseline first in
# odd repeats, the working tree first in even ones), so that both see the same
# load. `analyse` turns a child's result into the figures kept.
runJobs <- function(jobs, analyse = function(result) result) {
  rows <- list()
  details <- list()
  for (job in jobs) {
    order <- if (job$rep %% 2L == 1L) names(libs) else rev(names(libs))
    for (version in order) {
      result <- runChild(version, job)
      if (is.null(result$error)) result <- analyse(result)
      row <- runRow(job, version, result)
      rows[[length(rows) + 1L]] <- row
      details[[length(details) + 1L]] <- list(row = row, result = result)
      cat(sprintf("  %-8s %-14s %-8s workers %d rep %d: %s\n", job$kind, job$network, version, job$workers,
                  job$rep, if (is.na(row$error)) sprintf("%s starts in %.2f s", row$nStartsRun, row$elapsed)
                  else paste("FAILED:", row$error)))
      flush.console()
    }
  }
  list(rows = do.call(rbind, rows), details = details)
}

medianOf <- function(x) if (all(is.na(x))) NA_real_ else stats::median(x, na.rm = TRUE)
allRuns <- list()

# ---- starts within a budget ----------------------------------------------------
# The least ratio of starts to serial each setting is meant to reach: 3.2 on 4
# and 6 on 8 workers for the 1000 planted units, never fewer than serially
# elsewhere.
startsTarget <- function(network, workers) {
  if (workers == 1L) return(NA_real_)
  efficiency <- efficiencyTarget(network, workers)
  if (!is.na(efficiency)) return(efficiency * workers)
  if (network == "planted1000" && workers == 4L) return(3.2)
  if (network == "planted1000" && workers == 8L) return(6)
  1
}

# The least efficiency (starts per second on W workers over W times the
# serial ones) on 4 workers of a socket cluster or a future plan: 0.8 (a
# socket cluster) and 0.75 (a future plan) at 1000 dense units, whose
# starts take about 20 ms, and 0.85 at 3000 dense and 100,000 sparse units.
efficiencyTarget <- function(network, workers) {
  if (workers != 4L || !backend %in% c("socket", "multisession", "futurecluster")) return(NA_real_)
  switch(network, planted1000 = if (backend == "socket") 0.8 else 0.75, planted3000 = 0.85, sparse100k = 0.85,
         NA_real_)
}

# One row per network and workers, the two versions side by side: medians over
# the repeats; ratios are formed within a repeat (against the serial fit of
# the same version, or the baseline's fit) before their median is taken.
startsSummary <- function(runs) {
  runs$perSecond <- runs$nStartsRun / runs$elapsed
  serial <- runs[runs$workers == 1L, c("network", "version", "rep", "nStartsRun", "perSecond")]
  names(serial)[4:5] <- c("serialStarts", "serialPerSecond")
  runs <- merge(runs, serial, all.x = TRUE)
  runs$ratio <- runs$nStartsRun / runs$serialStarts
  runs$efficiency <- runs$perSecond / (runs$serialPerSecond * runs$workers)
  keys <- unique(runs[, c("network", "workers")])
  keys <- keys[order(match(keys$network, startsNetworks), keys$workers), ]
  rows <- lapply(seq_len(nrow(keys)), function(i) {
    at <- runs$network == keys$network[i] & runs$workers == keys$workers[i]
    b <- runs[at & runs$version == "baseline", ]
    w <- runs[at & runs$version == "current", ]
    paired <- merge(b[, c("rep", "nStartsRun")], w[, c("rep", "nStartsRun")], by = "rep")
    target <- startsTarget(keys$network[i], keys$workers[i])
    summary <- data.frame(
      network = keys$network[i], units = runs$units[at][1L], workers = keys$workers[i],
      repeats = nrow(paired), budget = budget,
      baselineStarts = medianOf(b$nStartsRun), currentStarts = medianOf(w$nStartsRun),
      baselineElapsed = medianOf(b$elapsed), currentElapsed = medianOf(w$elapsed),
      baselinePerSecond = medianOf(b$perSecond), currentPerSecond = medianOf(w$perSecond),
      baselineRatio = medianOf(b$ratio), currentRatio = medianOf(w$ratio),
      currentOverBaseline = medianOf(paired$nStartsRun.y / paired$nStartsRun.x),
      target = target, baselineRevision = revisions[["baseline"]], currentRevision = revisions[["current"]],
      stringsAsFactors = FALSE)
    summary$baselineEfficiency <- medianOf(b$efficiency)
    summary$currentEfficiency <- medianOf(w$efficiency)
    summary$efficiencyTarget <- efficiencyTarget(keys$network[i], keys$workers[i])
    summary$networkBytes <- medianOf(w$networkBytes)
    summary$currentProblemBytesPerWorker <- medianOf(w$problemBytes)
    summary$currentJobBytesPerWorker <- medianOf(w$jobBytes)
    met <- function(ratio, efficiency) {
      if (!is.na(summary$efficiencyTarget)) efficiency >= summary$efficiencyTarget else ratio >= target
    }
    summary$baselineMet <- met(summary$baselineRatio, summary$baselineEfficiency)
    summary$currentMet <- met(summary$currentRatio, summary$currentEfficiency)
    summary$capped <- any(runs$nStartsRun[at] >= startsCap, na.rm = TRUE)
    summary$cores <- cores
    summary
  })
  do.call(rbind, rows)
}

# Starts per second against the workers (log scale), one colour per network,
# the working tree solid and the baseline dashed; beside it, the ratio of
# starts to serial with the targets.
startsPlot <- function(summary, file) {
  workersLabel <- sprintf("workers (%s; 1 = serial)", switch(backend,
    fork = "forked local cores", socket = "a socket cluster from makePSOCKcluster()",
    multisession = "a future multisession plan", futurecluster = "a future cluster plan", backend))
  nets <- unique(summary$network)
  colours <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e", "#e6ab02")[seq_along(nets)]
  grDevices::png(file, width = 1100, height = 600, res = 96)
  on.exit(grDevices::dev.off())
  graphics::layout(matrix(c(1L, 2L, 3L, 3L), 2L, byrow = TRUE), heights = c(5, 1.2))
  graphics::par(mar = c(4.5, 4.5, 3.5, 1))
  xs <- sort(unique(summary$workers))
  rates <- c(summary$baselinePerSecond, summary$currentPerSecond)
  graphics::plot(NULL, xlim = range(xs), ylim = range(rates[rates > 0], na.rm = TRUE), log = "y", xaxt = "n",
                 xlab = workersLabel, ylab = "starts run per second (log scale)",
                 main = sprintf("Starts per second in a %g-s budget (%d cores)", budget, cores))
  graphics::axis(1L, at = xs)
  for (i in seq_along(nets)) {
    s <- summary[summary$network == nets[i], ]
    graphics::lines(s$workers, s$baselinePerSecond, type = "b", lty = 2, pch = 1, col = colours[i])
    graphics::lines(s$workers, s$currentPerSecond, type = "b", lty = 1, pch = 19, col = colours[i])
  }
  ratios <- c(summary$baselineRatio, summary$currentRatio, summary$target, 1)
  graphics::plot(NULL, xlim = range(xs), ylim = c(0, max(ratios, na.rm = TRUE)), xaxt = "n",
                 xlab = workersLabel, ylab = "starts run / starts run serially")
  graphics::title("Ratio of starts to serial", line = 2)
  graphics::mtext("triangles: targets; dotted: 1 and one per worker", side = 3L, line = 0.5, cex = 0.8)
  graphics::axis(1L, at = xs)
  graphics::abline(h = 1, col = "grey60", lty = 3)
  graphics::abline(0, 1, col = "grey60", lty = 3)
  for (i in seq_along(nets)) {
    s <- summary[summary$network == nets[i], ]
    graphics::lines(s$workers, s$baselineRatio, type = "b", lty = 2, pch = 1, col = colours[i])
    graphics::lines(s$workers, s$currentRatio, type = "b", lty = 1, pch = 19, col = colours[i])
    named <- !is.na(s$target) & s$target > 1
    graphics::points(s$workers[named], s$target[named], pch = 2, cex = 1.4, col = colours[i])
  }
  graphics::par(mar = c(0, 0, 0, 0))
  graphics::plot.new()
  graphics::legend("center", c(paste0(nets, " (", summary$units[match(nets, summary$network)], " units)"),
                               paste("baseline", revisions[["baseline"]]),
                               paste("working tree", revisions[["current"]])),
                   col = c(colours, "grey30", "grey30"), lty = c(rep(1, length(nets)), 2, 1),
                   pch = c(rep(NA, length(nets)), 1, 19), lwd = 2, bty = "n", ncol = 3L)
}

if ("starts" %in% sections) {
  cat(sprintf("\nStarts within a budget of %g s, %d repeat(s), workers %s\n", budget, repeats,
              paste(workers, collapse = ", ")))
  jobs <- list()
  for (r in seq_len(repeats)) for (net in startsNetworks) for (w in workers) {
    jobs[[length(jobs) + 1L]] <- list(kind = "starts", network = net, workers = w, rep = r, seed = r,
                                      budget = budget, backend = backend)
  }
  allRuns$starts <- runJobs(jobs)$rows
  startsTable <- startsSummary(allRuns$starts)
  write.csv(startsTable, outFile("parallel.csv"), row.names = FALSE)
  startsPlot(startsTable, outFile("parallel.png"))
}

# ---- planning overhead -----------------------------------------------------------
# The master's samples by function: a sample counts as planning when any
# function of its stack is in `planningFunctions`, and for every function of
# the table whose stack holds it. The interval is read from the profile.
profileAnalysis <- function(result) {
  lines <- result$samples
  interval <- as.numeric(sub(".*sample.interval=([0-9]+).*", "\\1", lines[1L])) / 1e6
  stacks <- lapply(grep("^\"", lines, value = TRUE), function(line) {
    frames <- gsub("\"", "", regmatches(line, gregexpr("\"[^\"]*\"", line))[[1L]])
    sub("^[[:alnum:]._]+:::?", "", frames)
  })
  holds <- function(names) vapply(stacks, function(s) any(s %in% names), logical(1))
  result$sampledSeconds <- length(stacks) * interval
  result$planningSeconds <- sum(holds(planningFunctions$name)) * interval
  result$perFunction <- vapply(planningFunctions$name, function(f) sum(holds(f)) * interval, numeric(1))
  result$samples <- NULL
  result
}

planningSummary <- function(details) {
  keys <- unique(do.call(rbind, lapply(details, function(d) d$row[, c("version", "workers")])))
  overall <- list()
  functions <- list()
  for (i in seq_len(nrow(keys))) {
    mine <- Filter(function(d) d$row$version == keys$version[i] && d$row$workers == keys$workers[i] &&
                     is.na(d$row$error), details)
    if (!length(mine)) next
    field <- function(name) vapply(mine, function(d) as.numeric(d$result[[name]]), numeric(1))
    elapsed <- field("elapsed")
    perFunction <- do.call(rbind, lapply(mine, function(d) d$result$perFunction))
    seconds <- apply(perFunction, 2L, stats::median)
    found <- planningFunctions$name[colSums(perFunction) > 0]
    overall[[i]] <- data.frame(
      version = keys$version[i], revision = revisions[[keys$version[i]]], workers = keys$workers[i],
      repeats = length(mine), fitTime = planningTime, nStartsRun = medianOf(field("nStartsRun")),
      elapsed = medianOf(elapsed), masterCpu = medianOf(field("masterCpu")),
      masterSampled = medianOf(field("sampledSeconds")), planningSeconds = medianOf(field("planningSeconds")),
      planningShare = medianOf(field("planningSeconds") / elapsed), target = 0.10,
      met = medianOf(field("planningSeconds") / elapsed) < 0.10,
      found = paste(found, collapse = " "), cores = cores, stringsAsFactors = FALSE)
    functions[[i]] <- data.frame(
      version = keys$version[i], workers = keys$workers[i], name = planningFunctions$name,
      what = planningFunctions$what, inNamespace = mine[[1L]]$result$defined[planningFunctions$name],
      seconds = seconds, share = seconds / medianOf(elapsed), stringsAsFactors = FALSE)
  }
  list(overall = do.call(rbind, overall), functions = do.call(rbind, functions))
}

if ("planning" %in% sections) {
  cat(sprintf("\nPlanning: fits of %g s on 2000 planted units, the master profiled\n", planningTime))
  jobs <- list()
  for (r in seq_len(repeats)) for (w in unique(c(1L, sideWorkers))) {
    jobs[[length(jobs) + 1L]] <- list(kind = "planning", network = "planted2000", workers = w, rep = r,
                                      seed = r, budget = planningTime)
  }
  planningRuns <- runJobs(jobs, profileAnalysis)
  allRuns$planning <- planningRuns$rows
  planningTables <- planningSummary(planningRuns$details)
  write.csv(planningTables$overall, outFile("parallel-planning.csv"), row.names = FALSE)
  write.csv(planningTables$functions, outFile("parallel-planning-functions.csv"), row.names = FALSE)
}

# ---- the time budget ---------------------------------------------------------------
# The budget fits against 0.5 s plus one start's own run: a fit of one given
# random partition (its input checks, one run of the clustering routine and
# the result), median over the repeats of the same version.
budgetSummary <- function(runs) {
  fits <- runs[runs$section == "budget" & is.na(runs$error), ]
  single <- runs[runs$section == "oneStart" & is.na(runs$error), ]
  keys <- unique(fits[, c("version", "workers")])
  rows <- lapply(seq_len(nrow(keys)), function(i) {
    mine <- fits[fits$version == keys$version[i] & fits$workers == keys$workers[i], ]
    one <- single[single$version == keys$version[i], ]
    bound <- shortBudget + medianOf(one$elapsed)
    data.frame(version = keys$version[i], revision = revisions[[keys$version[i]]], workers = keys$workers[i],
               repeats = nrow(mine), timeLimit = shortBudget, nStartsRun = medianOf(mine$nStartsRun),
               elapsed = medianOf(mine$elapsed), slowest = max(mine$elapsed),
               oneStartFit = medianOf(one$elapsed), oneStartRoutine = medianOf(one$routine),
               bound = bound, met = medianOf(mine$elapsed) <= bound, cores = cores, stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

if ("budget" %in% sections) {
  cat(sprintf("\nBudget: timeLimit = %g on 2000 planted units, and one start on its own\n", shortBudget))
  jobs <- list()
  for (r in seq_len(repeats)) {
    for (w in unique(c(1L, sideWorkers))) {
      jobs[[length(jobs) + 1L]] <- list(kind = "budget", network = "planted2000", workers = w, rep = r,
                                        seed = r, budget = shortBudget)
    }
    jobs[[length(jobs) + 1L]] <- list(kind = "oneStart", network = "planted2000", workers = 1L, rep = r,
                                      seed = r, budget = NA_real_)
  }
  allRuns$budget <- runJobs(jobs)$rows
  budgetTable <- budgetSummary(allRuns$budget)
  write.csv(budgetTable, outFile("parallel-budget.csv"), row.names = FALSE)
}

# ---- report ------------------------------------------------------------------------
loadAtEnd <- loadAverage()
verdict <- function(met) ifelse(is.na(met), "", ifelse(met, "yes", "NO"))
cat(sprintf("\nbaseline = %s, current = working tree %s; %d cores; load average %s at the start, %s at the end\n",
            revisions[["baseline"]], revisions[["current"]], cores, loadAtStart, loadAtEnd))
if ("starts" %in% sections) {
  cat(sprintf("\nStarts run within %g s (medians of %d repeat(s); ratio: starts / serial starts;",
              budget, repeats), "cur/base: current starts / baseline starts)\n")
  shown <- with(startsTable, data.frame(
    network, units, workers, startsBase = baselineStarts, startsCur = currentStarts,
    secBase = round(baselineElapsed, 2), secCur = round(currentElapsed, 2),
    perSecBase = round(baselinePerSecond, 1), perSecCur = round(currentPerSecond, 1),
    ratioBase = round(baselineRatio, 2), ratioCur = round(currentRatio, 2),
    curOverBase = round(currentOverBaseline, 2), target = ifelse(is.na(target), "", paste(">=", target)),
    effBase = round(baselineEfficiency, 2), effCur = round(currentEfficiency, 2),
    effTarget = ifelse(is.na(efficiencyTarget), "", paste(">=", efficiencyTarget)),
    metBase = verdict(baselineMet), metCur = verdict(currentMet),
    netKB = round(networkBytes / 1024), problemKBPerWorker = round(currentProblemBytesPerWorker / 1024),
    jobKBPerWorker = round(currentJobBytesPerWorker / 1024)))
  print(shown, row.names = FALSE)
  if (any(startsTable$capped)) cat("Some fits reached the cap of", startsCap, "starts: raise startsCap.\n")
}
if ("planning" %in% sections) {
  cat(sprintf("\nPlanning on 2000 planted units, fits of %g s: the master's seconds in the planning functions",
              planningTime), "(Rprof, CPU samples) against the fit's elapsed seconds; target: under 10%\n")
  shown <- with(planningTables$overall, data.frame(
    version, workers, starts = nStartsRun, elapsed = round(elapsed, 2), masterCpu = round(masterCpu, 2),
    planning = round(planningSeconds, 2), share = sprintf("%.1f%%", 100 * planningShare), met = verdict(met)))
  print(shown, row.names = FALSE)
  cat("Planning functions (median seconds in the master; inNamespace: a function of the version's namespace,",
      "which the planner's closures are not)\n")
  fns <- planningTables$functions
  # One column of seconds per version and workers ("current.w4"), then the
  # names' presence in each version.
  byName <- data.frame(name = planningFunctions$name, stringsAsFactors = FALSE)
  for (key in unique(paste(fns$version, fns$workers, sep = ".w"))) {
    part <- fns[paste(fns$version, fns$workers, sep = ".w") == key, ]
    byName[[key]] <- round(part$seconds[match(byName$name, part$name)], 2)
  }
  for (v in c("baseline", "current")) {
    part <- fns[fns$version == v, ]
    byName[[paste0("inNamespace.", v)]] <- part$inNamespace[match(byName$name, part$name)]
  }
  print(byName, row.names = FALSE)
  for (v in c("baseline", "current")) {
    found <- unique(unlist(strsplit(planningTables$overall$found[planningTables$overall$version == v], " ")))
    cat(sprintf("  %s: found in the profiles: %s; not found: %s\n", v,
                if (length(found)) paste(found, collapse = ", ") else "none",
                if (all(planningFunctions$name %in% found)) "none" else
                  paste(setdiff(planningFunctions$name, found), collapse = ", ")))
  }
}
if ("budget" %in% sections) {
  cat(sprintf("\ntimeLimit = %g on 2000 planted units: elapsed (median, slowest) against %g s plus one start's",
              shortBudget, shortBudget),
      "own run (a fit of one given random start; the routine alone from it, warm, beside it)\n")
  shown <- with(budgetTable, data.frame(
    version, workers, starts = nStartsRun, elapsed = round(elapsed, 2), slowest = round(slowest, 2),
    oneStartFit = round(oneStartFit, 2), routineAlone = round(oneStartRoutine, 2), bound = round(bound, 2),
    met = verdict(met)))
  print(shown, row.names = FALSE)
}

runs <- do.call(rbind, allRuns)
write.csv(runs, outFile("parallel-runs.csv"), row.names = FALSE)
sink(outFile("parallel-sessionInfo.txt"))
cat("bench/parallel.R", paste(args, collapse = " "), "\n")
cat(sprintf("baseline %s (%s), working tree %s\n", revisions[["baseline"]], baseline, revisions[["current"]]))
cat(sprintf("budget %g s, repeats %d, workers %s, planning fits %g s, sections %s\n", budget, repeats,
            paste(workers, collapse = ","), planningTime, paste(sections, collapse = ",")))
cat(sprintf("parallel::detectCores(): %d; load average at the start %s, at the end %s\n\n", cores, loadAtStart,
            loadAtEnd))
print(sessionInfo())
sink()
failed <- sum(!is.na(runs$error))
if (failed) cat(sprintf("\n%d child run(s) failed; see the error column of parallel-runs.csv\n", failed))
cat("written to", outDir, ":", paste(sort(list.files(outDir, "^parallel")), collapse = ", "), "\n")
unlink(work, recursive = TRUE)
