# The steps of a fit that can be watched from outside: where the option
# "tavik.observer" holds a function, observeStep() calls it with the step's
# name and what the step holds; unset, as it is in use, a step costs one look
# at the options. The tests watch a fit through it (how many runs of the
# exact routine, from which partitions; a start that kills its worker)
# instead of tracing the package's functions. The steps:
#   "routine": the exact clustering routine about to run, with its
#              starting partition `clu` (counted from 0);
#   "start":   a start about to run on an engine, with the engine and its
#              partition;
#   "draw":    a random start about to be drawn;
#   "job":     a worker's job (a chunk of starts) about to run, with the
#              chunk;
#   "dense":   a dense copy of a sparse network about to be made;
#   "fork":    a local core about to be forked;
#   "problem": the problem about to be handed to every worker of a
#              cluster, with the cluster;
#   "send":    the session about to send a worker of a cluster or a future
#              plan the fit's problem or a job: `problem` (whether the
#              fit's problem goes with it) and `bytes` (the bytes of what
#              goes, serialized; counted only when the observer reads it).
# An observer returns nothing the fit uses; it may stop the fit by an error.
observeStep <- function(step, ...) {
  observer <- getOption("tavik.observer")
  if (is.function(observer)) observer(step, ...)
  invisible(NULL)
}
