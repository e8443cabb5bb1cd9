# Benchmark of the search on large planted sparse networks: does a fit find
# the planted structure? For each network (100,000 units, 10 ties per unit,
# kinds: communities or positions, equal or unequal cluster sizes, 8 to 16
# clusters, 50 to 75% of the ties to the partner cluster), the criterion
# and the adjusted Rand index against the planted partition of
#   default   fitTavik(A, K, timeLimit = 30): the default strategy and search
#             (at this size, spectral starts);
#   oldMix    the same with the mix of small networks (structural, k-means++
#             and random starts), as the default was below the size of scale;
#   planted   fitTavik(A, K, start = planted): the planted partition's fit;
# and whether each reached a criterion at least as low as the planted fit's.
# Then the spectral start's parts on the first network (profiles, the
# decomposition, the k-means) against a converged decomposition of the same
# scaled profiles by RSpectra::svds (as the package made it before), with
# the ARI of each start and the criterion of one run from it.
# With --big, the first `--bigNetworks` (5) settings at 1,000,000 units:
# default with `--bigLimit` (120) seconds against planted, and the parts of
# the spectral start on the first, one child process at a time beside the
# others; the networks are cached in `--cache` (/tmp/tavik-scale-networks)
# for reruns. One child process per network, at most `--jobs` at once, each
# on one core (BLAS threads 1).
#
#   Rscript bench/scale.R [--networks 10] [--jobs 4] [--limit 30] [--big] [--bigNetworks 5]
#                         [--bigLimit 120] [--cache DIR] [--out DIR] [--lib DIR]
#
# Results: DIR/scale.csv (one row per network and variant), DIR/scale-starts.csv
# (the parts of the spectral starts), DIR/scale-summary.md and
# DIR/scale-sessionInfo.txt; DIR is bench/results. Each row carries the
# commit measured.

source("bench/common.R")

outDir <- option("out", "bench/results")
lib <- option("lib", NULL)
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))
limit <- as.numeric(option("limit", "30"))
bigLimit <- as.numeric(option("bigLimit", "120"))
cacheDir <- option("cache", "/tmp/tavik-scale-networks")

# The networks, in the order they are run (the first five cover every kind).
settings <- data.frame(
  K = c(8L, 12L, 16L, 8L, 12L, 16L, 10L, 12L, 16L, 8L),
  inside = c(0.70, 0.60, 0.75, 0.60, 0.70, 0.50, 0.70, 0.50, 0.60, 0.75),
  assortative = c(TRUE, TRUE, TRUE, FALSE, TRUE, TRUE, FALSE, FALSE, TRUE, FALSE),
  unequal = c(FALSE, FALSE, FALSE, FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, TRUE))
settings$network <- seq_len(nrow(settings))

