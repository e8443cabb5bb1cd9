# Benchmark of the block-sums engine: (a) agreement with the exact
# reassignment step over thousands of small random networks (and of the
# sparse form's pass with the dense form's), (b) the speed
# of a pass against the exact routine's on a dense network, side by side in
# one process, (c) sparse planted networks: a fit of 10 random starts at
# 100,000 units and 1,000,000 ties, one run at 1,000,000 units and
# 10,000,000 ties, and the scaling of a pass with N at fixed mean degree.
# The sparse runs each go in a child process that reports its peak resident
# memory (VmHWM).
#
#   Rscript bench/sums.R [--quick] [--cases N] [--parts abc] [--out DIR] [--lib DIR]
#
# --parts picks the parts to run, "b" for the dense pass speed alone.
#
# Results: DIR/sums-agreement.csv (every differing case with its smallest
# relative cost gap), sums-dense.csv, sums-sparse.csv, sums-scaling.csv,
# sums-scaling.png and sums-sessionInfo.txt; DIR is bench/results.

source("bench/common.R")

quick <- "--quick" %in% args
parts <- strsplit(option("parts", "abc"), "")[[1]]
outDir <- option("out", "bench/results")
lib <- option("lib", NULL)
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))
suppressMessages(library(tavik))
ns <- asNamespace("tavik")

# A planted sparse network (see common.R) held as the engine holds it.
plantedNet <- function(N, ties, K, seed) {
  data <- plantedSparse(N, ties, K, seed)
  list(net = ns$sumsNetwork(data$A), planted = data$planted)
}

# ---- child: one sparse workload, printed as one CSV line ------------------
if (identical(args[1], "--child")) {
  N <- as.numeric(args[2]); ties <- as.numeric(args[3]); starts <- as.integer(args[4])
  K <- 10L
  data <- plantedNet(N, ties, K, seed = 1)
  gc()
  generated <- procStatus("VmHWM")
  # The peak from here on: the fits alone, on top of the network.
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
  w <- array(1, c(1, 1, 1))
  set.seed(2)
  best <- Inf
  passes <- integer(0)
  elapsed <- system.time(for (s in seq_len(starts)) {
    start <- sample.int(K, N, replace = TRUE) - 1L
    fit <- ns$sumsClustering(data$net, start, w, as.integer(N), K, "same")
    passes <- c(passes, fit$nPasses)
    best <- min(best, fit$bestCf)
  })[["elapsed"]]
  cat(sprintf("RESULT,%g,%g,%d,%.3f,%d,%.6g,%.0f,%.0f\n", N, ties, starts, elapsed,
              sum(passes), best, procStatus("VmHWM"), generated))
  quit(status = 0)
}

dir.create(outDir, showWarnings = FALSE, recursive = TRUE)
cat(sprintf("bench/sums.R on %d cores (%s)%s\n", parallel::detectCores(),
            R.version.string, if (quick) ", quick" else ""))

