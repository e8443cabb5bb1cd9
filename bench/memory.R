# Benchmark of the memory of dense fits: a baseline revision against the
# working tree, side by side in one run, every measurement in a child R
# process of its own.
#
#   Rscript bench/memory.R [--baseline REV] [--quick] [--only step|limit]
#                          [--max-n N] [--reps N] [--out DIR]
#
# step:  the peak resident memory (VmHWM) of fitTavik(A, 4, nStarts = 4) on
#        a dense planted network of 5000 units (2000 with --quick): the
#        whole call's peak in a child that measures nothing else, then step
#        by step in another: the internal functions of the fit that exist in
#        the version under test are wrapped, and the peak is reset (5
#        written to /proc/self/clear_refs) whenever a step begins or ends;
#        the default strategy and strategy = "random". Peaks are those of
#        the whole process (R, the user's matrix and the fit), in MB and in
#        copies of the network (one N x N matrix of doubles).
# limit: the largest dense one-relation network fitted with default
#        settings (fitTavik(A, 4)) under an 8 GB address-space limit (ulimit
#        -v in the child's shell): N from 9000 up by 1000 to the first
#        failure (or --max-n), then halving the gap down to 250 units; every
#        fit's outcome, error message and time.
#
# Results: <out>/memory.csv (one row per child), memory-steps.csv (the steps,
# medians over the repetitions), memory-output.txt (what the run printed)
# and memory-sessionInfo.txt; with --quick the files are memory-quick*.

source("bench/common.R")

# The revision before the copies of dense fits were cut: every N x N copy still made.
defaultBaseline <- "5c21abe"
# The address-space limit of the limit search, in kB as `ulimit -v` takes it.
limitKB <- 8388608
# The limit search: first size, step up, and the resolution of the halving.
limitFrom <- 9000L
limitStep <- 1000L
limitResolution <- 250L

options(width = 200)

source(file.path("bench", "versions.R"))

# ---- what every child shares: the network and the process's figures -----
# A planted blockmodel of 4 clusters with Gaussian noise, filled in column
# blocks so that making it takes little more memory than the matrix itself.
plantedNetwork <- function(N, seed = 1L) {
  set.seed(seed)
  K <- 4L
  planted <- sample(rep_len(seq_len(K), N))
  values <- matrix(sample(0:(K * K - 1L)) / 2, K, K)
  A <- matrix(0, N, N)
  block <- 500L
  for (j0 in seq(1L, N, by = block)) {
    j <- j0:min(N, j0 + block - 1L)
    A[, j] <- values[planted, planted[j], drop = FALSE] + stats::rnorm(N * length(j))
  }
  A
}

statusBytes <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", line)) * 1024
}
resetPeak <- function() invisible(try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE))

# A digest of what a fit found, to compare the versions' fits.
fitDigest <- function(fit) {
  file <- tempfile()
  saveRDS(lapply(c("clu", "criterion", "startCriteria", "blockMeans"), fitValue, fit = fit), file,
          compress = FALSE)
  substr(unname(tools::md5sum(file)), 1L, 12L)
}

# The steps of a fit, each with candidate names of the internal function that
# does it (the first that exists in the version under test is measured), in
# the order the fit runs them. Steps nest: "set-up" holds the conversion,
# the checks, the weights and the bounds; "search" holds the starts and the
# routines; the own peak of "result building" (runFit outside the search and
# the block means) is the building of the result.
fitSteps <- list(
  list(step = "set-up", candidates = c("prepareFit", "prepareModel")),
  list(step = "input conversion", candidates = c("networkStage", "prepareAnyNetwork", "prepareNetwork", "asValueArray")),
  list(step = "cell checks", candidates = c("checkFiniteRelations", "checkFiniteCells")),
  list(step = "weights", candidates = c("prepareWeights")),
  list(step = "bounds", candidates = c("prepareBounds")),
  list(step = "search", candidates = c("runSearch")),
  list(step = "profiles", candidates = c("unitProfiles")),
  list(step = "structural start", candidates = c("structuralStart")),
  list(step = "k-means++ start", candidates = c("kmeansppStart")),
  list(step = "random start", candidates = c("drawStart")),
  list(step = "clustering routine", candidates = c("tavik")),
  list(step = "criterion routine", candidates = c("critFunction")),
  list(step = "block means", candidates = c("routineMeans", "meanByBlocks")),
  list(step = "result building", candidates = c("runFit")))

