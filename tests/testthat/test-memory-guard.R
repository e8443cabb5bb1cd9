# The memory guard of dense fits: reading what the process may still use
# from Linux's files, the bytes a fit needs, and the refusal with its figures.


mib <- 2^20
gib <- 2^30

limitsText <- function(soft, hard = soft) c(
  "Limit                     Soft Limit           Hard Limit           Units     ",
  "Max cpu time              unlimited            unlimited            seconds   ",
  "Max stack size            8388608              unlimited            bytes     ",
  sprintf("Max address space         %-20s %-20s bytes     ", soft, hard),
  "Max resident set          unlimited            unlimited            bytes     ")

meminfoText <- function(availableKB) c(
  "MemTotal:       24680652 kB", "MemFree:        23966096 kB",
  sprintf("MemAvailable:   %d kB", availableKB), "Buffers:            1234 kB")

statusText <- function(vmSizeKB) c(
  "Name:\tR", "VmPeak:\t  150000 kB", sprintf("VmSize:\t  %d kB", vmSizeKB), "VmHWM:\t   70000 kB",
  "VmRSS:\t   69472 kB")

# A fake file system: a named list of file texts, read as the guard reads.
readerOf <- function(files) function(path) files[[path]]

test_that("the parsers read the figures of Linux's files, and nothing from anything else", {
  cases <- list(
    list(parseKilobytesField(meminfoText(2048), "MemAvailable"), 2048 * 1024),
    list(parseKilobytesField(statusText(122068), "VmSize"), 122068 * 1024),
    # "VmSize" is not "VmSizeX", and a field without its unit is not read.
    list(parseKilobytesField(c("VmSizeX:\t 5 kB", "VmSize:\t 7 kB"), "VmSize"), 7 * 1024),
    list(parseKilobytesField("MemAvailable:   2048", "MemAvailable"), NA_real_),
    list(parseKilobytesField(meminfoText(2048), "VmSize"), NA_real_),
    list(parseKilobytesField(NULL, "MemAvailable"), NA_real_),
    list(parseAddressSpaceLimit(limitsText("unlimited")), Inf),
    list(parseAddressSpaceLimit(limitsText("8589934592")), 8589934592),
    # The soft limit is the one in force.
    list(parseAddressSpaceLimit(limitsText("2048000000", "unlimited")), 2048000000),
    list(parseAddressSpaceLimit(limitsText("unlimited", "2048000000")), Inf),
    list(parseAddressSpaceLimit(limitsText("")[-4]), NA_real_),
    list(parseAddressSpaceLimit(NULL), NA_real_),
    list(parseCgroupBytes("max"), Inf),
    list(parseCgroupBytes("1073741824"), 1073741824),
    list(parseCgroupBytes("1073741824\n"), 1073741824),
    # Version 1 writes a page-rounded LONG_MAX when there is no limit.
    list(parseCgroupBytes("9223372036854771712"), Inf),
    list(parseCgroupBytes(""), NA_real_),
    list(parseCgroupBytes(c("1", "2")), NA_real_),
    list(parseCgroupBytes(NULL), NA_real_),
    list(parseCgroupBytes("-1"), NA_real_),
    list(parseCgroupStat(c("anon 4096", "inactive_file 8192", "active_file 1"), "inactive_file"), 8192),
    list(parseCgroupStat(c("total_inactive_file 8192", "inactive_file 4096"), "inactive_file"), 4096),
    list(parseCgroupStat("anon 4096", "inactive_file"), NA_real_))
  for (i in seq_along(cases)) expect_identical(cases[[i]][[1L]], cases[[i]][[2L]], info = paste("case", i))
})

