# Fits identical before and after: a baseline revision and the working tree
# installed side by side, the same fixed table of fits run in each, and
# their partitions (`cluster`), criteria, block means and start criteria
# compared with identical(). It guards a restructuring that must leave every
# fit as it was, bit for bit.
#
#   Rscript bench/identical.R [--baseline REV] [--jobs J] [--only PATTERN] [--out DIR]
#
# --baseline defaults to dc64df5, the last revision before the package was
# restructured. The table (905 fits, every one with a seed and a fixed
# nStarts, no time limit, so that each is deterministic):
# - quality: every setting of bench/quality.R (binary and valued, one and two
#   modes, 200 and 500 units, 4, 8 and 12 clusters) on its network 1, with
#   each of its configurations and two seeds, and the search beginning again
#   after every round;
# - fixtures: the bundled data sets with several numbers of clusters, the
#   three diagonals, bounds of both types, weights, both engines, every start
#   strategy, a given start, and the other forms of input: a sparse matrix,
#   edge lists (directed and not, with a named column of values), a list of
#   relations, a 3-d array, modes of a one-mode network, igraph graphs and
#   network objects; a few fits on two forked cores and on a socket cluster;
# - fuzz: small random networks drawn over the argument space of the fitting
#   function in tools/fuzz.R, restricted to valid calls (seeds 1 to 500).
# A fit that fails must fail in both versions with the same message.
#
# The fits are written in the words of the baseline (flat arguments such as
# strategy =, engine =, borderType =, lower =; result fields criterion,
# blockMeans, startCriteria); fitArgsFor() and fitValue() of bench/versions.R
# translate them for a version whose fitting function takes
# control = tavikControl() and bounds = tavikBounds() and whose fit holds
# tot.withinss, centers and search$startCriteria.
#
# Each version runs the table in J (default 4) child Rscript processes, one
# core each; the fits on several cores run afterwards, one child at a time.
# --only keeps the fits whose id matches the regular expression.
#
# Writes DIR/identical.csv (default DIR: bench/results): one row per fit,
# its id, both criteria (or error messages) and the identical flags; prints
# "N of N identical" and exits with status 1 if any fit differs.

source("bench/common.R")


# ---- what is compared -------------------------------------------------------
# fitValue() and fitArgsFor() of bench/versions.R read a fit and write its
# arguments in the baseline's words for the version loaded.
source(file.path("bench", "versions.R"))

fitRecord <- function(fit) {
  list(cluster = fitValue(fit, "cluster"), criterion = fitValue(fit, "criterion"),
       blockMeans = fitValue(fit, "blockMeans"), startCriteria = fitValue(fit, "startCriteria"))
}

# ---- the table of fits ------------------------------------------------------
# Each fit: an id, a function that makes its network (the same in both
# versions: base R, Matrix, igraph and network only), nClu, the arguments in
# the baseline's words, and `cores` (1, or the workers of a parallel fit).

# (Dotted names, so that no argument of the fit, n say, matches them.)
fit <- function(.id, .network, .nClu, ..., .cores = 1L) {
  list(id = .id, network = .network, nClu = .nClu, args = list(...), cores = .cores)
}

dataSet <- function(name) {
  force(name)
  function() getExportedValue("tavik", name)
}

# Network `index` of a setting of bench/quality.R: its matrix, and its
# clusters and diagonal as the benchmark fits it.
planted <- function(id, type, modes, N, k, ...) {
  force(list(type, modes, N, k))
  fit(id, function() plantedBlockmodel(type, modes, N, k, 1L)$x, if (modes == "two") c(k, k) else k,
      diagonal = if (modes == "two") "same" else "seperate", twoMode = modes == "two", ...)
}

# A square matrix as an edge list of its cells that are not 0.
edgeList <- function(x) {
  at <- which(x != 0, arr.ind = TRUE)
  data.frame(from = at[, 1L], to = at[, 2L], value = x[at])
}

