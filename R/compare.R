# Model comparison: fits of one network over several numbers of clusters,
# their criteria side by side, and a plot of the criterion against the
# number of clusters.

#' Compare several numbers of clusters
#'
#' Fits the network once for every number of clusters in `nClu` and returns
#' the criteria side by side. The criterion always falls as clusters are
#' added; look for the number after which it falls only a little (an elbow
#' in the plot). The arguments are those of [fitTavik()] but `start`, the
#' same for every fit; with a `seed`, every fit uses it, and without
#' `nStarts` and `timeLimit` every fit runs the default search (see
#' [fitTavik()], section How long the search runs).
#'
#' @inheritParams fitTavik
#' @param nClu the numbers of clusters to compare: a vector (one mode), or a
#'   list of vectors with one number per mode (several modes, two-mode
#'   networks).
#' @param ... for `compareNClu()`: the options that read the network, as
#'   for [fitTavik()] (`twoMode`, `edgeAttr`, `directed`). For `plot()`:
#'   graphical parameters of [plot.default()].
#' @return A data frame of class `tavikCompare` with one row per element of
#'   `nClu` and columns `nClu` (the clusters per mode, as text), `K` (the
#'   total number of clusters), `criterion`, `shareExplained` (the share of
#'   the criterion of one cluster per mode that the fit explains, see
#'   [shareExplained()]) and `nStartsRun`. Its attribute
#'   `"fits"` holds the fits (objects of class `tavikFit`); the `call` of
#'   each is the call of [fitTavik()] that refits it (the comparison's
#'   arguments with that fit's `nClu`), so that `update()` of a fit refits
#'   that fit. Its `plot()` method draws the criterion against `K`.
#' @seealso [fitTavik()].
#' @examples
#' cmp <- compareNClu(notesBorrowing, 2:5, nStarts = 5, seed = 1)
#' cmp
#' plot(cmp)
#' attr(cmp, "fits")[[2]]$cluster
#' # a fit of the comparison refitted with another seed
#' update(attr(cmp, "fits")[[2]], seed = 2)$tot.withinss
#' @export
compareNClu <- function(network, nClu, weights = NULL, diagonal = "ignore", bounds = NULL,
                        nStarts = NULL, seed = NULL, timeLimit = NULL,
                        parallel = NULL, progress = interactive(), control = tavikControl(), ...,
                        n = NULL) {
  call <- match.call()
  if (missing(network)) stopUser("network is missing.")
  if (missing(nClu)) stopUser("nClu is missing: give the numbers of clusters to compare.")
  candidates <- if (is.list(nClu)) nClu else if (is.numeric(nClu)) as.list(nClu) else
    stopUser("nClu must be a vector of numbers of clusters or a list of them; it is ",
             describeObject(nClu), ".")
  if (!length(candidates)) stopUser("nClu is empty: give at least one number of clusters.")
  options <- fitOptionList(weights, diagonal, bounds, NULL, nStarts, seed, timeLimit, parallel, progress,
                           control, n, list(...), "compareNClu()", names(formals(compareNClu)))
  # Read once for every fit: sparse where the engine takes it, as fitTavik() reads it.
  net <- networkStage(network, options, NULL)
  if (!is.list(nClu)) checkSettingsPerMode(net, options$n)
  # Every fit is checked before the first one runs.
  setups <- lapply(candidates, function(k) {
    setup <- prepareFit(net, k, options)
    setup$userWeights <- weights
    setup$reading <- readingWords(network, options)
    setup
  })
  fits <- lapply(seq_along(setups), function(i) {
    runFit(setups[[i]], refitCall(call, candidates[[i]], nStarts))
  })
  compareTable(fits)
}

# The call of one fit of a comparison: the comparison's call made a call of
# fitTavik() with that fit's nClu (and nStarts as it was taken, as NULL is
# not a number of starts there), so that update() refits that fit alone.
refitCall <- function(call, nClu, nStarts) {
  fun <- call[[1L]]
  call[[1L]] <- if (is.call(fun) && identical(fun[[1L]], as.name("::"))) {
    as.call(list(fun[[1L]], fun[[2L]], as.name("fitTavik")))
  } else as.name("fitTavik")
  call$nClu <- nClu
  if ("nStarts" %in% names(call)) call$nStarts <- nStarts
  call
}

