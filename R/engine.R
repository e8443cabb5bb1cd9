# The engine of a fit: an object made once per fit by the model stage (see
# modelEngine()), on which the search and the results call their operations:
# runStart() (one start from a partition), problemCriterion() and
# problemMeans() (of a partition), polishBest() (the end of a fit) and
# unitMoveBlocks(). Two classes: "tavikExactEngine", the three exact
# routines, and "tavikSumsEngine", the block-sums engine on a dense or a
# sparse network (taken where the weights are the same within every relation
# and pair of modes). An engine is the prepared problem itself, a list with
# a class, so that it goes to the workers of a cluster as it is; the
# strategies read its fields (M, W, n, nClu, K, diagonal, ...). The methods
# are registered, so that the generics find them wherever they are called
# from (a benchmark's script, say), not only from within the package.

engineChoices <- c("auto", "sums", "exact")

# The engine option checked: the whole vector of choices, as in the usage,
# is the first of them; no option at all (the partition functions) is
# "exact".
checkEngine <- function(engine) {
  if (is.null(engine)) return("exact")
  if (identical(engine, engineChoices)) engine <- engineChoices[1L]
  checkWord(engine, engineChoices, "engine")
}

# Whether the weights option is one the block-sums engine takes: NULL, or
# one number (or one per relation) without dimensions. A full array is not
# inspected for such a structure: it goes to the exact routines.
engineTakesWeights <- function(weights) {
  is.null(weights) || is.numeric(weights) && is.null(dim(weights)) && !is.object(weights)
}

# Whether a fit with these options (the engine option checked) runs on the
# block-sums engine, before the network is read (so that a sparse network
# need never be made dense).
wantsSumsEngine <- function(options) {
  options$engine != "exact" && engineTakesWeights(options$weights)
}

# The engine that runs a fit, "sums" or "exact", from the checked engine
# option and the weights option.
chooseEngine <- function(engine, weights) {
  if (engine == "sums" && !engineTakesWeights(weights)) {
    stopUser("engine is \"sums\", but the block-sums engine takes only weights that are the same ",
             "within each relation (NULL, a single number or one number per relation), and weights ",
             "is an array; use engine = \"auto\" or \"exact\".")
  }
  if (wantsSumsEngine(list(engine = engine, weights = weights))) "sums" else "exact"
}

# The engine's weights, modes x modes x relations, from a weights option it
# takes (checked as the exact weights are, without building their array).
# A two-mode network weighs the cells within each of its modes 0.
engineWeights <- function(weights, net, nModes) {
  if (!is.null(weights)) {
    if (!length(weights) %in% c(1L, net$nRel)) {
      stopUser("weights must be a single number or one number per relation (", net$nRel, "); it has ",
               length(weights), " numbers.")
    }
    # The checks of the exact weights, on a network of one cell.
    prepareWeights(weights, list(dims = c(1L, 1L), nRel = net$nRel, twoMode = FALSE))
  }
  perRelation <- rep_len(if (is.null(weights)) 1 else as.numeric(weights), net$nRel)
  w <- array(rep(perRelation, each = nModes^2), c(nModes, nModes, net$nRel))
  if (net$twoMode) for (m in seq_len(nModes)) w[m, m, ] <- 0
  w
}

# ---- the object ---------------------------------------------------------------

# The fields of every engine, and those the block-sums engine adds: its
# network (`sumsNet`, sharing the dense cube when there is one) and weights
# (`sumsW`), and what its polish needs to build the dense weights of a
# sparse network (`weightsOption`, `shape`).
# (The four bounds, boundNames, are fields of both.)
engineFields <- c("M", "W", "n", "nClu", "K", "nRel", "diagonal", "borderType", "valueExponent",
                  "weightExponent", "engine")
sumsEngineFields <- c("sumsNet", "sumsW", "weightsOption", "shape")

# An engine of `kind` ("exact" or "sums") from its fields, validated.
newEngine <- function(kind, fields) {
  class <- switch(kind, exact = "tavikExactEngine", sums = "tavikSumsEngine")
  validateEngine(structure(c(fields, list(engine = kind)), class = c(class, "tavikEngine")))
}