qualityFits <- function() {
  configs <- list(random = list(strategy = "random", search = FALSE),
                  structural = list(strategy = "structural", search = FALSE),
                  kmeanspp = list(strategy = "kmeanspp", search = FALSE),
                  randomSearch = list(strategy = "random", search = TRUE),
                  default = list(),
                  restarts = list(restartRounds = 1L))
  settings <- expand.grid(type = c("binary", "valued"), modes = c("one", "two"), N = c(200L, 500L),
                          k = c(4L, 8L, 12L), stringsAsFactors = FALSE)
  fits <- list()
  for (s in seq_len(nrow(settings))) for (config in names(configs)) for (seed in 1:2) {
    set <- settings[s, ]
    fits[[length(fits) + 1L]] <- do.call(planted, c(
      list(id = sprintf("quality %s %s-mode N%d k%d %s seed %d", set$type, set$modes, set$N, set$k,
                        config, seed),
           type = set$type, modes = set$modes, N = set$N, k = set$k, seed = seed, nStarts = 24L),
      configs[[config]]))
  }
  fits
}

# A list of fits and add(...), which appends fit(...) to it.
fitList <- function() {
  fits <- list()
  list(add = function(...) fits[[length(fits) + 1L]] <<- fit(...), fits = function() fits)
}

# The fits of the package's data sets: the datasets under each diagonal,
# bounds, weights, engines, strategies, the search's options and given
# starts; then other forms of input, then the parallel back-ends.
fixtureFits <- function() c(fixtureOptionFits(), fixtureInputFits(), fixtureParallelFits())

fixtureOptionFits <- function() {
  collected <- fitList()
  add <- collected$add
  oneMode <- list(notesBorrowing = 2:4, baker = 2:4, karate = 2:4, lesMiserables = c(3L, 5L, 8L))
  for (name in names(oneMode)) for (k in oneMode[[name]]) for (diagonal in c("ignore", "same", "seperate")) {
    for (seed in 1:2) {
      add(sprintf("fixture %s k%d %s seed %d", name, k, diagonal, seed), dataSet(name), k,
          diagonal = diagonal, seed = seed, nStarts = 16L)
    }
  }
  for (k in list(c(2L, 2L), c(3L, 2L), c(3L, 3L))) for (seed in 1:2) {
    add(sprintf("fixture davis k%s seed %d", paste(k, collapse = "+"), seed), dataSet("davis"), k,
        seed = seed, nStarts = 16L)
  }
  # Bounds of both types, with the diagonal's bounds where it is separate.
  for (type in c("inside", "outside")) for (diagonal in c("same", "seperate")) for (name in c("notesBorrowing", "karate")) {
    diagBounds <- if (diagonal == "seperate") list(diagLower = 0, diagUpper = 1)
    do.call(add, c(list(sprintf("fixture %s bounds %s %s", name, type, diagonal), dataSet(name), 3L,
                        diagonal = diagonal, borderType = type, lower = 0.5, upper = 2, seed = 3L, nStarts = 12L),
                   diagBounds))
  }
  add("fixture baker bounds inside matrix", dataSet("baker"), 2L, borderType = "inside",
      lower = matrix(c(0, 0, 0.5, 0), 2), upper = matrix(c(Inf, 1, 2, 3), 2), seed = 1L, nStarts = 10L)
  add("fixture davis bounds outside", dataSet("davis"), c(2L, 2L), borderType = "outside", lower = 0.3,
      upper = 0.6, seed = 1L, nStarts = 10L)
  # Weights: one per cell, a matrix, one number.
  add("fixture karate weights matrix", dataSet("karate"), 3L, seed = 1L, nStarts = 12L,
      weights = matrix(rep(c(1, 2, 0.5), length.out = 34 * 34), 34))
  add("fixture notesBorrowing weight 2", dataSet("notesBorrowing"), 3L, seed = 1L, nStarts = 12L, weights = 2)
  add("fixture davis weights", dataSet("davis"), c(2L, 3L), seed = 1L, nStarts = 12L,
      weights = matrix(rep(1:3, length.out = 18 * 14), 18, 14))
  # Engines, strategies, the search's options, a given start.
  for (engine in c("exact", "sums")) for (name in c("baker", "davis")) {
    add(sprintf("fixture %s engine %s", name, engine), dataSet(name), if (name == "davis") c(3L, 2L) else 3L,
        engine = engine, seed = 2L, nStarts = 16L)
  }
  for (strategy in c("random", "structural", "kmeanspp")) for (search in c(TRUE, FALSE)) {
    add(sprintf("fixture lesMiserables %s search %s", strategy, search), dataSet("lesMiserables"), 6L,
        strategy = strategy, search = search, seed = 4L, nStarts = 20L)
  }
  add("fixture lesMiserables search options", dataSet("lesMiserables"), 5L, perturbShare = 0.3,
      freshShare = 0.5, roundSize = 3L, restartRounds = 2L, seed = 5L, nStarts = 30L)
  add("fixture davis no unit moves", dataSet("davis"), c(3L, 3L), unitMoves = FALSE, seed = 1L, nStarts = 16L)
  add("fixture karate start", dataSet("karate"), 2L, start = rep(1:2, 17), seed = 1L, nStarts = 5L)
  add("fixture davis start", dataSet("davis"), c(2L, 2L), start = list(rep(1:2, 9), rep(1:2, 7)),
      seed = 1L, nStarts = 1L)
  collected$fits()
}