# ---- child: one fit, step by step ------------------------------------------
# Every time a step begins or ends, the high-water mark since the last such
# moment is read and the mark is reset: that reading is the peak of an
# interval, which belongs to every step open during it (its inclusive peak)
# and to the innermost one (its own peak); the largest reading is the whole
# call's peak. A step's function is replaced in the namespace by a compiled
# wrapper that calls the original, byte code and all: trace() would run the
# function's body uncompiled, which changes when R collects its garbage, and
# so the very peaks measured (by a quarter at 5000 units).
stepWrapper <- function(original, step, enter, leave) {
  force(original)
  force(step)
  compiler::cmpfun(function(...) {
    enter(step)
    on.exit(leave(step))
    original(...)
  })
}

childSteps <- function(lib, N, strategy, nStarts, wrapSteps) {
  suppressMessages(library(tavik, lib.loc = lib))
  A <- plantedNetwork(N)
  invisible(gc())
  ns <- asNamespace("tavik")
  meter <- new.env()
  meter$stack <- character(0)
  meter$top <- -Inf
  meter$peak <- meter$own <- meter$after <- meter$calls <- numeric(0)
  bump <- function(v, name, x) {
    v[name] <- max(if (is.na(v[name])) -Inf else v[name], x)
    v
  }
  observe <- function() {
    hwm <- statusBytes("VmHWM")
    resetPeak()
    meter$top <- max(meter$top, hwm)
    for (s in meter$stack) meter$peak <- bump(meter$peak, s, hwm)
    if (length(meter$stack)) meter$own <- bump(meter$own, meter$stack[length(meter$stack)], hwm)
  }
  enter <- function(step) {
    observe()
    meter$stack <- c(meter$stack, step)
    meter$calls[step] <- if (is.na(meter$calls[step])) 1 else meter$calls[step] + 1
  }
  leave <- function(step) {
    observe()
    meter$after <- bump(meter$after, step, statusBytes("VmRSS"))
    meter$stack <- meter$stack[-max(which(meter$stack == step))]
  }
  found <- character(0)
  for (s in fitSteps) {
    name <- Filter(function(f) exists(f, envir = ns, inherits = FALSE) &&
                     is.function(get(f, envir = ns)), s$candidates)[1L]
    found[s$step] <- if (is.na(name)) "-" else name
    if (is.na(name) || !wrapSteps) next
    unlockBinding(name, ns)
    assign(name, stepWrapper(get(name, envir = ns), s$step, enter, leave), envir = ns)
    lockBinding(name, ns)
  }
  before <- statusBytes("VmRSS")
  resetPeak()
  elapsed <- system.time(
    fit <- do.call(fitTavik, c(list(A, 4, nStarts = nStarts, seed = 1L, progress = FALSE),
                               searchArgs(strategy = strategy)))
  )[["elapsed"]]
  observe()
  if (wrapSteps) for (s in fitSteps) {
    step <- s$step
    cat(sprintf("STEP\t%s\t%s\t%s\t%.0f\t%.0f\t%.0f\n", step, found[[step]],
                if (is.na(meter$calls[step])) 0 else meter$calls[step],
                meter$peak[step], meter$own[step], meter$after[step]))
  }
  cat(sprintf("TOTAL\t%.0f\t%.0f\t%.3f\t%s\n", meter$top, before, elapsed, fitDigest(fit)))
}