network <- function(i, N = 1e5) {
  s <- settings[i, ]
  make <- function() plantedSparseKind(N, s$K, degree = 10, inside = s$inside, assortative = s$assortative,
                                       unequal = s$unequal, seed = 100L + i)
  if (N < 1e6) return(make())
  # A network of 1,000,000 units takes minutes to draw: kept for reruns.
  file <- file.path(cacheDir, sprintf("network-%d-%g.rds", i, N))
  if (file.exists(file)) return(readRDS(file))
  d <- make()
  dir.create(cacheDir, showWarnings = FALSE, recursive = TRUE)
  saveRDS(d, file, compress = FALSE)
  d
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
# k-means of one start; then the same scaled profiles decomposed by
# RSpectra::svds as the package did before (16 dimensions, default
# tolerance), the k-means of one start on that embedding; for each start its
# ARI against the planted partition and the criterion of one run from it.
spectralParts <- function(d, K) {
  A <- d$A
  options <- tavik:::fitArgumentOptions(control = tavik::tavikControl(strategy = "spectral"))
  problem <- tavik:::prepareFit(A, K, options)$problem
  cache <- tavik:::newPlanCache()
  profiles <- system.time(p <- tavik:::cachedProfiles(cache, problem))[["elapsed"]]
  decomposition <- system.time(e <- tavik:::spectralEmbeddings(problem, cache))[["elapsed"]]
  set.seed(1)
  kmeans <- system.time(labels <- tavik:::spectralLabels(e[[1L]], nrow(A), K))[["elapsed"]]
  oneRun <- function(labels) {
    criterionOf(fitWith(A, K, start = labels, nStarts = 1, search = FALSE, seed = 1))
  }
  out <- c(profiles = profiles, decomposition = decomposition, kmeans = kmeans,
           ari = adjustedRand(labels, d$planted), run = oneRun(labels))
  if (requireNamespace("RSpectra", quietly = TRUE)) {
    q <- p[[1L]]
    rowMass <- Matrix::rowSums(abs(q))
    colMass <- Matrix::colSums(abs(q))
    q <- Matrix::Diagonal(x = 1 / sqrt(rowMass + mean(rowMass))) %*% q %*%
      Matrix::Diagonal(x = 1 / sqrt(colMass + mean(colMass)))
    converged <- system.time({
      s <- suppressWarnings(RSpectra::svds(q, 2L * K, nu = 2L * K, nv = 0L))
      u <- s$u * rep(s$d, each = nrow(s$u))
      u <- u / pmax(sqrt(rowSums(u^2)), .Machine$double.xmin)
    })[["elapsed"]]
    set.seed(1)
    other <- tavik:::spectralLabels(u, nrow(A), K)
    out <- c(out, rspectraDecomposition = converged, rspectraAri = adjustedRand(other, d$planted),
             rspectraRun = oneRun(other))
  }
  out
}

emit <- function(tag, values) cat(tag, ",", paste(values, collapse = ","), "\n", sep = "")

# ---- child: one network, or the start times ---------------------------------
if (identical(args[1], "--child")) {
  suppressMessages({library(tavik); library(Matrix)})
  i <- as.integer(args[2])
  N <- as.numeric(args[3])
  seconds <- if (N >= 1e6) bigLimit else limit
  d <- network(i, N)
  K <- settings$K[i]
  row <- function(variant, fit, time) {
    emit("RESULT", c(i, N, variant, sprintf("%.10g", criterionOf(fit)),
                     sprintf("%.4f", adjustedRand(clusterOf(fit), d$planted)), sprintf("%.2f", time),
                     fit$search$nStartsRun, paste(unique(fit$search$startStrategies), collapse = "+")))
  }
  t <- system.time(planted <- fitWith(d$A, K, start = d$planted + 1L, seed = 1))[["elapsed"]]
  row("planted", planted, t)
  t <- system.time(fit <- tavik::fitTavik(d$A, K, timeLimit = seconds, seed = i, progress = FALSE))[["elapsed"]]
  row("default", fit, t)
  if (N < 1e6) {
    # The mix of small networks: no network is at scale.
    tuning <- get("mixTuning", envir = asNamespace("tavik"))
    tuning$scaleUnits <- Inf
    t <- system.time(fit <- tavik::fitTavik(d$A, K, timeLimit = seconds, seed = i, progress = FALSE))[["elapsed"]]
    row("oldMix", fit, t)
  }
  quit(status = 0)
}
if (identical(args[1], "--starts")) {
  suppressMessages({library(tavik); library(Matrix)})
  N <- as.numeric(args[2])
  parts <- spectralParts(network(1L, N), settings$K[1L])
  for (p in names(parts)) emit("START", c(N, p, sprintf("%.10g", parts[[p]])))
  quit(status = 0)
}

# ---- parent ------------------------------------------------------------------
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))[1]
nNetworks <- as.integer(option("networks", "10"))
nBig <- as.integer(option("bigNetworks", "5"))
jobs <- as.integer(option("jobs", "4"))
commit <- measuredTree
child <- function(...) {
  list(command = file.path(R.home("bin"), "Rscript"),
       args = c(shQuote(script), ..., "--limit", limit, "--bigLimit", bigLimit, "--cache", shQuote(cacheDir),
                if (!is.null(lib)) c("--lib", shQuote(lib))))
}
runChild <- function(call) {
  system2(call$command, call$args, stdout = TRUE, stderr = FALSE,
          env = c("OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1"))
}
started <- Sys.time()
calls <- c(lapply(seq_len(nNetworks), function(i) child("--child", i, 1e5)), list(child("--starts", 1e5)))
# At most `jobs` children at once; beside them, the networks of 1,000,000
# units one at a time (each takes several GB).
big <- if ("--big" %in% args) {
  bigCalls <- c(lapply(seq_len(nBig), function(i) child("--child", i, 1e6)), list(child("--starts", 1e6)))
  parallel::mcparallel(unlist(lapply(bigCalls, runChild)))
}
lines <- unlist(parallel::mclapply(calls, runChild, mc.cores = jobs, mc.preschedule = FALSE))
if (!is.null(big)) lines <- c(lines, parallel::mccollect(big)[[1L]])

