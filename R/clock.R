# The clock of the session and of every worker.

# Seconds on this machine's clock, to the microsecond.
now <- function() {
  as.numeric(Sys.time())
}