# ---- child: one fit with default settings under the parent's limit -------
childLimit <- function(lib, N) {
  suppressMessages(library(tavik, lib.loc = lib))
  A <- tryCatch(plantedNetwork(N), error = function(e) e)
  if (inherits(A, "error")) {
    cat(sprintf("LIMIT\tnetwork\t0\t%.0f\t%s\n", statusBytes("VmHWM"), oneLine(conditionMessage(A))))
    return(invisible())
  }
  invisible(gc())
  started <- proc.time()[["elapsed"]]
  outcome <- tryCatch({
    fit <- fitTavik(A, 4, seed = 1L, progress = FALSE)
    c("ok", fitDigest(fit))
  }, error = function(e) c("error", oneLine(conditionMessage(e))))
  cat(sprintf("LIMIT\t%s\t%.3f\t%.0f\t%s\n", outcome[1L], proc.time()[["elapsed"]] - started,
              statusBytes("VmHWM"), outcome[2L]))
}

oneLine <- function(text) gsub("[\t\r\n]+", " ", text)

if (identical(args[1], "--child")) {
  .libPaths(c(args[3], .libPaths()))
  if (args[2] %in% c("steps", "plain")) {
    childSteps(args[3], as.integer(args[4]), args[5], as.integer(args[6]), args[2] == "steps")
  }
  if (args[2] == "limit") childLimit(args[3], as.integer(args[4]))
  quit(save = "no")
}

# ---- the parent ----------------------------------------------------------------
baseline <- option("baseline", defaultBaseline)
quick <- "--quick" %in% args
only <- option("only", "both")
if (!only %in% c("both", "step", "limit")) stop("--only must be step or limit, not ", only)
maxN <- as.integer(option("max-n", if (quick) "11000" else "16000"))
reps <- as.integer(option("reps", if (quick) "1" else "3"))
stepN <- if (quick) 2000L else 5000L
outDir <- option("out", "bench/results")
prefix <- if (quick) "memory-quick" else "memory"
dir.create(outDir, showWarnings = FALSE, recursive = TRUE)
if (!file.exists("/proc/self/clear_refs")) stop("this benchmark reads Linux's /proc/self: run it on Linux")
script <- normalizePath("bench/memory.R")
# What the run prints is also kept beside its tables.
outputFile <- file.path(outDir, paste0(prefix, "-output.txt"))
if (only != "both") outputFile <- sub("-output", paste0("-output-", only), outputFile)
sink(outputFile, split = TRUE)

# Both versions, each installed from a copy of its files into a library of
# its own: the baseline from `git archive` (no checkout of the repository is
# touched), the working tree as it stands, uncommitted changes included.
work <- tempfile("tavik-memory-")
dir.create(work)
libs <- c(baseline = file.path(work, "lib-baseline"), current = file.path(work, "lib-current"))
for (lib in libs) dir.create(lib)
baselineSrc <- file.path(work, "src-baseline")
currentSrc <- file.path(work, "src-current")
dir.create(baselineSrc)
dir.create(currentSrc)
if (system(sprintf("git archive %s | tar -x -C %s", shQuote(baseline), shQuote(baselineSrc))) != 0) {
  stop("could not export the baseline revision ", baseline)
}
files <- system2("git", c("ls-files", "--cached", "--others", "--exclude-standard"), stdout = TRUE)
files <- files[file.exists(files)]
for (d in unique(dirname(files))) dir.create(file.path(currentSrc, d), recursive = TRUE, showWarnings = FALSE)
invisible(file.copy(files, file.path(currentSrc, files)))
baselineRev <- system2("git", c("rev-parse", "--short", baseline), stdout = TRUE)
# The tree as the run began, before its output file was opened.
currentRev <- measuredTree
revs <- c(baseline = baselineRev, current = currentRev)
cat("installing", baselineRev, "and the working tree (", currentRev, ")\n")
installInto(baselineSrc, libs[["baseline"]])
installInto(currentSrc, libs[["current"]])

