# An interrupted fit keeps its best partition: the search's state as it
# stood when the interrupt came, made into a fit marked as interrupted, and
# lastFit(), which returns it.

interruptStore <- new.env(parent = emptyenv())
interruptStore$fit <- NULL

#' The best partition of the last interrupted fit
#'
#' An interrupt (Ctrl-C, Esc, or SIGINT sent to the R process) stops
#' [fitTavik()] as it stops any call, but the starts run before it are not
#' lost: the best partition found so far is kept as a fit, and `lastFit()`
#' returns it. Call it right after the interrupt; it holds the best of the
#' most recent interrupted fit of the session until another fit is
#' interrupted.
#'
#' @return `NULL` when no fit of this session was interrupted after its
#'   first start ran; else a `tavikFit` like those of [fitTavik()], with
#'   `interrupted = TRUE`, the best partition of the starts that ran,
#'   `nStartsRun` and `startCriteria` for the starts that ran before the
#'   interrupt (NA for starts under way then) and `elapsed` up to the
#'   interrupt.
#' @seealso [fitTavik()]
#' @examples
#' \dontrun{
#' fit <- fitTavik(lesMiserables, 4, timeLimit = 3600)
#' # ... interrupted after a while with Ctrl-C:
#' fit <- lastFit()
#' fit$nStartsRun
#' }
#' @export
lastFit <- function() {
  interruptStore$fit
}

# Evaluate `expr`, the search of a fit whose state `live` holds, and on an
# interrupt keep the best so far (see lastFit()) before the interrupt goes
# on as R users expect: the handler only looks, so the call still stops
# and any handler of the caller still sees the interrupt.
keepBestOnInterrupt <- function(expr, live, build) {
  starts <- withCallingHandlers(expr, interrupt = function(e) {
    interruptStore$fit <- tryCatch(interruptedFit(live, build), error = function(e) NULL)
  })
  # A search that ended early without an interrupt (every worker lost)
  # keeps its best in the same way.
  if (isTRUE(starts$interrupted)) interruptStore$fit <- tryCatch(interruptedFit(live, build),
                                                                 error = function(e) NULL)
  starts
}

# The fit of the starts that ran before the interrupt, or NULL if none did.
interruptedFit <- function(live, build) {
  if (is.null(live$best) || is.null(live$records)) return(NULL)
  records <- live$records
  last <- max(0L, which(records$ran))
  records <- lapply(records, `[`, seq_len(last))
  records$kinds[!records$ran] <- NA_character_
  starts <- list(cf = records$cf, ran = records$ran, kept = records$kept, cut = records$cut, kinds = records$kinds,
                 best = live$best, elapsed = now() - live$clock, workers = live$workers,
                 restarts = live$restarts)
  fit <- build(starts)
  fit$interrupted <- TRUE
  fit$search$stopped <- "interrupted"
  fit
}
