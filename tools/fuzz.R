# Fuzz harness: random and malformed calls to the three routines, to the
# block-sums engine's routines (internal, every fourth case) and to the
# user-level functions (the fitting function and the partition helpers, when
# the package exports them). Every batch of calls runs in a child R process
# with a time limit, so that a crash or a hang is caught. After every call the harness checks that the call returned or
# raised an R error that says something, that no argument changed (bit for
# bit, attributes included), that the routines printed nothing and left R's
# random stream alone, and that the same call gives the same answer again.
# Each failing case is written out as a small script that reproduces it.
#
#   Rscript tools/fuzz.R --calls 3000 --seed 1            # CI's short batch
#   Rscript tools/fuzz.R --calls 100000 --seed 7 --time 3600   # a long run
#   Rscript tools/fuzz.R --show 123 --seed 1              # print case 123
#
# Options:
#   --calls N      number of cases (each is called twice), default 2000
#   --seed S       seed of the whole run; case i is drawn from (S, i)
#   --batch B      cases per child process, default 100
#   --timeout T    seconds a child may take for its batch, default 120
#   --time T       stop starting new batches after T seconds, default 900
#   --out DIR      where failing cases go, default tools/fuzz-failures
#   --lib DIR      library to load tavik from (default: the usual ones)
#   --mem-limit MB address-space limit of each child (ulimit -v), default
#                  8192; 0 for none. Off under AddressSanitizer, which
#                  reserves terabytes of address space for its shadow.
#   --targets LIST comma-separated: tavik, critFunction, meanByBlocks, user,
#                  sums
#   --show I       print the script of case I and exit (with the --seed,
#                  --lib and --targets of the run that drew it)
#
# Exit status: 0 when no case failed, 1 otherwise.

# ---------------------------------------------------------------------------
# Command line

parseOptions <- function(args) {
  opts <- list(calls = 2000, seed = 1, batch = 100, timeout = 120, time = 900,
               out = NULL, lib = NULL, memLimit = 8192,
               targets = "tavik,critFunction,meanByBlocks,user,sums", show = NULL,
               child = FALSE, first = NULL, last = NULL, progress = NULL)
  names <- c(`--calls` = "calls", `--seed` = "seed", `--batch` = "batch",
             `--timeout` = "timeout", `--time` = "time", `--out` = "out",
             `--lib` = "lib", `--mem-limit` = "memLimit", `--targets` = "targets",
             `--show` = "show", `--first` = "first", `--last` = "last",
             `--progress` = "progress")
  numeric <- c("calls", "seed", "batch", "timeout", "time", "memLimit", "show",
               "first", "last")
  i <- 1L
  while (i <= length(args)) {
    a <- args[[i]]
    if (a == "--child") {
      opts$child <- TRUE
      i <- i + 1L
      next
    }
    if (a %in% c("-h", "--help")) {
      lines <- readLines(scriptPath())
      cat(sub("^# ?", "", lines[seq_len(which(!startsWith(lines, "#"))[1] - 1L)]), sep = "\n")
      quit(status = 0)
    }
    if (!a %in% names(names) || i == length(args)) stop("unknown or incomplete option: ", a)
    key <- names[[a]]
    value <- args[[i + 1L]]
    opts[[key]] <- if (key %in% numeric) as.numeric(value) else value
    if (key %in% numeric && is.na(opts[[key]])) stop("option ", a, " needs a number")
    i <- i + 2L
  }
  opts$targets <- strsplit(opts$targets, ",", fixed = TRUE)[[1]]
  opts
}

scriptPath <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  normalizePath(file[[1]])
}

# ---------------------------------------------------------------------------
# Drawing cases. Everything below draws from R's generator only, so a case is
# fixed by its seed and its index, in the parent and in the child alike.

caseSeed <- function(seed, index) {
  as.integer((seed * 1000003 + index) %% .Machine$integer.max)
}

pick <- function(x) x[[sample.int(length(x), 1L)]]
chance <- function(p) stats::runif(1L) < p
rint <- function(n, lo, hi) as.integer(lo + sample.int(hi - lo + 1L, n, replace = TRUE) - 1L)

# Cell values that make sums tie, round, overflow or turn NaN.
specialValues <- c(NA, NaN, Inf, -Inf, 1e308, -1e308, .Machine$double.xmax,
                   4.9e-324, -0, 1e154, 2^53 + 1, -1e-300)
valuePools <- list(integer = c(0, 1, 2, 3, 5), fraction = c(0, 0.1, 0.25, 1 / 3, 0.7, 1.5),
                   binary = c(0, 1), constant = 2, wide = c(-1e6, 0, 1e-6, 1e6))

drawValues <- function(size) {
  pool <- pick(valuePools)
  if (chance(0.1)) return(stats::rnorm(size))
  pool[sample.int(length(pool), size, replace = TRUE)]
}

# A word as given, in capitals, or capitalised.
caseVariant <- function(w) {
  switch(pick(1:3), w, toupper(w), paste0(toupper(substr(w, 1, 1)), substring(w, 2)))
}

# Word arguments: the right words in any case, near misses and non-words.
drawWord <- function(words) {
  w <- pick(words)
  if (chance(0.75)) return(caseVariant(w))
  pick(list(paste0(w, " "), paste0(" ", w), "", NA_character_, "separate", "sideways",
            c(w, w), character(0), 1, NULL, TRUE, strrep("x", 10000),
            "s\u00e4me", paste0(w, "\n"), factor(w), list(w)))
}

# A valid problem: every unit in a cluster of its own mode, every mode with at
# least as many units as clusters, weights >= 0, bounds K x K x R and K x R.
validProblem <- function() {
  nModes <- pick(c(1L, 1L, 1L, 2L, 2L, 3L))
  nClu <- rint(nModes, 1L, 3L)
  n <- nClu + rint(nModes, 0L, 4L)
  if (chance(0.05)) n[1] <- n[1] + rint(1L, 10L, 30L)
  if (chance(0.05)) {
    nClu[1] <- min(n[1], nClu[1] + rint(1L, 3L, 8L))
  }
  N <- sum(n)
  K <- sum(nClu)
  R <- pick(c(1L, 1L, 1L, 2L, 3L, 0L))
  clu <- integer(0)
  first <- 0L
  for (m in seq_len(nModes)) {
    own <- first + seq_len(nClu[m]) - 1L
    filled <- if (nClu[m] > 1L && chance(0.2)) own[-1L] else own
    units <- c(filled, filled[sample.int(length(filled), n[m] - length(filled), replace = TRUE)])
    clu <- c(clu, units[sample.int(length(units))])
    first <- first + nClu[m]
  }
  weightPool <- c(0, 1, 1, 2, 0.5)
  # K0 and R0 keep the sizes of the valid problem for the mutations that
  # follow, whatever K and M become.
  list(K0 = as.integer(K), R0 = R, M = array(drawValues(N * N * R), c(N, N, R)),
       clu = as.integer(clu),
       weights = array(weightPool[sample.int(5L, N * N * R, replace = TRUE)], c(N, N, R)),
       n = as.integer(n), nClu = as.integer(nClu), K = as.integer(K),
       diagonal = caseVariant(pick(c("same", "ignore", "seperate"))),
       borderType = pick(c("none", "none", "inside", "outside")),
       bordersMatLower = array(pick(list(0, 0.5, -Inf, 1)), c(K, K, R)),
       bordersMatUpper = array(pick(list(1, 2, Inf, 0.5)), c(K, K, R)),
       bordersSeperateLower = matrix(0, K, R),
       bordersSeperateUpper = matrix(pick(list(1, 3, Inf)), K, R))
}