# ---- (a) agreement with the exact reassignment step -----------------------
if ("a" %in% parts) {
  for (helper in c("helper-fixtures.R", "helper-reference.R", "helper-sums.R")) {
    sys.source(file.path("tests", "testthat", helper), envir = environment())
}
nCases <- as.integer(option("cases", if (quick) "300" else "3000"))
grid <- expand.grid(kind = c("one", "modes", "twoMode"), R = 1:2,
                    borderType = c("none", "inside", "outside"),
                    diagonal = c("same", "ignore", "seperate"), stringsAsFactors = FALSE)
agreement <- data.frame()
meanGap <- critGap <- 0
differing <- 0L
sparseDiffer <- 0L
for (k in seq_len(nCases)) {
  row <- grid[(k - 1L) %% nrow(grid) + 1L, ]
  row$seed <- 90000L + k
  case <- sumsCase(row$seed, row$kind, row$R, emptyClusters = k %% 4L == 0L)
  bounds <- caseBorders(case, row)
  exact <- do.call(meanByBlocks, c(list(case$M, case$clu, case$K, case$n, row$diagonal,
                                        row$borderType), bounds))
  net <- ns$sumsNetwork(case$M)
  engineMeans <- do.call(ns$sumsMeans, c(list(net, case$clu, case$K, case$n, row$diagonal,
                                              row$borderType), bounds))
  a <- unlist(exact); b <- unlist(engineMeans)
  finite <- is.finite(a) & is.finite(b) & a != 0
  if (any(finite)) meanGap <- max(meanGap, abs(a - b)[finite] / abs(a)[finite])
  exactCf <- do.call(critFunction, c(list(case$M, case$clu, case$weights, case$K, case$n,
                                          row$diagonal, row$borderType), bounds))
  engineCf <- do.call(ns$sumsCriterion, c(list(net, case$clu, case$modeW, case$n, case$nClu,
                                               row$diagonal, row$borderType), bounds))
  if (is.finite(exactCf) && exactCf != 0) {
    critGap <- max(critGap, abs(exactCf - engineCf) / abs(exactCf))
  }
  engine <- ns$sumsPass(net, case$clu, case$modeW, case$n, case$nClu, row$diagonal,
                        exact$meansByBlocs, exact$meansByCluDiag)
  # The sparse form's pass (costs in the expanded form where its rounding
  # cannot change a decision) must choose as the dense form's does.
  sparseNet <- ns$sumsNetwork(lapply(seq_len(dim(case$M)[3]), function(r)
    Matrix::Matrix(case$M[, , r], sparse = TRUE)))
  sparsePass <- ns$sumsPass(sparseNet, case$clu, case$modeW, case$n, case$nClu, row$diagonal,
                            exact$meansByBlocs, exact$meansByCluDiag)
  if (!identical(sparsePass, engine)) sparseDiffer <- sparseDiffer + 1L
  oracle <- sumsOraclePass(case$M, case$clu, case$weights, exact$meansByBlocs, case$nClu,
                           case$n, exact$meansByCluDiag, row$diagonal)
  if (!identical(engine, oracle$clu)) {
    differing <- differing + 1L
    agreement <- rbind(agreement, data.frame(case = k, seed = row$seed, kind = row$kind,
                                             R = row$R, diagonal = row$diagonal,
                                             borderType = row$borderType,
                                             minRelativeGap = oracle$minGap))
  }
}
cat(sprintf("(a) %d cases: %d passes differ from the exact step, all at near-ties: %s; ",
            nCases, differing, all(agreement$minRelativeGap <= 1e-10)))
cat(sprintf("largest relative difference of block means %.2g, of criteria %.2g; ",
            meanGap, critGap))
cat(sprintf("the sparse form's pass differs from the dense form's in %d cases\n", sparseDiffer))
if (nrow(agreement)) print(agreement)
utils::write.csv(rbind(agreement, data.frame(case = NA, seed = NA, kind = "summary", R = NA,
                                             diagonal = sprintf("cases=%d", nCases),
                                             borderType = sprintf("meanGap=%.3g;critGap=%.3g;sparseDiffer=%d",
                                                                  meanGap, critGap, sparseDiffer),
                                             minRelativeGap = NA)),
                 file.path(outDir, "sums-agreement.csv"), row.names = FALSE)
}

