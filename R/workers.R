# Calls to the workers of a cluster of R's parallel package, each reply
# matched to its call by a tag, and the nodes of such a cluster as a
# back-end of the search. An interrupted fit leaves the replies of the
# calls its workers are still running on their way; the next call to such a
# worker reads and drops them instead of taking them for its own answer.

callCounter <- new.env(parent = emptyenv())

# The parallel package's own sending and reading of one message: generics
# with a method for every kind of node, and the only way to post a call
# without waiting for its reply (clusterCall() and clusterApply() wait for
# the replies of all workers) and to read the reply of the one worker that
# is ready. They are not exported; reached with getFromNamespace() because
# R CMD check warns of `:::` into a base package. The message they write
# carries a tag that the worker sends back with its reply.
sendWorkerCall <- function(node, fun, args, tag) {
  utils::getFromNamespace("sendCall", "parallel")(node, fun, args, tag = tag)
}

readWorkerMessage <- function(node) {
  utils::getFromNamespace("recvData", "parallel")(node)
}

nextCallTag <- function() {
  count <- if (is.null(callCounter$count)) 1L else callCounter$count + 1L
  callCounter$count <- count
  sprintf("tavik_%d_%d", Sys.getpid(), count)
}

# Call `fun` on worker i of `cl` with the arguments argsList[[i]], for every
# element of argsList, and return the values in order. `pending`, an
# environment, holds TRUE in `inFlight` while replies are on their way, so
# that the caller knows whether an interrupt left any. A worker whose
# connection fails or whose call raises an error ends the call with an
# error naming the worker; the replies of the others, left unread, are
# dropped by the next call.
callWorkers <- function(cl, fun, argsList, pending = new.env()) {
  tags <- character(length(argsList))
  pending$inFlight <- TRUE
  for (i in seq_along(argsList)) {
    tags[i] <- nextCallTag()
    sent <- tryCatch({
      sendWorkerCall(cl[[i]], fun, argsList[[i]], tags[i])
      TRUE
    }, error = function(e) conditionMessage(e))
    if (!isTRUE(sent)) stop(workerFailure(i, "could not be reached", sent))
  }
  values <- vector("list", length(argsList))
  for (i in seq_along(argsList)) {
    reply <- tryCatch(readReply(cl[[i]], tags[i]), error = function(e) e)
    if (inherits(reply, "error")) stop(workerFailure(i, "was lost", conditionMessage(reply)))
    if (!isTRUE(reply$success) || inherits(reply$value, "try-error")) {
      stop(workerFailure(i, "failed", paste(as.character(reply$value), collapse = " ")))
    }
    if (!is.null(reply$value)) values[[i]] <- reply$value
  }
  pending$inFlight <- FALSE
  values
}

# The reply to the call tagged `tag`: earlier replies (of an interrupted
# call) are dropped.
readReply <- function(node, tag) {
  repeat {
    message <- readWorkerMessage(node)
    if (is.list(message) && identical(message$tag, tag)) return(message)
  }
}

workerFailure <- function(i, what, detail, job = NULL) {
  structure(class = c("tavikWorkerFailure", "error", "condition"),
            list(message = sprintf("worker %d %s: %s", i, what, trimws(detail)), call = NULL,
                 worker = i, what = what, job = job))
}

# Wait until some of the nodes `busy` of `cl` have replied (or `timeout`
# seconds have passed: NULL waits as long as it takes), and return their
# replies to the calls tagged `tags[i]`: list(node = i, message = ...) for
# each, or list(node = i, lost = why) for a node whose connection failed.
# Replies with other tags (of an interrupted fit) are read and dropped.
receiveFromNodes <- function(cl, busy, tags, timeout = NULL) {
  replies <- list()
  while (!length(replies)) {
    ready <- socketSelect(lapply(cl[busy], `[[`, "con"), timeout = timeout)
    if (!any(ready)) break
    for (i in busy[ready]) {
      message <- tryCatch(readWorkerMessage(cl[[i]]), error = function(e) e)
      if (inherits(message, "error")) {
        replies[[length(replies) + 1L]] <- list(node = i, lost = conditionMessage(message))
      } else if (is.list(message) && identical(message$tag, tags[i])) {
        replies[[length(replies) + 1L]] <- list(node = i, message = message)
      }
    }
  }
  replies
}