# Other forms of input.
fixtureInputFits <- function() {
  collected <- fitList()
  add <- collected$add
  sparse <- function(name) {
    force(name)
    function() Matrix::Matrix(dataSet(name)(), sparse = TRUE)
  }
  add("fixture lesMiserables sparse", sparse("lesMiserables"), 5L, seed = 1L, nStarts = 12L)
  add("fixture karate sparse seperate", sparse("karate"), 3L, diagonal = "seperate", seed = 2L, nStarts = 12L)
  add("fixture notesBorrowing edge list", function() edgeList(dataSet("notesBorrowing")()), 3L, seed = 1L,
      nStarts = 12L)
  add("fixture karate undirected edge list", function() {
    x <- dataSet("karate")()
    x[lower.tri(x)] <- 0
    stats::setNames(edgeList(x), c("from", "to", "weight"))
  }, 3L, directed = FALSE, edgeAttr = "weight", seed = 1L, nStarts = 12L)
  add("fixture baker two relations", function() {
    x <- dataSet("baker")()
    list(x, t(x))
  }, 3L, seed = 1L, nStarts = 12L)
  add("fixture notesBorrowing array", function() {
    x <- dataSet("notesBorrowing")()
    array(c(x, x > 0), c(dim(x), 2L))
  }, 3L, weights = c(1, 3), seed = 1L, nStarts = 12L)
  add("fixture baker modes", dataSet("baker"), c(2L, 2L), n = c(12L, 8L), seed = 1L, nStarts = 12L)
  add("fixture karate igraph", function() igraph::graph_from_adjacency_matrix(dataSet("karate")(),
                                                                              mode = "undirected",
                                                                              weighted = TRUE),
      3L, edgeAttr = "weight", seed = 1L, nStarts = 12L)
  add("fixture davis network", function() network::network(dataSet("davis")(), bipartite = 18L,
                                                           directed = FALSE),
      c(2L, 2L), seed = 1L, nStarts = 12L)
  collected$fits()
}

# Parallel back-ends: forked cores and a socket cluster (fits of a seed are
# the same serially and in parallel; these check it across versions).
fixtureParallelFits <- function() {
  fits <- list()
  for (seed in 1:2) {
    fits[[length(fits) + 1L]] <- planted(sprintf("parallel valued two-mode N500 k8 forked seed %d", seed),
                                         "valued", "two", 500L, 8L, seed = seed, nStarts = 40L, parallel = 2L,
                                         .cores = 2L)
  }
  c(fits, list(planted("parallel binary one-mode N500 k8 socket seed 1", "binary", "one", 500L, 8L,
                       seed = 1L, nStarts = 40L, parallel = "socket", .cores = 2L)))
}

