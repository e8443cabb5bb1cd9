# Numbers of clusters whose working arrays cannot fit in memory: the call
# must end in an R error that says so, before it touches that memory.

# The peak resident memory of this process in MB (NA where Linux's
# /proc/self/status is not there).
peakMemoryMB <- function() {
  status <- tryCatch(readLines("/proc/self/status", warn = FALSE), error = function(e) character(0))
  line <- grep("^VmHWM:", status, value = TRUE)
  if (length(line) == 0L) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

m3 <- array(c(0, 2, 1, 3, 0, 1, 2, 2, 5), c(3, 3, 1))
w3 <- array(1, dim(m3))
clu3 <- c(0L, 0L, 0L)

test_that("a K whose block means would not fit in memory is an R error that allocates nothing", {
  m2 <- array(c(m3, m3), c(3, 3, 2))
  w2 <- array(1, dim(m2))
  # 2e5 clusters: one 2e5 x 2e5 block-means slice alone is 320 GB.
  cases <- list(
    quote(tavik(m3, clu3, w3, 3L, 200000L)),
    quote(tavik(m3, clu3, w3, 3L, 200000L, "seperate")),
    quote(tavik(m2, clu3, w2, c(1L, 2L), c(100000L, 100000L), "ignore")),
    quote(critFunction(m3, clu3, w3, 200000L, 3L)),
    quote(critFunction(m2, clu3, w2, 200000L, 3L, "seperate")),
    quote(meanByBlocks(m3, clu3, 200000L, 3L)),
    quote(meanByBlocks(m2, clu3, 1e6L, 3L, "ignore"))
  )
  before <- peakMemoryMB()
  for (case in cases) expect_error(eval(case), regexp = "memory|too large", info = deparse(case))
  if (!is.na(before)) expect_lt(peakMemoryMB() - before, 512)
})

test_that("the user-level fit refuses more clusters than units before any allocation", {
  skip_if_not("fitTavik" %in% getNamespaceExports("tavik"))
  fit <- getExportedValue("tavik", "fitTavik")
  before <- peakMemoryMB()
  for (k in c(4, 200000, .Machine$integer.max)) {
    expect_error(fit(m3[, , 1], nClu = k, nStarts = 1L, seed = 1L, progress = FALSE),
                 info = paste("nClu =", k))
  }
  if (!is.na(before)) expect_lt(peakMemoryMB() - before, 512)
})

# Runs each of `calls` in one child R process whose address space is capped at
# about 2 GB, after the lines of `setup`; returns what each call gave ("result"
# or "error: <message>"), and the child's output. (AddressSanitizer reserves
# terabytes of address space for its own tables, so there the cap is its own
# allocation limit.)
runCapped <- function(calls, setup) {
  dir <- withr::local_tempdir()
  results <- file.path(dir, "results")
  output <- runCappedChild(c(
    setup,
    "for (call in commandArgs(TRUE)) {",
    "  r <- tryCatch({ eval(parse(text = call)); 'result' },",
    "                error = function(e) paste('error:', conditionMessage(e)))",
    sprintf("  cat(r, '\\n', sep = '', file = %s, append = TRUE)", deparse(results)),
    "}"), dir, if (!underAsan()) 2000000L, calls)
  # A child that died (a sanitizer's report, say) fails with its first lines.
  lines <- childResults(results, output, length(calls))
  expect_length(lines, length(calls))
  lines
}

underAsan <- function() grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)

test_that("a huge K ends in a result or an error that says why, without K-sized allocations", {
  skip_on_cran()
  skip_on_os("windows")
  # With no relations every K x K x R array is empty, so the answer is an
  # empty result (or an error that says why); with 2^31 - 1 clusters over two
  # relations Armadillo refuses the cube, but the K x R diagonal bounds must
  # not be built first; with more clusters than units, the clustering routine
  # must fail without work in proportion to K. Each call runs in a child
  # whose address space is capped, so that a fault shows as an error instead
  # of a machine filling up.
  calls <- c(
    "meanByBlocks(m0, c(0L, 0L), 2L^30L, 2L, 'same')",
    "meanByBlocks(m0, c(0L, 0L), 2L^30L, 2L, 'seperate')",
    "critFunction(m0, c(0L, 0L), m0, 2L^30L, 2L, 'ignore')",
    "tavik(m0, c(0L, 1L), m0, 2L, 2L^30L)",
    "meanByBlocks(m2, 0L, .Machine$integer.max, 1L, 'seperate')",
    "tavik(m2, 0L, m2, 1L, .Machine$integer.max - 1L, 'seperate')")
  lines <- runCapped(calls, c("m0 <- array(0, c(2, 2, 0))", "m2 <- array(1, c(1, 1, 2))"))
  # A result, or an error that says what is wrong: not a bare allocation
  # failure.
  for (i in seq_along(lines)) {
    expect_false(grepl("^error: (std::bad_alloc|c\\+\\+ exception \\(unknown reason\\))?$", lines[i]),
                 info = paste(calls[i], "->", lines[i]))
  }
})

