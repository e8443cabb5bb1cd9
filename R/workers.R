# Calls to the workers of a cluster of R's parallel package, each reply
# matched to its call by a tag. An interrupted fit leaves the replies of the
# calls its workers are still running on their way; the next call to such a
# worker reads and drops them instead of taking them for its own answer.

callCounter <- new.env(parent = emptyenv())

# The parallel package's own sending and reading of one message, which carry
# a tag that the worker sends back with its reply.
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

# Send one call to node i of `cl` without waiting for its reply; returns
# the call's tag. A node that cannot be reached ends the fit, naming the
# starts of `job`.
sendToNode <- function(cl, i, fun, args, job) {
  tag <- nextCallTag()
  sent <- tryCatch({
    sendWorkerCall(cl[[i]], fun, args, tag)
    TRUE
  }, error = function(e) conditionMessage(e))
  if (!isTRUE(sent)) stop(workerFailure(i, "could not be reached", sent, job))
  tag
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
