# The memory guard of dense fits: how many bytes a fit allocates at its
# peak, how many this R process may still use (the machine's available
# memory, an address-space limit, a control group's limit), and the refusal,
# before anything is allocated, of a fit that cannot fit.

# A control group without a limit reports "max" (version 2) or a
# page-rounded LONG_MAX (version 1); a figure this large is no limit.
noLimitBytes <- 2^62

# ---- reading Linux's figures ----------------------------------------------
# The parsers take the text of one file (its lines; NULL when the file could
# not be read) and return bytes: NA when the figure is not there, Inf when
# the file says there is no limit.

# The lines of a file, or NULL when it is not there or cannot be read (on
# other systems than Linux, or in a sandbox that hides /proc).
readProcText <- function(path) {
  if (!file.exists(path)) return(NULL)
  tryCatch(suppressWarnings(readLines(path, warn = FALSE)), error = function(e) NULL)
}

# A line "Field:   1234 kB" of /proc/meminfo or /proc/self/status, in bytes.
parseKilobytesField <- function(text, field) {
  line <- grep(paste0("^", field, ":"), text, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  value <- regmatches(line, regexec("^[^:]+:[[:space:]]*([0-9]+) kB[[:space:]]*$", line))[[1L]]
  if (length(value) != 2L) return(NA_real_)
  as.numeric(value[2L]) * 1024
}

# The soft limit (the one in force) of "Max address space" in
# /proc/self/limits, in bytes: what `ulimit -v` sets.
parseAddressSpaceLimit <- function(text) {
  line <- grep("^Max address space[[:space:]]", text, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  soft <- strsplit(trimws(sub("^Max address space", "", line)), "[[:space:]]+")[[1L]][1L]
  if (identical(soft, "unlimited")) return(Inf)
  if (!grepl("^[0-9]+$", soft)) return(NA_real_)
  as.numeric(soft)
}

# One figure of a control group file (memory.max, memory.current,
# memory.limit_in_bytes, memory.usage_in_bytes), in bytes.
parseCgroupBytes <- function(text) {
  text <- trimws(text)
  if (length(text) != 1L) return(NA_real_)
  if (text == "max") return(Inf)
  if (!grepl("^[0-9]+$", text)) return(NA_real_)
  value <- as.numeric(text)
  if (value >= noLimitBytes) Inf else value
}

# A field "name 1234" of a control group's memory.stat, in bytes.
parseCgroupStat <- function(text, field) {
  line <- grep(paste0("^", field, " "), text, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  value <- sub("^[^ ]+ +", "", line)
  if (!grepl("^[0-9]+$", value)) return(NA_real_)
  as.numeric(value)
}

# The process's memory control groups in /proc/self/cgroup: version 1's line
# "N:...memory...:/path" and version 2's "0::/path" (NA when absent).
parseCgroupPaths <- function(text) {
  fields <- strsplit(as.character(text), ":", fixed = TRUE)
  fields <- fields[lengths(fields) >= 3L]
  pathOf <- function(keep) {
    for (f in fields) if (keep(f)) return(paste(f[-(1:2)], collapse = ":"))
    NA_character_
  }
  list(v1 = pathOf(function(f) "memory" %in% strsplit(f[2L], ",", fixed = TRUE)[[1L]]),
       v2 = pathOf(function(f) f[1L] == "0" && f[2L] == ""))
}

# "/a/b" and the groups above it: "/a/b", "/a", "/". A limit of any of them
# binds the process.
cgroupAncestors <- function(path) {
  parts <- strsplit(path, "/", fixed = TRUE)[[1L]]
  parts <- parts[parts != ""]
  c(vapply(rev(seq_along(parts)), function(i) paste0("/", paste(parts[seq_len(i)], collapse = "/")),
           character(1)), "/")
}

# The bytes the control groups still allow: the least, over the process's
# group and those above it that set a limit, of the limit less the memory
# charged to the group. Page cache the kernel can drop on demand (the
# inactive file pages) is charged too but does not stand in the way, so it
# counts as room. NA when no group sets a limit (or none can be read).
cgroupRoom <- function(paths, read, root = "/sys/fs/cgroup") {
  layouts <- list(
    list(path = paths$v2, bases = c(root, file.path(root, "unified")), limit = "memory.max",
         usage = "memory.current", reclaimable = "inactive_file"),
    list(path = paths$v1, bases = file.path(root, "memory"), limit = "memory.limit_in_bytes",
         usage = "memory.usage_in_bytes", reclaimable = "total_inactive_file"))
  rooms <- numeric(0)
  for (layout in layouts) {
    if (is.na(layout$path)) next
    for (base in layout$bases) for (group in cgroupAncestors(layout$path)) {
      dir <- paste0(base, sub("/$", "", group), "/")
      limit <- parseCgroupBytes(read(paste0(dir, layout$limit)))
      if (is.na(limit) || !is.finite(limit)) next
      usage <- parseCgroupBytes(read(paste0(dir, layout$usage)))
      if (is.na(usage)) next
      cache <- parseCgroupStat(read(paste0(dir, "memory.stat")), layout$reclaimable)
      rooms <- c(rooms, max(0, limit - usage + if (is.na(cache)) 0 else min(cache, usage)))
    }
  }
  if (length(rooms)) min(rooms) else NA_real_
}

# ---- one reader per file ----------------------------------------------------
# Each reads its file through `read` (readProcText, or a fixture) and returns
# bytes: NA when the figure cannot be read, Inf for no limit.

# The machine's available memory (MemAvailable of /proc/meminfo).
readMemAvailable <- function(read = readProcText) {
  parseKilobytesField(read("/proc/meminfo"), "MemAvailable")
}

# This process's address-space limit (/proc/self/limits); "unlimited" is Inf.
readAddressSpaceLimit <- function(read = readProcText) {
  parseAddressSpaceLimit(read("/proc/self/limits"))
}

# The address space this process uses (VmSize of /proc/self/status).
readAddressSpaceInUse <- function(read = readProcText) {
  parseKilobytesField(read("/proc/self/status"), "VmSize")
}

# The room under the limits of the process's memory control groups
# (/proc/self/cgroup and the groups' files under `cgroupRoot`).
readCgroupRoom <- function(read = readProcText, cgroupRoot = "/sys/fs/cgroup") {
  cgroupRoom(parseCgroupPaths(read("/proc/self/cgroup")), read, cgroupRoot)
}

# ---- what the process may still use ---------------------------------------

# The bytes this R process may still allocate: the least of the machine's
# available memory (MemAvailable), the room under an address-space limit
# (its soft limit less the address space in use, VmSize) and the room under
# a control group's limit. NA when none can be read (other systems than
# Linux): then nothing is refused. The attribute "source" names the figure
# that binds. `read` reads a file's lines (NULL when it cannot), `cgroupRoot`
# is where the control groups are mounted; both are there to be replaced by
# fixtures.
memoryAvailable <- function(read = readProcText, cgroupRoot = "/sys/fs/cgroup") {
  limit <- readAddressSpaceLimit(read)
  inUse <- readAddressSpaceInUse(read)
  addressSpace <- if (!is.na(limit) && is.finite(limit)) max(0, limit - if (is.na(inUse)) 0 else inUse) else NA
  rooms <- c("memory free on this machine" = readMemAvailable(read), "address-space limit" = addressSpace,
             "control-group memory limit" = readCgroupRoom(read, cgroupRoot))
  rooms <- rooms[!is.na(rooms)]
  if (!length(rooms)) return(NA_real_)
  at <- which.min(rooms)
  structure(unname(rooms[[at]]), source = names(rooms)[at])
}

# ---- what a dense fit needs ---------------------------------------------------

# The bytes a dense fit of N units (all modes together), R relations and K
# clusters (all modes together) allocates at its peak, beside the user's own
# network, which is already in memory. The prepared network (unless
# `networkCopied` is FALSE: the user's own double array is used as it is)
# and the weights cube (every routine takes a full one; it is built once per
# fit) are held throughout; on top of them the fit goes through phases one
# after another, and its peak is that of the largest phase:
#   * the set-up, with a weights array given by the user: its conversion
#     leaves a copy beside the cube it becomes, and its checks make logical
#     masks of its cells (4 bytes a cell: `!is.finite()` two, the sign test
#     one). The network's own checks run before the weights cube exists, so
#     without given weights the set-up stays within what is held;
#   * the profiles of the structural and k-means++ starts ("mixed",
#     "structural", "kmeanspp"): the profiles themselves (units x at most
#     `maxProfileColumns` columns, kept for every later start), made from one
#     relation's slice of the network and of the weights at a time, in
#     pieces that are then bound (the profiles twice), and Ward's method on a
#     sample of at most `maxWardUnits` units of one mode (squared distances,
#     distances and the tree's copy: three matrices);
#   * every run of the clustering routine, beside the kept profiles: its
#     transposed copies of the network and of the weights, the block means
#     with their sums, counts and bounds (eight K x K x R cubes and five
#     K x R matrices), and per-unit tables (the cost of every cluster, four
#     integer partitions).
# The result carries the prepared network by reference and nothing larger
# than K x K x R of its own, so it adds no phase. Attributes: "phases" (the
# bytes of each phase beside what is held), "held", and "what", the largest
# phase in the user's terms.
memoryNeeded <- function(N, R, K, nModes = 1L, strategy = "mixed", weightsGiven = FALSE,
                         networkCopied = TRUE) {
  N <- as.numeric(N)
  R <- as.numeric(R)
  K <- as.numeric(K)
  double <- 8
  integer <- 4
  cube <- double * N^2 * R
  held <- c(network = if (networkCopied) cube else 0, weights = cube)
  setup <- if (weightsGiven) c(convertedWeights = cube, checkMasks = 3 * integer * N^2 * R) else 0
  profiles <- building <- 0
  if (strategy %in% c("mixed", "structural", "kmeanspp", "spectral")) {
    profiles <- double * N * min(2 * N * R, maxProfileColumns)
    wardSample <- min(N - nModes + 1, maxWardUnits)
    building <- c(slices = 2 * double * N^2, pieces = profiles, ward = 3 * double * wardSample^2)
  }
  routine <- c(transposed = 2 * cube, blocks = double * (8 * K^2 * R + 5 * K * R),
               units = double * N * K + 4 * integer * N)
  phases <- c(setup = sum(setup), profiles = profiles + sum(building),
              routine = profiles + sum(routine))
  largest <- names(phases)[which.max(phases)]
  what <- sprintf("the network, its weights and %s for %s units and %s", c(
    setup = "the checks of the given weights", profiles = "the starts' profiles",
    routine = "their transposed copies")[[largest]], format(N, scientific = FALSE, big.mark = ""),
    if (R == 1) "1 relation" else paste(format(R, scientific = FALSE), "relations"))
  structure(sum(held) + max(phases), phases = phases, held = held, what = what)
}

# ---- the refusal ------------------------------------------------------------------

# Bytes for messages: "1.5 GB", "20.0 MB".
formatBytes <- function(bytes) {
  if (bytes >= 2^30) sprintf("%.1f GB", bytes / 2^30) else sprintf("%.1f MB", bytes / 2^20)
}

# What to do when a figure binds, by the "source" of memoryAvailable().
memoryAdvice <- c(
  "memory free on this machine" = "close other programs, or fit on a machine with more memory",
  "address-space limit" = "raise the limit (ulimit -v) or fit a smaller network",
  "control-group memory limit" = "raise the memory limit of the container or control group, or fit a smaller network")

# The one question of the guard: whether `needed` bytes fit in the bytes
# `available` (an unknown figure, NA, refuses nothing).
fitsInMemory <- function(needed, available = memoryAvailable()) {
  is.na(available) || needed <= available
}

# Refuse a fit that needs more bytes than are available, with an R error of
# class "tavikMemoryError" (fields `needed` and `available`) that gives both
# figures; an unknown `available` (NA) refuses nothing. `what` says in the
# user's terms what the bytes are for; `refusal`, when given, words the whole
# message from the two figures instead. Returns `needed`, invisibly.
checkMemory <- function(needed, available, what = attr(needed, "what"), refusal = NULL) {
  if (fitsInMemory(needed, available)) return(invisible(needed))
  source <- attr(available, "source")
  advice <- if (!is.null(source) && source %in% names(memoryAdvice)) memoryAdvice[[source]] else
    "free memory or fit a smaller network"
  message <- if (!is.null(refusal)) refusal(needed, available) else
    paste0("the fit needs about ", formatBytes(needed), if (!is.null(what)) paste0(" (", what, ")"),
           ", but only ", formatBytes(available), " are available to this R process",
           if (!is.null(source)) paste0(" (", source, ")"), "; ", advice, ".")
  stop(structure(class = c("tavikMemoryError", "error", "condition"),
                 list(message = message, call = NULL, needed = as.numeric(needed),
                      available = as.numeric(available))))
}

# Refuse dense copies of a network that cannot fit in memory, before trying
# them: an allocation that the system grants but cannot back would end the
# session. `copies` cubes of nUnits x nUnits x nRel doubles.
checkDenseFits <- function(nUnits, nRel, arg, what, copies = 2, available = memoryAvailable()) {
  checkMemory(denseBytes(nUnits, nRel, copies), available, refusal = function(needed, available) {
    paste0(arg, " is ", what, " of ", format(nUnits, scientific = FALSE), " units and ", nRel,
           if (nRel == 1L) " relation" else " relations",
           "; fitting works on dense copies, which need about ", formatBytes(needed),
           ", but only ", formatBytes(available), " of memory is available.")
  })
}

# The bytes of `copies` dense cubes of nUnits x nUnits x nRel doubles.
denseBytes <- function(nUnits, nRel, copies) {
  8 * as.numeric(nUnits)^2 * nRel * copies
}

# The dense copies of a network of nUnits units and nRel relations that a
# fit's polish holds at its peak: the cube and the weights (as built and as
# scaled), and the transposed copy of each that the routines make. A polish
# of 6000 units peaked at 5.2 times the cube's size; at 4 copies a polish of
# 20,000 units on a machine with 14 GB available was killed for lack of memory.
denseCopies <- 6

# Whether the dense network, its weights and the routines' copies fit in
# the memory this process may still use.
denseFitsInMemory <- function(nUnits, nRel, copies = denseCopies, available = memoryAvailable()) {
  fitsInMemory(denseBytes(nUnits, nRel, copies), available)
}

# ---- an allocation that fails inside a routine ------------------------------

# The binding ends a routine whose memory could not be had with an R error
# whose message begins "tavik: could not allocate" (an array it asked for,
# with its size and shape, or any other allocation) or "Not enough memory:"
# (tables for the clusters refused before they are allocated).
nativeMemoryFailure <- "^(tavik: could not allocate|Not enough memory: )"

# Evaluate `expr`, a call of a routine for `engine`, and say what ran out of
# memory in the user's terms when the routine could not have its memory;
# every other error passes unchanged.
inUserTerms <- function(expr, engine) {
  tryCatch(expr, error = function(e) {
    if (!grepl(nativeMemoryFailure, conditionMessage(e))) stop(e)
    stopUser(engineWords(engine), " ran out of memory for a network of ", countOf(sum(engine$n), "unit"), ", ",
             countOf(engine$nRel, "relation"), " and ", countOf(engine$K, "cluster"), " (",
             sub("^(tavik: |Not enough memory: )", "", conditionMessage(e)),
             "); free memory, or fit a smaller network or fewer clusters.")
  })
}

# ---- the garbage of large networks ------------------------------------------

# Networks of at least this many cells (a 32 MB cube) leave garbage worth
# collecting: the native routines allocate their transposed copies outside
# R's heap, so R would not collect the dead N x N temporaries of the
# set-up or of the starts' profiles before them. Below it a full collection
# (about 10 ms) would cost small fits more than the memory it frees.
largeNetworkCells <- 2^22

# Collect R's garbage when the network has `cells` cells or more, so that
# its dead temporaries give their memory back before a routine runs.
releaseMemory <- function(cells) {
  if (cells >= largeNetworkCells) invisible(gc(verbose = FALSE)) else invisible(NULL)
}