# A child R process; `shell` comes before it in the child's shell (a limit).
# A fixed mmap threshold: every large block is mapped on allocation and
# unmapped when freed, so that the resident set follows the memory in use.
# The fits under a limit run with the allocator's defaults, as a user's do.
runChild <- function(childArgs, shell = "", fixedThreshold = TRUE) {
  command <- paste(c(shell, "exec", shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script),
                     "--child", vapply(childArgs, shQuote, "")), collapse = " ")
  out <- suppressWarnings(system2("sh", c("-c", shQuote(command)), stdout = TRUE, stderr = TRUE,
                                  env = if (fixedThreshold) "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072"))
  list(out = out, status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"))
}
# Figures as the children print them; a step that never ran has none ("NA").
number <- function(text) suppressWarnings(as.numeric(text))
mb <- function(bytes) number(bytes) / 2^20
copyMB <- function(N) 8 * as.numeric(N)^2 / 2^20
rows <- list()

# ---- step: the peaks of one fit, step by step ----------------------------
if (only %in% c("both", "step")) {
  stepRows <- list()
  for (strategy in c("mixed", "random")) for (rep in seq_len(reps)) for (v in names(libs)) {
    plain <- runChild(c("plain", libs[[v]], stepN, strategy, 4L))
    stepped <- runChild(c("steps", libs[[v]], stepN, strategy, 4L))
    totals <- lapply(list(plain, stepped), function(res) {
      line <- grep("^TOTAL\t", res$out, value = TRUE)
      if (length(line)) strsplit(line, "\t")[[1L]] else {
        cat("child failed (", v, strategy, "):\n", paste(tail(res$out, 10), collapse = "\n"), "\n")
        NULL
      }
    })
    if (any(vapply(totals, is.null, TRUE))) next
    t <- totals[[1L]]
    rows[[length(rows) + 1L]] <- data.frame(
      part = "step", version = v, rev = revs[[v]], N = stepN, strategy = strategy, rep = rep,
      ok = TRUE, seconds = as.numeric(t[4L]), peakMB = mb(t[2L]), copies = mb(t[2L]) / copyMB(stepN),
      steppedPeakMB = mb(totals[[2L]][2L]), beforeMB = mb(t[3L]), message = "", digest = t[5L],
      stringsAsFactors = FALSE)
    for (line in grep("^STEP\t", stepped$out, value = TRUE)) {
      s <- strsplit(line, "\t")[[1L]]
      stepRows[[length(stepRows) + 1L]] <- data.frame(
        version = v, strategy = strategy, rep = rep, step = s[2L], fn = s[3L], calls = as.integer(s[4L]),
        peakMB = mb(number(s[5L])), ownMB = mb(number(s[6L])), afterMB = mb(number(s[7L])),
        stringsAsFactors = FALSE)
    }
    cat(sprintf("%-8s %-6s rep %d: peak %7.0f MB = %5.2f copies (measured step by step: %4.0f MB; before the fit %4.0f MB), %5.1f s\n",
                v, strategy, rep, mb(t[2L]), mb(t[2L]) / copyMB(stepN), mb(totals[[2L]][2L]), mb(t[3L]),
                as.numeric(t[4L])))
    flush.console()
  }
  whole <- do.call(rbind, Filter(function(r) r$part == "step", rows))
  cat(sprintf("\nWhole call, fitTavik(A, 4, nStarts = 4) at N = %d (medians of %d runs; one copy = %.0f MB):\n",
              stepN, reps, copyMB(stepN)))
  for (strategy in unique(whole$strategy)) {
    peak <- vapply(names(libs), function(v) median(whole$peakMB[whole$strategy == strategy & whole$version == v]), 0)
    cat(sprintf("  %-6s baseline %5.0f MB (%5.2f copies), current %5.0f MB (%5.2f copies); baseline / current %.2f\n",
                strategy, peak[["baseline"]], peak[["baseline"]] / copyMB(stepN), peak[["current"]],
                peak[["current"]] / copyMB(stepN), peak[["baseline"]] / peak[["current"]]))
  }
  steps <- do.call(rbind, stepRows)
  # Medians over the repetitions, step by step.
  keys <- unique(steps[, c("version", "strategy", "step", "fn")])
  table <- do.call(rbind, lapply(seq_len(nrow(keys)), function(i) {
    k <- keys[i, ]
    s <- steps[steps$version == k$version & steps$strategy == k$strategy & steps$step == k$step, ]
    data.frame(k, N = stepN, calls = median(s$calls), peakMB = median(s$peakMB),
               copies = median(s$peakMB) / copyMB(stepN), ownMB = median(s$ownMB),
               afterMB = median(s$afterMB), stringsAsFactors = FALSE)
  }))
  table$step <- factor(table$step, levels = vapply(fitSteps, `[[`, "", "step"))
  table <- table[order(table$strategy, table$step, table$version), ]
  table$step <- as.character(table$step)
  write.csv(table, file.path(outDir, paste0(prefix, "-steps.csv")), row.names = FALSE)
  cat(sprintf("\nStep by step (N = %d, one copy of the network = %.0f MB; medians of %d runs):\n",
              stepN, copyMB(stepN), reps),
      "peakMB: the process's peak while the step ran (inclusive of the steps within it);",
      "ownMB: the peak while no step within it ran; afterMB: resident when it ended;",
      "fn: the function measured for the step ('-': none in that version).\n")
  for (strategy in unique(table$strategy)) {
    cat("\nstrategy =", strategy, "\n")
    side <- merge(table[table$strategy == strategy & table$version == "baseline", ],
                  table[table$strategy == strategy & table$version == "current", ],
                  by = "step", suffixes = c(".base", ".cur"), all = TRUE, sort = FALSE)
    side$step <- factor(side$step, levels = vapply(fitSteps, `[[`, "", "step"))
    side <- side[order(side$step), ]
    print(data.frame(step = side$step, fn.base = side$fn.base, fn.cur = side$fn.cur, calls = side$calls.cur,
                     peakMB.base = round(side$peakMB.base), copies.base = round(side$copies.base, 2),
                     peakMB.cur = round(side$peakMB.cur), copies.cur = round(side$copies.cur, 2),
                     ownMB.base = round(side$ownMB.base), ownMB.cur = round(side$ownMB.cur),
                     afterMB.base = round(side$afterMB.base), afterMB.cur = round(side$afterMB.cur)),
          row.names = FALSE)
  }
}

