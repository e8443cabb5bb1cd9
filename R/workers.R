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
# is ready. They are not exported, hence `:::`; the message they write
# carries a tag that the worker sends back with its reply.
sendWorkerCall <- function(node, fun, args, tag) {
  parallel:::sendCall(node, fun, args, tag = tag)
}

readWorkerMessage <- function(node) {
  parallel:::recvData(node)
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

# Wait until some of the nodes `busy` of `cl` have replied, and return their
# replies to the calls tagged `tags[i]`: list(node = i, message = ...) for
# each, or list(node = i, lost = why) for a node whose connection failed.
# Replies with other tags (of an interrupted fit) are read and dropped.
receiveFromNodes <- function(cl, busy, tags) {
  replies <- list()
  while (!length(replies)) {
    ready <- socketSelect(lapply(cl[busy], `[[`, "con"))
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
# in an environment: the nodes `cl`, which are busy, the tag of the call
# each runs, its job and the end of its budget; `pending$inFlight` while
# replies are on their way, so that an interrupted fit knows it left some.
newNodes <- function(cl, key) {
  nodes <- new.env(parent = emptyenv())
  nodes$cl <- cl
  nodes$key <- key
  nodes$clusters <- list()
  nodes$pids <- integer()
  nodes$busy <- logical(length(cl))
  nodes$tags <- character(length(cl))
  nodes$jobs <- vector("list", length(cl))
  nodes$until <- numeric(length(cl))
  nodes$pending <- new.env(parent = emptyenv())
  nodes
}

# Send `job` to node i with `remaining` seconds of budget (its first start
# runs whatever the budget says when `forceFirst` is set). A node that
# cannot be reached is a fault of the node (see nodeBackend()).
sendJob <- function(nodes, i, job, remaining) {
  tag <- nextCallTag()
  args <- list(job, nodes$key, remaining, isTRUE(job$forceFirst))
  sent <- tryCatch({
    sendWorkerCall(nodes$cl[[i]], workerRunChunk, args, tag)
    TRUE
  }, error = function(e) conditionMessage(e))
  nodes$busy[i] <- TRUE
  nodes$tags[i] <- tag
  nodes$jobs[[i]] <- job
  nodes$until[i] <- now() + remaining
  nodes$pending$inFlight <- TRUE
  if (!isTRUE(sent)) {
    nodes$busy[i] <- FALSE
    nodes$onFault(i, job, "could not be reached", sent)
  }
  invisible(tag)
}

# The back-end of the nodes: a job goes to the first idle node; collecting
# waits until some node has replied. A node that is lost or whose call
# failed is handed to `onFault(i, job, what, detail)`, which ends the fit or
# sends the job again; `stop` undoes the back-end.
nodeBackend <- function(nodes, onFault, stop) {
  nodes$onFault <- onFault
  list(workers = length(nodes$cl), stop = stop,
       capacity = function() length(nodes$cl),
       submit = function(job, remaining) sendJob(nodes, which(!nodes$busy)[1L], job, remaining),
       collect = function() collectFromNodes(nodes))
}

# The jobs finished on the nodes, as list(job = , result = ) for each, once
# there is at least one (or no node is busy any more).
collectFromNodes <- function(nodes) {
  done <- list()
  while (!length(done) && any(nodes$busy)) {
    for (reply in receiveFromNodes(nodes$cl, which(nodes$busy), nodes$tags)) {
      i <- reply$node
      job <- nodes$jobs[[i]]
      nodes$busy[i] <- FALSE
      value <- reply$message$value
      if (!is.null(reply$lost)) {
        nodes$onFault(i, job, "was lost", reply$lost)
      } else if (!isTRUE(reply$message$success) || inherits(value, "try-error")) {
        nodes$onFault(i, job, "failed", trimws(paste(as.character(value), collapse = " ")))
      } else {
        done[[length(done) + 1L]] <- list(job = job, result = value)
      }
    }
  }
  if (!any(nodes$busy)) nodes$pending$inFlight <- FALSE
  done
}
