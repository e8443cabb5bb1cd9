# Benchmark of the search on large planted sparse networks: does a fit find
# the planted structure? For each network (100,000 units, 10 ties per unit,
# kinds: communities or positions, equal or unequal cluster sizes, 8 to 16
# clusters, 50 to 75% of the ties to the partner cluster), the criterion
# and the adjusted Rand index against the planted partition of
#   default   fitTavik(A, K, timeLimit = 30): the default strategy and search;
#   spectral  the same with strategy "spectral": every fresh start spectral;
#   specFirst one spectral start (its own fit, nStarts = 1, without search),
#             then the default fit from it with the rest of the 30 s;
#   planted   fitTavik(A, K, start = planted): the planted partition's fit;
# and whether each reached a criterion at least as low as the planted fit's.
# Then the time of one start of each kind (making its partition, the run
# and the polish) on the first network, and the spectral start's parts
# (profiles, decomposition, k-means) at 100,000 and once at 1,000,000 units.
# One child process per network, at most `--jobs` at once, each on one core
# (BLAS threads 1).
#
#   Rscript bench/scale.R [--networks 5] [--jobs 4] [--limit 30] [--big] [--out DIR] [--lib DIR]
#
# Results: DIR/scale.csv (one row per network and variant), DIR/scale-starts.csv
# (start times) and DIR/scale-summary.md; DIR is bench/results. Each row
# carries the commit measured.

source("bench/common.R")

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[at + 1L]
}
outDir <- option("out", "bench/results")
lib <- option("lib", NULL)
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))
limit <- as.numeric(option("limit", "30"))

# The networks, in the order they are run (the first five cover every kind).
settings <- data.frame(
  K = c(8L, 12L, 16L, 8L, 12L, 16L, 10L, 12L, 16L, 8L),
  inside = c(0.70, 0.60, 0.75, 0.60, 0.70, 0.50, 0.70, 0.50, 0.60, 0.75),
  assortative = c(TRUE, TRUE, TRUE, FALSE, TRUE, TRUE, FALSE, FALSE, TRUE, FALSE),
  unequal = c(FALSE, FALSE, FALSE, FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, TRUE))
settings$network <- seq_len(nrow(settings))

network <- function(i, N = 1e5) {
  s <- settings[i, ]
  plantedSparseKind(N, s$K, degree = 10, inside = s$inside, assortative = s$assortative,
                    unequal = s$unequal, seed = 100L + i)
}

# The fit's criterion and partition under either name of the fields, and a
# fit with a strategy given as fitTavik() takes it.
criterionOf <- function(fit) if (!is.null(fit$tot.withinss)) fit$tot.withinss else fit$criterion
clusterOf <- function(fit) if (!is.null(fit$cluster)) fit$cluster else fit$clu
fitWith <- function(A, K, strategy = "mixed", search = TRUE, ...) {
  if ("control" %in% names(formals(tavik::fitTavik))) {
    tavik::fitTavik(A, K, progress = FALSE, control = tavik::tavikControl(strategy = strategy, search = search),
                    ...)
  } else {
    tavik::fitTavik(A, K, progress = FALSE, strategy = strategy, search = search, ...)
  }
}

# The spectral start's parts, timed: the profiles, the decomposition, the
# k-means of one start.
spectralParts <- function(A, K) {
  options <- if (exists("fitArgumentOptions", asNamespace("tavik"))) {
    tavik:::fitArgumentOptions(control = tavik::tavikControl(strategy = "spectral"))
  } else {
    tavik:::fitOptions(list(strategy = "spectral"))
  }
  problem <- tavik:::prepareFit(A, K, options)$problem
  cache <- tavik:::newPlanCache()
  profiles <- system.time(tavik:::cachedProfiles(cache, problem))[["elapsed"]]
  decomposition <- system.time(e <- tavik:::spectralEmbeddings(problem, cache))[["elapsed"]]
  set.seed(1)
  kmeans <- system.time(tavik:::spectralLabels(e[[1L]], nrow(A), K))[["elapsed"]]
  c(profiles = profiles, decomposition = decomposition, kmeans = kmeans)
}

emit <- function(tag, values) cat(tag, ",", paste(values, collapse = ","), "\n", sep = "")

