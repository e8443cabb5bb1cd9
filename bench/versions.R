# Fits of the package before and after its interface moved, read and made
# alike, so that a benchmark can run a baseline revision and the working
# tree side by side: the result's fields (k-means names on top and the
# search's record in `search` now, flat names before) and the search's
# options (in `control` now, arguments of their own before).

# A field of a fit under its old name: "clu", "criterion", "blockMeans",
# "totalCriterion", or one of the search's record such as "nStartsRun".
fitValue <- function(fit, name) {
  moved <- c(clu = "cluster", criterion = "tot.withinss", blockMeans = "centers", totalCriterion = "totss")
  if (is.list(fit$search) && name %in% names(fit$search)) return(fit$search[[name]])
  if (name %in% names(moved) && !is.null(fit[[moved[[name]]]])) return(fit[[moved[[name]]]])
  fit[[name]]
}

# The search's options (strategy, search, ...) as the installed fitTavik()
# takes them.
searchArgs <- function(...) {
  args <- list(...)
  if (!length(args)) return(list())
  if (exists("tavikControl", envir = asNamespace("tavik"))) list(control = args) else args
}

# The options prepareFit() reads for arguments of fitTavik() given by name.
fitOptionsFor <- function(...) {
  ns <- asNamespace("tavik")
  if (exists("fitArgumentOptions", envir = ns)) ns$fitArgumentOptions(...) else ns$fitOptions(list(...))
}

# The arguments of a fit, written in the flat words of the fitting function
# before the move, as the installed fitTavik() takes them: where
# tavikControl() exists, the search's options go into `control` and the
# bounds with their type into `bounds` (none for borderType "none"); the
# network-reading options (n, twoMode, edgeAttr, directed) and the rest stay
# as they are.
fitArgsFor <- function(fitArgs) {
  ns <- asNamespace("tavik")
  if (!exists("tavikControl", envir = ns)) return(fitArgs)
  controlNames <- c("strategy", "search", "perturbShare", "freshShare", "roundSize", "restartRounds",
                    "unitMoves", "engine")
  boundNames <- c("lower", "upper", "diagLower", "diagUpper")
  control <- fitArgs[intersect(names(fitArgs), controlNames)]
  bounds <- fitArgs[intersect(names(fitArgs), boundNames)]
  type <- if (is.null(fitArgs$borderType)) "none" else fitArgs$borderType
  fitArgs <- fitArgs[setdiff(names(fitArgs), c(controlNames, boundNames, "borderType"))]
  if (length(control)) fitArgs$control <- do.call(ns$tavikControl, control)
  if (!identical(tolower(type), "none")) fitArgs$bounds <- do.call(ns$tavikBounds, c(list(type = type), bounds))
  fitArgs
}
