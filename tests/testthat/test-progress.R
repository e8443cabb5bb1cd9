# The progress display: what it says on the message stream when asked for,
# with the cli package's bar and with base R's line, and silence otherwise.

# The stdout and the messages of a fit.
captureFit <- function(...) {
  messages <- NULL
  out <- utils::capture.output(messages <- utils::capture.output(fit <- fitTavik(...), type = "message"))
  list(fit = fit, out = out, messages = paste(messages, collapse = "\n"))
}

test_that("progress = TRUE tells the starts run, the best criterion and the time left", {
  tuning <- progressTuning
  old <- tuning$style
  on.exit(assign("style", old, envir = tuning), add = TRUE)
  styles <- c("base", if (requireNamespace("cli", quietly = TRUE)) "cli")
  for (style in styles) {
    assign("style", style, envir = tuning)
    cases <- list(
      list(name = "a count", args = list(nStarts = 30), left = FALSE),
      list(name = "a budget", args = list(nStarts = 1e6, timeLimit = 0.3), left = TRUE))
    for (case in cases) {
      label <- paste(style, case$name)
      got <- do.call(captureFit, c(list(notesBorrowing, 3, seed = 2, progress = TRUE), case$args))
      expect_identical(got$out, character(0), label = label)
      # the last state shown: all starts run, and the best criterion found
      last <- sprintf("starts run: %d | best criterion: %s", got$fit$search$nStartsRun,
                      format(got$fit$tot.withinss, digits = 6))
      expect_match(got$messages, last, fixed = TRUE, label = label)
      # cli writes a line per state here (not interactive): the last one once
      if (style == "cli") {
        expect_length(regmatches(got$messages, gregexpr(last, got$messages, fixed = TRUE))[[1L]], 1L)
      }
      expect_identical(grepl("s left", got$messages, fixed = TRUE), case$left, label = label)
    }
  }
})

test_that("progress = FALSE prints nothing, and the display changes no result", {
  quiet <- captureFit(notesBorrowing, 3, nStarts = 30, seed = 2, progress = FALSE)
  expect_identical(quiet$out, character(0))
  expect_identical(quiet$messages, "")
  shown <- captureFit(notesBorrowing, 3, nStarts = 30, seed = 2, progress = TRUE)
  expect_identical(shown$fit$search$startCriteria, quiet$fit$search$startCriteria)
  # the default is interactive(), which is FALSE here
  expect_identical(captureFit(notesBorrowing, 3, nStarts = 30, seed = 2)$messages, "")
})

test_that("the time left is that of the call's budget, which counts from the call", {
  tuning <- progressTuning
  old <- tuning$style
  on.exit(assign("style", old, envir = tuning), add = TRUE)
  for (style in c("base", if (requireNamespace("cli", quietly = TRUE)) "cli")) {
    assign("style", style, envir = tuning)
    # Two seconds pass before the search, at the criterion of one cluster
    # that the result needs; the starts then take no time.
    clock <- fakeClock()
    criteria <- 0L
    observeSteps(function(step, ...) {
      if (step == "criterion" && (criteria <<- criteria + 1L) == 1L) clock$advance(2)
    })
    got <- captureFit(notesBorrowing, 3, nStarts = 30, timeLimit = 5, seed = 2, progress = TRUE,
                      control = tavikControl(engine = "exact"))
    expect_match(got$messages, "| 3.0 s left", fixed = TRUE, label = style)
    expect_false(grepl("5.0 s left", got$messages, fixed = TRUE), label = style)
    # the bar, after the first start: two of the five seconds spent
    if (style == "base") expect_match(got$messages, "| 3.0 s left |============                  |  40%",
                                      fixed = TRUE)
  }
})
