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
