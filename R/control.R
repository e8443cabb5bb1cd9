# The values a fit is given as one object each: the tuning of the search
# (tavikControl()) and the bounds of the block means (tavikBounds()), both
# checked when they are made, and their print methods.

# The ways a fresh start is made; the first is the default.
strategyChoices <- c("mixed", "random", "structural", "kmeanspp", "spectral")

#' Tuning of the search of a fit
#'
#' The options of the search that [fitTavik()] runs: how fresh starts are
#' made, whether and how the best partition so far is perturbed, and which
#' engine runs the starts. Each value is checked when `tavikControl()` is
#' called; `fitTavik(control = list(...))` is the same as `control =
#' tavikControl(...)`. The defaults serve most networks: set `timeLimit` or
#' `nStarts` of [fitTavik()] first.
#'
#' @section Start strategies: Every run of the clustering routine (a
#'   "start") begins from a partition in which each cluster of every mode
#'   has at least one unit. Fresh starts are made by `strategy`:
#'   * `"random"`: every unit falls into a cluster of its mode drawn
#'     uniformly (after each cluster got one unit);
#'   * `"structural"`: structural equivalence. Every unit has a profile, its
#'     row and its column of the network side by side over all relations;
#'     each mode is clustered on its own units' profiles by Ward's method on
#'     their Euclidean distances, and the tree is cut at the mode's number of
#'     clusters. The first structural start uses all units, later ones a
#'     random two thirds of them (the others join the cluster with the
#'     nearest mean profile);
#'   * `"kmeanspp"`: k-means++ seeding on the same profiles: the first centre
#'     is a unit drawn uniformly, every further one a unit drawn with
#'     probability proportional to its squared distance from the nearest
#'     centre so far, and every unit joins its nearest centre;
#'   * `"mixed"` (the default): a structural start, then k-means++ and random
#'     starts in turn; on a network held sparse with 50,000 units or more,
#'     spectral starts (below);
#'   * `"spectral"`: every mode's units are placed by a truncated singular
#'     value decomposition of the same profiles (each row and column divided
#'     by the square root of its sum of absolute values plus their mean;
#'     twice as many dimensions as the mode has clusters, a unit's entries of
#'     the left singular vectors scaled by the singular values and brought to
#'     length 1), and k-means clusters them there (the best of 50 starts on
#'     a mode of at most 10,000 units; on a larger one the best of 5 starts
#'     on a sample of 10,000 units, the other units joining their nearest
#'     centre: about 0.25 s a start at 100,000 units). The decomposition is
#'     made once per fit; the starts differ in the sample and the centres
#'     k-means draws. Large profiles are decomposed by a fixed number of
#'     block power iterations, whose cost the first products tell: when it
#'     would not end within 60% of the time left to `timeLimit`, these
#'     starts are k-means++ starts (and are counted as such).
#'
#'   In the profiles a cell counts as the square root of its weight times its
#'   deviation from its relation's mean, so that it weighs as in the
#'   criterion; the cell of a unit with itself counts as the mean unless
#'   `diagonal` is `"same"`, and in a two-mode network the rows and the
#'   columns are clustered each on their own ties. Profiles are cut to 2000
#'   evenly spaced columns, and Ward's method takes at most 1000 units of a
#'   mode (a random sample of larger modes, the others joining the nearest
#'   cluster).
#'
#' @section The search: With `search = TRUE` (the default) the starts run in
#'   rounds of `roundSize`. The first round holds fresh starts only. In every
#'   later round each start is, with probability `freshShare`, a fresh start
#'   by `strategy`, and otherwise a perturbation of the best partition found
#'   before the round: in every mode a share of the units drawn uniformly
#'   from the range `perturbShare` moves, each unit to another cluster of its
#'   mode drawn uniformly, and a cluster left empty gets a unit of a cluster
#'   that has two or more. The clustering routine then improves the
#'   perturbed partition, and its result replaces the best one only when its
#'   criterion is lower. Every round in a row that does not lower the best
#'   criterion makes the next round's shares 15% larger (up to moving every
#'   unit), so that a search stuck near one partition reaches ever further
#'   and ends up drawing nearly fresh partitions; a round that lowers it
#'   resets them. After `restartRounds` rounds in a row without a lower
#'   criterion the search begins again, as a new fit would: the best result
#'   of the fresh starts since it last began (other than the partition it
#'   perturbs) becomes the partition it perturbs, and the count of rounds
#'   starts anew; the best partition found so far is kept, and returned if
#'   nothing beats it. A search stuck that long in one basin seldom leaves
#'   it. So the search keeps to the same number of runs (`nStarts`) and the
#'   same time budget (`timeLimit`) as independent starts, and spends most of
#'   them near good partitions. With `search = FALSE` all starts are fresh
#'   and independent. On the block-sums engine every run also ends with
#'   single-unit moves (`unitMoves`), which lower the criterion of the
#'   routine's result further; the run's criterion is that of the partition
#'   after them, by the criterion routine.
#'
#' @section Engines and large networks: Two engines run the starts. The
#'   exact routines ([tavik()], [critFunction()]) take any weights and read a
#'   dense network, N x N cells per relation. The block-sums engine keeps the
#'   sums of the blocks and of every unit's ties to every cluster, so a pass
#'   costs the ties of the network (or its cells, when dense) and the clusters,
#'   not N^2 memory; it takes the weights that are the same within each
#'   relation and pair of modes: `weights = NULL`, one number, or one number
#'   per relation (a two-mode network, whose cells within a mode weigh 0,
#'   included). A full array of weights is not inspected for such a
#'   structure: it always goes to the exact routines. With `engine = "auto"`
#'   (the default) the engine runs wherever the weights allow it, else the
#'   exact routines; `"sums"` insists on the engine (an error for weights it
#'   cannot take), `"exact"` on the exact routines. Bounds and every diagonal
#'   option work with both.
#'
#'   The engine's criterion of every start agrees with [critFunction()]'s to
#'   about 1e-12 relative. A fit by the engine ends with the polish (unless
#'   `polish = FALSE`): one step of the exact routine from the engine's best
#'   partition tells whether it is already the routine's fixed point (nearly
#'   always; the step is then the whole polish); if not, the exact routine
#'   runs from it, again until the partition no longer changes, so that the
#'   partition returned is a fixed point of the exact routine and
#'   `tot.withinss` is the criterion routine's (the fit's `polished` is then
#'   `TRUE`). The polish is part of the time budget: it is skipped when the
#'   budget is spent, and no run of it begins after the budget (the fit keeps
#'   the partition of its last run); on a dense network the search leaves
#'   time for the step where that is cheap against the budget (see
#'   [fitTavik()], section Time budget). A network held dense is polished when
#'   its dense copies fit in memory, a sparse one only while its dense copy
#'   is small (below 2^22 cells, about 2000 units of one relation): the
#'   engine's pass chooses as the exact step does except on exact ties of the
#'   costs, which cannot be told apart from block sums, and the dense copy of
#'   a large sparse network costs more than the search. A fit not polished
#'   says why in `search$polish`: `"off"`, `"budget"`, `"sparse"`,
#'   `"memory"` or `"interrupted"` (an interrupt during the polish: the best
#'   of the search is kept for [lastFit()]).
#'
#'   A sparse matrix, a list of them, an igraph graph, a network object or an
#'   edge list on the engine is never made dense: the fit needs memory for the ties, the
#'   units and the K x K block sums of each relation, plus the starts. Random
#'   starts and perturbations cost the units; structural and k-means++
#'   starts use sparse profiles (a unit's row and column as they are, which
#'   gives the same distances as the centred ones; unless `diagonal` is
#'   `"same"` the tie of a unit with itself is left out), Ward's method on a
#'   sample of at most 1000 units of a mode and every other unit to the
#'   nearest cluster mean, k-means++ with one sparse product per centre. A
#'   network of 100,000 units and 1,000,000 ties fits with 10 starts in
#'   about 10 to 20 seconds on one core (see the README). Such a fit keeps
#'   its network sparse (`network` is a dgCMatrix, or a list of them), and
#'   [plot.tavikFit()] draws a large one by block density. [tidy()],
#'   [augment()], [nobs()], [as.data.frame()], [blockMembership()],
#'   [addClusters()], [reducedGraph()] and [glance()] of such a fit, and
#'   [partitionCriterion()], [partitionMeans()] and [compareNClu()] of such a
#'   network, work from the ties, the partition and the block sums, never a
#'   dense copy (their sums agree with the dense ones to about 1e-12
#'   relative); [fitted()] makes the dense array of fitted means from the
#'   block means when it fits in memory, and [residuals()], which needs every
#'   cell, makes the network dense when that fits in memory; otherwise both
#'   stop with an error that says what to call instead.
#'
#' @param strategy how fresh starts are made: `"mixed"` (the default),
#'   `"random"`, `"structural"`, `"kmeanspp"` or `"spectral"`; any letter case. See the
#'   section Start strategies.
#' @param search `TRUE` (the default) to perturb the best partition found so
#'   far in most starts after the first round, `FALSE` for independent fresh
#'   starts only. See the section The search.
#' @param perturbShare the share of the units of each mode that a
#'   perturbation moves (at least one unit): a number above 0 and at most 1,
#'   or two such numbers, the range from which each perturbation draws its
#'   share uniformly.
#' @param freshShare the probability that a start of the search (after its
#'   first round) is a fresh start rather than a perturbation, from 0 to 1.
#' @param roundSize the number of starts in a round of the search, a whole
#'   number of at least 1: the starts of a round are planned together and
#'   may run on several workers at once; the result depends on it, but not
#'   on the number of workers.
#' @param restartRounds the rounds in a row without a lower criterion after
#'   which the search begins again from a fresh start (see the section The
#'   search), a whole number of at least 1, or `Inf` never to begin again.
#' @param stopRounds the rounds in a row without a lower criterion than the
#'   best of the rounds before them after which the default search of
#'   [fitTavik()] (no `nStarts`, no `timeLimit`) ends, a whole number of at
#'   least 1, or `Inf` to run until its budget is spent; a fit with `nStarts`
#'   or `timeLimit` runs them regardless. With 256 the default call
#'   reached the best criterion known in every fit of the bundled and other
#'   small real networks measured, in 0.7 seconds at the median and at most
#'   about 3 (the benchmark
#'   `bench/defaults.R` in the sources).
#' @param unitMoves `TRUE` (the default) to end every run of a fit on the
#'   block-sums engine with single-unit moves, `FALSE` for runs of the
#'   clustering routine alone. The routine moves every unit against block
#'   means held fixed for its pass; the moves then take one unit at a time to
#'   the cluster of its mode that lowers the criterion most with the block
#'   means updated for the move, while any move lowers it. Their change of
#'   the criterion is exact, and they are made, only where the weights are
#'   the same within each relation (the block-sums engine) and there are no
#'   `bounds`: on a two-mode network (whose cells of a unit with its own mode
#'   weigh nothing) held dense or small enough for a dense copy, and on a
#'   one-mode network whose units times clusters squared times relations is
#'   at most 2^20 (2000 units with up to 22 clusters, 200 with up to 72; a
#'   move there changes its unit's row, its column and its cell with itself,
#'   as the `diagonal` option counts them, and weighs every pair of
#'   clusters, so larger fits go without them); elsewhere the option changes
#'   nothing. On two-mode networks they cost a run about a quarter to
#'   a third as much again as the routine, and bring it much nearer the best
#'   criterion (see the section The search).
#' @param engine which engine runs the starts: `"auto"` (the default: the
#'   block-sums engine wherever the weights allow it, else the exact
#'   routines), `"sums"` or `"exact"`; any letter case. See the section
#'   Engines and large networks.
#' @param polish `TRUE` (the default) to end a fit by the block-sums engine
#'   with the exact polish, `FALSE` to return the engine's best as it is. See
#'   the section Engines and large networks.
#' @return An object of class `tavikControl`: a list of the checked values
#'   (the words in lower case, counts as integers), which prints itself with
#'   the defaults beside the values.
#' @seealso [fitTavik()], whose `control` it is.
#' @examples
#' tavikControl()
#' # independent random starts only, as in a plain multi-start k-means
#' fitTavik(baker, nClu = 4, nStarts = 20, seed = 4,
#'          control = tavikControl(strategy = "random", search = FALSE))$tot.withinss
#' # the same as a list
#' fitTavik(baker, nClu = 4, nStarts = 20, seed = 4,
#'          control = list(strategy = "random", search = FALSE))$tot.withinss
#' @export
tavikControl <- function(strategy = "mixed", search = TRUE, perturbShare = c(0.15, 0.4),
                         freshShare = 0.25, roundSize = 8L, restartRounds = 24L, stopRounds = 256L,
                         unitMoves = TRUE, engine = "auto", polish = TRUE) {
  structure(list(strategy = checkWord(strategy, strategyChoices, "strategy"),
                 search = checkFlag(search, "search"),
                 perturbShare = checkPerturbShare(perturbShare),
                 freshShare = checkShare(freshShare, "freshShare"),
                 roundSize = checkCount(roundSize, "roundSize"),
                 restartRounds = checkRestartRounds(restartRounds),
                 stopRounds = checkRestartRounds(stopRounds, "stopRounds"),
                 unitMoves = checkFlag(unitMoves, "unitMoves"),
                 engine = checkWord(engine, engineChoices, "engine"),
                 polish = checkFlag(polish, "polish")),
            class = "tavikControl")
}

