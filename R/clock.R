# The clock of the session and of every worker.

# Where the time comes from: NULL reads this machine's clock; a function of
# no arguments returning seconds stands in for it (the tests give a fit a
# clock that they move themselves, so that what a fit does with its time
# budget is seen without waiting for it).
clockTuning <- new.env(parent = emptyenv())
clockTuning$source <- NULL

# Seconds on this machine's clock, to the microsecond.
now <- function() {
  source <- clockTuning$source
  if (is.null(source)) as.numeric(Sys.time()) else source()
}