results <- read.csv(text = sub("^RESULT,", "", grep("^RESULT,", lines, value = TRUE)), header = FALSE,
                    col.names = c("network", "N", "variant", "criterion", "ari", "seconds", "starts", "kinds"))
results <- merge(settings, results, by = "network")
key <- paste(results$network, results$N)
planted <- results[results$variant == "planted", ]
results$plantedCriterion <- planted$criterion[match(key, paste(planted$network, planted$N))]
results$abovePlanted <- results$criterion - results$plantedCriterion
results$reached <- results$criterion <= results$plantedCriterion + 1e-9 * abs(results$plantedCriterion)
results$commit <- commit
variants <- c("default", "oldMix", "planted")
results <- results[order(results$N, results$network, match(results$variant, variants)), ]
starts <- read.csv(text = sub("^START,", "", grep("^START,", lines, value = TRUE)), header = FALSE,
                   col.names = c("N", "what", "value"))
starts$commit <- commit

dir.create(outDir, showWarnings = FALSE, recursive = TRUE)
write.csv(results, file.path(outDir, "scale.csv"), row.names = FALSE)
write.csv(starts, file.path(outDir, "scale-starts.csv"), row.names = FALSE)
writeSessionInfo(file.path(outDir, "scale-sessionInfo.txt"), c(tree = commit),
                 sprintf("jobs: %d (100,000 units), beside them 1 (1,000,000 units); timeLimit %g and %g s", jobs,
                         limit, bigLimit))

summaryRows <- do.call(rbind, lapply(split(results, list(results$N, results$variant), drop = TRUE), function(r) {
  data.frame(N = r$N[1L], variant = r$variant[1L], reached = sum(r$reached), of = nrow(r),
             medianAbovePlanted = median(r$abovePlanted), medianARI = median(r$ari), minARI = min(r$ari),
             medianStarts = median(r$starts), medianSeconds = median(r$seconds))
}))
summaryRows <- summaryRows[order(summaryRows$N, match(summaryRows$variant, variants)), ]
part <- function(N, what) {
  v <- starts$value[starts$N == N & starts$what == what]
  if (length(v)) v else NA_real_
}
startLines <- unlist(lapply(unique(starts$N), function(N) {
  sprintf(paste("- N = %s: profiles %.2f s; decomposition %.2f s (converged by RSpectra::svds: %.2f s, %.1f times",
                "as long); k-means %.2f s; ARI of the start %.3f (RSpectra's: %.3f); one run from it %.1f",
                "(from RSpectra's: %.1f)"),
          format(N, big.mark = ",", scientific = FALSE), part(N, "profiles"), part(N, "decomposition"),
          part(N, "rspectraDecomposition"), part(N, "rspectraDecomposition") / part(N, "decomposition"),
          part(N, "kmeans"), part(N, "ari"), part(N, "rspectraAri"), part(N, "run"), part(N, "rspectraRun"))
}))
md <- c(sprintf("# Quality at scale (commit %s; timeLimit %g s at 100,000 units, %g s at 1,000,000)", commit,
                limit, bigLimit), "",
        "| N | variant | reached planted | median above planted | median ARI | min ARI | median starts | median seconds |",
        "|---|---|---|---|---|---|---|---|",
        sprintf("| %s | %s | %d of %d | %.1f | %.3f | %.3f | %g | %.1f |",
                format(summaryRows$N, big.mark = ",", scientific = FALSE), summaryRows$variant,
                summaryRows$reached, summaryRows$of, summaryRows$medianAbovePlanted, summaryRows$medianARI,
                summaryRows$minARI, summaryRows$medianStarts, summaryRows$medianSeconds), "",
        "| N | network | K | inside | assortative | unequal | variant | above planted | ARI | starts | kinds | seconds |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
        sprintf("| %s | %d | %d | %.2f | %s | %s | %s | %.1f | %.3f | %d | %s | %.1f |",
                format(results$N, big.mark = ",", scientific = FALSE), results$network, results$K,
                results$inside, results$assortative, results$unequal, results$variant, results$abovePlanted,
                results$ari, results$starts, results$kinds, results$seconds), "",
        "The spectral start on network 1 (8 clusters):", "", startLines, "",
        sprintf("Run took %.1f minutes.", as.numeric(difftime(Sys.time(), started, units = "mins"))))
writeLines(md, file.path(outDir, "scale-summary.md"))
cat(md, sep = "\n")
