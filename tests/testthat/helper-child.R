# Child R processes for the tests that must not hang or stop the session
# that runs the suite: a fit interrupted from outside, a worker killed or
# stopped mid-fit.

# Writes the script `child.R` in `dir`: the lines `code`, after loading this
# same installed tavik. Returns its path.
writeChildScript <- function(code, dir) {
  script <- file.path(dir, "child.R")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(dirname(find.package("tavik")))),
               "library(tavik)", code), script)
  script
}

# Runs the lines `code` in a child Rscript (see writeChildScript()) to its
# end, with its address space capped at `limitKB` (no cap when NULL) and the
# command-line arguments `args`; the script and whatever it writes live in
# `dir`. Returns the child's output, stdout and stderr together.
runCappedChild <- function(code, dir, limitKB = NULL, args = character(0)) {
  script <- writeChildScript(code, dir)
  rscript <- file.path(R.home("bin"), "Rscript")
  cmd <- sprintf("%s%s %s %s 2>&1", if (is.null(limitKB)) "" else sprintf("ulimit -v %d; ", limitKB),
                 shQuote(rscript), shQuote(script), paste(shQuote(args), collapse = " "))
  suppressWarnings(system2("sh", c("-c", shQuote(cmd)), stdout = TRUE))
}

# The lines a child left in `file`, or none where it wrote nothing; a fault
# (with the child's first lines of `output`) when there are fewer than `count`.
childResults <- function(file, output, count) {
  lines <- if (file.exists(file)) readLines(file) else character(0)
  if (length(lines) < count) fail(paste(c("the child ended early:", utils::head(output, 20)), collapse = "\n"))
  lines
}

# Runs `code` in a child Rscript that loads this same installed tavik; the
# child's pid and its markers are written to files in `dir`.
startChild <- function(code, dir) {
  markers <- file.path(dir, "markers")
  status <- file.path(dir, "status")
  script <- writeChildScript(c(
    sprintf("mark <- function(...) cat(..., '\\n', file = %s, append = TRUE)", deparse(markers)),
    "mark('pid', Sys.getpid())",
    code), dir)
  rscript <- file.path(R.home("bin"), "Rscript")
  # The status file appears complete or not at all (written, then renamed).
  cmd <- sprintf("%s %s > %s 2>&1; echo $? > %s.part && mv %s.part %s", shQuote(rscript),
                 shQuote(script), shQuote(file.path(dir, "output")), shQuote(status),
                 shQuote(status), shQuote(status))
  system2("sh", c("-c", shQuote(cmd)), wait = FALSE)
  list(markers = markers, status = status, output = file.path(dir, "output"))
}

readMarkers <- function(child) {
  if (file.exists(child$markers)) trimws(readLines(child$markers, warn = FALSE)) else character(0)
}

# Waits (bounded) until `done(markers)` holds or the child has ended.
waitFor <- function(child, done, seconds) {
  deadline <- Sys.time() + seconds
  repeat {
    markers <- readMarkers(child)
    if (done(markers) || file.exists(child$status) || Sys.time() > deadline) return(markers)
    Sys.sleep(0.1)
  }
}

childPid <- function(markers) {
  as.integer(sub("^pid ", "", grep("^pid ", markers, value = TRUE)[1]))
}


# Runs `code` in a child Rscript to its end, waiting at most `seconds`; a
# child still running then is killed. The processes the child marked as
# its workers ("workers PID ...") are killed when the calling test ends,
# should a fault have left any behind. Returns the markers, the output, the
# exit status ("still running" for a child that had to be killed) and the
# workers' pids.
runChild <- function(code, seconds = 120, env = parent.frame()) {
  dir <- withr::local_tempdir()
  child <- startChild(code, dir)
  markers <- waitFor(child, function(m) FALSE, seconds)
  status <- if (file.exists(child$status)) readLines(child$status, warn = FALSE) else "still running"
  pid <- childPid(markers)
  if (status == "still running" && !is.na(pid)) tools::pskill(pid, tools::SIGKILL)
  line <- grep("^workers ", markers, value = TRUE)
  workers <- if (length(line)) as.integer(strsplit(sub("^workers ", "", line[1L]), " +")[[1L]]) else integer()
  withr::defer(for (w in workers) tools::pskill(w, tools::SIGKILL), envir = env)
  list(markers = readMarkers(child), output = paste(readLines(child$output, warn = FALSE), collapse = "\n"),
       status = status, workers = workers)
}

# Whether processes are still there (zombies, which have ended, aside),
# read from /proc: no other program is started, since `ps` with the
# suite's preloaded sanitizer runtime can hang.
processesLeft <- function(pids) {
  vapply(pids, function(pid) {
    stat <- file.path("/proc", pid, "stat")
    line <- tryCatch(readLines(stat, warn = FALSE), error = function(e) character(0), warning = function(w) character(0))
    # The state follows the command name, which is in parentheses.
    length(line) > 0L && !identical(substr(sub("^.*\\) ", "", line[1L]), 1L, 1L), "Z")
  }, logical(1))
}
