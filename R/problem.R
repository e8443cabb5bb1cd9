# A fit in stages: the network stage reads and builds the network,
# the model stage puts its modes, clusters, weights, diagonal, bounds and
# scaling in the routines' terms and makes the fit's engine (modelEngine()),
# and the search's options are checked beside them. prepareModel() and
# prepareFit() compose the stages.

# Everything the routines need, checked in the user's terms. `options` is a
# named list with the fit's options (see fitTavik()); those of the network
# and the model are used here: n, weights, diagonal, borderType, lower,
# upper, diagLower, diagUpper, start, twoMode, edgeAttr, directed and
# engine. `network` may already be built (builtNetwork(), for several fits
# of one network). `startArg` names the partition in messages;
# `strategy`, checked, is that of the fit's starts (NULL for no fit, whose
# memory is not guarded).
prepareModel <- function(network, nClu, options, startArg = "start", needWeights = TRUE,
                         strategy = NULL) {
  options$engine <- checkEngine(options$engine)
  net <- networkStage(network, options, strategy)
  modelStage(net, nClu, options, startArg, needWeights, strategy)
}

# Whether the weights option is a full array given by the user (which the
# memory guard counts).
weightsGiven <- function(weights) {
  !is.null(weights) && !(is.numeric(weights) && is.null(dim(weights)))
}

# The network stage: the network read and validated (asTavikNetwork()),
# then built dense or sparse as the engine wants it. Before a dense build
# the whole fit's memory is checked, with no clusters counted yet (they are
# counted once known, see checkFitMemory()); a sparse build needs no such
# check. A network built already (several fits of one network, see
# builtNetwork()) is taken as it is.
networkStage <- function(network, options, strategy) {
  if (inherits(network, "tavikBuiltNetwork")) return(network)
  # Callers that set up a model without the network options get edge lists
  # read as directed.
  directed <- if ("directed" %in% names(options)) options$directed else TRUE
  net <- asTavikNetwork(network, twoMode = options$twoMode, edgeAttr = options$edgeAttr, directed = directed)
  if (networkBuild(net, if (wantsSumsEngine(options)) "sums" else "exact") == "sparse") {
    return(builtNetwork(buildSparse(net)))
  }
  checkDenseConversion(net)
  if (!is.null(strategy)) {
    checkMemory(memoryNeeded(net$nUnits, net$nRel, 0, strategy = strategy,
                             weightsGiven = weightsGiven(options$weights), networkCopied = denseCopied(net)),
                memoryAvailable())
  }
  builtNetwork(buildDense(net))
}

# A network built for the routines (what buildDense() or buildSparse()
# returns), marked so that the fits that share it take it as it is.
builtNetwork <- function(built) {
  structure(built, class = "tavikBuiltNetwork")
}

# The modes of a network: units per mode (named) from the option n.
# Modes are named by n, else by nClu, else "rows" and "columns" of a
# two-mode network or "mode1", "mode2", ...
modelModes <- function(net, n, nClu) {
  n <- checkModeSizes(n, net$nUnits, net$twoMode, net$dims)
  nModes <- length(n)
  usable <- function(x) !is.null(x) && length(x) == nModes && !anyNA(x) && all(x != "")
  modeNames <- if (usable(names(n))) names(n) else if (usable(names(nClu))) names(nClu) else
    if (net$twoMode) net$modeNames else paste0("mode", seq_len(nModes))
  stats::setNames(n, modeNames)
}

