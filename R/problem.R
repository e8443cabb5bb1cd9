# A fit's problem: the network, its modes, clusters, weights, diagonal and
# bounds checked in the user's terms and put in the routines' terms, the
# options of the starts and the search checked beside them, and runRoutine(),
# which calls a routine for a prepared problem.

# Everything the routines need, checked in the user's terms. `options` is a
# named list with the fit's options (see fitDefaults); those of the network
# and the model are used here: n, weights, diagonal, borderType, lower,
# upper, diagLower, diagUpper, start, twoMode, edgeAttr and directed. `network` may
# already be the result of prepareNetwork() (several fits of one network).
# `startArg` names the partition in messages.
prepareModel <- function(network, nClu, options, startArg = "start", needWeights = TRUE,
                         strategy = NULL) {
  # Callers that set up a model without the network options get edge lists
  # read as directed.
  directed <- if ("directed" %in% names(options)) options$directed else TRUE
  weightsGiven <- !is.null(options$weights) && !(is.numeric(options$weights) && is.null(dim(options$weights)))
  # A fit's memory is checked before the network's cube is made, with no
  # clusters counted yet; once they are known, again before the weights.
  guard <- if (!is.null(strategy)) function(nUnits, nRel, copied) {
    checkMemory(memoryNeeded(nUnits, nRel, 0, strategy = strategy, weightsGiven = weightsGiven,
                             networkCopied = copied), memoryAvailable())
  }
  net <- if (inherits(network, "tavikNetwork")) network else
    structure(prepareAnyNetwork(network, options, directed, guard), class = "tavikNetwork")
  n <- checkModeSizes(options$n, net$nUnits, net$twoMode, net$dims)
  nModes <- length(n)
  # Modes are named by n, else by nClu, else "rows" and "columns" of a
  # two-mode network or "mode1", "mode2", ...
  usable <- function(x) !is.null(x) && length(x) == nModes && !anyNA(x) && all(x != "")
  modeNames <- if (usable(names(n))) names(n) else if (usable(names(nClu))) names(nClu) else
    if (net$twoMode) net$modeNames else paste0("mode", seq_len(nModes))
  labels <- NULL
  if (!is.null(options$start)) {
    labels <- checkStartLabels(asPartitionForm(options$start), n, modeNames, net$unitNames, startArg)
  }
  if (is.null(nClu)) {
    if (is.null(labels)) {
      stopUser("nClu is missing: give the number of clusters",
               if (nModes > 1L) " of each mode" else "", ".")
    }
    nClu <- checkImpliedClusterCounts(attr(labels, "nClu"), n, modeNames, startArg)
  }
  nClu <- checkClusterCounts(nClu, n, modeNames)
  if (!is.null(labels)) checkStartRange(labels, nClu, modeNames, net$unitNames, n, startArg)
  diagonal <- modelDiagonal(options$diagonal, net$twoMode)
  borderType <- checkWord(options$borderType, c("none", "inside", "outside"), "borderType")
  if (!is.null(strategy) && is.null(net$sparse)) {
    checkFitMemory(net, sum(nClu), nModes, strategy, weightsGiven)
  }
  W <- if (needWeights && is.null(net$sparse)) prepareWeights(options$weights, net)
  labelsOfClusters <- clusterLabels(nClu, modeNames)
  bounds <- prepareBounds(options, borderType, diagonal, nClu, net, labelsOfClusters)
  problem <- scaleProblem(c(list(M = net$M, W = W, n = unname(n), nClu = unname(nClu), K = sum(nClu),
                                 diagonal = diagonal, borderType = borderType), bounds$routine))
  problem <- withEngine(problem, net, options)
  weights <- options$weights
  list(net = net, n = stats::setNames(n, modeNames), nClu = stats::setNames(nClu, modeNames),
       modeNames = modeNames, clusterLabels = labelsOfClusters, problem = problem,
       first = if (!is.null(labels)) toRoutineClu(labels, nClu),
       options = list(diagonal = diagonal, borderType = borderType, lower = bounds$user$lower,
                      upper = bounds$user$upper, diagLower = bounds$user$diagLower,
                      diagUpper = bounds$user$diagUpper, engine = checkEngine(options$engine),
                      weights = if (is.null(weights) || is.numeric(weights) && is.null(dim(weights))) weights
                      else "array"))
}

