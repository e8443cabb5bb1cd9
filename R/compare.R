# Model comparison: fits of one network over several numbers of clusters,
# their criteria side by side, and a plot of the criterion against the
# number of clusters.

#' Compare several numbers of clusters
#'
#' Fits the network once for every number of clusters in `nClu` and returns
#' the criteria side by side. The criterion always falls as clusters are
#' added; look for the number after which it falls only a little (an elbow
#' in the plot).
#'
#' @inheritParams fitTavik
#' @param nClu the numbers of clusters to compare: a vector (one mode), or a
#'   list of vectors with one number per mode (several modes, two-mode
#'   networks).
#' @param ... for `compareNClu()`: further arguments of [fitTavik()] (all but
#'   `start`), the same for every fit; with a `seed`, every fit uses it. For
#'   `plot()`: graphical parameters of [plot.default()].
#' @return A data frame of class `tavikCompare` with one row per element of
#'   `nClu` and columns `nClu` (the clusters per mode, as text), `K` (the
#'   total number of clusters), `criterion` and `nStartsRun`. Its attribute
#'   `"fits"` holds the fits (objects of class `tavikFit`). Its `plot()`
#'   method draws the criterion against `K`.
#' @seealso [fitTavik()].
#' @examples
#' cmp <- compareNClu(notesBorrowing, 2:5, nStarts = 5, seed = 1)
#' cmp
#' plot(cmp)
#' attr(cmp, "fits")[[2]]$clu
#' @export
compareNClu <- function(network, nClu, ..., twoMode = NULL, edgeAttr = NULL) {
  call <- match.call()
  if (missing(network)) stopUser("network is missing.")
  if (missing(nClu)) stopUser("nClu is missing: give the numbers of clusters to compare.")
  args <- list(...)
  # The options of fitTavik() but the partition and those compareNClu()
  # takes itself.
  allowed <- setdiff(names(fitDefaults), c("start", "twoMode", "edgeAttr"))
  if (length(args) && (is.null(names(args)) || any(names(args) == ""))) {
    stopUser("compareNClu(): the arguments after nClu must be named, as in fitTavik().")
  }
  unknown <- setdiff(names(args), allowed)
  if (length(unknown)) {
    stopUser("compareNClu() has no argument ", quoteWords(unknown[1L]),
             if (unknown[1L] == "start") " (a starting partition fixes the number of clusters)" else "",
             "; the arguments of fitTavik() it takes are ", quoteWords(allowed), ".")
  }
  candidates <- if (is.list(nClu)) nClu else if (is.numeric(nClu)) as.list(nClu) else
    stopUser("nClu must be a vector of numbers of clusters or a list of them; it is ",
             describeObject(nClu), ".")
  if (!length(candidates)) stopUser("nClu is empty: give at least one number of clusters.")
  # nStarts = NULL asks for the default number of starts.
  if ("nStarts" %in% names(args) && is.null(args[["nStarts"]])) {
    args <- args[names(args) != "nStarts"]
  }
  options <- fitOptions(c(args, list(twoMode = twoMode, edgeAttr = edgeAttr)))
  net <- structure(prepareNetwork(network, twoMode, edgeAttr), class = "tavikNetwork")
  # Every fit is checked before the first one runs.
  setups <- lapply(candidates, function(k) prepareFit(net, k, options))
  fits <- lapply(setups, runFit, call = call)
  result <- data.frame(
    nClu = vapply(fits, function(f) paste(f$nClu, collapse = ","), character(1)),
    K = vapply(fits, function(f) sum(f$nClu), integer(1)),
    criterion = vapply(fits, `[[`, numeric(1), "criterion"),
    nStartsRun = vapply(fits, `[[`, integer(1), "nStartsRun"),
    stringsAsFactors = FALSE)
  attr(result, "fits") <- fits
  class(result) <- c("tavikCompare", "data.frame")
  result
}

#' @describeIn compareNClu Criterion against the total number of clusters.
#' @param x a `tavikCompare` object.
#' @param main,xlab,ylab titles, as in [plot.default()].
#' @export
plot.tavikCompare <- function(x, main = "Criterion by number of clusters",
                              xlab = "clusters (all modes)", ylab = "criterion", ...) {
  graphics::plot(x$K, x$criterion, type = "b", pch = 19, main = main, xlab = xlab, ylab = ylab,
                 xaxt = "n", ...)
  graphics::axis(1, at = x$K, labels = if (any(grepl(",", x$nClu))) x$nClu else x$K)
  invisible(x)
}