# The nodes of a cluster as a back-end of the scheduler (see schedule.R),
# in an environment: the nodes `cl`, which are alive, which serve the fit's
# jobs themselves (see workerServe()) and which are busy, the
# tag of the call each runs, its job and when its answer is due; the jobs
# of lost nodes waiting for another (`queue`); the longest run of a start
# so far and the estimate of a run (see dueTime()); `pending$inFlight` while replies are on their way, so that an
# interrupted fit knows it left some.
newNodes <- function(cl, key, runSeconds = 0) {
  nodes <- new.env(parent = emptyenv())
  nodes$cl <- cl
  nodes$key <- key
  nodes$runSeconds <- runSeconds
  nodes$clock <- now()
  nodes$clusters <- list()
  nodes$pids <- integer()
  nodes$alive <- rep(TRUE, length(cl))
  nodes$serving <- logical(length(cl))
  nodes$busy <- logical(length(cl))
  nodes$tags <- character(length(cl))
  nodes$jobs <- vector("list", length(cl))
  nodes$sent <- nodes$due <- numeric(length(cl))
  nodes$queue <- list()
  nodes$longest <- 0
  nodes$pending <- new.env(parent = emptyenv())
  nodes
}

# Send `job` to node i with what is left of its budget (its first start
# runs whatever the budget says when `forceFirst` is set), noting when its
# answer is due (see answerDue()). A node that cannot be reached is a fault
# of the node (see nodeBackend()).
sendJob <- function(nodes, i, job) {
  tag <- nextCallTag()
  remaining <- max(0, job$until - now())
  args <- list(job, nodes$key, remaining, isTRUE(job$forceFirst))
  sent <- tryCatch({
    if (isTRUE(nodes$serving[i])) {
      message <- list(type = "tavikJob", job = job, remaining = remaining, tag = tag)
      observeStep("send", problem = FALSE, bytes = sentBytes(message))
      writeMessage(nodes$cl[[i]]$con, message)
    } else {
      sendWorkerCall(nodes$cl[[i]], workerRunChunk, args, tag)
    }
    TRUE
  }, error = function(e) conditionMessage(e))
  nodes$busy[i] <- isTRUE(sent)
  nodes$tags[i] <- tag
  nodes$jobs[[i]] <- job
  nodes$sent[i] <- now()
  nodes$due[i] <- answerDue(nodes, job)
  nodes$pending$inFlight <- TRUE
  if (!isTRUE(sent)) nodes$onFault(i, job, "could not be reached", sent)
  invisible(tag)
}

# When the answer to `job`, sent now, is due (see dueTime()).
answerDue <- function(nodes, job) {
  dueTime(job, nodes$longest, nodes$runSeconds)
}

# When the answer to `job`, sent now, is due: by the end of its budget (or
# now, for a job sent again after it: such a job runs no start) plus a
# margin, that of parallelTuning and twice the longest run of a start so
# far (a start that begins just before the end runs to its own end). The
# fit's first job runs its start whatever the budget says, and before any
# run is known: its margin adds `firstRunFactor` times the estimate of a
# run `runSeconds` (see estimatedRunSeconds()). The jobs of a fit without a
# budget wait as long as they take.
dueTime <- function(job, longest, runSeconds) {
  if (!is.finite(job$until)) return(Inf)
  margin <- parallelTuning$lateSeconds + 2 * longest
  if (isTRUE(job$forceFirst)) margin <- margin + firstRunFactor * runSeconds
  max(job$until, now()) + margin
}

# The estimate of a run counts 10 evaluations of the criterion; runs from
# random starts took 5 to 35, a structural start makes its distances first
# (within the budget) and unit moves follow the run: 20 estimates leave
# room for all of it.
firstRunFactor <- 20

# Send the jobs of lost nodes to the idle nodes that are alive.
sendQueued <- function(nodes) {
  while (length(nodes$queue) && any(idle <- nodes$alive & !nodes$busy)) {
    job <- nodes$queue[[1L]]
    nodes$queue <- nodes$queue[-1L]
    sendJob(nodes, which(idle)[1L], job)
  }
  invisible(nodes)
}