# An engine holds every field of its class, clusters that add up to K within
# modes of units, and the routines' words: anything else is a fault of the
# model stage.
validateEngine <- function(engine) {
  need <- c(engineFields, boundNames, if (inherits(engine, "tavikSumsEngine")) sumsEngineFields)
  lacking <- setdiff(need, names(engine))
  fault <- if (length(lacking)) paste("no", paste(lacking, collapse = ", ")) else
    if (length(engine$n) != length(engine$nClu) || engine$K != sum(engine$nClu) || any(engine$nClu > engine$n))
      "clusters that do not fit its modes" else
    if (!engine$diagonal %in% c("same", "ignore", "seperate") ||
        !engine$borderType %in% c("none", "inside", "outside")) "an unknown option word"
  if (!is.null(fault)) stop("internal error: the fit's engine has ", fault, ". Please report this.", call. = FALSE)
  engine
}

# The engine of a model: its network `net` (dense cube M, or sparse), the
# exact weights W (NULL where the engine does not need them), units and
# clusters per mode, the routines' diagonal and borderType, the bounds (the
# routines' four, a named list) and the checked engine option and weights
# option. The values, weights and bounds are scaled by one step (see
# scaleModel()).
modelEngine <- function(net, W, n, nClu, diagonal, borderType, bounds, engine, weights) {
  kind <- chooseEngine(engine, weights)
  w <- if (kind == "sums") engineWeights(weights, net, length(n))
  sparse <- net$sparse
  scaled <- scaleModel(if (is.null(sparse)) net$M else unlist(sparse$x, use.names = FALSE),
                       if (is.null(W)) w else W, bounds)
  ve <- scaled$valueExponent
  we <- scaled$weightExponent
  M <- if (ve != 0L && !is.null(net$M)) scaleByPowerOfTwo(net$M, -ve) else net$M
  if (we != 0L && !is.null(W)) W <- scaleByPowerOfTwo(W, -we)
  fields <- c(list(M = M, W = W, n = unname(n), nClu = unname(nClu), K = sum(nClu), nRel = net$nRel,
                   diagonal = diagonal, borderType = borderType), scaled$bounds,
              list(valueExponent = ve, weightExponent = we))
  if (kind == "exact") return(newEngine("exact", fields))
  if (!is.null(sparse) && ve != 0L) sparse$x <- lapply(sparse$x, scaleByPowerOfTwo, -ve)
  newEngine("sums", c(fields, list(sumsNet = if (is.null(sparse)) sumsNetwork(M) else sparse,
                                   sumsW = scaleByPowerOfTwo(w, -we), weightsOption = weights,
                                   shape = net[c("dims", "nRel", "twoMode", "nUnits")])))
}

# Who runs the routines of an engine, for messages.
engineWords <- function(engine) UseMethod("engineWords")
#' @exportS3Method
engineWords.tavikExactEngine <- function(engine) "the routines"
#' @exportS3Method
engineWords.tavikSumsEngine <- function(engine) "the block-sums engine"

# ---- the routines ---------------------------------------------------------------

# Call one of the three routines ("tavik", "critFunction" or "meanByBlocks"),
# or the clustering's first step ("exactStep", see exactStep()), for an
# engine's dense cube and a partition `clu` counted from 0.
runRoutine <- function(problem, routine, clu) {
  p <- problem
  inUserTerms(switch(routine,
    tavik = {
      observeStep("routine", clu = clu)
      tavik(p$M, clu, p$W, p$n, p$nClu, p$diagonal, p$borderType, p$bordersMatLower,
            p$bordersMatUpper, p$bordersSeperateLower, p$bordersSeperateUpper)
    },
    exactStep = {
      observeStep("exactStep", clu = clu)
      exactStep(p$M, clu, p$W, p$n, p$nClu, p$diagonal, p$borderType, p$bordersMatLower,
                p$bordersMatUpper, p$bordersSeperateLower, p$bordersSeperateUpper)
    },
    critFunction = {
      observeStep("criterion", clu = clu)
      critFunction(p$M, clu, p$W, p$K, p$n, p$diagonal, p$borderType, p$bordersMatLower,
                   p$bordersMatUpper, p$bordersSeperateLower, p$bordersSeperateUpper)
    },
    meanByBlocks = meanByBlocks(p$M, clu, p$K, p$n, p$diagonal, p$borderType, p$bordersMatLower,
                                p$bordersMatUpper, p$bordersSeperateLower, p$bordersSeperateUpper),
    stop("runRoutine: no routine \"", routine, "\"")), problem)
}