# Valid problems over the argument space that tools/fuzz.R draws for the
# fitting function: 1 to 3 modes of 1 to 3 clusters, 1 to 3 relations,
# values from its pools (and scaled so that their squares overflow), the
# network as a matrix, an array, a list, a data frame, an edge list or a
# sparse matrix, weights, diagonals, bounds, starts and the search's options.
fuzzFits <- function(seeds = 1:500) {
  lapply(seeds, function(seed) {
    set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
    p <- drawFuzzProblem()
    a <- drawFuzzOptions(p, seed)
    do.call(fit, c(list(.id = sprintf("fuzz %d %s", seed, p$form), .network = local({
      network <- p$network
      function() network
    }), .nClu = p$nClu), a))
  })
}

# The draws of the fuzz fits, from R's random stream.
pick <- function(x) x[[sample.int(length(x), 1L)]]
chance <- function(p) stats::runif(1L) < p
rint <- function(n, lo, hi) as.integer(lo + sample.int(hi - lo + 1L, n, replace = TRUE) - 1L)

# A fuzz fit's problem: its modes, units and clusters, and its network in
# one of the forms the fitting function reads.
drawFuzzProblem <- function() {
  pools <- list(integer = c(0, 1, 2, 3, 5), fraction = c(0, 0.1, 0.25, 1 / 3, 0.7, 1.5), binary = c(0, 1),
              constant = 2, wide = c(-1e6, 0, 1e-6, 1e6))
  nModes <- pick(c(1L, 1L, 1L, 2L, 2L, 3L))
  nClu <- rint(nModes, 1L, 3L)
  n <- nClu + rint(nModes, 0L, 4L)
  if (chance(0.1)) n[1L] <- n[1L] + rint(1L, 10L, 30L)
  N <- sum(n)
  R <- pick(c(1L, 1L, 1L, 2L, 3L))
  pool <- pick(pools)
  values <- if (chance(0.1)) stats::rnorm(N * N * R) else pool[sample.int(length(pool), N * N * R, TRUE)]
  if (chance(0.1)) values <- values * pick(c(1e100, 1e-150, 1e-300))
  cube <- array(values, c(N, N, R))
  form <- if (R == 1L) pick(c("matrix", "matrix", "array", "data frame", "edge list", "sparse"))
          else pick(c("array", "list"))
  relation <- function(r) matrix(cube[, , r], N, N)
  network <- switch(form, matrix = relation(1L), array = cube, `data frame` = as.data.frame(relation(1L)),
                    `edge list` = edgeList(relation(1L)), sparse = Matrix::Matrix(relation(1L), sparse = TRUE),
                    list = lapply(seq_len(R), relation))
  list(nModes = nModes, nClu = nClu, n = n, N = N, R = R, form = form, network = network)
}

