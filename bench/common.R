# What the benchmarks share: a field of the process's status (its peak
# resident memory), the planted networks of the quality benchmark, the
# planted sparse networks of the engine, large-network and scale benchmarks
# (and the adjusted Rand index), and installing a version of the package
# into a library of its own (a revision and the working tree side by side).
# Sourced first by every benchmark, which runs from the repository's top
# directory (`Rscript bench/NAME.R`): with --help among its options the
# script prints its header and exits before it does anything, and the
# revision of the tree is taken before the run writes its first file.

# The file of the script being run (NA in an interactive session).
benchScript <- function() {
  sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))[1]
}

# Prints the header of `script`, the comment lines it opens with, without
# their comment marks.
printHeader <- function(script) {
  lines <- readLines(script)
  opening <- match(FALSE, startsWith(lines, "#"), nomatch = length(lines) + 1L) - 1L
  writeLines(sub("^# ?", "", lines[seq_len(opening)]))
}

if ("--help" %in% commandArgs(trailingOnly = TRUE) && !is.na(benchScript())) {
  printHeader(benchScript())
  quit(save = "no", status = 0)
}

# The script's options: `option("name", default)` is the word after
# --name among them, or `default` where it is not given.
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[at + 1L]
}

# Reads a field of /proc/self/status in bytes (NA where there is none).
procStatus <- function(field) {
  if (!file.exists("/proc/self/status")) return(NA_real_)
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", line)) * 1024
}

# A planted blockmodel of N units (one mode, diagonal "seperate") or of N
# rows and N columns (two modes), k clusters in every mode of (nearly) equal
# sizes in random order, network `index` of its setting. Binary networks:
# every block has a density drawn from 0.2, 0.35 and 0.5. Valued networks:
# counts, Poisson with a block mean drawn from 0.5, 1 and 1.5.
plantedBlockmodel <- function(type, modes, N, k, index) {
  seed <- 1000000L * match(type, c("binary", "valued")) + 100000L * match(modes, c("one", "two")) +
    100L * N + 1000L * k + index
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  rows <- sample(rep_len(seq_len(k), N))
  cols <- if (modes == "two") sample(rep_len(seq_len(k), N)) else rows
  levels <- if (type == "binary") c(0.2, 0.35, 0.5) else c(0.5, 1, 1.5)
  block <- matrix(sample(levels, k * k, replace = TRUE), k)
  p <- block[cbind(rep(rows, N), rep(cols, each = N))]
  x <- matrix(if (type == "binary") stats::rbinom(N * N, 1L, p) else stats::rpois(N * N, p), N)
  list(x = x, planted = if (modes == "two") list(rows, cols) else list(rows),
       nClu = if (modes == "two") c(k, k) else k, diagonal = if (modes == "two") "same" else "seperate")
}

# A planted sparse network: N units in K clusters (`planted`, counted from
# 0), about `ties` ties, a tie within its cluster with probability 0.6,
# values 1 to 5 with a block level plus uniform noise; a sparse matrix of
# the Matrix package. A pair drawn twice holds the sum of its values, or
# with `lastTie` the last one.
plantedSparse <- function(N, ties, K, seed, lastTie = FALSE) {
  set.seed(seed)
  planted <- sample.int(K, N, replace = TRUE) - 1L
  # Units sorted by cluster: a random member of cluster k is drawn from
  # its run of byCluster.
  byCluster <- order(planted)
  size <- tabulate(planted + 1L, K)
  first <- cumsum(c(0L, size))[seq_len(K)]
  from <- sample.int(N, ties, replace = TRUE)
  inside <- stats::runif(ties) < 0.6
  to <- sample.int(N, ties, replace = TRUE)
  k <- planted[from[inside]] + 1L
  to[inside] <- byCluster[first[k] + floor(stats::runif(length(k)) * size[k]) + 1L]
  level <- matrix(sample(1:5, K * K, replace = TRUE), K, K)
  x <- level[cbind(planted[from] + 1L, planted[to] + 1L)] + stats::runif(ties)
  list(A = Matrix::sparseMatrix(i = from, j = to, x = x, dims = c(N, N), use.last.ij = lastTie),
       planted = planted)
}

# A planted sparse network of a kind: N units in K clusters (`planted`,
# counted from 0), of equal expected sizes or (`unequal`) of sizes growing
# fourfold from the smallest cluster to the largest; `degree` ties per unit
# on average, each drawn from a uniform unit; a share `inside` of them goes
# to a uniform member of the sender's partner cluster: its own cluster when
# `assortative` (communities), else the next one (cluster k sends to k + 1,
# the last to the first: positions that no community has). Values 1 to 5
# by a block level plus uniform noise, a pair drawn twice holding the last.
plantedSparseKind <- function(N, K, degree = 10, inside = 0.7, assortative = TRUE, unequal = FALSE, seed) {
  set.seed(seed)
  prob <- if (unequal) seq(1, 4, length.out = K) else rep(1, K)
  planted <- sample.int(K, N, replace = TRUE, prob = prob) - 1L
  ties <- round(degree * N)
  byCluster <- order(planted)
  size <- tabulate(planted + 1L, K)
  first <- cumsum(c(0L, size))[seq_len(K)]
  from <- sample.int(N, ties, replace = TRUE)
  near <- stats::runif(ties) < inside
  to <- sample.int(N, ties, replace = TRUE)
  partner <- if (assortative) seq_len(K) else c(seq_len(K)[-1L], 1L)
  k <- partner[planted[from[near]] + 1L]
  to[near] <- byCluster[first[k] + floor(stats::runif(length(k)) * size[k]) + 1L]
  level <- matrix(sample(1:5, K * K, replace = TRUE), K, K)
  x <- level[cbind(planted[from] + 1L, planted[to] + 1L)] + stats::runif(ties)
  list(A = Matrix::sparseMatrix(i = from, j = to, x = x, dims = c(N, N), use.last.ij = TRUE),
       planted = planted)
}

