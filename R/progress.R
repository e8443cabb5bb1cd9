# The progress display of a fit: starts run, the best criterion so far and,
# with a time budget, the time left of it; the cli package's progress bar
# when it is installed, else a line of base R's own, both on the message
# stream (stderr).

# How the display is drawn: NULL chooses cli when it is installed; "cli" or
# "base" force one (the tests draw both).
progressTuning <- new.env(parent = emptyenv())
progressTuning$style <- NULL
# The base line is redrawn at most this often, so that short starts do not
# spend their time writing to the console.
progressTuning$baseEverySeconds <- 0.2
# The bar's resolution: it moves in steps of a thousandth.
progressSteps <- 1000L

# A display for a fit of `nStarts` starts and a budget of `timeLimit`
# seconds that ends at `budgetEnd` (on the clock of now()): the call's
# budget, which counts from the call, so that the time left is that of the
# whole call and not of the search alone. update(done, bestCf) after every
# job, close() at the end; with `show` FALSE both do nothing. `criterion`
# turns the search's criterion into the user's. The bar shows the larger
# of the share of the starts run and the share of the budget spent.
newProgress <- function(show, nStarts, timeLimit, budgetEnd, criterion = identity) {
  if (!show) return(list(update = function(done, bestCf) invisible(NULL), close = function() invisible(NULL)))
  style <- progressTuning$style
  if (is.null(style)) style <- if (requireNamespace("cli", quietly = TRUE)) "cli" else "base"
  status <- function(done, bestCf) {
    left <- max(0, budgetEnd - now())
    share <- min(1, max(done / nStarts, if (is.finite(timeLimit)) 1 - left / timeLimit else 0))
    text <- sprintf("starts run: %d | best criterion: %s", as.integer(done),
                    if (is.null(bestCf)) "none yet" else format(criterion(bestCf), digits = 6))
    if (is.finite(timeLimit)) text <- sprintf("%s | %.1f s left", text, left)
    list(share = share, text = text)
  }
  if (style == "cli") cliProgress(status) else baseProgress(status)
}

# The cli package's bar; shown at once when the session is not interactive
# (where cli would wait two seconds first), so that progress = TRUE in a
# script says what the fit is doing.
cliProgress <- function(status) {
  # cli evaluates the format in this environment.
  env <- new.env(parent = baseenv())
  env$text <- status(0, NULL)$text
  shown <- list(cli.progress_show_after = if (!interactive()) 0 else getOption("cli.progress_show_after", 2))
  old <- options(shown)
  on.exit(options(old))
  # The status first: a line wider than the console is cut at its end.
  id <- cli::cli_progress_bar(total = progressSteps, format = "{text} {cli::pb_bar} {cli::pb_percent}",
                              clear = FALSE, auto_terminate = FALSE, .auto_close = FALSE, .envir = env)
  latest <- 0
  updates <- 0L
  list(update = function(done, bestCf) {
    old <- options(shown)
    on.exit(options(old))
    now <- status(done, bestCf)
    env$text <- now$text
    latest <<- floor(progressSteps * now$share)
    updates <<- updates + 1L
    # The first state is shown at once, later ones as cli's throttle lets.
    quietly(cli::cli_progress_update(id = id, set = latest, force = updates == 1L, .envir = env))
  }, close = function() {
    old <- options(shown)
    on.exit(options(old))
    # Done draws the last state set, whatever the bar's throttle held back
    # (an update forced first drew it twice where the session is not interactive).
    quietly(cli::cli_progress_done(id = id, .envir = env))
  })
}

# A line of base R: the status, a bar of 30 characters and the share,
# redrawn in place with a carriage return.
baseProgress <- function(status) {
  last <- -Inf
  latest <- status(0, NULL)
  draw <- function(now) {
    width <- 30L
    filled <- floor(width * now$share)
    cat(sprintf("\r%s |%s%s| %3d%%", now$text, strrep("=", filled), strrep(" ", width - filled),
                as.integer(floor(100 * now$share))), file = stderr())
  }
  list(update = function(done, bestCf) {
    latest <<- status(done, bestCf)
    if (now() - last >= progressTuning$baseEverySeconds) {
      last <<- now()
      draw(latest)
    }
  }, close = function() {
    draw(latest)
    cat("\n", file = stderr())
  })
}

# A failing display never ends a fit.
quietly <- function(expr) {
  tryCatch(expr, error = function(e) NULL)
}
