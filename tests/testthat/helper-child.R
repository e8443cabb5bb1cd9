# Child R processes for the tests that must not hang or stop the session
# that runs the suite: a fit interrupted from outside, a worker killed or
# stopped mid-fit.

# Runs `code` in a child Rscript that loads this same installed tavik; the
# child's pid and its markers are written to files in `dir`.
startChild <- function(code, dir) {
  script <- file.path(dir, "child.R")
  markers <- file.path(dir, "markers")
  status <- file.path(dir, "status")
  library <- dirname(find.package("tavik"))
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(library)),
    "library(tavik)",
    sprintf("mark <- function(...) cat(..., '\\n', file = %s, append = TRUE)", deparse(markers)),
    "mark('pid', Sys.getpid())",
    code), script)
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