#' @rdname tavikControl
#' @param x a `tavikControl` or `tavikBounds` object.
#' @param ... ignored.
#' @export
print.tavikControl <- function(x, ...) {
  cat("Search control of a blockmodel fit\n")
  values <- vapply(x, formatSetting, character(1))
  # The defaults are those of the signature, the one place they are written.
  defaults <- vapply(formals(tavikControl)[names(x)], function(d) formatSetting(eval(d, baseenv())),
                     character(1))
  width <- max(nchar(names(x)))
  for (name in names(x)) {
    cat(sprintf("  %-*s %s%s\n", width, name, values[[name]],
                if (identical(values[[name]], defaults[[name]])) "" else
                  paste0("  (default ", defaults[[name]], ")")))
  }
  invisible(x)
}

# One setting as it is written in R code: "mixed" with its quotes, 8, 0.25,
# c(0.15, 0.4), TRUE.
formatSetting <- function(value) {
  if (is.character(value)) return(paste0("\"", value, "\"", collapse = ", "))
  text <- vapply(value, format, character(1))
  if (length(text) == 1L) text else paste0("c(", paste(text, collapse = ", "), ")")
}

# The control of a fit: a tavikControl object as it is, a list passed
# through tavikControl(), anything else refused.
asControl <- function(control) {
  if (inherits(control, "tavikControl")) return(control)
  if (is.list(control) && !is.object(control)) {
    checkSettingNames(control, names(formals(tavikControl)), "control", "tavikControl()")
    return(do.call(tavikControl, control))
  }
  stopUser("control must be made by tavikControl() (or be a list of its arguments); it is ",
           describeObject(control), ".")
}

