# The end of a fit on an engine: the exact polish of the block-sums
# engine's best start, within the fit's time budget, and the reason a fit
# was not polished.
#
# A sparse network is polished only while its dense copy is small: the
# engine's pass chooses as the exact step does except on exact ties of the
# costs (which the engine's sums and the routine's cell-by-cell sums can
# round apart), so an exact fixed point cannot be told from block sums, and
# a dense copy of a large sparse network costs far more than the search
# (4.6 GB and 7 s at 10,000 units). Such a fit ends at the engine's own
# fixed point, with `polished` FALSE and the reason "sparse".

# The reasons of a fit on the block-sums engine that is not polished, and
# what print() says of each.
polishReasons <- c(
  off = "turned off by the control",
  budget = "the time budget was spent",
  sparse = "the network is held sparse, and a dense copy of it would be large",
  memory = "the dense network would not fit in memory",
  interrupted = "the fit was interrupted")

# A sparse network whose dense cube has fewer cells than
# `smallDenseCells` is polished from a dense copy, and its starts' profiles
# and unit moves are made from one, as those of the same network given
# dense (see startProfiles()); the partition functions score it by the
# exact routines. Kept in an environment, so that tests can set it.
scaleTuning <- new.env(parent = emptyenv())
scaleTuning$smallDenseCells <- largeNetworkCells

# Whether the dense cube of an engine's network is small (see scaleTuning).
denseCopyIsSmall <- function(nUnits, nRel, denseCells = scaleTuning$smallDenseCells) {
  as.numeric(nUnits)^2 * nRel < denseCells
}

# The best start of a fit, polished: returns list(best, problem), the best
# start with `polished` (TRUE or FALSE) and `polishReason` (NULL, or a name
# of polishReasons) for an engine that polishes, and the engine that gives
# its block means. `polish` FALSE skips it; no exact run begins at or after
# `deadline` (on the clock of now()).
polishBest <- function(problem, best, polish = TRUE, deadline = Inf) UseMethod("polishBest")
#' @exportS3Method
polishBest.tavikExactEngine <- function(problem, best, polish = TRUE, deadline = Inf) {
  list(best = best, problem = problem)
}

# The block-sums engine's best start, polished: the exact clustering's
# first step from the engine's best partition tells whether it is already a
# fixed point of the exact routine (the engine's pass chooses as the exact
# step does except on exact ties, so it nearly always is), and gives its
# exact criterion on the way. Otherwise the exact routine runs from it, and
# again from its result until the partition no longer changes, so that the
# partition returned is a fixed point of the exact routine and its
# criterion that of the criterion routine. Each run that changes the
# partition lowers the exact criterion; a polish stopped by the budget
# keeps the partition of its last run (or the engine's, when none ran).
# The exact criterion of every partition is computed once: the step's is
# the criterion routine's value to the last bit.
#' @exportS3Method
polishBest.tavikSumsEngine <- function(problem, best, polish = TRUE, deadline = Inf) {
  if (is.null(best)) return(list(best = best, problem = problem))
  notPolished <- function(reason, best, problem) {
    best$polished <- FALSE
    best$polishReason <- reason
    list(best = best, problem = problem)
  }
  if (!isTRUE(polish)) return(notPolished("off", best, problem))
  if (now() >= deadline) return(notPolished("budget", best, problem))
  exact <- denseEngine(problem)
  if (is.character(exact)) return(notPolished(exact, best, problem))
  clu <- as.integer(best$clu)
  step <- runRoutine(exact, "exactStep", clu)
  cf <- step$cf
  stopped <- FALSE
  for (run in seq_len(maxPolishRuns)) {
    if (identical(as.integer(step$clu), clu)) break
    if (now() >= deadline) {
      stopped <- TRUE
      break
    }
    fit <- runRoutine(exact, "tavik", clu)
    if (!length(fit$bestClu) || identical(as.integer(fit$bestClu), clu)) break
    step <- runRoutine(exact, "exactStep", fit$bestClu)
    if (!(step$cf <= cf)) break
    clu <- as.integer(fit$bestClu)
    cf <- step$cf
  }
  best$clu <- clu
  best$cf <- cf
  best$polished <- !stopped
  best$polishReason <- if (stopped) "budget"
  list(best = best, problem = exact)
}

# The time a budgeted search leaves for the polish: where the engine holds
# the dense cube (so the exact engine costs no copy), the polish's usual
# cost, one exact step from the engine's best, is measured before the
# search on the partition of units dealt round the clusters (a step costs
# the same whatever partition it starts from, and this first one also pays
# for the memory the exact step's copies first take, as the polish will),
# and `polishReserveMargin` times it is kept out of the search's budget. It
# is kept only when it is at most `polishReserveShare` of the budget: for a
# budget that short against one exact step the search spends it whole and
# the fit is not polished ("budget"), as before. So that such a budget is
# not spent on measuring a step it cannot keep, the engine's criterion of
# the partition is timed first: an exact step reads every cell once for
# each candidate cluster of its unit, the criterion every cell once, and a
# step is not measured where the criterion times the clusters of the
# largest mode is already past the share. A polish that needs more than the
# one step (the engine's best not the exact routine's fixed point) may
# still be stopped by the budget. Returns the seconds kept (0 for none).
polishReserve <- function(problem, polish, timeLimit) {
  if (!inherits(problem, "tavikSumsEngine") || !isTRUE(polish) || !is.finite(timeLimit) ||
      is.null(problem$M)) return(0)
  share <- polishReserveShare * timeLimit
  clu <- dealtPartition(problem)
  started <- now()
  problemCriterion(problem, clu)
  if ((now() - started) * max(problem$nClu) > share) return(0)
  started <- now()
  runRoutine(asExactEngine(problem), "exactStep", clu)
  reserve <- polishReserveMargin * (now() - started)
  if (reserve <= share) reserve else 0
}
polishReserveMargin <- 1.5
polishReserveShare <- 0.1

# Runs of the exact routine in the polish: each run that changes the
# partition lowers the criterion, so the loop ends on its own; the cap only
# bounds a pathological run of tiny gains.
maxPolishRuns <- 100L

# The exact engine over a block-sums engine's network: its own dense cube,
# or a dense copy of a sparse network whose cube is small and fits in
# memory (with its weights, scaled as the engine's); else the reason it is
# not made ("sparse" or "memory").
denseEngine <- function(problem) {
  if (is.null(problem$M)) {
    N <- sum(problem$n)
    if (!denseCopyIsSmall(N, problem$nRel)) return("sparse")
    if (!denseFitsInMemory(N, problem$nRel)) return("memory")
    problem <- withDenseCopy(problem)
  }
  asExactEngine(problem)
}

# A block-sums engine on a sparse network with the dense cube and the
# exact weights of that network beside it, scaled as the engine's values
# and weights are.
withDenseCopy <- function(problem) {
  problem$M <- denseCube(problem$sumsNet)
  problem$W <- scaleByPowerOfTwo(prepareWeights(problem$weightsOption, problem$shape), -problem$weightExponent)
  problem
}