# Call a routine of the block-sums engine ("clustering", "criterion" or
# "means") for an engine and a partition counted from 0.
# A clustering loop stops once `secondsLeft` have passed (see
# sumsClustering()).
# With `moveWeights` (see runMoveWeights()) the clustering ends with the
# descent by unit moves, fed the sums its last sweep left.
runSums <- function(problem, routine, clu, secondsLeft = Inf, moveWeights = NULL) {
  p <- problem
  bounds <- list(p$borderType, p$bordersMatLower, p$bordersMatUpper, p$bordersSeperateLower,
                 p$bordersSeperateUpper)
  inUserTerms(switch(routine,
    clustering = do.call(sumsClustering, c(list(p$sumsNet, clu, p$sumsW, p$n, p$nClu, p$diagonal), bounds,
                                           list(secondsLeft = secondsLeft, moveWeights = moveWeights))),
    criterion = do.call(sumsCriterion, c(list(p$sumsNet, clu, p$sumsW, p$n, p$nClu, p$diagonal), bounds)),
    means = do.call(sumsMeans, c(list(p$sumsNet, clu, p$K, p$n, p$diagonal), bounds)),
    stop("runSums: no routine \"", routine, "\"")), problem)
}

# ---- the operations -----------------------------------------------------------

# One start from a partition `clu` (counted from 0): the clustering loop,
# then the criterion of the partition it returns, so that the criterion
# reported is that of the partition reported. Returns list(cf, clu, noPass,
# startCf, kept, cut): noPass when the start's criterion was not finite (no
# pass ran; startCf is that criterion), kept when the start was kept because
# the run made it worse, cut when the run was stopped by `secondsLeft`, the
# seconds of the budget left (Inf: none), before it had ended by itself:
# its partition is then that of its last pass, with its own criterion, as
# good a start as any other.
runStart <- function(problem, clu, secondsLeft = Inf) {
  observeStep("start", problem = problem, clu = clu)
  UseMethod("runStart")
}

# The exact routine's loop cannot be stopped between its passes: its runs
# are never cut.
#' @exportS3Method
runStart.tavikExactEngine <- function(problem, clu, secondsLeft = Inf) {
  fit <- runRoutine(problem, "tavik", clu)
  # No pass runs when the starting criterion is not finite: the routine then
  # returns the largest double and an empty partition.
  if (!length(fit$bestClu) || !(fit$bestCf < .Machine$double.xmax)) {
    startCf <- runRoutine(problem, "critFunction", clu)
    return(list(cf = NA_real_, clu = NULL, noPass = TRUE, startCf = startCf, kept = FALSE, cut = FALSE))
  }
  cf <- runRoutine(problem, "critFunction", fit$bestClu)
  keepStartIfBetter(problem, clu, list(cf = cf, clu = fit$bestClu, noPass = FALSE, startCf = NA_real_,
                                       kept = FALSE, cut = FALSE))
}

# The routine's block means are unweighted means of the cells, so with
# unequal weights a pass can raise the weighted criterion: a run may end
# worse than it began. Such a run keeps its starting partition (marked
# `kept`), so that no start, and no step of the search, ever makes a
# partition worse.
keepStartIfBetter <- function(problem, clu, result) {
  startCf <- runRoutine(problem, "critFunction", clu)
  if (is.finite(startCf) && !(result$cf <= startCf)) {
    result$cf <- startCf
    result$clu <- as.integer(clu)
    result$kept <- TRUE
  }
  result
}