# The names of a list of settings given in place of `maker`'s call: all
# named, each one `maker` takes.
checkSettingNames <- function(settings, accepted, arg, maker) {
  given <- names(settings)
  if (length(settings) && (is.null(given) || any(given == ""))) {
    stopUser(arg, " is a list whose elements must all be named by arguments of ", maker, " (",
             paste(accepted, collapse = ", "), ").")
  }
  unknown <- setdiff(given, accepted)
  if (length(unknown)) {
    stopUser(arg, " has an element ", quoteWords(unknown[1L]), ", which ", maker, " does not take; ",
             "it takes ", paste(accepted, collapse = ", "), ".")
  }
}

#' Bounds of the block means of a fit
#'
#' The bounds of the block means (and of the diagonal means) that
#' [fitTavik()] holds the fit to, with their type, as one value: `bounds =
#' tavikBounds(...)` (or a list of its arguments). `bounds = NULL`, the
#' default of [fitTavik()], is a fit without bounds. What can be checked
#' without the network (the type, that lower and upper are given, that the
#' bounds are numbers) is checked when `tavikBounds()` is called; their
#' shapes, missing values and order against the clusters and relations when
#' the fit begins.
#'
#' @param type `"inside"` (the default: every block mean is held within its
#'   bounds `lower` and `upper`) or `"outside"` (a block mean strictly
#'   between its bounds is moved to the nearer one); any letter case.
#' @param lower,upper bounds of the block means, both needed: a single number
#'   for every block, a matrix clusters x clusters (the same for every
#'   relation) or an array clusters x clusters x relations. Clusters are
#'   counted over all modes in mode order (mode 1's clusters first); for a
#'   two-mode network rows are the clusters of the rows and columns those of
#'   the columns. `-Inf` and `Inf` are allowed.
#' @param diagLower,diagUpper bounds of the diagonal means, needed with
#'   `diagonal = "seperate"`: a single number or a matrix clusters x
#'   relations.
#' @return An object of class `tavikBounds`: a list of `type` (in lower
#'   case) and the four bounds as given; it prints itself.
#' @seealso [fitTavik()], whose `bounds` it is.
#' @examples
#' tavikBounds("inside", lower = 0, upper = 5)
#' fit <- fitTavik(notesBorrowing, nClu = 3, seed = 1,
#'                 bounds = tavikBounds("inside", lower = 0.5, upper = Inf))
#' min(fit$centers)
#' @export
tavikBounds <- function(type = c("inside", "outside"), lower = NULL, upper = NULL, diagLower = NULL,
                        diagUpper = NULL) {
  if (identical(type, c("inside", "outside"))) type <- "inside"
  type <- checkWord(type, c("inside", "outside"), "type")
  if (is.null(lower) || is.null(upper)) {
    stopUser("bounds of type \"", type, "\" need bounds of the block means: give both lower and upper",
             " (", if (is.null(lower)) "lower" else "upper", " is missing).")
  }
  bounds <- list(lower = lower, upper = upper, diagLower = diagLower, diagUpper = diagUpper)
  for (name in names(bounds)) checkBoundValues(bounds[[name]], name)
  structure(c(list(type = type), bounds), class = "tavikBounds")
}