# The clusters of every mode and the given partition (labels per mode, or
# NULL): nClu as given, else as the partition implies.
modelClusters <- function(net, n, nClu, start, startArg) {
  modeNames <- names(n)
  labels <- NULL
  if (!is.null(start)) {
    labels <- checkStartLabels(asPartitionForm(start), unname(n), modeNames, net$unitNames, startArg)
  }
  if (is.null(nClu)) {
    if (is.null(labels)) {
      stopUser("nClu is missing: give the number of clusters",
               if (length(n) > 1L) " of each mode" else "", ".")
    }
    nClu <- checkImpliedClusterCounts(attr(labels, "nClu"), unname(n), modeNames, startArg)
  }
  nClu <- checkClusterCounts(nClu, unname(n), modeNames)
  if (!is.null(labels)) checkStartRange(labels, nClu, modeNames, net$unitNames, unname(n), startArg)
  list(nClu = stats::setNames(nClu, modeNames), labels = labels)
}

# The model stage: modes, clusters, diagonal, bounds, weights, scaling and
# the engine of a read network; with a strategy, the whole fit's memory is
# checked before the weights are made.
modelStage <- function(net, nClu, options, startArg, needWeights, strategy) {
  n <- modelModes(net, options$n, nClu)
  clusters <- modelClusters(net, n, nClu, options$start, startArg)
  nClu <- clusters$nClu
  diagonal <- modelDiagonal(options$diagonal, net$twoMode)
  borderType <- checkWord(options$borderType, c("none", "inside", "outside"), "borderType")
  if (!is.null(strategy) && is.null(net$sparse)) {
    checkFitMemory(net, sum(nClu), length(n), strategy, weightsGiven(options$weights))
  }
  W <- if (needWeights && is.null(net$sparse)) prepareWeights(options$weights, net)
  labelsOfClusters <- clusterLabels(unname(nClu), names(n))
  bounds <- prepareBounds(options, borderType, diagonal$routine, unname(nClu), net, labelsOfClusters)
  engine <- modelEngine(net, W, n, nClu, diagonal$routine, borderType, bounds$routine, options$engine,
                        options$weights)
  weights <- options$weights
  newModel(list(net = net, n = n, nClu = nClu, modeNames = names(n), clusterLabels = labelsOfClusters,
                problem = engine, first = if (!is.null(clusters$labels)) toRoutineClu(clusters$labels, nClu),
                options = list(diagonal = diagonal$given, borderType = borderType, lower = bounds$user$lower,
                               upper = bounds$user$upper, diagLower = bounds$user$diagLower,
                               diagUpper = bounds$user$diagUpper, engine = options$engine,
                               weights = if (is.null(weights) || is.numeric(weights) && is.null(dim(weights)))
                                 weights else "array")))
}

# A model: its fields fixed by the validator, the engine among them.
modelFields <- c("net", "n", "nClu", "modeNames", "clusterLabels", "problem", "first", "options")

newModel <- function(fields) {
  lacking <- setdiff(modelFields, names(fields))
  if (length(lacking) || !inherits(fields$problem, "tavikEngine") || !identical(names(fields$n), fields$modeNames) ||
      !identical(names(fields$nClu), fields$modeNames)) {
    stop("internal error: the fit's model is malformed", if (length(lacking)) paste0(" (no ", lacking[1L], ")"),
         ". Please report this.", call. = FALSE)
  }
  fields
}

# The diagonal option: the word given (in lower case, as the fit records and
# prints it) and the routines' word. "separate" is the same as "seperate",
# the routines' spelling; messages list both. A two-mode network has no cell
# of a unit with itself, so "ignore" and "same" mean the same there and run
# as "same"; asking for diagonal means of their own is refused.
modelDiagonal <- function(x, twoMode) {
  given <- checkWord(x, c("same", "ignore", "seperate", "separate"), "diagonal")
  diagonal <- if (given == "separate") "seperate" else given
  if (!twoMode) return(list(given = given, routine = diagonal))
  if (diagonal == "seperate") {
    stopUser("diagonal is \"", x, "\", but a two-mode network has no cells of a unit with ",
             "itself; leave diagonal out (or give \"ignore\" or \"same\", which mean the same here).")
  }
  list(given = "same", routine = "same")
}

