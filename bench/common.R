# What the benchmarks share: a field of the process's status (its peak
# resident memory), the planted sparse networks of the engine and
# large-network benchmarks, and installing a version of the package into a
# library of its own. Sourced by the benchmarks, which run from the
# repository's top directory (`Rscript bench/NAME.R`).

# Reads a field of /proc/self/status in bytes (NA where there is none).
procStatus <- function(field) {
  if (!file.exists("/proc/self/status")) return(NA_real_)
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", line)) * 1024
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

# Installs the package's sources in `dir` into the library `lib`.
installInto <- function(dir, lib) {
  status <- system2("R", c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(lib), shQuote(dir)),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("could not install ", dir)
}