# The engine's start: its clustering loop (which reports the start's own
# criterion), the criterion of the partition it returns at its own block
# means, the start kept when the run made it worse, and the descent by unit
# moves where the engine has blocks for them, unless the budget cut the run
# or is spent.
#' @exportS3Method
runStart.tavikSumsEngine <- function(problem, clu, secondsLeft = Inf) {
  began <- now()
  moveWeights <- runMoveWeights(problem)
  fit <- runSums(problem, "clustering", clu, secondsLeft, moveWeights)
  startCf <- fit$startCf
  cut <- isTRUE(fit$cut)
  if (!length(fit$bestClu) || !(fit$bestCf < .Machine$double.xmax)) {
    return(list(cf = NA_real_, clu = NULL, noPass = TRUE, startCf = startCf, kept = FALSE, cut = cut))
  }
  # The run scores the partition it returns as the criterion routine does.
  cf <- fit$bestOwnCf
  if (is.finite(startCf) && !(cf <= startCf)) {
    return(list(cf = startCf, clu = as.integer(clu), noPass = FALSE, startCf = NA_real_, kept = TRUE,
                cut = cut))
  }
  result <- list(cf = cf, clu = fit$bestClu, noPass = FALSE, startCf = NA_real_, kept = FALSE, cut = cut)
  if (is.null(problem$unitMoveBlocks) || cut) return(result)
  # A run that ended by itself as the budget ran out is cut before its moves.
  if (now() - began >= secondsLeft) {
    result$cut <- TRUE
    return(result)
  }
  # A one-mode run made its descent and scored it (it runs whenever the
  # run is neither cut nor kept and its clock is not spent, so whenever
  # the test above lets it); otherwise the descent is made here.
  if (!is.null(moveWeights) && !is.na(fit$moves)) {
    moved <- list(clu = fit$movedClu, moves = fit$moves)
    if (!moved$moves) return(result)
    movedCf <- fit$movedCf
  } else {
    moved <- descendByUnitMoves(problem, fit$bestClu)
    if (!moved$moves) return(result)
    movedCf <- runSums(problem, "criterion", moved$clu)
  }
  if (movedCf < cf) {
    result$cf <- movedCf
    result$clu <- moved$clu
  }
  result
}

# The weights of the one-mode descent that the engine's clustering makes
# itself at the end of each run (see descendByUnitMoves()), or NULL where
# the engine makes no moves or its network has two modes.
runMoveWeights <- function(problem) {
  b <- problem$unitMoveBlocks
  if (is.null(b) || length(problem$n) != 1L) return(NULL)
  as.numeric(b$w)
}

# The criterion of a partition (counted from 0) at its own block means, as
# the engine's starts score it.
problemCriterion <- function(problem, clu) UseMethod("problemCriterion")
#' @exportS3Method
problemCriterion.tavikExactEngine <- function(problem, clu) runRoutine(problem, "critFunction", clu)
#' @exportS3Method
problemCriterion.tavikSumsEngine <- function(problem, clu) runSums(problem, "criterion", clu)

# The block means of a partition: by the exact routine wherever the engine
# holds the dense cube, else by the block-sums engine.
problemMeans <- function(problem, clu) UseMethod("problemMeans")
#' @exportS3Method
problemMeans.tavikExactEngine <- function(problem, clu) runRoutine(problem, "meanByBlocks", clu)
#' @exportS3Method
problemMeans.tavikSumsEngine <- function(problem, clu) {
  if (!is.null(problem$M)) return(problemMeans(asExactEngine(problem), clu))
  runSums(problem, "means", clu)
}

# The exact engine over a block-sums engine's dense cube and weights (the
# same model, the same scaling).
asExactEngine <- function(problem) {
  exact <- problem[setdiff(names(problem), c(sumsEngineFields, "engine", "unitMoveBlocks"))]
  newEngine("exact", exact)
}

# The engine of the criterion of one cluster per mode: the same network,
# weights and diagonal, no bounds; by the exact routine wherever the dense
# cube is held, so that no dense copy is made of a sparse network.
oneClusterEngine <- function(problem) {
  one <- withoutBounds(problem)
  one$nClu <- rep(1L, length(problem$n))
  one$K <- length(problem$n)
  one$unitMoveBlocks <- NULL
  if (inherits(one, "tavikSumsEngine") && !is.null(one$M)) asExactEngine(one) else validateEngine(one)
}

# polishBest(), the end of a fit on an engine, is in polish.R.

# The dense units x units x relations cube of the engine's sparse network.
denseCube <- function(sparse) {
  observeStep("dense")
  N <- sparse$nUnits
  R <- length(sparse$x)
  cube <- array(0, c(N, N, R))
  for (r in seq_len(R)) {
    p <- sparse$p[[r]]
    cols <- rep.int(seq_len(N), diff(p))
    cube[cbind(sparse$i[[r]] + 1L, cols, r)] <- sparse$x[[r]]
  }
  cube
}