test_that("memory that cannot be had is an R error that says how much was asked for", {
  skip_on_cran()
  skip_on_os("windows")
  # Only the address-space cap makes these allocations fail; under
  # AddressSanitizer, which cannot be capped so, they would succeed slowly.
  skip_if(underAsan(), "the address space cannot be capped under AddressSanitizer")
  calls <- c(
    # A 1 GB network: its transposed copy does not fit beside it under the cap.
    "tavik(big, rep(0L, 11200L), big, 11200L, 1L)",
    # 8000 clusters: the default bounds alone are two 512 MB cubes, and the
    # block means with their sums and counts three more.
    "critFunction(m3, c(0L, 0L, 0L), m3, 8000L, 3L, 'seperate')",
    # 9700 clusters: the default bounds (2 x 753 MB) fit, the block means and
    # their sums and counts (753 MB each) do not.
    "meanByBlocks(m3, c(0L, 0L, 0L), 9700L, 3L, 'ignore')")
  lines <- runCapped(calls, c(
    "big <- numeric(11200 * 11200); dim(big) <- c(11200L, 11200L, 1L)",
    "m3 <- array(c(0, 2, 1, 3, 0, 1, 2, 2, 5), c(3, 3, 1))"))
  for (i in seq_along(lines)) {
    expect_match(lines[i], "^error: tavik: could not allocate [0-9.]+ [kMGT]B for [A-Za-z' ]+ \\([0-9]+( x [0-9]+)* doubles\\)$",
                 info = calls[i])
  }
  expect_match(lines[1], "1.0 GB for the transposed copy of M (11200 x 11200 x 1 doubles)", fixed = TRUE)
})

test_that("a routine that cannot have its memory is told in the user's terms, for every engine", {
  skip_if_not_installed("Matrix")
  # The binding's own refusal of tables for more clusters than the machine
  # can hold, as a routine gives it.
  native <- tryCatch(critFunction(m3, clu3, w3, 200000L, 3L), error = identity)
  skip_if_not(grepl("^Not enough memory: ", conditionMessage(native)), "the machine's memory is not known here")
  detail <- sub("^Not enough memory: ", "", conditionMessage(native))
  options <- list(diagonal = "same", borderType = "none", engine = "auto")
  engines <- list(
    list(engine = prepareModel(m3[, , 1], 2, options[1:2])$problem, words = "the routines"),
    list(engine = prepareModel(m3[, , 1], 2, options)$problem, words = "the block-sums engine"),
    list(engine = prepareModel(Matrix::Matrix(m3[, , 1], sparse = TRUE), 2, options)$problem,
         words = "the block-sums engine"))
  for (case in engines) {
    expect_identical(
      errorMessage(inUserTerms(critFunction(m3, clu3, w3, 200000L, 3L), case$engine)),
      paste0(case$words, " ran out of memory for a network of 3 units, 1 relation and 2 clusters (", detail,
             "); free memory, or fit a smaller network or fewer clusters."))
  }
  # Any other error of a routine passes as it is.
  other <- tryCatch(critFunction(m3, c(0L, 0L, 7L), w3, 2L, 3L), error = identity)
  expect_identical(tryCatch(inUserTerms(critFunction(m3, c(0L, 0L, 7L), w3, 2L, 3L), engines[[1]]$engine),
                            error = identity), other)
})

test_that("an allocation that fails inside a routine under an address-space cap is told in the user's terms", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(underAsan(), "the address space cannot be capped under AddressSanitizer")
  lines <- runCapped("tavik:::inUserTerms(tavik(big, rep(0L, 11200L), big, 11200L, 1L), engine)", c(
    "big <- numeric(11200 * 11200); dim(big) <- c(11200L, 11200L, 1L)",
    "engine <- tavik:::prepareModel(diag(3), 2, list(diagonal = 'same', borderType = 'none'))$problem"))
  expect_identical(lines, paste0(
    "error: the routines ran out of memory for a network of 3 units, 1 relation and 2 clusters (could not ",
    "allocate 1.0 GB for the transposed copy of M (11200 x 11200 x 1 doubles)); free memory, or fit a ",
    "smaller network or fewer clusters."))
})