# A fuzz fit's options for problem `p` (see drawFuzzProblem()).
drawFuzzOptions <- function(p, seed) {
  nModes <- p$nModes
  nClu <- p$nClu
  n <- p$n
  N <- p$N
  R <- p$R
  a <- list(seed = pick(list(1L, 42L, seed)), nStarts = pick(list(1L, 2L, 3L, 10L, 20L)))
  if (nModes > 1L) a$n <- n
  diagonal <- pick(c("same", "ignore", "seperate", "SAME", "Ignore", "separate"))
  if (chance(0.5)) a$diagonal <- diagonal
  if (chance(0.3)) {
    a$weights <- pick(list(1, 0.5, array(pick(c(0, 1, 2, 0.5)), c(N, N, R)),
                           array(c(0, 1, 1, 2, 0.5)[sample.int(5L, N * N * R, TRUE)], c(N, N, R)),
                           if (R > 1L) seq_len(R) else 2))
  }
  # Bounds only as the baseline takes them: with borderType "inside" or
  # "outside", those of the diagonal where its means are separate.
  if (chance(0.3)) {
    K <- sum(nClu)
    a$borderType <- pick(c("inside", "outside", "Inside"))
    a$lower <- pick(list(0, -Inf, 0.5, array(0, c(K, K, R))))
    a$upper <- pick(list(1, 2, Inf, array(3, c(K, K, R))))
    if (!is.null(a$diagonal) && tolower(a$diagonal) %in% c("seperate", "separate")) {
      a$diagLower <- 0
      a$diagUpper <- pick(list(1, 3, Inf))
    }
  }
  if (chance(0.2)) {
    a$start <- if (nModes == 1L) sample(rep_len(seq_len(nClu), n)) else
      lapply(seq_len(nModes), function(m) sample(rep_len(seq_len(nClu[m]), n[m])))
  }
  if (chance(0.4)) a$strategy <- pick(c("mixed", "random", "structural", "kmeanspp", "KMEANSPP"))
  if (chance(0.3)) a$search <- pick(c(TRUE, FALSE))
  if (chance(0.3)) a$perturbShare <- pick(list(0.2, 1, c(0.1, 0.5)))
  if (chance(0.3)) a$freshShare <- pick(c(0, 0.5, 1))
  if (chance(0.3)) a$roundSize <- pick(c(1L, 2L, 8L))
  if (chance(0.2)) a$restartRounds <- pick(c(1L, 2L, Inf))
  if (chance(0.3)) a$engine <- pick(c("auto", "sums", "exact"))
  if (chance(0.2)) a$unitMoves <- pick(c(TRUE, FALSE))
  if (p$form %in% c("matrix", "sparse") && nModes == 1L && chance(0.1)) a$twoMode <- FALSE
  a
}

fitTable <- function() {
  table <- c(qualityFits(), fixtureFits(), fuzzFits())
  only <- option("only", NA)
  if (!is.na(only)) table <- Filter(function(f) grepl(only, f$id), table)
  table
}

# ---- child: some fits of the table in one version ---------------------------

# Runs one fit of the table in the loaded version; its record, or the message
# of the error it raised.
runFit <- function(f) {
  network <- f$network()
  fitArgs <- f$args
  cluster <- NULL
  if (identical(fitArgs$parallel, "socket")) {
    cluster <- parallel::makePSOCKcluster(f$cores)
    on.exit(parallel::stopCluster(cluster))
    fitArgs$parallel <- cluster
  }
  tryCatch({
    fitArgs <- fitArgsFor(c(fitArgs, list(progress = FALSE)))
    fitRecord(do.call(tavik::fitTavik, c(list(network, f$nClu), fitArgs)))
  }, error = function(e) list(error = conditionMessage(e)))
}

if (identical(args[1L], "--child")) {
  job <- readRDS(args[2L])
  suppressMessages(library(tavik, lib.loc = job$lib))
  table <- fitTable()
  ids <- vapply(table, `[[`, "", "id")
  results <- lapply(table[match(job$ids, ids)], runFit)
  saveRDS(stats::setNames(results, job$ids), job$out)
  quit(save = "no")
}

# ---- parent: install, run, compare ------------------------------------------

if (!file.exists("DESCRIPTION") || !dir.exists("bench")) stop("run bench/identical.R from the package's root")
baseline <- option("baseline", "dc64df5")
jobs <- as.integer(option("jobs", "4"))
outDir <- option("out", file.path("bench", "results"))
dir.create(outDir, showWarnings = FALSE, recursive = TRUE)
began <- proc.time()[["elapsed"]]
table <- fitTable()
ids <- vapply(table, `[[`, "", "id")
if (anyDuplicated(ids)) stop("fit ids repeat: ", paste(unique(ids[duplicated(ids)]), collapse = ", "))
installed <- installBaselineAndCurrent(baseline, "tavik-identical-")
cat(sprintf("baseline %s and working tree %s installed (%.0f s); %d fits\n", installed$revisions[["baseline"]],
            installed$revisions[["current"]], proc.time()[["elapsed"]] - began, length(table)))