# ---- limit: the largest network fitted under the address-space limit ------
fitUnderLimit <- function(v, N) {
  res <- runChild(c("limit", libs[[v]], N), shell = sprintf("ulimit -v %d;", limitKB), fixedThreshold = FALSE)
  line <- grep("^LIMIT\t", res$out, value = TRUE)
  row <- data.frame(part = "limit", version = v, rev = revs[[v]], N = N, strategy = "mixed", rep = 1L,
                    ok = FALSE, seconds = NA_real_, peakMB = NA_real_, copies = NA_real_,
                    steppedPeakMB = NA_real_, beforeMB = NA_real_, message = "", digest = "", stringsAsFactors = FALSE)
  if (!length(line)) {
    row$message <- sprintf("the child ended with status %d: %s", res$status,
                           paste(tail(res$out, 3), collapse = " | "))
  } else {
    f <- strsplit(line, "\t")[[1L]]
    row$ok <- f[2L] == "ok"
    row$seconds <- as.numeric(f[3L])
    row$peakMB <- mb(f[4L])
    row$copies <- row$peakMB / copyMB(N)
    if (row$ok) row$digest <- f[5L] else row$message <- paste0(if (f[2L] == "network") "making the network: ", f[5L])
  }
  cat(sprintf("%-8s N = %5d under %d kB: %s in %.1f s, peak %.0f MB%s\n", v, N, limitKB,
              if (row$ok) "fitted" else "failed", row$seconds, row$peakMB,
              if (row$ok) "" else paste0(": ", row$message)))
  flush.console()
  row
}