# The adjusted Rand index of two partitions of the same units (vectors of
# labels): 1 for the same partition, about 0 for unrelated ones.
adjustedRand <- function(a, b) {
  tab <- table(a, b)
  pairs <- function(x) sum(as.numeric(x) * (as.numeric(x) - 1) / 2)
  expected <- pairs(rowSums(tab)) * pairs(colSums(tab)) / pairs(length(a))
  top <- (pairs(rowSums(tab)) + pairs(colSums(tab))) / 2
  (pairs(tab) - expected) / (top - expected)
}

# The revision of the tree a benchmark runs in: the short hash of HEAD, with
# "+changes" when tracked or new files differ from it (a result measured so
# is not to be committed); NA outside a repository.
treeRevision <- function() {
  git <- function(...) suppressWarnings(system2("git", c(...), stdout = TRUE, stderr = FALSE))
  head <- git("rev-parse", "--short", "HEAD")
  if (!length(head)) return(NA_character_)
  paste0(head, if (length(git("status", "--porcelain"))) "+changes")
}

# The tree measured, taken as this file is sourced, before the run writes
# anything: a run on a clean commit is recorded as that commit, though its
# own result files differ from it by the time it ends.
measuredTree <- treeRevision()

# Writes the facts of a run to `file`: the revisions measured (a named
# vector; by default the tree's as the run began), further lines, the cores
# and sessionInfo().
writeSessionInfo <- function(file, revisions = c(tree = measuredTree), ...) {
  writeLines(c(sprintf("measured: %s %s", names(revisions), revisions), ...,
               paste("cores:", parallel::detectCores()), "",
               utils::capture.output(print(utils::sessionInfo()))), file)
}

# The session record's line for a package loaded from the library --lib
# names: the package's version, not the library's path on this machine.
libraryLine <- function() {
  paste("package from the library given by --lib, version", utils::packageVersion("tavik"))
}

# The growth of `column` with N in `table` at a mean degree of 10: the
# exponent of a line fitted on log-log axes to the rows `fitted`, the table
# with it written to DIR/NAME.csv, and the points with the line drawn in
# DIR/NAME.png (`title` takes the exponent). Returns the exponent.
scalingExponent <- function(table, column, outDir, name, ylab, title, fitted = rep(TRUE, nrow(table))) {
  fitRows <- table[fitted, ]
  line <- stats::lm(log(fitRows[[column]]) ~ log(fitRows$N))
  slope <- unname(stats::coef(line)[2])
  utils::write.csv(cbind(table, exponent = slope), file.path(outDir, paste0(name, ".csv")), row.names = FALSE)
  grDevices::png(file.path(outDir, paste0(name, ".png")), width = 700, height = 500)
  graphics::plot(table$N, table[[column]], log = "xy", pch = 19, xlab = "units N (mean degree 10, 10 clusters)",
                 ylab = ylab, main = sprintf(title, slope))
  graphics::lines(fitRows$N, exp(stats::fitted(line)))
  grDevices::dev.off()
  slope
}

# Installs the package's sources in `dir` into the library `lib`.
installInto <- function(dir, lib) {
  status <- system2("R", c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(lib), shQuote(dir)),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("could not install ", dir)
}

# A baseline revision and the working tree, each installed into a library
# of its own under a new temporary directory named with `prefix`: the
# baseline from an archive of the revision and the working tree from a copy
# of its files (tracked or new, ignored ones left out, uncommitted changes
# included), so that no build is made in the tree and no worktree is added.
# Both are built at once. Returns list(work, libs, revisions), libs and
# revisions named "baseline" and "current". Run from the repository's top directory.
installBaselineAndCurrent <- function(baseline, prefix) {
  git <- function(...) system2("git", c(...), stdout = TRUE, stderr = FALSE)
  work <- tempfile(prefix)
  dir.create(work)
  libs <- c(baseline = file.path(work, "lib-baseline"), current = file.path(work, "lib-current"))
  for (lib in libs) dir.create(lib)
  baselineRevision <- suppressWarnings(git("rev-parse", "--short", "--verify",
                                           shQuote(paste0(baseline, "^{commit}"))))
  if (!length(baselineRevision)) stop("--baseline ", baseline, " is not a revision of this repository")
  revisions <- c(baseline = baselineRevision, current = measuredTree)
  sources <- c(baseline = file.path(work, "baseline-src"), current = file.path(work, "current-src"))
  archive <- file.path(work, "baseline.tar")
  if (system2("git", c("archive", "--format=tar", "-o", shQuote(archive), baseline)) != 0) {
    stop("could not archive revision ", baseline)
  }
  utils::untar(archive, exdir = sources[["baseline"]])
  files <- git("ls-files", "--cached", "--others", "--exclude-standard")
  files <- files[file.exists(files) & !dir.exists(files)]
  for (d in unique(dirname(files))) {
    dir.create(file.path(sources[["current"]], d), recursive = TRUE, showWarnings = FALSE)
  }
  invisible(file.copy(files, file.path(sources[["current"]], files), copy.date = TRUE))
  # Both at once: each build runs one compiler at a time.
  installed <- parallel::mclapply(names(libs), function(v) try(installInto(sources[[v]], libs[[v]])),
                                  mc.cores = 2L)
  failed <- vapply(installed, inherits, NA, "try-error")
  if (any(failed)) stop(unlist(installed[failed]))
  list(work = work, libs = libs, revisions = revisions)
}