# The diagonal option in the routines' words. "separate" is the same as
# "seperate", the routines' spelling. A two-mode network has no cell of a
# unit with itself, so "ignore" and "same" mean the same there and run as
# "same"; asking for diagonal means of their own is refused.
modelDiagonal <- function(x, twoMode) {
  given <- x
  if (is.character(x) && length(x) == 1L && !is.na(x) && tolower(x) == "separate") x <- "seperate"
  diagonal <- checkWord(x, c("same", "ignore", "seperate"), "diagonal")
  if (!twoMode) return(diagonal)
  if (diagonal == "seperate") {
    stopUser("diagonal is \"", given, "\", but a two-mode network has no cells of a unit with ",
             "itself; leave diagonal out (or give \"ignore\" or \"same\", which mean the same here).")
  }
  "same"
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

# prepareModel() and the options of the starts and the search, checked in
# the order of fitTavik()'s arguments.
prepareFit <- function(network, nClu, options) {
  choices <- strategyChoices
  # The memory guard counts the starts' profiles unless the strategy (checked
  # below, in its turn) plainly needs none.
  loose <- options$strategy
  loose <- if (is.character(loose) && length(loose) == 1L && loose %in% choices) loose else choices[1L]
  model <- prepareModel(network, nClu, options, strategy = loose)
  nStarts <- checkCount(options$nStarts, "nStarts")
  timeLimit <- checkTimeLimit(options$timeLimit)
  seed <- checkSeed(options$seed)
  # The whole vector of choices, as in the usage, is the first of them.
  strategy <- options$strategy
  if (identical(strategy, choices)) strategy <- choices[1L]
  strategy <- checkWord(strategy, choices, "strategy")
  search <- checkFlag(options$search, "search")
  perturbShare <- checkPerturbShare(options$perturbShare)
  freshShare <- checkShare(options$freshShare, "freshShare")
  roundSize <- checkCount(options$roundSize, "roundSize")
  restartRounds <- checkRestartRounds(options$restartRounds)
  backend <- prepareBackend(options$parallel)
  progress <- checkFlag(options$progress, "progress")
  unitMoves <- checkFlag(options$unitMoves, "unitMoves")
  model$problem$unitMoveBlocks <- unitMoveBlocks(model$problem, unitMoves)
  # Only modes of two or more clusters can be perturbed.
  searching <- search && freshShare < 1 && any(model$problem$nClu >= 2L)
  model$run <- list(nStarts = nStarts, timeLimit = timeLimit, seed = seed, backend = backend,
                    progress = progress && nStarts > 1L, strategy = strategy, search = searching,
                    perturbShare = perturbShare, freshShare = freshShare, roundSize = roundSize,
                    restartRounds = restartRounds)
  model$searchOptions <- list(strategy = strategy, search = search, perturbShare = perturbShare,
                              freshShare = freshShare, roundSize = roundSize, restartRounds = restartRounds,
                              unitMoves = unitMoves)
  # The temporaries of the set-up must not hold memory while a routine
  # makes its transposed copies.
  releaseMemory(length(model$problem$M))
  model
}

# Call one of the three routines ("tavik", "critFunction" or "meanByBlocks")
# for a prepared problem and a partition `clu` counted from 0.
runRoutine <- function(problem, routine, clu) {
  p <- problem
  inUserTerms(switch(routine,
    tavik = tavik(p$M, clu, p$W, p$n, p$nClu, p$diagonal, p$borderType, p$bordersMatLower,
                  p$bordersMatUpper, p$bordersSeperateLower, p$bordersSeperateUpper),
    critFunction = critFunction(p$M, clu, p$W, p$K, p$n, p$diagonal, p$borderType, p$bordersMatLower,
                                p$bordersMatUpper, p$bordersSeperateLower, p$bordersSeperateUpper),
    meanByBlocks = meanByBlocks(p$M, clu, p$K, p$n, p$diagonal, p$borderType, p$bordersMatLower,
                                p$bordersMatUpper, p$bordersSeperateLower, p$bordersSeperateUpper),
    stop("runRoutine: no routine \"", routine, "\"")), problem)
}

# An allocation that fails inside a routine reaches R as a bare
# "std::bad_alloc": say instead what ran out of memory, in the user's terms.
inUserTerms <- function(expr, problem) {
  tryCatch(expr, error = function(e) {
    if (!inherits(e, "std::bad_alloc") && !identical(conditionMessage(e), "std::bad_alloc")) stop(e)
    nRel <- dim(problem$M)[3L]
    stopUser("the routines ran out of memory for a network of ", sum(problem$n), " units, ", nRel,
             if (nRel == 1L) " relation" else " relations", " and ", problem$K,
             " clusters (their working copies of the network and the weights need about ",
             formatBytes(2 * 8 * (length(problem$M) + length(problem$W))),
             "); free memory, or fit a smaller network or fewer clusters.")
  })
}