# Up from `limitFrom` by `limitStep` to the first failure, down by the same
# step while the first size fails, then halving the gap between the largest
# size fitted and the smallest that failed.
searchLimit <- function(v, from, step, resolution, top) {
  tried <- list()
  try1 <- function(N) {
    r <- fitUnderLimit(v, N)
    tried[[length(tried) + 1L]] <<- r
    r$ok
  }
  good <- NA_integer_
  bad <- NA_integer_
  N <- from
  if (try1(N)) {
    good <- N
    while (N + step <= top) {
      N <- N + step
      if (try1(N)) good <- N else { bad <- N; break }
    }
  } else {
    bad <- N
    while (N - step >= step) {
      N <- N - step
      if (try1(N)) { good <- N; break } else bad <- N
    }
  }
  while (!is.na(good) && !is.na(bad) && bad - good > resolution) {
    mid <- as.integer(round((good + bad) / 2 / resolution) * resolution)
    if (mid <= good || mid >= bad) break
    if (try1(mid)) good <- mid else bad <- mid
  }
  list(rows = do.call(rbind, tried), good = good, bad = bad)
}

if (only %in% c("both", "limit")) {
  limits <- list()
  for (v in names(libs)) {
    found <- searchLimit(v, limitFrom, limitStep, if (quick) limitStep else limitResolution, maxN)
    rows <- c(rows, list(found$rows))
    limits[[v]] <- found
  }
  cat(sprintf("\nLargest dense one-relation network fitted by fitTavik(A, 4) under ulimit -v %d (%.1f GB):\n",
              limitKB, limitKB / 2^20))
  for (v in names(limits)) {
    f <- limits[[v]]
    failed <- f$rows[!f$rows$ok & f$rows$N == f$bad, ]
    cat(sprintf("  %-8s (%s): %s units%s\n", v, revs[[v]],
                if (is.na(f$good)) "none of the sizes tried" else format(f$good),
                if (is.na(f$bad)) sprintf(" (all sizes up to --max-n %d fitted)", maxN) else
                  sprintf("; %d failed: %s", f$bad, failed$message[1L])))
  }
}

# ---- results -------------------------------------------------------------------

result <- do.call(rbind, rows)
csv <- file.path(outDir, paste0(prefix, ".csv"))
# With --only, the rows of the other part from an earlier run stay.
if (only != "both" && file.exists(csv)) {
  earlier <- utils::read.csv(csv, stringsAsFactors = FALSE)
  result <- rbind(earlier[earlier$part != only, names(result)], result)
}
write.csv(result, csv, row.names = FALSE)
cat("\nEvery child (peakMB: the process's peak; copies: of one N x N matrix of doubles):\n")
print(transform(result, seconds = round(seconds, 1), peakMB = round(peakMB), copies = round(copies, 2),
                steppedPeakMB = round(steppedPeakMB), beforeMB = round(beforeMB), message = substr(message, 1L, 70L)), row.names = FALSE)
for (part in unique(result$part)) for (strategy in unique(result$strategy[result$part == part])) {
  d <- result[result$part == part & result$strategy == strategy & !is.na(result$digest) & result$digest != "", ]
  for (N in unique(d$N)) {
    digests <- unique(d$digest[d$N == N])
    versions <- unique(d$version[d$N == N])
    if (length(versions) == 2L) {
      cat(sprintf("fits of %s, N = %d, strategy %s: %s\n", part, N, strategy,
                  if (length(digests) == 1L) "the same in both versions" else "DIFFERENT between the versions"))
    }
  }
}
cat("written:", csv, if (only != "limit") file.path(outDir, paste0(prefix, "-steps.csv")), outputFile, "\n")
sink()
sink(file.path(outDir, paste0(prefix, "-sessionInfo.txt")))
cat("cores:", parallel::detectCores(), "\nbaseline:", baselineRev, "\ncurrent:", currentRev, "\n\n")
print(sessionInfo())
sink()
unlink(work, recursive = TRUE)