test_that("the memory control groups of the process are found in either version", {
  cases <- list(
    list(c("5:devices:/", "4:memory:/process_api/abc", "0::/"), list(v1 = "/process_api/abc", v2 = "/")),
    list(c("3:cpu,memory:/a/b", "2:pids:/"), list(v1 = "/a/b", v2 = NA_character_)),
    list("0::/user.slice/user-0.slice", list(v1 = NA_character_, v2 = "/user.slice/user-0.slice")),
    # "memory" must be a controller of its own, not a part of another name.
    list("7:memoryx:/x", list(v1 = NA_character_, v2 = NA_character_)),
    # A path may hold a colon.
    list("0::/odd:name", list(v1 = NA_character_, v2 = "/odd:name")),
    list(NULL, list(v1 = NA_character_, v2 = NA_character_)))
  for (case in cases) expect_identical(parseCgroupPaths(case[[1L]]), case[[2L]], info = deparse(case[[1L]]))
  expect_identical(cgroupAncestors("/a/b"), c("/a/b", "/a", "/"))
  expect_identical(cgroupAncestors("/"), "/")
})

test_that("the memory available is the least of the machine's, the address space's and the control group's", {
  v1 <- "/sys/fs/cgroup/memory"
  machine <- list("/proc/meminfo" = meminfoText(8 * 1024^2))
  unlimited <- c(machine, list("/proc/self/limits" = limitsText("unlimited"),
                               "/proc/self/status" = statusText(500 * 1024)))
  limited <- modifyList(unlimited, list("/proc/self/limits" = limitsText(format(2 * gib, scientific = FALSE))))
  v2 <- function(files) c(unlimited, list("/proc/self/cgroup" = "0::/box/job"), files)
  cases <- list(
    list("nothing can be read", list(), NA_real_, NULL),
    list("the machine alone", machine, 8 * gib, "memory free on this machine"),
    list("no limits", unlimited, 8 * gib, "memory free on this machine"),
    list("an address-space limit less the address space in use", limited, 2 * gib - 500 * mib,
         "address-space limit"),
    list("an address space used beyond its limit leaves nothing",
         modifyList(limited, list("/proc/self/status" = statusText(3 * 1024^2))), 0, "address-space limit"),
    list("a limit larger than the machine's memory", modifyList(unlimited, list(
      "/proc/self/limits" = limitsText(format(64 * gib, scientific = FALSE)))),
      8 * gib, "memory free on this machine"),
    # The dropped page cache counts as room.
    list("a version 2 group's limit", v2(list(
      "/sys/fs/cgroup/box/job/memory.max" = format(gib, scientific = FALSE),
      "/sys/fs/cgroup/box/job/memory.current" = format(300 * mib, scientific = FALSE),
      "/sys/fs/cgroup/box/job/memory.stat" = c("anon 1", sprintf("inactive_file %.0f", 100 * mib)))),
      gib - 200 * mib, "control-group memory limit"),
    list("a version 2 group's parent's limit", v2(list(
      "/sys/fs/cgroup/box/job/memory.max" = "max",
      "/sys/fs/cgroup/box/job/memory.current" = "5",
      "/sys/fs/cgroup/box/memory.max" = format(gib, scientific = FALSE),
      "/sys/fs/cgroup/box/memory.current" = format(600 * mib, scientific = FALSE))),
      gib - 600 * mib, "control-group memory limit"),
    list("a version 2 group without a limit", v2(list(
      "/sys/fs/cgroup/box/job/memory.max" = "max", "/sys/fs/cgroup/box/job/memory.current" = "5")),
      8 * gib, "memory free on this machine"),
    list("a version 2 group under the hybrid layout", v2(list(
      "/sys/fs/cgroup/unified/box/job/memory.max" = format(gib, scientific = FALSE),
      "/sys/fs/cgroup/unified/box/job/memory.current" = "0")),
      gib, "control-group memory limit"),
    list("a version 1 group's limit", c(unlimited, list(
      "/proc/self/cgroup" = c("4:memory:/process_api/abc", "0::/"),
      "/sys/fs/cgroup/memory/process_api/abc/memory.limit_in_bytes" = format(3 * gib, scientific = FALSE),
      "/sys/fs/cgroup/memory/process_api/abc/memory.usage_in_bytes" = format(gib, scientific = FALSE),
      "/sys/fs/cgroup/memory/process_api/abc/memory.stat" = sprintf("total_inactive_file %.0f", 0.5 * gib),
      "/sys/fs/cgroup/memory/memory.limit_in_bytes" = "9223372036854771712",
      "/sys/fs/cgroup/memory/memory.usage_in_bytes" = "485904384")),
      2.5 * gib, "control-group memory limit"),
    list("a version 1 group without a limit", c(unlimited, list(
      "/proc/self/cgroup" = "4:memory:/process_api/abc",
      "/sys/fs/cgroup/memory/process_api/abc/memory.limit_in_bytes" = "9223372036854771712",
      "/sys/fs/cgroup/memory/process_api/abc/memory.usage_in_bytes" = "5373952")),
      8 * gib, "memory free on this machine"),
    list("a group's limit whose usage cannot be read", v2(list(
      "/sys/fs/cgroup/box/job/memory.max" = format(gib, scientific = FALSE))),
      8 * gib, "memory free on this machine"),
    list("the address space binds before a control group", c(limited, list(
      "/proc/self/cgroup" = "0::/",
      "/sys/fs/cgroup/memory.max" = format(4 * gib, scientific = FALSE),
      "/sys/fs/cgroup/memory.current" = "0")),
      2 * gib - 500 * mib, "address-space limit"))
  for (case in cases) {
    available <- memoryAvailable(readerOf(case[[2L]]))
    expect_equal(as.numeric(available), case[[3L]], info = case[[1L]])
    expect_identical(attr(available, "source"), case[[4L]], info = case[[1L]])
  }
})