# Runs the fits `ids` in a child process of `version`; their records.
runChild <- function(version, ids) {
  job <- list(lib = installed$libs[[version]], ids = ids, out = tempfile("result-", installed$work, ".rds"))
  jobFile <- tempfile("job-", installed$work, ".rds")
  saveRDS(job, jobFile)
  # The version's library first for the child and its socket workers; one
  # thread each.
  status <- system2("Rscript", c(shQuote(file.path("bench", "identical.R")), "--child", shQuote(jobFile)),
                    env = c(paste0("R_LIBS=", paste(c(job$lib, .libPaths()), collapse = ":")),
                            "OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1"))
  if (status != 0 || !file.exists(job$out)) stop("the child for ", version, " ended without a result")
  readRDS(job$out)
}

cores <- vapply(table, `[[`, 1L, "cores")
serial <- ids[cores == 1L]
chunks <- split(serial, rep_len(seq_len(max(1L, jobs %/% 2L)), length(serial)))
tasks <- c(lapply(chunks, function(ids) list(version = "baseline", ids = ids)),
           lapply(chunks, function(ids) list(version = "current", ids = ids)))
done <- parallel::mclapply(tasks, function(t) runChild(t$version, t$ids), mc.cores = jobs,
                           mc.preschedule = FALSE)
failed <- vapply(done, inherits, NA, "try-error")
if (any(failed)) stop("a child failed: ", paste(unlist(done[failed]), collapse = "; "))
results <- list(baseline = list(), current = list())
for (i in seq_along(tasks)) results[[tasks[[i]]$version]] <- c(results[[tasks[[i]]$version]], done[[i]])
# Fits on several cores: one child at a time.
for (version in names(results)) for (id in ids[cores > 1L]) {
  results[[version]] <- c(results[[version]], runChild(version, id))
}

# ---- the table of results ----------------------------------------------------
same <- function(id, what) identical(results$baseline[[id]][[what]], results$current[[id]][[what]])
criterionText <- function(r) if (!is.null(r$error)) paste("error:", r$error) else format(r$criterion, digits = 17)
rows <- lapply(ids, function(id) {
  b <- results$baseline[[id]]
  cur <- results$current[[id]]
  flags <- vapply(c("cluster", "criterion", "blockMeans", "startCriteria", "error"), same, NA, id = id)
  data.frame(id = id, baselineCriterion = criterionText(b), currentCriterion = criterionText(cur),
             cluster = flags[["cluster"]], criterion = flags[["criterion"]], blockMeans = flags[["blockMeans"]],
             startCriteria = flags[["startCriteria"]], error = flags[["error"]], identical = all(flags),
             stringsAsFactors = FALSE)
})
out <- do.call(rbind, rows)
out$baseline <- installed$revisions[["baseline"]]
out$current <- installed$revisions[["current"]]
utils::write.csv(out, file.path(outDir, "identical.csv"), row.names = FALSE)
errors <- sum(grepl("^error:", out$baselineCriterion))
cat(sprintf("%d of %d identical (baseline %s, working tree %s; %d refused by the baseline; %.0f s)\n",
            sum(out$identical), nrow(out), installed$revisions[["baseline"]], installed$revisions[["current"]],
            errors, proc.time()[["elapsed"]] - began))
if (!all(out$identical)) {
  fields <- c("cluster", "criterion", "blockMeans", "startCriteria", "error")
  differ <- out[!out$identical, ]
  cat(sprintf("differ: %s (%s; criterion %s against %s)\n", differ$id,
              apply(!differ[fields], 1L, function(d) paste(fields[d], collapse = ", ")),
              differ$baselineCriterion, differ$currentCriterion), sep = "")
}
cat("written:", file.path(outDir, "identical.csv"), "\n")
unlink(installed$work, recursive = TRUE)
quit(save = "no", status = if (all(out$identical)) 0L else 1L)
