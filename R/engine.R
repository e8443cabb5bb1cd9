# The engine of a fit: which one runs the starts (the block-sums engine
# where the weights are the same within every relation and pair of modes,
# else the exact routines), a start run by the block-sums engine, its block
# means, and the exact polish that ends such a fit whenever the dense
# network fits in memory.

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

# Whether a fit with these options runs on the block-sums engine, before the
# network is read (so that a sparse network need never be made dense).
wantsSumsEngine <- function(options) {
  engine <- checkEngine(options$engine)
  engine != "exact" && engineTakesWeights(options$weights)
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

# The problem with its engine: problem$engine is "sums" or "exact"; a sums
# problem holds the engine's network (`sumsNet`, sharing the dense cube when
# there is one) and weights (`sumsW`), scaled as the problem is. A sparse
# network has no dense cube: its values are scaled here.
withEngine <- function(problem, net, options) {
  engine <- checkEngine(options$engine)
  takes <- engineTakesWeights(options$weights)
  if (engine == "sums" && !takes) {
    stopUser("engine is \"sums\", but the block-sums engine takes only weights that are the same ",
             "within each relation (NULL, a single number or one number per relation), and weights ",
             "is an array; use engine = \"auto\" or \"exact\".")
  }
  problem$engine <- if (engine == "exact" || !takes) "exact" else "sums"
  if (problem$engine == "exact") return(problem)
  w <- engineWeights(options$weights, net, length(problem$n))
  if (is.null(net$sparse)) {
    problem$sumsNet <- sumsNetwork(problem$M)
    problem$sumsW <- scaleByPowerOfTwo(w, -problem$weightExponent)
    return(problem)
  }
  pick <- function(x) {
    e <- binaryExponent(x)
    if (abs(e) > scaleLimit) e else 0L
  }
  sparse <- net$sparse
  problem$valueExponent <- pick(unlist(sparse$x, use.names = FALSE))
  problem$weightExponent <- pick(w)
  if (problem$valueExponent != 0L) {
    sparse$x <- lapply(sparse$x, scaleByPowerOfTwo, -problem$valueExponent)
    for (b in c("bordersMatLower", "bordersMatUpper", "bordersSeperateLower", "bordersSeperateUpper")) {
      if (!is.null(problem[[b]])) problem[[b]] <- scaleByPowerOfTwo(problem[[b]], -problem$valueExponent)
    }
  }
  problem$sumsNet <- sparse
  problem$sumsW <- scaleByPowerOfTwo(w, -problem$weightExponent)
  problem$nRel <- net$nRel
  problem
}

# Call an engine routine ("clustering", "criterion" or "means") for a sums
# problem and a partition counted from 0.
runSums <- function(problem, routine, clu) {
  p <- problem
  bounds <- list(p$borderType, p$bordersMatLower, p$bordersMatUpper, p$bordersSeperateLower,
                 p$bordersSeperateUpper)
  tryCatch(switch(routine,
    clustering = do.call(sumsClustering, c(list(p$sumsNet, clu, p$sumsW, p$n, p$nClu, p$diagonal), bounds)),
    criterion = do.call(sumsCriterion, c(list(p$sumsNet, clu, p$sumsW, p$n, p$nClu, p$diagonal), bounds)),
    means = do.call(sumsMeans, c(list(p$sumsNet, clu, p$K, p$n, p$diagonal), bounds)),
    stop("runSums: no routine \"", routine, "\"")), error = function(e) {
      if (!inherits(e, "std::bad_alloc") && !identical(conditionMessage(e), "std::bad_alloc")) stop(e)
      nRel <- dim(p$sumsW)[3L]
      stopUser("the block-sums engine ran out of memory for a network of ", sum(p$n), " units, ", nRel,
               if (nRel == 1L) " relation" else " relations", " and ", p$K,
               " clusters; free memory, or fit a smaller network or fewer clusters.")
    })
}

# One start by the block-sums engine, as runStart() runs one by the exact
# routines: the engine's clustering loop, the criterion of the partition it
# returns at its own block means, and the start kept when the run made it
# worse.
runSumsStart <- function(problem, clu) {
  fit <- runSums(problem, "clustering", clu)
  startCf <- fit$startCf
  if (!length(fit$bestClu) || !(fit$bestCf < .Machine$double.xmax)) {
    return(list(cf = NA_real_, clu = NULL, noPass = TRUE, startCf = startCf, kept = FALSE))
  }
  cf <- runSums(problem, "criterion", fit$bestClu)
  if (is.finite(startCf) && !(cf <= startCf)) {
    return(list(cf = startCf, clu = as.integer(clu), noPass = FALSE, startCf = NA_real_, kept = TRUE))
  }
  result <- list(cf = cf, clu = fit$bestClu, noPass = FALSE, startCf = NA_real_, kept = FALSE)
  if (is.null(problem$unitMoveBlocks)) return(result)
  moved <- descendByUnitMoves(problem, fit$bestClu)
  if (!moved$moves) return(result)
  movedCf <- runSums(problem, "criterion", moved$clu)
  if (movedCf < cf) {
    result$cf <- movedCf
    result$clu <- moved$clu
  }
  result
}

# The criterion of a partition: by the engine on a sums problem, else by
# the exact routine.
problemCriterion <- function(problem, clu) {
  if (identical(problem$engine, "sums")) return(runSums(problem, "criterion", clu))
  runRoutine(problem, "critFunction", clu)
}

# The block means of a partition: by the engine when the problem has no
# dense cube, else by the exact routine.
problemMeans <- function(problem, clu) {
  if (is.null(problem$M)) return(runSums(problem, "means", clu))
  runRoutine(problem, "meanByBlocks", clu)
}

# The dense copies of a network of nUnits units and nRel relations that a
# fit's polish holds at its peak: the cube and the weights (as built and as
# scaled), and the transposed copy of each that the routines make. A polish
# of 6000 units peaked at 5.2 times the cube's size; at 4 copies a polish of
# 20,000 units on a machine with 14 GB available was killed for lack of memory.
denseCopies <- 6

# Whether the dense network, its weights and the routines' copies fit in
# the memory the system can give and in this process's address space.
denseFitsInMemory <- function(nUnits, nRel, copies = denseCopies) {
  bytes <- 8 * as.numeric(nUnits)^2 * nRel * copies
  avail <- availableMemory()
  limit <- addressSpaceLimit()
  (is.na(avail) || bytes <= avail) && (is.na(limit) || bytes <= limit / 2)
}

# This process's limit on its address space in bytes (as ulimit -v sets
# it), or NA when it has none or it cannot be read.
addressSpaceLimit <- function() {
  info <- "/proc/self/limits"
  if (!file.exists(info)) return(NA_real_)
  lines <- tryCatch(readLines(info, warn = FALSE), error = function(e) character())
  line <- grep("^Max address space", lines, value = TRUE)
  if (!length(line)) return(NA_real_)
  value <- strsplit(trimws(sub("^Max address space", "", line)), "[[:space:]]+")[[1L]][1L]
  suppressWarnings(as.numeric(value))
}

# The best start of a sums fit, polished: whenever the dense network fits
# in memory, the exact clustering routine runs from the engine's best
# partition, and again from its result until the partition no longer
# changes, so that the partition returned is a fixed point of the exact
# routine and its criterion that of the criterion routine. Returns the best
# start with `polished` (TRUE or FALSE) and the problem for its block means.
polishBest <- function(problem, best, net, options) {
  if (problem$engine != "sums" || is.null(best)) return(list(best = best, problem = problem))
  exact <- problem
  if (is.null(exact$M)) {
    if (!denseFitsInMemory(sum(problem$n), problem$nRel)) {
      best$polished <- FALSE
      return(list(best = best, problem = problem))
    }
    exact$M <- denseCube(problem$sumsNet)
    weights <- prepareWeights(options$weights, net)
    exact$W <- scaleByPowerOfTwo(weights, -problem$weightExponent)
  }
  clu <- best$clu
  for (run in seq_len(maxPolishRuns)) {
    fit <- runRoutine(exact, "tavik", clu)
    if (!length(fit$bestClu) || identical(as.integer(fit$bestClu), as.integer(clu))) break
    cf <- runRoutine(exact, "critFunction", fit$bestClu)
    if (!(cf <= runRoutine(exact, "critFunction", clu))) break
    clu <- as.integer(fit$bestClu)
  }
  best$clu <- as.integer(clu)
  best$cf <- runRoutine(exact, "critFunction", clu)
  best$polished <- TRUE
  list(best = best, problem = exact)
}

# Runs of the exact routine in the polish: each run that changes the
# partition lowers the criterion, so the loop ends on its own; the cap only
# bounds a pathological run of tiny gains.
maxPolishRuns <- 100L

# The dense units x units x relations cube of the engine's sparse network.
denseCube <- function(sparse) {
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
