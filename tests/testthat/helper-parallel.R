# Send every start to the workers for the rest of the calling test, however
# short: the fits here are small, and a fit of short starts otherwise stays
# in the session (see parallelTuning in search.R), which would leave the
# workers untested. (An on.exit() of the test must add to the handlers.)
sendEveryStart <- function(env = parent.frame()) {
  tuning <- parallelTuning
  old <- tuning$minSendSeconds
  assign("minSendSeconds", 0, envir = tuning)
  withr::defer(assign("minSendSeconds", old, envir = tuning), envir = env)
}

# An observer that keeps every job it sees run in a file of `dir` (named by
# the process and its count of jobs, so that forked cores never write the
# same file): the job's starts (`index`) and whether it was sent ahead of
# its round on a guess (`guessed`).
jobRecorder <- function(dir) {
  function(step, chunk = NULL, ...) {
    if (step != "job") return(invisible(NULL))
    pid <- Sys.getpid()
    n <- length(list.files(dir, pattern = paste0("^", pid, "-"))) + 1L
    saveRDS(list(index = chunk$index, guessed = !is.null(chunk$guessedRound)),
            file.path(dir, sprintf("%d-%d.rds", pid, n)))
  }
}