# The memory a fit still needs once its network's cube is held, against
# what the process may still use: the garbage of the conversion is
# collected first, so that it is not counted as in use.
checkFitMemory <- function(net, K, nModes, strategy, weightsGiven) {
  releaseMemory(as.numeric(net$nUnits)^2 * net$nRel)
  needed <- memoryNeeded(net$nUnits, net$nRel, K, nModes, strategy, weightsGiven, networkCopied = FALSE)
  checkMemory(needed, memoryAvailable(),
              what = paste0(sub("^the network, its weights", "the weights", attr(needed, "what")),
                            ", beside the network's cube already made"))
}

# The strategy of the starts checked: the whole vector of choices, as in
# the usage, is the first of them.
checkStrategy <- function(strategy) {
  choices <- strategyChoices
  if (identical(strategy, choices)) strategy <- choices[1L]
  checkWord(strategy, choices, "strategy")
}

# A fit's model (prepareModel()) and the options of its starts and its
# search. The strategy is checked first, as the memory guard of the model
# counts the starts' profiles by it; the others in the order of fitTavik()'s
# arguments.
prepareFit <- function(network, nClu, options) {
  strategy <- checkStrategy(options$strategy)
  model <- prepareModel(network, nClu, options, strategy = strategy)
  model <- c(model, searchStage(options, model$problem, strategy))
  model$problem$unitMoveBlocks <- unitMoveBlocks(model$problem, model$searchOptions$unitMoves)
  # The temporaries of the set-up must not hold memory while a routine
  # makes its transposed copies.
  releaseMemory(length(model$problem$M))
  model
}

# The options of the starts and the search, checked: `run`, as the search
# takes them, and `searchOptions`, as the fit records them.
searchStage <- function(options, problem, strategy) {
  # No count, no budget and no start: the search that ends once it has
  # stopped gaining (see defaultSearch).
  adaptive <- is.null(options$nStarts) && is.null(options$timeLimit) && is.null(options$start)
  nStarts <- checkCount(options$nStarts %||% defaultStarts(options$start, options$timeLimit), "nStarts")
  # One cluster per mode has one partition: nothing to search for.
  if (adaptive && all(problem$nClu == 1L)) nStarts <- 1L
  timeLimit <- checkTimeLimit(if (adaptive) defaultSearch$seconds else options$timeLimit)
  # The stages of a fit run by the tests and benchmarks may leave it out.
  stopRounds <- checkRestartRounds(options$stopRounds %||% formals(tavikControl)$stopRounds, "stopRounds")
  seed <- checkSeed(options$seed)
  search <- checkFlag(options$search, "search")
  perturbShare <- checkPerturbShare(options$perturbShare)
  freshShare <- checkShare(options$freshShare, "freshShare")
  roundSize <- checkCount(options$roundSize, "roundSize")
  restartRounds <- checkRestartRounds(options$restartRounds)
  backend <- prepareBackend(options$parallel)
  progress <- checkFlag(options$progress, "progress")
  unitMoves <- checkFlag(options$unitMoves, "unitMoves")
  # Callers that set up a fit without the control's polish polish.
  polish <- if (is.null(options$polish)) TRUE else checkFlag(options$polish, "polish")
  # Only modes of two or more clusters can be perturbed.
  searching <- search && freshShare < 1 && any(problem$nClu >= 2L)
  list(run = list(nStarts = nStarts, timeLimit = timeLimit, seed = seed, backend = backend,
                  progress = progress && nStarts > 1L, strategy = strategy, search = searching,
                  perturbShare = perturbShare, freshShare = freshShare, roundSize = roundSize,
                  restartRounds = restartRounds, stopRounds = if (adaptive) stopRounds else Inf,
                  atScale = atScale(problem)),
       searchOptions = list(strategy = strategy, search = search, perturbShare = perturbShare,
                            freshShare = freshShare, roundSize = roundSize, restartRounds = restartRounds,
                            unitMoves = unitMoves, stopRounds = stopRounds, polish = polish))
}