# Replaces a few elements of x (a numeric object) by special values.
sprinkle <- function(x, values = specialValues) {
  if (!is.numeric(x) || length(x) == 0L) return(x)
  k <- rint(1L, 1L, max(1L, min(3L, length(x))))
  x[sample.int(length(x), k)] <- values[sample.int(length(values), k, replace = TRUE)]
  x
}

# Malformed objects standing in for a cube argument.
badCube <- function(x) {
  d <- dim(x)
  N <- d[1]
  R <- d[3]
  pick(list(
    function() sprinkle(x),
    function() { storage.mode(x) <- "character"; x },
    function() { storage.mode(x) <- "integer"; x },
    function() { storage.mode(x) <- "logical"; x },
    function() { storage.mode(x) <- "complex"; x },
    function() array(as.raw(0:3), d),
    function() if (length(x)) matrix(x[seq_len(N * N)], N, N) else matrix(0, 0, 0),
    function() as.vector(x),
    function() array(x, c(d, 1L)),
    function() array(0, c(N, N + 1L, R)),
    function() array(0, c(N + 1L, N, R)),
    function() array(0, c(max(N - 1L, 0L), N, R)),
    function() array(0, c(0L, 0L, R)),
    function() array(0, c(N, N, 0L)),
    function() array(0, c(N, N, R + 1L)),
    function() NULL,
    function() list(x),
    function() as.data.frame(matrix(0, N, N)),
    function() structure(x, class = "someClass"),
    function() { dimnames(x) <- list(NULL, NULL, NULL); attr(x, "extra") <- "yes"; x },
    function() factor(x),
    function() function(x) x,
    function() new.env(),
    function() array(NA_real_, d),
    function() array(-1, d),
    function() array(1e308, d)
  ))()
}

# Malformed integer vectors (partitions, units and clusters per mode): NA,
# negative and out-of-range entries, other types, wrong lengths, attributes.
badIntegers <- function(x, K) {
  len <- length(x)
  pick(list(
    function() { if (len) x[sample.int(len, 1L)] <- NA_integer_; x },
    function() { if (len) x[sample.int(len, 1L)] <- -1L; x },
    function() { if (len) x[sample.int(len, 1L)] <- as.integer(K); x },
    function() { if (len) x[sample.int(len, 1L)] <- as.integer(K) + 1L; x },
    function() { if (len) x[sample.int(len, 1L)] <- .Machine$integer.max; x },
    function() { if (len) x[sample.int(len, 1L)] <- -.Machine$integer.max; x },
    function() x + 0.5,
    function() { y <- as.numeric(x); if (len) y[1] <- 1e10; y },
    function() { y <- as.numeric(x); if (len) y[1] <- NaN; y },
    function() { y <- as.numeric(x); if (len) y[1] <- -Inf; y },
    function() as.character(x),
    function() NULL,
    function() as.list(x),
    function() factor(x),
    function() x > 0L,
    function() as.complex(x),
    function() x[-1L],
    function() c(x, 0L),
    function() integer(0),
    function() rep(0L, len),
    function() structure(x, names = sprintf("u%d", seq_len(len))),
    function() structure(x, dim = c(len, 1L)),
    function() rev(x)
  ))()
}

# Malformed numbers of clusters for the routines that take K itself.
badScalar <- function(K) {
  pick(list(-1L, NA_integer_, 0L, K - 1L, K + 1L, c(K, K), integer(0), as.character(K),
            NULL, K + 0.7, Inf, NaN, -0.5, TRUE, list(K), 2L * K + 5L,
            as.integer(K + rint(1L, 20L, 250L)), -.Machine$integer.max))
}