# A bound given: numbers. Its shape, missing values and order are checked
# against the clusters when the fit begins, where a message can name the
# block and the relation.
checkBoundValues <- function(x, arg) {
  if (is.null(x)) return(invisible())
  if (!is.numeric(x) || is.object(x) || !length(x)) {
    stopUser(arg, " must be numbers: a single number, a matrix or an array of bounds; it is ",
             describeObject(x), ".")
  }
}

#' @rdname tavikBounds
#' @param x a `tavikBounds` object.
#' @param ... ignored.
#' @export
print.tavikBounds <- function(x, ...) {
  cat(sprintf("Bounds of the block means, type \"%s\"\n", x$type))
  for (name in c("lower", "upper", "diagLower", "diagUpper")) {
    value <- x[[name]]
    if (is.null(value)) next
    shape <- if (length(value) == 1L) format(value) else
      sprintf("%s (%s)", if (is.null(dim(value))) "a vector" else
        if (length(dim(value)) == 2L) "a matrix" else "an array", formatDims(dim(value) %||% length(value)))
    cat(sprintf("  %-9s %s\n", name, shape))
  }
  invisible(x)
}

# The bounds of a fit: NULL (none), a tavikBounds object as it is, a list
# passed through tavikBounds(), anything else refused.
asBounds <- function(bounds) {
  if (is.null(bounds) || inherits(bounds, "tavikBounds")) return(bounds)
  if (is.list(bounds) && !is.object(bounds)) {
    checkSettingNames(bounds, names(formals(tavikBounds)), "bounds", "tavikBounds()")
    return(do.call(tavikBounds, bounds))
  }
  stopUser("bounds must be NULL (no bounds) or made by tavikBounds() (or be a list of its arguments); ",
           "it is ", describeObject(bounds), ".")
}