test_that("the files are read as lines, and a missing file as nothing", {
  file <- withr::local_tempfile(lines = c("MemAvailable:   2048 kB", "x"))
  expect_identical(readProcText(file), c("MemAvailable:   2048 kB", "x"))
  expect_null(readProcText(file.path(tempdir(), "no-such-file")))
})

test_that("the bytes a fit needs follow the copies it makes, worked out by hand", {
  # 1000 units, 2 relations, 4 clusters: a cube is 8 * 1000^2 * 2 = 16e6
  # bytes; the network and the weights cube are held throughout (32e6).
  # Profiles: 1000 units x 2000 columns (of 2 * 1000 * 2 = 4000) = 16e6.
  # Their making: two slices of one relation (16e6), the pieces (16e6) and
  # Ward's method on 1000 units, three 1000 x 1000 matrices (24e6): with the
  # profiles 72e6. A run of the routine: the profiles (16e6), the transposed
  # network and weights (32e6), eight 4 x 4 x 2 cubes and five 4 x 2
  # matrices (8 * 296 = 2368) and per-unit tables (8 * 1000 * 4 + 16 * 1000
  # = 48000): 48050368. Given weights: a copy (16e6) and three logical
  # masks (24e6) = 40e6.
  cases <- list(
    list(args = list(1000, 2, 4), bytes = 32e6 + 72e6, largest = "profiles",
         phases = c(setup = 0, profiles = 72e6, routine = 48050368)),
    list(args = list(1000, 2, 4, strategy = "kmeanspp"), bytes = 32e6 + 72e6, largest = "profiles",
         phases = c(setup = 0, profiles = 72e6, routine = 48050368)),
    list(args = list(1000, 2, 4, strategy = "random"), bytes = 32e6 + 32050368, largest = "routine",
         phases = c(setup = 0, profiles = 0, routine = 32050368)),
    list(args = list(1000, 2, 4, strategy = "random", weightsGiven = TRUE), bytes = 32e6 + 40e6,
         largest = "setup", phases = c(setup = 40e6, profiles = 0, routine = 32050368)),
    # The user's own array as the prepared network: one cube less.
    list(args = list(1000, 2, 4, networkCopied = FALSE), bytes = 16e6 + 72e6, largest = "profiles",
         phases = c(setup = 0, profiles = 72e6, routine = 48050368)),
    # Ten relations: the transposed cubes outgrow the profiles' slices. A
    # cube is 80e6; profiles as above but for the routine's 160e6 + 8 *
    # (8 * 160 + 5 * 40) = 11840.
    list(args = list(1000, 10, 4), bytes = 160e6 + 16e6 + 160e6 + 11840 + 48000, largest = "routine",
         phases = c(setup = 0, profiles = 72e6, routine = 16e6 + 160e6 + 11840 + 48000)),
    # Two modes of 30 units, 5 clusters in all: a cube is 28800 bytes;
    # profiles of 60 x 120 columns (57600), Ward's method on at most 59
    # units of one mode (3 * 8 * 59^2 = 83544); the making takes the
    # profiles, two slices (57600), the pieces (57600) and Ward's matrices;
    # the routine the profiles, the transposed cubes (57600), 8 * (8 * 25 + 5
    # * 5) = 1800 and 8 * 60 * 5 + 16 * 60 = 3360.
    list(args = list(60, 1, 5, nModes = 2), bytes = 57600 + 256344, largest = "profiles",
         phases = c(setup = 0, profiles = 57600 + 57600 + 57600 + 83544,
                    routine = 57600 + 57600 + 1800 + 3360)))
  for (case in cases) {
    needed <- do.call(memoryNeeded, case$args)
    info <- deparse(case$args)
    expect_equal(as.numeric(needed), case$bytes, info = info)
    expect_equal(attr(needed, "phases"), case$phases, info = info)
    expect_identical(names(which.max(attr(needed, "phases"))), case$largest, info = info)
  }
  # 10000 units need more than their four cubes (the network, the weights,
  # their transposed copies: 3.2e9 bytes), whatever the strategy.
  for (strategy in c("mixed", "random", "structural", "kmeanspp")) {
    expect_gt(memoryNeeded(10000, 1, 4, strategy = strategy), 3.2e9)
  }
  expect_identical(attr(memoryNeeded(10000, 1, 4, strategy = "random"), "what"),
                   "the network, its weights and their transposed copies for 10000 units and 1 relation")
  expect_identical(attr(memoryNeeded(10000, 3, 4), "what"),
                   "the network, its weights and their transposed copies for 10000 units and 3 relations")
  expect_identical(attr(memoryNeeded(1e5, 1, 4), "what"),
                   "the network, its weights and the starts' profiles for 100000 units and 1 relation")
})