# ---- (b) dense pass speed, side by side in this process --------------------
if ("b" %in% parts) {
  denseCase <- function(N, K, R, seed) {
    set.seed(seed)
    planted <- sample(rep_len(seq_len(K) - 1L, N))
    values <- array(sample(0:4, K * K * R, TRUE), c(K, K, R))
    M <- array(0, c(N, N, R))
    for (r in seq_len(R)) {
      M[, , r] <- values[planted + 1L, planted + 1L, r] + sample(c(-1, 0, 0, 1), N * N, TRUE)
    }
    start <- planted
    moved <- sample(N, N %/% 10L)
    start[moved] <- sample(seq_len(K) - 1L, length(moved), TRUE)
    list(M = M, start = start)
}
N <- if (quick) 1000L else 3000L
K <- 10L
R <- 3L
dc <- denseCase(N, K, R, seed = 1)
W <- array(1, dim(dc$M))
net <- ns$sumsNetwork(dc$M)
w1 <- array(1, c(1, 1, R))
reps <- if (quick) 3L else 5L
times <- data.frame()
for (rep in seq_len(reps + 1L)) {
  te <- system.time(exact <- tavik(dc$M, dc$start, W, N, K, "same"))[["elapsed"]]
  ts <- system.time(engine <- ns$sumsClustering(net, dc$start, w1, N, K, "same"))[["elapsed"]]
  # The first round warms both up and is not counted.
  if (rep > 1L) times <- rbind(times, data.frame(exact = te, engine = ts))
}
samePath <- identical(exact$bestClu, engine$bestClu)
# The machine is shared: the load while the timings ran, over one minute.
load <- if (file.exists("/proc/loadavg")) {
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
} else NA_real_
passes <- engine$nPasses
dense <- data.frame(N = N, K = K, R = R, passes = passes, samePartition = samePath,
                    exactRunMedian = stats::median(times$exact),
                    engineRunMedian = stats::median(times$engine),
                    exactPerPass = stats::median(times$exact) / passes,
                    enginePerPass = stats::median(times$engine) / passes,
                    ratio = stats::median(times$exact) / stats::median(times$engine),
                    criterionRelativeGap = abs(exact$bestCf - engine$bestCf) / exact$bestCf,
                    rounds = reps, cores = parallel::detectCores(), loadAverage = load)
cat(sprintf(paste("(b) dense N = %d, K = %d, R = %d: %d passes, same partition %s; run",
                  "median exact %.3f s, engine %.3f s: %.1f times as fast per pass\n"),
            N, K, R, passes, samePath, dense$exactRunMedian, dense$engineRunMedian, dense$ratio))
utils::write.csv(dense, file.path(outDir, "sums-dense.csv"), row.names = FALSE)
rm(dc, W, net)
invisible(gc())
}

# ---- (c) sparse planted networks, each in a child process ------------------
if ("c" %in% parts) {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))[1]
  runChild <- function(N, ties, starts) {
    out <- system2(file.path(R.home("bin"), "Rscript"),
                   c(shQuote(script), "--child", format(N, scientific = FALSE),
                     format(ties, scientific = FALSE), starts,
                     if (!is.null(lib)) c("--lib", shQuote(lib))),
                   stdout = TRUE, stderr = FALSE)
    line <- grep("^RESULT,", out, value = TRUE)
    if (!length(line)) return(NULL)
    v <- as.numeric(strsplit(sub("^RESULT,", "", line), ",")[[1]])
    data.frame(N = v[1], ties = v[2], starts = v[3], seconds = v[4], passes = v[5],
               bestCf = v[6], peakFitMB = v[7] / 2^20, peakGenerationMB = v[8] / 2^20)
}
sparseRuns <- list(c(1e5, 1e6, 10), if (!quick) c(1e6, 1e7, 1))
sparse <- do.call(rbind, lapply(Filter(Negate(is.null), sparseRuns), function(s) {
  r <- runChild(s[1], s[2], s[3])
  if (!is.null(r)) {
    cat(sprintf("(c) %g units, %g ties, %d starts: %.1f s (%d passes), peak RSS %.0f MB\n",
                r$N, r$ties, r$starts, r$seconds, r$passes,
                max(r$peakFitMB, r$peakGenerationMB)))
  }
  r
}))
utils::write.csv(sparse, file.path(outDir, "sums-sparse.csv"), row.names = FALSE)

# Scaling at a mean degree of 10: time per pass of one start.
sizes <- if (quick) c(1e4, 3e4, 1e5) else c(1e4, 3e4, 1e5, 3e5, 1e6)
scaling <- do.call(rbind, lapply(sizes, function(n) runChild(n, 10 * n, 1)))
scaling$perPass <- scaling$seconds / scaling$passes
slope <- scalingExponent(scaling, "perPass", outDir, "sums-scaling", "seconds per reassignment pass",
                         "Block-sums engine, sparse networks: time ~ N^%.2f")
cat(sprintf("(c) time per pass grows as N^%.2f at a mean degree of 10\n", slope))
}
writeSessionInfo(file.path(outDir, "sums-sessionInfo.txt"), c(tree = measuredTree),
                 paste("parts run:", paste(parts, collapse = "")),
                 if (!is.null(lib)) libraryLine())