# ---- child: one network, or the start times ---------------------------------
if (identical(args[1], "--child")) {
  suppressMessages({library(tavik); library(Matrix)})
  i <- as.integer(args[2])
  d <- network(i)
  K <- settings$K[i]
  row <- function(variant, fit, seconds) {
    emit("RESULT", c(i, variant, sprintf("%.10g", criterionOf(fit)),
                     sprintf("%.4f", adjustedRand(clusterOf(fit), d$planted)), sprintf("%.2f", seconds),
                     if (!is.null(fit$search$nStartsRun)) fit$search$nStartsRun else fit$nStartsRun))
  }
  t <- system.time(planted <- fitWith(d$A, K, start = d$planted + 1L, seed = 1))[["elapsed"]]
  row("planted", planted, t)
  t <- system.time(fit <- fitWith(d$A, K, timeLimit = limit, seed = i))[["elapsed"]]
  row("default", fit, t)
  t <- system.time(fit <- fitWith(d$A, K, strategy = "spectral", timeLimit = limit, seed = i))[["elapsed"]]
  row("spectral", fit, t)
  t <- system.time({
    first <- fitWith(d$A, K, strategy = "spectral", nStarts = 1, search = FALSE, seed = i)
    used <- if (!is.null(first$search$elapsed)) first$search$elapsed else first$elapsed
    fit <- fitWith(d$A, K, start = clusterOf(first), timeLimit = max(1, limit - used), seed = i)
  })[["elapsed"]]
  row("specFirst", fit, t)
  quit(status = 0)
}
if (identical(args[1], "--starts")) {
  suppressMessages({library(tavik); library(Matrix)})
  N <- as.numeric(args[2])
  d <- network(1L, N)
  K <- settings$K[1L]
  parts <- spectralParts(d$A, K)
  for (p in names(parts)) emit("START", c(N, paste0("spectral:", p), sprintf("%.3f", parts[[p]])))
  if (N <= 1e5) {
    for (kind in c("random", "kmeanspp", "structural", "spectral")) {
      t <- system.time(fitWith(d$A, K, strategy = kind, nStarts = 1, search = FALSE, seed = 1))[["elapsed"]]
      emit("START", c(N, paste0("fit:", kind), sprintf("%.3f", t)))
    }
  }
  quit(status = 0)
}

# ---- parent ------------------------------------------------------------------
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))[1]
nNetworks <- as.integer(option("networks", "5"))
jobs <- as.integer(option("jobs", "4"))
commit <- measuredTree
child <- function(...) {
  list(command = file.path(R.home("bin"), "Rscript"),
       args = c(shQuote(script), ..., "--limit", limit, if (!is.null(lib)) c("--lib", shQuote(lib))))
}
runChildren <- function(calls) {
  # At most `jobs` children at once, each with one BLAS thread.
  outputs <- parallel::mclapply(calls, function(call) {
    system2(call$command, call$args, stdout = TRUE, stderr = FALSE,
            env = c("OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1"))
  }, mc.cores = jobs, mc.preschedule = FALSE)
  unlist(outputs)
}
started <- Sys.time()
calls <- c(lapply(seq_len(nNetworks), function(i) child("--child", i)), list(child("--starts", 1e5)),
           if ("--big" %in% args) list(child("--starts", 1e6)))
lines <- runChildren(calls)

results <- read.csv(text = sub("^RESULT,", "", grep("^RESULT,", lines, value = TRUE)), header = FALSE,
                    col.names = c("network", "variant", "criterion", "ari", "seconds", "starts"))
results <- merge(settings, results, by = "network")
planted <- results[results$variant == "planted", c("network", "criterion")]
results$plantedCriterion <- planted$criterion[match(results$network, planted$network)]
results$aboveplanted <- results$criterion - results$plantedCriterion
results$reached <- results$criterion <= results$plantedCriterion + 1e-9 * abs(results$plantedCriterion)
results$N <- 1e5
results$commit <- commit
results <- results[order(results$network, match(results$variant, c("default", "spectral", "specFirst", "planted"))), ]
starts <- read.csv(text = sub("^START,", "", grep("^START,", lines, value = TRUE)), header = FALSE,
                   col.names = c("N", "what", "seconds"))
starts$commit <- commit

dir.create(outDir, showWarnings = FALSE, recursive = TRUE)
write.csv(results, file.path(outDir, "scale.csv"), row.names = FALSE)
write.csv(starts, file.path(outDir, "scale-starts.csv"), row.names = FALSE)

summary <- do.call(rbind, lapply(c("default", "spectral", "specFirst", "planted"), function(v) {
  r <- results[results$variant == v, ]
  data.frame(variant = v, reached = sum(r$reached), of = nrow(r), medianAbovePlanted = median(r$aboveplanted),
             medianARI = median(r$ari), minARI = min(r$ari), medianStarts = median(r$starts))
}))
md <- c(sprintf("# Quality at scale (commit %s, %d networks of 100,000 units, timeLimit = %g)", commit,
                nNetworks, limit), "",
        "| variant | reached planted | median above planted | median ARI | min ARI | median starts |",
        "|---|---|---|---|---|---|",
        sprintf("| %s | %d of %d | %.1f | %.3f | %.3f | %g |", summary$variant, summary$reached, summary$of,
                summary$medianAbovePlanted, summary$medianARI, summary$minARI, summary$medianStarts), "",
        "| network | K | inside | assortative | unequal | variant | above planted | ARI | starts |",
        "|---|---|---|---|---|---|---|---|---|",
        sprintf("| %d | %d | %.2f | %s | %s | %s | %.1f | %.3f | %d |", results$network, results$K, results$inside,
                results$assortative, results$unequal, results$variant, results$aboveplanted, results$ari,
                results$starts), "",
        "Start times (seconds): ", "",
        sprintf("- N = %g, %s: %.2f", starts$N, starts$what, starts$seconds), "",
        sprintf("Run took %.1f minutes.", as.numeric(difftime(Sys.time(), started, units = "mins"))))
writeLines(md, file.path(outDir, "scale-summary.md"))
cat(md, sep = "\n")