test_that("a fit that cannot fit is refused with the figures needed and available", {
  needed <- structure(3.3 * gib, what = "the network, its weights and their transposed copies for 10000 units and 1 relation")
  cases <- list(
    list(structure(2 * gib, source = "address-space limit"),
         paste("the fit needs about 3.3 GB (the network, its weights and their transposed copies for 10000",
               "units and 1 relation), but only 2.0 GB are available to this R process (address-space",
               "limit); raise the limit (ulimit -v) or fit a smaller network.")),
    list(structure(512 * mib, source = "memory free on this machine"),
         paste("the fit needs about 3.3 GB (the network, its weights and their transposed copies for 10000",
               "units and 1 relation), but only 512.0 MB are available to this R process (memory free",
               "on this machine); close other programs, or fit on a machine with more memory.")),
    list(structure(gib, source = "control-group memory limit"),
         paste("the fit needs about 3.3 GB (the network, its weights and their transposed copies for 10000",
               "units and 1 relation), but only 1.0 GB are available to this R process",
               "(control-group memory limit); raise the memory limit of the container or control group, or fit a",
               "smaller network.")),
    list(gib, paste("the fit needs about 3.3 GB (the network, its weights and their transposed copies for",
                    "10000 units and 1 relation), but only 1.0 GB are available to this R process; free",
                    "memory or fit a smaller network.")))
  for (case in cases) {
    e <- tryCatch(checkMemory(needed, case[[1L]]), error = identity)
    expect_s3_class(e, "tavikMemoryError")
    expect_s3_class(e, "error")
    expect_identical(conditionMessage(e), case[[2L]])
    expect_null(conditionCall(e))
    expect_identical(e$needed, 3.3 * gib)
    expect_identical(e$available, as.numeric(case[[1L]]))
  }
  # A description given in the call replaces the one of the figure.
  expect_error(checkMemory(5 * gib, 4 * gib, what = "two copies"),
               "^the fit needs about 5.0 GB \\(two copies\\), but only 4.0 GB")
  # What fits, exactly fits, or cannot be known is not refused.
  for (available in list(3.3 * gib, 4 * gib, NA_real_)) {
    expect_identical(withVisible(checkMemory(needed, available))$visible, FALSE)
    expect_identical(checkMemory(needed, available), needed)
  }
})