# The back-end of the nodes: a job goes to the first idle node that is
# alive; collecting waits until some node has replied, or its answer is
# overdue. A node that is lost, overdue or whose call failed is handed to
# `onFault(i, job, what, detail)`, which ends the fit, sends the job again
# or gives the node up (see loseNode()); `stop` undoes the back-end.
nodeBackend <- function(nodes, onFault, stop) {
  nodes$onFault <- onFault
  list(workers = length(nodes$cl), stop = stop,
       capacity = function() sum(nodes$alive),
       submit = function(job, remaining) {
         job$until <- now() + remaining
         nodes$queue[[length(nodes$queue) + 1L]] <- job
         sendQueued(nodes)
       },
       collect = function() collectFromNodes(nodes))
}

# The jobs finished on the nodes, as list(job = , result = ) for each, once
# there is at least one (or no node is busy any more).
collectFromNodes <- function(nodes) {
  done <- list()
  while (!length(done) && any(nodes$busy)) {
    busy <- which(nodes$busy)
    wait <- min(nodes$due[busy]) - now()
    replies <- receiveFromNodes(nodes$cl, busy, nodes$tags, if (is.finite(wait)) max(0, wait))
    if (!length(replies)) giveUpOverdue(nodes)
    for (reply in replies) done <- c(done, takeReply(nodes, reply))
    sendQueued(nodes)
  }
  if (!any(nodes$busy)) nodes$pending$inFlight <- FALSE
  done
}

# A node's reply: its job's result, or a fault of the node.
takeReply <- function(nodes, reply) {
  i <- reply$node
  job <- nodes$jobs[[i]]
  nodes$busy[i] <- FALSE
  value <- reply$message$value
  if (!is.null(reply$lost)) {
    nodes$onFault(i, job, "was lost", reply$lost)
  } else if (!isTRUE(reply$message$success) || inherits(value, "try-error")) {
    nodes$onFault(i, job, "failed", trimws(paste(as.character(value), collapse = " ")))
  } else {
    seconds <- value$seconds[!is.na(value$seconds)]
    nodes$longest <- max(nodes$longest, seconds)
    return(list(list(job = job, result = value)))
  }
  list()
}

# The busy nodes whose answers are overdue are faults.
giveUpOverdue <- function(nodes) {
  for (i in which(nodes$busy & nodes$due <= now())) {
    nodes$busy[i] <- FALSE
    nodes$onFault(i, nodes$jobs[[i]], "did not answer",
                  sprintf("no reply %.1f s after its job was sent", now() - nodes$sent[i]))
  }
  invisible(nodes)
}

# Give node i up (lost, or silent past its due time): its job waits for
# another node, and a warning says which node was lost, when, and which
# starts run again. With no node left the search ends (see searchRounds()).
loseNode <- function(nodes, i, what, detail, job) {
  nodes$alive[i] <- FALSE
  nodes$busy[i] <- FALSE
  nodes$queue <- c(list(job), nodes$queue)
  when <- now() - nodes$clock
  left <- sum(nodes$alive)
  warning(sprintf("parallel: worker %d %s %.1f s into the fit (%s); ", i, what, when, trimws(detail)),
          if (left) paste0(describeStarts(list(job)), " run again on the other ", left, " worker",
                           if (left > 1L) "s") else "no worker is left", ".", call. = FALSE)
  if (!left) {
    stop(structure(class = c("tavikNoWorkers", "error", "condition"),
                   list(message = "every worker of the cluster was lost", call = NULL)))
  }
  invisible(nodes)
}

# Ask every node of a socket cluster to serve the fit's jobs itself (see
# workerServe()), and note which do; a node that cannot (not a socket node,
# say) takes its jobs as calls of the parallel package.
startServing <- function(nodes) {
  for (i in seq_along(nodes$cl)) {
    tag <- nextCallTag()
    sendWorkerCall(nodes$cl[[i]], workerServe, list(nodes$key, tag), tag)
    reply <- readReply(nodes$cl[[i]], tag)
    if (!isTRUE(reply$success)) stop(workerFailure(i, "failed", paste(as.character(reply$value), collapse = " ")))
    nodes$serving[i] <- identical(reply$value, "serving")
  }
  invisible(nodes)
}

# End the serving of the nodes alive that serve (after an interrupt, once
# they have run their jobs), so that they take calls again.
stopServing <- function(nodes) {
  for (i in which(nodes$serving & nodes$alive)) {
    try(writeMessage(nodes$cl[[i]]$con, list(type = "tavikEnd")), silent = TRUE)
  }
  nodes$serving[] <- FALSE
  invisible(nodes)
}