# Bounds of the wrong shape, type or values.
badBound <- function(x, K, R) {
  pick(list(
    function() NULL,
    function() sprinkle(x),
    function() array(0, c(max(K - 1L, 0L), K, R)),
    function() array(0, c(K, K, max(R - 1L, 0L))),
    function() array(0, c(K + 2L, K + 2L, R + 1L)),
    function() matrix(0, K, K),
    function() matrix(0, max(K - 1L, 0L), R),
    function() matrix(0, K, max(R - 1L, 0L)),
    function() array(0, c(K, R, 1L)),
    function() "bounds",
    function() as.vector(x),
    function() list(x),
    function() { storage.mode(x) <- "integer"; x },
    function() { storage.mode(x) <- "character"; x },
    function() array(NA_real_, dim(x) %||% length(x)),
    function() array(Inf, dim(x) %||% length(x)),
    function() -x,
    function() array(0, c(0L, 0L, 0L))
  ))()
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Breaks the requirements of the reassignment: units in another mode's
# clusters, modes with fewer units than clusters, negative weights, all units
# in one cluster, n and nClu that disagree with each other or with M.
breakRequirements <- function(p) {
  nModes <- length(p$n)
  pick(list(
    function() {
      if (nModes > 1L) {
        u <- sample.int(length(p$clu), 1L)
        p$clu[u] <- pick(seq_len(p$K0)) - 1L
      }
      p
    },
    function() { p$nClu[1] <- p$n[1] + rint(1L, 1L, 3L); p },
    function() { p$weights <- sprinkle(p$weights, c(-1, -1e-12, -Inf, -1e308)); p },
    function() { p$weights <- -p$weights; p },
    function() { p$clu[] <- 0L; p },
    function() { p$n <- rev(p$n); p },
    function() { p$nClu <- rev(p$nClu); p },
    function() { p$n <- c(p$n, 0L); p$nClu <- c(p$nClu, 1L); p },
    function() { p$n <- c(p$n, 1L); p },
    function() { p$nClu <- c(p$nClu, 0L); p },
    function() { p$nClu[1] <- 0L; p },
    function() { p$n[1] <- 0L; p },
    function() { p$n <- sum(p$n); p },
    function() { p$nClu <- sum(p$nClu); p },
    function() { p$n[1] <- p$n[1] + 1L; p },
    function() { p$n[1] <- NA_integer_; p },
    function() { p$nClu[1] <- NA_integer_; p },
    function() { p$n[1] <- -p$n[1]; p },
    function() { p$nClu[1] <- -1L; p },
    function() { p$n[1] <- .Machine$integer.max; p },
    function() { p$nClu <- c(p$nClu, .Machine$integer.max); p }
  ))()
}

mutateProblem <- function(p, what) {
  K <- p$K0
  R <- p$R0
  switch(what,
    cells = p$M <- sprinkle(p$M),
    cube = p$M <- badCube(p$M),
    weightCells = p$weights <- sprinkle(p$weights, c(specialValues, -1, -0.5)),
    weightCube = p$weights <- badCube(p$weights),
    clu = p$clu <- badIntegers(p$clu, K),
    n = p$n <- badIntegers(p$n, length(p$clu)),
    nClu = p$nClu <- badIntegers(p$nClu, K),
    K = p$K <- badScalar(K),
    diagonal = p$diagonal <- drawWord(c("same", "ignore", "seperate")),
    borderType = p$borderType <- drawWord(c("none", "inside", "outside")),
    boundCube = {
      which <- pick(c("bordersMatLower", "bordersMatUpper"))
      p[which] <- list(badBound(p[[which]], K, R))
    },
    boundMat = {
      which <- pick(c("bordersSeperateLower", "bordersSeperateUpper"))
      p[which] <- list(badBound(p[[which]], K, R))
    },
    boundOrder = {
      lower <- p$bordersMatLower
      p$bordersMatLower <- p$bordersMatUpper
      p$bordersMatUpper <- lower
    },
    requirements = p <- breakRequirements(p),
    tiny = {
      N <- pick(c(0L, 1L))
      R <- pick(c(0L, 1L, 2L))
      p$M <- array(drawValues(N * N * R), c(N, N, R))
      p$weights <- array(1, c(N, N, R))
      p$clu <- integer(N)
      p$n <- if (N == 0L && chance(0.5)) integer(0) else as.integer(N)
      p$nClu <- if (N == 0L) pick(list(integer(0), 0L, 1L)) else pick(list(1L, 0L, 2L))
      p$K <- p$K0 <- sum(p$nClu)
      p$R0 <- R
      for (b in c("bordersMatLower", "bordersMatUpper")) p[[b]] <- array(0, c(p$K, p$K, R))
      for (b in c("bordersSeperateLower", "bordersSeperateUpper")) p[[b]] <- matrix(1, p$K, R)
    },
    bigK = {
      # A K in the thousands with a small network: sized arrays of a few
      # hundred megabytes at most.
      p$K <- p$K0 <- as.integer(p$K0 + rint(1L, 200L, 2500L))
      last <- length(p$nClu)
      if (is.numeric(p$nClu) && last) {
        p$nClu[last] <- suppressWarnings(p$nClu[last] + (p$K - sum(p$nClu)))
      }
    }
  )
  p
}

# Huge numbers of clusters with networks of at most three units. The block
# means (and default bounds) of such a K need from tens of gigabytes to
# exabytes: a call must end in an R error without touching that memory.
hugeKProblem <- function() {
  N <- pick(c(1L, 2L, 3L))
  R <- pick(c(0L, 1L, 1L, 2L))
  K <- pick(c(1e5L, 2e5L, 1e6L, 1e7L, 46341L * 2L, 2^30, .Machine$integer.max - 1L,
              .Machine$integer.max))
  K <- as.integer(K)
  list(K0 = K, R0 = R, M = array(1, c(N, N, R)), clu = rep(0L, N), weights = array(1, c(N, N, R)),
       n = N, nClu = K, K = K, diagonal = pick(c("same", "ignore", "seperate")),
       borderType = pick(c("none", "none", "inside")),
       bordersMatLower = array(0, c(1L, 1L, R)), bordersMatUpper = array(1, c(1L, 1L, R)),
       bordersSeperateLower = matrix(0, 1L, R), bordersSeperateUpper = matrix(1, 1L, R))
}

mutationKinds <- c("cells", "cube", "weightCells", "weightCube", "clu", "n", "nClu", "K",
                   "diagonal", "borderType", "boundCube", "boundMat", "boundOrder",
                   "requirements", "requirements", "tiny", "bigK")

routineArgs <- function(fun, p) {
  bounds <- p[c("bordersMatLower", "bordersMatUpper", "bordersSeperateLower",
                "bordersSeperateUpper")]
  if (identical(p$borderType, "none") && chance(0.5)) bounds[] <- list(NULL)
  switch(fun,
    tavik = c(list(p$M, p$clu, p$weights, p$n, p$nClu, p$diagonal, p$borderType), bounds),
    critFunction = c(list(p$M, p$clu, p$weights, p$K, p$n, p$diagonal, p$borderType), bounds),
    meanByBlocks = c(list(p$M, p$clu, p$K, p$n, p$diagonal, p$borderType), bounds))
}

# Arguments of the user-level fitting function, drawn by the names of its
# formals so that the harness follows the function as its signature grows.
# Random starts stay few and serial; progress output stays off.
# A square matrix as an edge list: from, to and value of every non-zero
# cell (unit numbers, or names).
edgeListOf <- function(x, names = FALSE) {
  at <- which(x != 0 | is.na(x), arr.ind = TRUE)
  ids <- if (names) function(i) sprintf("u%d", i) else identity
  data.frame(from = ids(at[, 1L]), to = ids(at[, 2L]), value = x[at])
}

# A network for a user-level function, drawn from problem `p` in one of the
# forms the functions read, good or bad.
drawUserNetwork <- function(p) {
  N <- length(p$clu)
  R <- dim(p$M)[3]
  square <- matrix(if (R >= 1L) p$M[, , 1] else drawValues(N * N), N, N)
  pick(list(
    function() square,
    function() p$M,
    function() lapply(seq_len(max(1L, R)), function(r) square),
    function() matrix(drawValues(6L), 2L, 3L),
    function() matrix(drawValues(N * (N + 2L)), N, N + 2L),
    function() sprinkle(square),
    # Values whose squares and sums overflow a double unless scaled first.
    function() square * pick(c(1e150, 1e200, 1e300, -1e300, 2^996, 1e-300)),
    function() badCube(p$M),
    function() matrix(0, 0, 0),
    function() matrix(1, 1, 1),
    function() { storage.mode(square) <- "character"; square },
    function() as.data.frame(square),
    function() edgeListOf(square),
    function() edgeListOf(square, names = TRUE),
    function() edgeListOf(square)[sample.int(max(1L, N * N), max(1L, N * N), replace = TRUE), ],
    function() data.frame(from = drawValues(N), to = drawValues(N)),
    function() list(square, square[-1L, , drop = FALSE]),
    function() list(),
    function() NULL,
    function() if (requireNamespace("Matrix", quietly = TRUE)) Matrix::Matrix(square, sparse = TRUE) else square
  ))()
}

# Numbers of clusters for problem `p`, good or bad.
drawUserClusters <- function(p) {
  N <- length(p$clu)
  pick(list(
    function() p$nClu,
    function() p$nClu[1],
    function() badIntegers(p$nClu, p$K),
    function() N + 1L,
    function() as.integer(N + rint(1L, 2L, 3000L)),
    function() pick(list(2e5, .Machine$integer.max, 1e10, -1, 0, NA, Inf, "2", c(2, NA)))
  ))()
}

# The value of the argument `name` of a user-level function, drawn for
# problem `p`, its network and its numbers of clusters already drawn; NULL
# for a name no function here has.
drawUserValue <- function(name, p, network, nClu) {
  N <- length(p$clu)
  nModes <- length(p$n)
  value <- function(name) drawUserValue(name, p, network, nClu)
  switch(name,
    network = , x = , net = , M = network,
    nClu = , k = , K = nClu,
    n = if (nModes > 1L || chance(0.3)) pick(list(p$n, badIntegers(p$n, N), NULL)) else NULL,
    weights = pick(list(NULL, p$weights, badCube(p$weights), 1, -1, NA, c(1, 2),
                        pick(c(1e150, 1e300, 2^996, 1e-300)), p$weights * pick(c(1e150, 1e300)),
                        sprinkle(if (length(dim(p$weights)) == 3L && dim(p$weights)[3] >= 1L)
                                   p$weights[, , 1] else matrix(1, N, N), c(-1, NA, Inf)))),
    diagonal = drawWord(c("same", "ignore", "seperate")),
    borderType = drawWord(c("none", "none", "inside", "outside")),
    lower = , upper = , diagLower = , diagUpper = pick(list(NULL, NULL, 0, 1, -1, NA, Inf, NaN,
                                                           c(0, 1), "a", p$bordersMatLower,
                                                           badBound(p$bordersMatUpper, p$K, 1L))),
    start = , clu = pick(list(NULL, NULL, p$clu + 1L, p$clu, factor(p$clu),
                      badIntegers(p$clu + 1L, p$K + 1L), split(p$clu, rep(seq_along(p$n), p$n)),
                      "a", list(), letters[p$clu + 1L], structure(p$clu + 1, class = "membership"))),
    nStarts = pick(list(1L, 2L, 3L, 0L, -1L, NA, 1.5, "2", c(1L, 2L))),
    timeLimit = pick(list(NULL, NULL, 5, 0, -1, NA, Inf, "1", 1e-9)),
    seed = pick(list(1L, 42L, NULL, NA, -1, 1e10, "x", c(1, 2))),
    parallel = pick(list(NULL, FALSE, 1L)),
    progress = , verbose = FALSE,
    twoMode = pick(list(NULL, NULL, TRUE, FALSE, NA, "yes")),
    edgeAttr = pick(list(NULL, NULL, "weight", "value", 1, NA)),
    directed = pick(list(TRUE, TRUE, FALSE, NA, "no")),
    strategy = pick(list("mixed", "random", "structural", "kmeanspp", "KMEANSPP", "spectral", "ward", NA,
                         c("random", "structural"), 1)),
    search = pick(list(TRUE, FALSE, NA, "yes", c(TRUE, FALSE))),
    perturbShare = pick(list(0.2, 1, c(0.1, 0.5), 1e-9, 0, -0.1, 1.5, NA, c(0.5, 0.1), "a",
                             c(0.1, 0.2, 0.3))),
    freshShare = pick(list(0, 0.5, 1, -1, 2, NA, "a")),
    roundSize = pick(list(1L, 2L, 8L, 0L, -1L, NA, 1.5, 1e10)),
    # fitTavik() takes the bounds and the search's options as one value
    # each, often as a list of the arguments of their constructor.
    bounds = pick(list(NULL, NULL, "inside", 1, Filter(Negate(is.null), list(
      type = drawWord(c("inside", "outside")), lower = value("lower"), upper = value("upper"),
      diagLower = if (chance(0.3)) value("diagLower"), diagUpper = if (chance(0.3)) value("diagUpper"))))),
    control = pick(list("x", list(1), Filter(Negate(is.null), list(
      strategy = if (chance(0.5)) value("strategy"), search = if (chance(0.3)) value("search"),
      perturbShare = if (chance(0.2)) value("perturbShare"),
      freshShare = if (chance(0.2)) value("freshShare"), roundSize = if (chance(0.2)) value("roundSize"))))),
    NULL)
}

userArgs <- function(fun, f, p) {
  formals <- names(formals(f))
  network <- drawUserNetwork(p)
  nClu <- drawUserClusters(p)
  value <- function(name) drawUserValue(name, p, network, nClu)
  known <- c("network", "x", "net", "M", "nClu", "k", "K", "n", "weights", "diagonal",
             "borderType", "lower", "upper", "diagLower", "diagUpper", "start", "clu", "nStarts",
             "timeLimit", "seed", "parallel", "progress", "verbose", "twoMode", "edgeAttr", "directed",
             "strategy", "search", "perturbShare", "freshShare", "roundSize", "bounds", "control")
  args <- list()
  for (name in formals) {
    if (name == "...") next
    # The first two formals (network, clusters) are always given; the rest
    # often keep their defaults. Never a parallel cluster or progress output.
    force <- name %in% formals[1:2] || name %in% c("parallel", "progress", "verbose", "nStarts")
    if (!(name %in% known)) next
    # A draw that does not fit this problem (say, a split by a malformed n)
    # leaves the argument NULL.
    if (force || chance(0.5)) args[name] <- list(tryCatch(value(name), error = function(e) NULL))
  }
  # The network-reading options go through `...` where a function has it.
  if ("..." %in% formals) {
    for (name in c("twoMode", "edgeAttr", "directed")) {
      if (chance(0.3)) args[name] <- list(tryCatch(value(name), error = function(e) NULL))
    }
  }
  if (!"nStarts" %in% formals) args$nStarts <- NULL
  args
}

# The user-level functions to fuzz: the fitting functions and the helpers
# that score a given partition (not the comparison over many numbers of
# clusters, which is a loop of fits).
userFunctions <- function() {
  exports <- getNamespaceExports("tavik")
  fits <- sort(grep("^(fit|partition)", setdiff(exports, c("tavik", "critFunction", "meanByBlocks")),
                    value = TRUE))
  fits[vapply(fits, function(f) is.function(getExportedValue("tavik", f)), logical(1))]
}

# ---------------------------------------------------------------------------
# The block-sums engine's routines (internal to the package). Its cases are
# every fourth one, drawn from a seed stream of their own, so that the other
# cases of a seed stay what they were.

sumsRoutines <- c("sumsMeans", "sumsCriterion", "sumsPass", "sumsClustering", "sumsUnitMoves",
                  "sumsOneModeMoves")
sumsEvery <- 4L

# The engine's network argument for a cube: dense, or column-compressed
# sparse (every cell that is not 0, NA and NaN included, stored).
sumsNet <- function(M) {
  d <- dim(M)
  if (!is.numeric(M) || length(d) != 3L || d[1] != d[2] || chance(0.4)) {
    return(list(form = "dense", M = M))
  }
  N <- d[1]
  rel <- lapply(seq_len(d[3]), function(r) {
    m <- M[, , r]
    at <- which(is.na(m) | m != 0)
    list(i = as.integer((at - 1L) %% N), x = as.numeric(m[at]),
         p = as.integer(c(0L, cumsum(tabulate((at - 1L) %/% N + 1L, N)))))
  })
  list(form = "sparse", nUnits = N, i = lapply(rel, `[[`, "i"), p = lapply(rel, `[[`, "p"),
       x = lapply(rel, `[[`, "x"))
}

# Malformed network arguments.
badNet <- function(net) {
  sparse <- identical(net$form, "sparse")
  pick(list(
    function() { net$form <- pick(list("Sparse", NA_character_, 1, NULL, c("dense", "sparse"))); net },
    function() net$M %||% net$x,
    function() { net[[pick(names(net))]] <- NULL; net },
    function() { if (sparse) net$nUnits <- pick(list(-1, NA, 1e10, 2.5, "3", c(1, 2), net$nUnits + 1,
                                                     max(0, net$nUnits - 1))); net },
    function() { if (sparse && length(net$p)) net$p[[1]] <- badIntegers(net$p[[1]], net$nUnits); net },
    function() { if (sparse && length(net$i)) net$i[[1]] <- badIntegers(net$i[[1]], net$nUnits); net },
    function() { if (sparse && length(net$x)) net$x[[1]] <- sprinkle(net$x[[1]]); net },
    function() { if (sparse && length(net$x)) net$x[[1]] <- net$x[[1]][-1L]; net },
    function() { if (sparse) net$p <- c(net$p, net$p); net },
    function() { if (sparse && length(net$i)) net$i[[1]] <- rev(net$i[[1]]); net },
    function() { if (sparse) net$x <- lapply(net$x, as.character); net },
    function() { net$tables <- pick(list(NA, "yes", FALSE, c(TRUE, FALSE))); net },
    function() { if (!sparse) net$M <- badCube(net$M); net }
  ))()
}

# The blocks of the unit moves for nModes modes and R relations: a random
# subset of the ordered pairs of different modes in every relation (none for
# one mode), modes and relations counted from 0.
drawUnitMoveBlocks <- function(nModes, R) {
  all <- expand.grid(from = seq_len(nModes) - 1L, to = seq_len(nModes) - 1L, relation = seq_len(R) - 1L)
  all <- all[all$from != all$to, , drop = FALSE]
  keep <- all[stats::runif(nrow(all)) < 0.7, , drop = FALSE]
  list(from = keep$from, to = keep$to, relation = keep$relation,
       weight = pick(list(0, 1, 0.5, 2))[rep(1L, nrow(keep))])
}

# Malformed blocks: bad mode or relation numbers, bad weights, lengths that
# differ, other types.
badBlocks <- function(blocks, nModes, R) {
  pick(list(
    function() { blocks$from <- badIntegers(blocks$from, nModes); blocks },
    function() { blocks$to <- badIntegers(blocks$to, nModes); blocks },
    function() { blocks$relation <- badIntegers(blocks$relation, R); blocks },
    function() { blocks$weight <- sprinkle(blocks$weight, c(-1, NA, Inf, NaN)); blocks },
    function() { blocks$weight <- c(blocks$weight, 1); blocks },
    function() { blocks$to <- blocks$from; blocks },
    function() { blocks$weight <- as.character(blocks$weight); blocks },
    function() lapply(blocks, rep, times = 50L)
  ))()
}

drawSumsCase <- function(seed, index) {
  set.seed(caseSeed(seed + 3, index))
  fun <- pick(sumsRoutines)
  p <- validProblem()
  nModes <- length(p$n)
  R <- p$R0
  p$modeW <- array(pick(list(0, 1, 0.5, 2)), c(nModes, nModes, R))
  if (nModes == 2L && chance(0.5)) p$modeW[1, 1, ] <- p$modeW[2, 2, ] <- 0
  K <- p$K0
  p$blockMeans <- array(drawValues(K * K * R), c(K, K, R))
  p$meansByCluDiag <- matrix(drawValues(K * R), K, R)
  p$blocks <- drawUnitMoveBlocks(nModes, R)
  nMutations <- pick(c(0L, 0L, 1L, 1L, 2L))
  what <- if (nMutations) sample(c(mutationKinds, "net", "modeW", "means", "blocks"), nMutations,
                                 replace = TRUE) else character(0)
  net <- NULL
  for (w in what) {
    p <- tryCatch(switch(w,
      modeW = { p$modeW <- if (chance(0.5)) badCube(p$modeW) else sprinkle(p$modeW, c(-1, NA, Inf)); p },
      means = { p$blockMeans <- if (chance(0.5)) badBound(p$blockMeans, K, R) else sprinkle(p$blockMeans)
                p$meansByCluDiag <- if (chance(0.3)) badBound(p$meansByCluDiag, K, R) else p$meansByCluDiag
                p },
      net = p,
      blocks = { p$blocks <- badBlocks(p$blocks, nModes, R); p },
      mutateProblem(p, w)), error = function(e) p)
  }
  net <- tryCatch(sumsNet(p$M), error = function(e) list(form = "dense", M = p$M))
  if ("net" %in% what) net <- tryCatch(badNet(net), error = function(e) net)
  bounds <- p[c("bordersMatLower", "bordersMatUpper", "bordersSeperateLower",
                "bordersSeperateUpper")]
  if (identical(p$borderType, "none") && chance(0.5)) bounds[] <- list(NULL)
  args <- switch(fun,
    sumsMeans = c(list(net, p$clu, p$K, p$n, p$diagonal, p$borderType), bounds),
    sumsCriterion = , sumsClustering = c(list(net, p$clu, p$modeW, p$n, p$nClu, p$diagonal,
                                              p$borderType), bounds),
    sumsPass = list(net, p$clu, p$modeW, p$n, p$nClu, p$diagonal, p$blockMeans,
                    p$meansByCluDiag),
    sumsUnitMoves = c(list(net, p$clu, p$n, p$nClu), unname(p$blocks[c("from", "to", "relation", "weight")])),
    sumsOneModeMoves = list(net, p$clu, p$n, p$nClu,
                            tryCatch(as.vector(p$modeW[1, 1, ]), error = function(e) p$modeW), p$diagonal))
  # The seconds left of a clustering loop: none, spent, ample or malformed
  # (never one that a run may or may not reach, whose answer would vary);
  # drawn last, so that the draws above stay those of earlier runs.
  if (fun == "sumsClustering" && chance(0.6)) {
    args$secondsLeft <- pick(list(Inf, NA, NaN, 0, -1, -Inf, 60L, 1e300, "1", c(1, 2), numeric(0),
                                  NULL, TRUE, list(1)))
    what <- c(what, "secondsLeft")
  }
  list(index = index, fun = fun, args = args,
       what = paste(c(what, "valid")[1:max(1L, length(what))], collapse = "+"),
       callSeed = caseSeed(seed + 1, index), routine = TRUE)
}

# The function a case calls, and how a script names it.
caseFunction <- function(fun) {
  if (fun %in% sumsRoutines) get(fun, envir = asNamespace("tavik"))
  else getExportedValue("tavik", fun)
}
callName <- function(fun) if (fun %in% sumsRoutines) paste0("tavik:::", fun) else fun

drawCase <- function(seed, index, targets, users) {
  set.seed(caseSeed(seed, index))
  if ("sums" %in% targets && index %% sumsEvery == 0L) return(drawSumsCase(seed, index))
  routines <- intersect(targets, c("tavik", "critFunction", "meanByBlocks"))
  funs <- c(routines, if ("user" %in% targets) users)
  if (length(funs) == 0L) {
    if ("sums" %in% targets) return(drawSumsCase(seed, index))
    stop("no function to fuzz")
  }
  # The user-level functions get a share of their own, whatever the number
  # of routines. The same draws are made whether or not the package exports
  # them, so that the routine cases of a seed stay the same.
  toUser <- chance(0.25)
  routine <- if (length(routines)) pick(routines) else NULL
  user <- if (length(users)) pick(users) else NULL
  fun <- if ((toUser || is.null(routine)) && !is.null(user) && "user" %in% targets) user
         else routine %||% user
  routine <- fun %in% c("tavik", "critFunction", "meanByBlocks")
  if (chance(0.012)) {
    p <- hugeKProblem()
    what <- "hugeK"
  } else if (!routine) {
    # The user-level function gets well-formed routine inputs, which
    # userArgs() then malforms in the user's own terms.
    p <- validProblem()
    what <- if (chance(0.3)) pick(c("requirements", "tiny", "bigK")) else character(0)
    for (w in what) p <- mutateProblem(p, w)
  } else {
    p <- validProblem()
    nMutations <- pick(c(0L, 1L, 1L, 1L, 2L, 2L, 3L))
    what <- if (nMutations) sample(mutationKinds, nMutations, replace = TRUE) else character(0)
    # A mutation that does not apply to what earlier ones left (say, adding
    # to an n that is now a list) leaves the problem as it was.
    for (w in what) p <- tryCatch(mutateProblem(p, w), error = function(e) p)
  }
  args <- if (fun %in% c("tavik", "critFunction", "meanByBlocks")) routineArgs(fun, p)
          else userArgs(fun, getExportedValue("tavik", fun), p)
  # A fit on two forked cores, one of which is killed in its first start:
  # drawn last, so that the draws above stay those of earlier runs.
  killWorker <- "parallel" %in% names(args) && .Platform$OS.type != "windows" && chance(0.05)
  if (killWorker) {
    args$parallel <- 2L
    what <- c(what, "killedWorker")
  }
  list(index = index, fun = fun, args = args,
       what = paste(c(what, "valid")[1:max(1L, length(what))], collapse = "+"),
       callSeed = caseSeed(seed + 1, index),
       routine = fun %in% c("tavik", "critFunction", "meanByBlocks"), killWorker = killWorker)
}

# The code of an observer of the fit's steps (the package's option
# "tavik.observer") that makes a forked core of the fit kill itself in its
# first start, once per call (the flag directory marks that one core died).
killerCode <- function(flag) {
  bquote(function(step, ...) {
    if (step == "start" && Sys.getpid() != .(Sys.getpid()) && dir.create(.(flag), showWarnings = FALSE))
      tools::pskill(Sys.getpid(), tools::SIGKILL)
  })
}

# Runs `expr` with a forked core of the fit killed once. Every start is
# sent to the cores, however short (a fit of short starts otherwise stays
# in the session and no core would be there to kill).
withKilledWorker <- function(expr) {
  flag <- tempfile("killed-")
  tuning <- get("parallelTuning", asNamespace("tavik"))
  oldSend <- tuning$minSendSeconds
  assign("minSendSeconds", 0, envir = tuning)
  oldObserver <- options(tavik.observer = eval(killerCode(flag)))
  on.exit({
    options(oldObserver)
    assign("minSendSeconds", oldSend, envir = tuning)
    unlink(flag, recursive = TRUE)
  })
  expr
}

# ---------------------------------------------------------------------------
# Running one case

# Drops what legitimately differs between two runs of a fit: clock readings.
dropClock <- function(x) {
  if (inherits(x, c("proc_time", "difftime", "POSIXt"))) return(NULL)
  if (is.list(x) && !is.data.frame(x)) {
    keep <- !grepl("time|elapsed|duration|seconds", names(x) %||% rep("", length(x)),
                   ignore.case = TRUE)
    attrs <- attributes(x)
    x <- lapply(x[keep], dropClock)
    attrs$names <- attrs$names[keep]
    attributes(x) <- attrs
  }
  x
}

invoke <- function(case, kill = isTRUE(case$killWorker)) {
  if (kill) return(withKilledWorker(invoke(case, kill = FALSE)))
  f <- caseFunction(case$fun)
  set.seed(case$callSeed)
  rngBefore <- .Random.seed
  warnings <- character(0)
  outcome <- NULL
  printed <- utils::capture.output({
    outcome <- withCallingHandlers(
      tryCatch(list(value = do.call(f, case$args)),
               error = function(e) list(error = conditionMessage(e),
                                        class = class(e))),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
  }, type = "output")
  outcome$printed <- printed
  outcome$warnings <- warnings
  outcome$rngChanged <- !identical(rngBefore, get0(".Random.seed", globalenv()))
  outcome
}

# Messages that reach R but say nothing about what was wrong.
unexplained <- function(message) {
  !nzchar(trimws(message)) ||
    grepl("^c\\+\\+ exception \\(unknown reason\\)$|^std::bad_alloc$|^std::exception$",
          message)
}

checkCase <- function(case) {
  before <- serialize(case$args, NULL)
  first <- invoke(case)
  problems <- character(0)
  if (!identical(serialize(case$args, NULL), before)) problems <- c(problems, "modified")
  second <- invoke(case)
  if (!identical(serialize(case$args, NULL), before)) problems <- c(problems, "modified")
  same <- if (!is.null(first$error)) identical(first$error, second$error)
          else identical(dropClock(first$value), dropClock(second$value))
  if (!same) problems <- c(problems, "nondeterministic")
  if (!is.null(first$error) && unexplained(first$error)) problems <- c(problems, "unexplained")
  # A killed core must cost nothing: its starts run again, or the call says
  # what happened.
  if (isTRUE(case$killWorker) && is.null(first$error)) {
    intact <- invoke(case, kill = FALSE)
    if (!identical(dropClock(first$value), dropClock(intact$value))) problems <- c(problems, "lost work")
  }
  if (case$routine) {
    if (length(first$printed) || length(second$printed)) problems <- c(problems, "printed")
    if (first$rngChanged) problems <- c(problems, "rng")
  }
  list(problems = unique(problems), outcome = first)
}

# ---------------------------------------------------------------------------
# Reproducing scripts

# R source for x that rebuilds it: decimal where 17 digits rebuild it
# exactly, hexadecimal doubles otherwise; objects that deparse cannot rebuild
# (environments, S4 objects) are written as their serialization.
deparseExact <- function(x) {
  for (digits in c("digits17", "hexNumeric")) {
    text <- paste(deparse(x, control = c("keepNA", "keepInteger", "niceNames", "showAttributes",
                                         digits), width.cutoff = 100L),
                  collapse = "\n")
    rebuilt <- tryCatch(identical(eval(parse(text = text), baseenv()), x),
                        error = function(e) FALSE)
    if (rebuilt) return(text)
  }
  bytes <- paste0("0x", as.character(serialize(x, NULL)))
  lines <- vapply(split(bytes, ceiling(seq_along(bytes) / 16)), paste, "", collapse = ", ")
  sprintf("unserialize(as.raw(c(\n  %s)))", paste(lines, collapse = ",\n  "))
}

caseScript <- function(case, kind, detail = NULL, lib = NULL) {
  fun <- callName(case$fun)
  argNames <- names(case$args) %||% rep("", length(case$args))
  assign <- vapply(seq_along(case$args), function(i) {
    sprintf("a%d <- %s", i, deparseExact(case$args[[i]]))
  }, character(1))
  callArgs <- paste(ifelse(nzchar(argNames), paste0(argNames, " = "), ""),
                    sprintf("a%d", seq_along(case$args)), sep = "", collapse = ", ")
  check <- switch(kind,
    crash = , hang = c("# Expected: an R error or a result, at once.",
                       sprintf("print(try(%s(%s)))", fun, callArgs)),
    modified = c(sprintf("before <- lapply(list(%s), function(x) serialize(x, NULL))",
                         paste(sprintf("a%d", seq_along(case$args)), collapse = ", ")),
                 sprintf("try(%s(%s))", fun, callArgs),
                 sprintf("after <- lapply(list(%s), function(x) serialize(x, NULL))",
                         paste(sprintf("a%d", seq_along(case$args)), collapse = ", ")),
                 "print(which(!mapply(identical, before, after)))  # arguments changed by the call"),
    c(sprintf("set.seed(%d); r1 <- tryCatch(%s(%s), error = conditionMessage)", case$callSeed,
              fun, callArgs),
      sprintf("set.seed(%d); r2 <- tryCatch(%s(%s), error = conditionMessage)", case$callSeed,
              fun, callArgs),
      "print(identical(r1, r2)); print(r1)"))
  c(sprintf("# fuzz case %d (%s, drawn as: %s): %s", case$index, case$fun, case$what, kind),
    if (length(detail)) paste("#", strsplit(paste(detail, collapse = "\n"), "\n")[[1]]),
    if (!is.null(lib)) sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "library(tavik)", assign,
    if (isTRUE(case$killWorker)) c("# A forked core of the fit kills itself in its first start, once:",
      "assign(\"minSendSeconds\", 0, envir = tavik:::parallelTuning)",
      sprintf("options(tavik.observer = %s)", paste(deparse(killerCode(tempfile("killed-"))), collapse = " "))),
    check)
}

writeFailure <- function(dir, seed, case, kind, detail = NULL, lib = NULL) {
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  file <- file.path(dir, sprintf("case-s%g-%06d-%s.R", seed, case$index, kind))
  writeLines(caseScript(case, kind, detail, lib), file)
  file
}

# ---------------------------------------------------------------------------
# Child: runs cases first..last, logging each start and end so that the
# parent can tell which case a crash or a hang happened in.

runChild <- function(opts) {
  if (!is.null(opts$lib)) .libPaths(c(opts$lib, .libPaths()))
  suppressPackageStartupMessages(library(tavik))
  users <- userFunctions()
  log <- file(opts$progress, open = "a")
  for (i in seq(opts$first, opts$last)) {
    case <- tryCatch(drawCase(opts$seed, i, opts$targets, users), error = identity)
    if (inherits(case, "error")) {
      # A fault of the harness itself: reported, and the run goes on.
      writeLines(sprintf("done %d harness harness -", i), log)
      writeLines(paste("harness error:", conditionMessage(case)), stderr())
      next
    }
    writeLines(sprintf("start %d", i), log)
    flush(log)
    result <- checkCase(case)
    outcome <- result$outcome
    status <- if (!is.null(outcome$error)) "error" else "value"
    for (kind in result$problems) {
      detail <- c(if (!is.null(outcome$error)) paste("error:", outcome$error),
                  if (length(outcome$printed)) paste("printed:", outcome$printed))
      writeFailure(opts$out, opts$seed, case, kind, detail, opts$lib)
    }
    writeLines(sprintf("done %d %s %s %s", i, status,
                       if (length(result$problems)) paste(result$problems, collapse = ",") else "-",
                       if (length(outcome$warnings)) "warned" else "-"), log)
    flush(log)
  }
  writeLines("finished", log)
  close(log)
}

# ---------------------------------------------------------------------------
# Parent: batches in child processes, each under a time limit.

underAsan <- function() grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)

# Starts Rscript on this script in the background with a private working
# directory, waits for it at most `timeout` seconds and kills it after that.
# Returns the exit status (NA after a kill).
runBatch <- function(opts, first, last, progress, workdir, timeout) {
  statusFile <- file.path(workdir, "status")
  pidFile <- file.path(workdir, "pid")
  unlink(c(statusFile, pidFile))
  rscript <- file.path(R.home("bin"), "Rscript")
  childArgs <- c(shQuote(scriptPath()), "--child", "--seed", opts$seed, "--first", first,
                 "--last", last, "--progress", shQuote(progress), "--out", shQuote(opts$out),
                 "--targets", paste(opts$targets, collapse = ","),
                 if (!is.null(opts$lib)) c("--lib", shQuote(opts$lib)))
  limit <- if (opts$memLimit > 0 && !underAsan()) sprintf("ulimit -v %d; ", as.integer(opts$memLimit * 1024)) else ""
  # The inner shell records its own pid, which exec hands on to R, before
  # anything else, so the parent can kill the child even if it hangs at
  # once; the outer shell records the exit status.
  inner <- sprintf("%secho $$ > %s; exec %s %s", limit, shQuote(pidFile), shQuote(rscript),
                   paste(childArgs, collapse = " "))
  # The status file appears complete or not at all (written, then renamed).
  cmd <- sprintf("cd %s && sh -c %s >> %s 2>&1; echo $? > %s.part && mv %s.part %s",
                 shQuote(workdir), shQuote(inner), shQuote(file.path(workdir, "output")),
                 shQuote(statusFile), shQuote(statusFile), shQuote(statusFile))
  system2("sh", c("-c", shQuote(cmd)), wait = FALSE)
  deadline <- Sys.time() + timeout
  while (!file.exists(statusFile) && Sys.time() < deadline) Sys.sleep(0.05)
  if (file.exists(statusFile)) return(as.integer(readLines(statusFile, warn = FALSE)[1]))
  pid <- suppressWarnings(as.integer(readLines(pidFile, warn = FALSE)[1]))
  if (!is.na(pid)) tools::pskill(pid, tools::SIGKILL)
  while (!file.exists(statusFile) && Sys.time() < deadline + 10) Sys.sleep(0.05)
  NA_integer_
}

runParent <- function(opts) {
  started <- Sys.time()
  if (is.null(opts$out)) opts$out <- file.path(dirname(dirname(scriptPath())), "tools", "fuzz-failures")
  opts$out <- normalizePath(opts$out, mustWork = FALSE)
  if (!is.null(opts$lib)) {
    opts$lib <- normalizePath(opts$lib)
    .libPaths(c(opts$lib, .libPaths()))
  }
  suppressPackageStartupMessages(library(tavik))
  users <- userFunctions()
  cat(sprintf("fuzz: seed %g, %d cases in batches of %d (targets: %s; user-level: %s)\n",
              opts$seed, opts$calls, opts$batch, paste(opts$targets, collapse = ", "),
              if (length(users)) paste(users, collapse = ", ") else "none exported"))
  work <- tempfile("tavik-fuzz-")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  counts <- c(calls = 0, errors = 0, values = 0, warned = 0, failures = 0)
  kinds <- list()
  failures <- character(0)
  next_ <- 1L
  while (next_ <= opts$calls) {
    if (as.numeric(Sys.time() - started, units = "secs") > opts$time) {
      cat(sprintf("fuzz: time limit of %g s reached\n", opts$time))
      break
    }
    last <- min(opts$calls, next_ + opts$batch - 1L)
    workdir <- file.path(work, sprintf("batch-%d", next_))
    dir.create(workdir)
    progress <- file.path(work, sprintf("progress-%d", next_))
    status <- runBatch(opts, next_, last, progress, workdir, opts$timeout)
    lines <- if (file.exists(progress)) readLines(progress, warn = FALSE) else character(0)
    fields <- strsplit(grep("^done ", lines, value = TRUE), " ", fixed = TRUE)
    tallied <- tallyBatch(counts, kinds, fields)
    counts <- tallied$counts
    kinds <- tallied$kinds
    if (!"finished" %in% lines || is.na(status) || status != 0L) {
      failed <- batchFailure(opts, users, lines, fields, status, workdir)
      if (is.null(failed$case)) {
        kinds[["child"]] <- c(kinds[["child"]], next_)
        break
      }
      kinds[[failed$kind]] <- c(kinds[[failed$kind]], failed$case)
      next_ <- failed$case + 1L
    } else {
      next_ <- last + 1L
    }
    # The children run in a directory of their own, which must stay empty.
    stray <- setdiff(list.files(workdir, all.files = TRUE, no.. = TRUE),
                     c("status", "status.part", "pid", "output"))
    if (length(stray)) {
      cat(sprintf("fuzz: files written into the working directory: %s\n",
                  paste(stray, collapse = ", ")))
      kinds[["wrote files"]] <- c(kinds[["wrote files"]], next_)
    }
    unlink(workdir, recursive = TRUE)
  }
  counts["failures"] <- sum(lengths(kinds))
  reportRun(opts, counts, kinds, as.numeric(Sys.time() - started, units = "secs"))
}

# The counts of a run and its failures by kind (the case numbers of each),
# with the "done" lines of one batch (split into fields) added.
tallyBatch <- function(counts, kinds, fields) {
  counts["calls"] <- counts["calls"] + length(fields)
  counts["errors"] <- counts["errors"] + sum(vapply(fields, `[`, "", 3L) == "error")
  counts["values"] <- counts["values"] + sum(vapply(fields, `[`, "", 3L) == "value")
  counts["warned"] <- counts["warned"] + sum(vapply(fields, `[`, "", 5L) == "warned")
  for (f in fields) {
    if (f[4] != "-") {
      for (k in strsplit(f[4], ",")[[1]]) kinds[[k]] <- c(kinds[[k]], as.integer(f[2]))
    }
  }
  list(counts = counts, kinds = kinds)
}

# A batch whose child crashed, hung or did not finish: the case it was in,
# written out as a reproducing script and told, as list(kind, case); `case`
# NULL where the child died outside any case (start-up, loading the
# package), whose output is then printed.
batchFailure <- function(opts, users, lines, fields, status, workdir) {
  starts <- as.integer(sub("^start ", "", grep("^start ", lines, value = TRUE)))
  ended <- as.integer(vapply(fields, `[`, "", 2L))
  open <- setdiff(starts, ended)
  kind <- if (is.na(status)) "hang" else "crash"
  output <- if (file.exists(file.path(workdir, "output")))
    readLines(file.path(workdir, "output"), warn = FALSE) else character(0)
  if (!length(open)) {
    cat("fuzz: the child failed outside a case; its output:\n")
    cat(utils::tail(output, 30), sep = "\n")
    return(list(kind = "child", case = NULL))
  }
  bad <- open[1]
  case <- drawCase(opts$seed, bad, opts$targets, users)
  # A sanitizer's report: its headline and the first frames; otherwise
  # the end of what the child printed.
  report <- grep("runtime error|ERROR: AddressSanitizer|^SUMMARY|^ +#[0-5] ", output, value = TRUE)
  detail <- c(sprintf("child exit status: %s", if (is.na(status)) "killed after timeout" else status),
              if (length(report)) utils::head(report, 12) else utils::tail(output, 15))
  file <- writeFailure(opts$out, opts$seed, case, kind, detail, opts$lib)
  cat(sprintf("fuzz: %s in case %d (%s, %s): %s\n", kind, bad, case$fun, case$what, file))
  list(kind = kind, case = bad)
}

# The run's summary: its counts, its failures by kind with the first
# reproducing scripts, and the closing line; TRUE when nothing failed.
reportRun <- function(opts, counts, kinds, elapsed) {
  cat(sprintf("fuzz: %d cases (%d calls), %d returned, %d raised an R error, %d warned, in %.0f s\n",
              counts[["calls"]], 2L * counts[["calls"]], counts[["values"]], counts[["errors"]],
              counts[["warned"]], elapsed))
  if (length(kinds)) {
    for (k in names(kinds)) {
      cat(sprintf("fuzz: %-16s %d case(s): %s\n", k, length(kinds[[k]]),
                  paste(utils::head(kinds[[k]], 20), collapse = " ")))
    }
    cat(sprintf("fuzz: reproducing scripts in %s\n", opts$out))
    # The first few, shortened, so that a CI log shows what failed.
    for (file in utils::head(sort(list.files(opts$out, "^case-.*\\.R$", full.names = TRUE)), 3L)) {
      lines <- substr(readLines(file, warn = FALSE), 1L, 160L)
      cat(sprintf("---- %s\n", basename(file)), utils::head(lines, 25L), sep = "\n")
    }
  } else {
    cat("fuzz: no crash, hang, modified argument or nondeterminism\n")
  }
  # A line in the plain format that test runners' summaries are read in.
  cat(sprintf("fuzz: %d passed, %d failed\n", counts[["calls"]] - length(unique(unlist(kinds))),
              length(unique(unlist(kinds)))))
  invisible(length(kinds) == 0L)
}

main <- function() {
  opts <- parseOptions(commandArgs(TRUE))
  if (opts$child) return(invisible(runChild(opts)))
  if (!is.null(opts$show)) {
    if (!is.null(opts$lib)) .libPaths(c(opts$lib, .libPaths()))
    suppressPackageStartupMessages(library(tavik))
    case <- drawCase(opts$seed, opts$show, opts$targets, userFunctions())
    cat(caseScript(case, "replay", lib = opts$lib), sep = "\n")
    return(invisible())
  }
  ok <- runParent(opts)
  quit(status = if (ok) 0 else 1)
}

main()