# Runs the lines `body` in a child R process whose address space is capped
# at `limitKB`, after loading this installed tavik; the body leaves its
# outcome in `out`. Returns those lines; fails (and skips the rest) when the
# child ends before writing `count` of them. Skips where no such child can
# be run: off Linux, on CRAN, and under AddressSanitizer, which reserves
# terabytes of address space for its own tables, so that no process of it
# runs under such a limit.
runUnderLimit <- function(body, limitKB, count) {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/limits") && file.exists("/proc/self/status"), "not Linux")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE), "under AddressSanitizer")
  dir <- withr::local_tempdir()
  results <- file.path(dir, "results")
  output <- runCappedChild(c(body, sprintf("writeLines(out, %s)", deparse(results))), dir, limitKB)
  lines <- childResults(results, output, count)
  skip_if(length(lines) != count)
  lines
}

test_that("under an address-space limit the guard sees the limit and refuses what the process cannot allocate", {
  limitKB <- 2000000
  # In the child: the bytes available and the address space in use just
  # after; then a fit of 8000 units (four cubes of 488 MB) and one of 2000
  # units, each checked by the guard and then allocated for real.
  lines <- runUnderLimit(c(
    "available <- tavik:::memoryAvailable()",
    "inUse <- tavik:::parseKilobytesField(readLines('/proc/self/status'), 'VmSize')",
    "out <- c(format(as.numeric(available), scientific = FALSE), attr(available, 'source'),",
    "         format(inUse, scientific = FALSE))",
    "for (N in c(8000, 2000)) {",
    "  needed <- tavik:::memoryNeeded(N, 1, 4, strategy = 'random')",
    "  guard <- tryCatch({ tavik:::checkMemory(needed, tavik:::memoryAvailable()); 'passed' },",
    "                    tavikMemoryError = function(e) paste('refused:', conditionMessage(e)))",
    "  made <- tryCatch({ x <- numeric(needed / 8); rm(x); 'allocated' },",
    "                   error = function(e) paste('failed:', conditionMessage(e)))",
    "  out <- c(out, guard, made)",
    "}"), limitKB, 7L)
  limit <- limitKB * 1024
  available <- as.numeric(lines[1L])
  # A machine with less memory free than the limit binds first.
  skip_if(lines[2L] != "address-space limit", paste("the binding figure is", lines[2L]))
  # The room is the limit less the address space in use, which grew by
  # little between the two readings.
  expect_lt(abs(available - (limit - as.numeric(lines[3L]))), 64 * mib)
  expect_lt(available, limit)
  expect_gt(available, limit / 2)
  expect_match(lines[4L], "^refused: the fit needs about 1\\.9 GB \\(the network, its weights and their transposed copies for 8000 units and 1 relation\\), but only 1\\.[0-9] GB are available to this R process \\(address-space limit\\)")
  expect_match(lines[5L], "^failed: cannot allocate vector of size")
  expect_identical(lines[6:7], c("passed", "allocated"))
})