# Single numbers of clusters fit a network of one mode only: say how to give
# settings of several modes rather than refuse each number on its own.
checkSettingsPerMode <- function(net, n) {
  if (net$twoMode) {
    stopUser("nClu gives single numbers of clusters, but network is a two-mode network (",
             net$dims[1L], " rows x ", net$dims[2L], " columns), which needs one number for the rows and ",
             "one for the columns: give a list of c(rows, columns) vectors, one per setting, for example ",
             "nClu = list(c(2, 2), c(3, 2), c(3, 3)).")
  }
  if (length(n) > 1L) {
    example <- function(k) paste0("c(", paste(rep(k, length(n)), collapse = ", "), ")")
    stopUser("nClu gives single numbers of clusters, but n gives the network ", length(n), " modes, ",
             "each with its own clusters: give a list of vectors of ", length(n), " numbers (one per ",
             "mode), one per setting, for example nClu = list(", example(2), ", ", example(3), ").")
  }
}

# The table of a comparison: one row per fit, the fits kept beside it.
compareTable <- function(fits) {
  result <- data.frame(
    nClu = vapply(fits, function(f) paste(f$nClu, collapse = ","), character(1)),
    K = vapply(fits, function(f) sum(f$nClu), integer(1)),
    criterion = vapply(fits, `[[`, numeric(1), "tot.withinss"),
    # Measures of each fit beside its criterion go here, one column each.
    shareExplained = vapply(fits, function(f) as.vector(shareExplained(f)), numeric(1)),
    nStartsRun = vapply(fits, function(f) f$search$nStartsRun, integer(1)),
    stringsAsFactors = FALSE)
  attr(result, "fits") <- fits
  class(result) <- c("tavikCompare", "data.frame")
  result
}

# The columns a comparison needs to stay one (its plot draws them).
compareColumns <- c("nClu", "K", "criterion")

#' @describeIn compareNClu Rows of the comparison with their fits: the
#'   attribute `"fits"` of the result holds the fits of the rows kept, in
#'   their order. A result without the columns `nClu`, `K` and `criterion`
#'   (or not a data frame) is a plain data frame (or vector).
#' @param i,j,drop rows, columns and dropping, as for data frames.
#' @export
`[.tavikCompare` <- function(x, i, j, drop) {
  fits <- attr(x, "fits")
  result <- NextMethod()
  if (!is.data.frame(result) || !all(compareColumns %in% names(result))) {
    if (is.data.frame(result)) {
      attr(result, "fits") <- NULL
      class(result) <- "data.frame"
    }
    return(result)
  }
  # x[i] selects columns; x[i, j] rows i.
  columnsOnly <- nargs() - as.integer(!missing(drop)) < 3L
  index <- stats::setNames(seq_along(fits), row.names(x))
  rows <- if (columnsOnly || missing(i)) index else index[i]
  attr(result, "fits") <- fits[rows]
  result
}

#' @describeIn compareNClu Criterion against the total number of clusters.
#'   The line joins the lowest criterion of every total; settings with the
#'   same total (as `c(2, 3)` and `c(3, 2)` of a two-mode network) sit side
#'   by side around it, and settings of several modes are labelled by their
#'   clusters per mode.
#' @param x a `tavikCompare` object.
#' @param main,xlab,ylab titles, as in [plot.default()].
#' @export
plot.tavikCompare <- function(x, main = "Criterion by number of clusters",
                              xlab = "clusters (all modes)", ylab = "criterion", ...) {
  at <- x$K + sameTotalOffsets(x$K)
  totals <- sort(unique(x$K))
  lowest <- vapply(totals, function(k) {
    rows <- which(x$K == k)
    rows[which.min(x$criterion[rows])]
  }, integer(1))
  graphics::plot(at, x$criterion, type = "n", main = main, xlab = xlab, ylab = ylab, xaxt = "n", ...)
  graphics::lines(at[lowest], x$criterion[lowest])
  graphics::points(at, x$criterion, pch = 19)
  if (any(grepl(",", x$nClu))) {
    graphics::text(at, x$criterion, x$nClu, pos = 3, cex = 0.8, xpd = NA)
  }
  graphics::axis(1, at = totals)
  invisible(x)
}

# Horizontal offsets that set the points of equal totals side by side,
# centred on their total and within 0.4 of it, so that neighbouring totals
# (1 apart) never meet.
sameTotalOffsets <- function(K) {
  offsets <- numeric(length(K))
  for (k in unique(K)) {
    rows <- which(K == k)
    g <- length(rows)
    if (g > 1L) offsets[rows] <- (seq_len(g) - (g + 1) / 2) * min(0.25, 0.8 / (g - 1))
  }
  offsets
}