test_that("under an address-space limit a fit too large is refused by the guard, and one that fits runs", {
  limitKB <- 2000000
  # 8000 units: the user's matrix (488 MB) fits under the limit, the fit's
  # own four cubes do not; 1000 units fit. Each fit's outcome: its error's
  # class and message, or its criterion.
  lines <- runUnderLimit(c(
    "out <- character(0)",
    "for (N in c(8000, 1000)) {",
    "  A <- matrix(0, N, N); A[cbind(seq_len(N), c(2:N, 1L))] <- 1",
    "  r <- tryCatch(paste('fitted:', format(fitTavik(A, 2, nStarts = 2, seed = 1, progress = FALSE)$tot.withinss)),",
    "                error = function(e) paste0('error ', class(e)[1L], ': ', conditionMessage(e)))",
    "  out <- c(out, r)",
    "  rm(A); invisible(gc())",
    "}"), limitKB, 2L)
  expect_match(lines[1L], paste0(
    "^error tavikMemoryError: the fit needs about [0-9.]+ GB \\(the network, its weights and [^)]+ ",
    "for 8000 units and 1 relation\\), but only [0-9.]+ [MG]B are available to this R ",
    "process \\((address-space limit|memory free on this machine)\\)"))
  expect_false(grepl("bad_alloc|cannot allocate", lines[1L]))
  expect_match(lines[2L], "^fitted: [0-9.e+]+$")
})

test_that("under an address-space limit a list of dense relations too large is refused like its cube", {
  # Three relations of 6000 units (275 MB each) fit under the limit; the
  # fit's cube and its copies do not, nor the cube of the partition's
  # criterion beside its weights.
  lines <- runUnderLimit(c(
    "N <- 6000",
    "x <- lapply(1:3, function(r) { m <- matrix(0, N, N); m[cbind(seq_len(N), c(2:N, 1L))] <- r; m })",
    "outcome <- function(expr) tryCatch({ force(expr); 'done' },",
    "  error = function(e) paste0(class(e)[1L], ': ', conditionMessage(e)))",
    "out <- c(outcome(fitTavik(x, 2, nStarts = 1, seed = 1, progress = FALSE)),",
    "         outcome(partitionCriterion(x, rep(1:2, N / 2))))"), 2500000, 2L)
  expect_match(lines[1L], paste0(
    "^tavikMemoryError: the fit needs about [0-9.]+ GB \\(the network, its weights and [^)]+ for 6000 ",
    "units and 3 relations\\), but only [0-9.]+ [MG]B are available to this R process"))
  expect_match(lines[2L], "^tavikMemoryError: the fit needs about [0-9.]+ [MG]B \\(the [a-z ]+ of 6000 units and 3 relations\\)")
})

test_that("one reader per file, \"unlimited\" read as no limit, and one question for every check", {
  files <- list("/proc/meminfo" = meminfoText(4 * 1024^2), "/proc/self/status" = statusText(1024^2),
                "/proc/self/limits" = limitsText("unlimited"))
  read <- readerOf(files)
  expect_identical(readMemAvailable(read), 4 * gib)
  expect_identical(readAddressSpaceInUse(read), gib)
  expect_identical(readAddressSpaceLimit(read), Inf)
  expect_identical(readAddressSpaceLimit(readerOf(list())), NA_real_)
  expect_identical(readCgroupRoom(read), NA_real_)
  available <- structure(gib, source = "memory free on this machine")
  # The checks of dense copies and of the polish ask the guard's question at
  # its boundary: 8 bytes x 2^13 x 2^13 x 2 cells = 1 GB.
  expect_true(fitsInMemory(gib, available))
  expect_false(fitsInMemory(gib + 1, available))
  expect_true(fitsInMemory(1e30, NA_real_))
  expect_true(denseFitsInMemory(2^13, 2, copies = 1, available = available))
  expect_false(denseFitsInMemory(2^13, 2, copies = 6, available = available))
  refused <- tryCatch(checkDenseFits(2^14, 1, "network", "a sparse matrix", copies = 3,
                                             available = available), error = identity)
  expect_s3_class(refused, "tavikMemoryError")
  expect_identical(conditionMessage(refused), paste0(
    "network is a sparse matrix of 16384 units and 1 relation; fitting works on dense copies, which need ",
    "about 6.0 GB, but only 1.0 GB of memory is available."))
  expect_identical(c(refused$needed, refused$available), c(6 * gib, gib))
})
