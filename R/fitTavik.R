# The fitting entry: fitTavik(), the options of a fit with their defaults,
# and the building of its result from the best start of the search.

# The options of a fit in the order of fitTavik()'s arguments, each with its
# default as an expression: fitTavik()'s signature is made from this list,
# compareNClu() fills in what it is not given from it, and the docs quote
# it. A default is evaluated among the other options, so that nStarts can
# depend on start and timeLimit: a given start alone, else 10 starts, and
# with a time budget 10000, so that the budget rather than the count ends the
# fit.
fitDefaults <- alist(
  n = NULL, weights = NULL, diagonal = "ignore", borderType = "none", lower = NULL, upper = NULL,
  diagLower = NULL, diagUpper = NULL, start = NULL,
  nStarts = if (!is.null(timeLimit)) 10000L else if (is.null(start)) 10L else 1L,
  timeLimit = NULL, seed = NULL, parallel = NULL, progress = interactive(),
  twoMode = NULL, edgeAttr = NULL, directed = TRUE,
  strategy = c("mixed", "random", "structural", "kmeanspp", "spectral"), search = TRUE,
  perturbShare = c(0.15, 0.4), freshShare = 0.25, roundSize = 8L, restartRounds = 24L,
  engine = c("auto", "sums", "exact"), unitMoves = TRUE
)

# A default as the docs write it: "0.25", "8", or "`c(0.15, 0.4)`" as code.
defaultText <- function(name) {
  value <- eval(fitDefaults[[name]], baseenv())
  if (length(value) == 1L) format(value) else paste0("`", deparse(value), "`")
}

#' Fit a blockmodel by k-means over blocks
#'
#' Finds a partition of the units of a valued network into clusters, so that
#' the cells of every block (the ties from one cluster to another, in every
#' relation) are as close as possible to the block's mean: the criterion is
#' the weighted sum of squared deviations of the cells from their block
#' means, and smaller is better. The clustering routine improves a starting
#' partition until the criterion stops falling; `fitTavik()` runs it from
#' many starting partitions and keeps the best result. By default the first
#' starts are structural, k-means++ and random ones, and later runs mostly
#' start from perturbations of the best partition found so far; give the
#' time it may take with `timeLimit`.
#'
#' @section Positions, not communities: A blockmodel puts together units
#'   that are tied alike (to the same others, with similar values): it finds
#'   positions, such as leaders and followers, or senders and receivers, not
#'   communities of units densely tied among themselves, which community
#'   detection looks for. In Zachary's karate club ([karate]) the
#'   2-cluster blockmodel (with the diagonal ignored) sets the instructor and
#'   the members most strongly tied to him and to each other (1, 2, 3, 4, 8,
#'   14) apart from everybody else, the administrator included, while
#'   igraph's community detection finds the two factions ([karateFactions])
#'   the club split into; see the examples.
#'
#' @section Networks: `network` may be
#'   * a numeric (or logical) matrix: one relation, cell `[i, j]` the tie from
#'     unit `i` to unit `j`; a square data frame of numeric columns is taken
#'     as such a matrix;
#'   * an edge list: a data frame whose first two columns give the unit each
#'     tie comes from and the unit it goes to (whole numbers or names), then
#'     one column of values per relation (or only the column `edgeAttr`
#'     names; without value columns every tie counts 1). A data frame is read
#'     as an edge list when it is not square, when its first two columns are
#'     named `from` and `to` (or `source` and `target`, `sender` and
#'     `receiver`), or when `edgeAttr` or `directed = FALSE` is given; other
#'     data frames that are not square are refused. Its units are those named
#'     in the two columns: numbers in increasing order, the levels of factors
#'     (so that units without ties can be listed), names in the order they
#'     first appear. Ties are directed unless `directed = FALSE`, which puts
#'     every value in both cells; each tie may be listed once, and a tie not
#'     listed is 0. With `twoMode = TRUE` the first column's units are the
#'     rows and the second's the columns of a two-mode network;
#'   * a 3-d array units x units x relations;
#'   * a list of equally sized matrices, one per relation (its names name the
#'     relations), or a list of igraph graphs or network objects on the same
#'     vertices;
#'   * a matrix of the Matrix package, or a list of them (one per relation):
#'     read as it is, never made dense, when the block-sums engine runs (see
#'     the section Engines and large networks); made dense for the exact
#'     routines (with an error when the dense copies would not fit in memory);
#'   * an igraph graph or a network object (packages igraph and network, when
#'     installed): the values of the edge attribute `edgeAttr` ("weight" by
#'     default, when the graph has it; else every edge counts 1). A bipartite
#'     graph is a two-mode network. Graphs are read sparse as sparse matrices
#'     are;
#'   * a rectangular matrix (or array or list of them): a two-mode network,
#'     rows x columns. Rows and columns become two modes of one network, units
#'     `1..rows` then the columns; only the cells from a row to a column unit
#'     count (all other cells get weight 0), and `nClu` gives the clusters of
#'     the rows and of the columns. Set `twoMode = TRUE` for a square two-mode
#'     matrix.
#'
#'   Cells must be finite numbers: missing values (NA, NaN) and infinite values
#'   are not supported. Unit names come from the dimnames (or vertex names).
#'
#' @section Modes and labels: Units of one mode are consecutive: with `n = c(4,
#'   6)` units 1 to 4 form mode 1 and units 5 to 10 mode 2. Every mode has its
#'   own clusters, labelled `1..nClu[m]`, and a unit only ever moves between
#'   the clusters of its own mode. Partitions (`start` and the result's
#'   `cluster`) use these labels: one integer per unit, counted from 1 within
#'   its mode. A `start` may also be a factor, cluster names (character,
#'   numbered in their sorted order in the C locale), an igraph
#'   `communities` object or a `membership()` vector (one mode).
#'
#' @section The diagonal: The cell of a unit with itself is a self-tie.
#'   * `"ignore"` (the default) leaves these cells out: for networks without
#'     self-ties, or whose self-ties mean nothing. A diagonal of zeros that
#'     only says "no self-tie" would otherwise count as ties of value 0 and
#'     pull the means of the clusters' own blocks down.
#'   * `"same"` counts them as ordinary cells of their block: for self-ties
#'     measured like the other ties.
#'   * `"seperate"` (or `"separate"`) gives them means of their own, one per
#'     cluster and relation (`diagMeans`): for self-ties that are measured
#'     but of another kind, such as the self-citations of journals in
#'     [baker].
#'
#'   A two-mode network has no such cells: `"ignore"` and `"same"` mean the
#'   same there (the fit records `"same"`), and `"seperate"` is refused.
#'
#' @section Blocks without cells: With the diagonal ignored or kept apart, a
#'   cluster of one unit has no cell in its block with itself (`blockCells`
#'   is 0 there). The criterion does not use such a block; its entry of
#'   `blockMeans` is a stand-in, the mean of the relation's ties between
#'   distinct units of a mode of the network, held within the bounds like
#'   every mean. [print()][print.tavikFit()] names these blocks and
#'   [summary()][summary.tavikFit()] shows their mean as `--`. (In
#'   [partitionMeans()] the blocks of an empty cluster have mean `NaN`.)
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
#'     starts in turn;
#'   * `"spectral"`: every mode's units are placed by a truncated singular
#'     value decomposition of the same profiles (each row and column divided
#'     by the square root of its sum of absolute values plus their mean;
#'     twice as many dimensions as the mode has clusters, a unit's entries of
#'     the left singular vectors scaled by the singular values and brought to
#'     length 1), and k-means clusters them there (the best of 50 starts on a sample of 10,000 units, then
#'     one run on all). The decomposition is made once per fit; the starts
#'     differ in the sample and the centres k-means draws. It needs the suggested package RSpectra:
#'     without it these starts are k-means++ starts (and are counted as
#'     such).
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
#'   and independent. On a two-mode network every
#'   run also ends with single-unit moves (`unitMoves`), which lower the
#'   criterion of the routine's result further; the run's criterion is that
#'   of the partition after them, by the criterion routine.
#'
#' @section Seeds and workers: Every start has a random stream of its own:
#'   R's default generator (Mersenne-Twister) seeded with one draw of the
#'   fit's generator plus the start's number. This session decides, in start
#'   order, what each start is (a fresh start of the strategy or a
#'   perturbation, from a stream of decisions seeded with that draw), and
#'   whichever process runs the start makes its partition from its own
#'   stream; a round's
#'   perturbations start from the best partition of the rounds before it. So
#'   start `s` is the same partition however many workers run the starts and
#'   on whichever back-end: with the same `seed` (and no time budget cutting
#'   the runs short) the result is the same serially, on local cores, on a
#'   cluster and through a future plan. The best criterion wins; on ties the
#'   first start in start order. With `seed` the fit's generator is seeded
#'   with it, and the state of the caller's generator is restored
#'   afterwards; without a seed the fit takes one draw from the caller's
#'   random stream, which advances by it.
#'
#' @section Back-ends: `parallel` chooses where the starts run:
#'   * `NULL`: in this session;
#'   * a number of local cores: forked once for the whole fit (on Windows, a
#'     socket cluster made for the fit). A core that is killed (by the
#'     out-of-memory killer, say) is replaced and its starts run again, with
#'     the same result;
#'   * a cluster of the parallel package ([parallel::makeCluster()]), which
#'     can reach other machines: the problem is handed to its workers once
#'     per fit, and the package must be installed on every worker; a worker
#'     lost during the fit ends it with an error;
#'   * `"future"`: the workers of whatever [future::plan()] names
#'     (multisession, a cluster of machines, a batch scheduler), through the
#'     future.apply package, which must be installed. Each round's starts go
#'     out as one future per worker carrying the network with it, so this
#'     back-end pays most when starts take long.
#'
#'   The workers take one job after another: the starts of the current round
#'   first, and while a round waits for its slowest start, the fresh starts
#'   of later rounds (whose partitions do not depend on the best so far) and
#'   the perturbations of the next two rounds, on the guess that the rounds
#'   before them bring no better partition; where the guess fails they are
#'   run again, so the fit for a seed stays that of the serial search. A
#'   fit whose starts are too short to gain from workers (runs of a few
#'   milliseconds, judged from the cost of the criterion) runs in this
#'   session; the result's `options$workers` says how many workers ran it.
#'
#' @section Interrupts: An interrupt (Ctrl-C, Esc, or SIGINT sent to the R
#'   process) stops the fit as it stops any call, and workers still busy
#'   are stopped; but the best partition found before it is kept, and
#'   [lastFit()] returns it as a fit with `interrupted = TRUE` and the
#'   starts that ran.
#'
#' @section Progress: With `progress = TRUE` a display on the message stream
#'   tells the starts run, the best criterion so far and, with a time
#'   budget, the time left of it: the cli package's progress bar when cli is
#'   installed, else a line of base R's. By default it is shown in
#'   interactive sessions only.
#'
#' @section Weights: The clustering routine's block means are the plain
#'   (unweighted) means of the cells of each block, while the criterion
#'   weighs every squared deviation by its cell's weight. With all weights
#'   equal (or one weight per relation) every pass of the routine lowers the
#'   criterion or ends the run; with unequal weights in a relation a pass can
#'   raise it, and a run can end with a partition worse than its start. A
#'   cell of weight 0 still moves its block's mean. `fitTavik()` compares
#'   every run's result with its start and keeps the start when the run made
#'   it worse (the result's `startsKept` lists such starts), so no start and
#'   no step of the search ever returns a partition worse than the one it
#'   began from; but the routine does not minimise the weighted criterion,
#'   so more starts (or a time budget) matter more with unequal weights.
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
#'   about 1e-12 relative. Whenever the dense network fits in memory, a fit by
#'   the engine ends with the exact routine run from the engine's best
#'   partition, again until the partition no longer changes: the partition
#'   returned is a fixed point of the exact routine and `criterion` is the
#'   criterion routine's (the result's `polished` is then `TRUE`).
#'
#'   A sparse matrix, a list of them, an igraph graph or a network object on
#'   the engine is never made dense: the fit needs memory for the ties, the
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
#'   [plot.tavikFit()] draws a large one by block density; [fitted()],
#'   [residuals()], [augment()] and the other methods that need every cell
#'   make it dense when that fits in memory and otherwise stop with an error
#'   that says so.
#'
#' @section Time budget: With `timeLimit`, no new start is planned or begins
#'   once that many seconds have passed (a start under way is finished), so
#'   the budget bounds the whole fit, the making of the starting partitions
#'   included: a structural start whose distances are not made within the
#'   budget is given up (the fit's first start, which always runs, is then a
#'   random one). In parallel each worker keeps to the budget by its own
#'   clock. The result's `nStartsRun` and `startCriteria` tell which starts
#'   ran: the per-start elements of the result end at the last start that
#'   ran (NA for a start before it that did not run, as a worker's budget, or
#'   fresh starts run ahead of their round, can leave), so their memory
#'   grows with the starts run, not with `nStarts`.
#'
#' @param network the network: a matrix, a 3-d array units x units x
#'   relations, a list of matrices or graphs (one per relation), an edge list
#'   (a data frame of from, to and values), a sparse matrix of the Matrix
#'   package, an igraph graph or a network object; a rectangular matrix is a
#'   two-mode network. See the section Networks.
#' @param nClu integer vector: the number of clusters of each mode (one
#'   number for a one-mode network, two for a two-mode network). May be left
#'   out when `start` is given: it is then the number of levels of a factor,
#'   or the largest label, per mode.
#' @param n integer vector: the number of units of each mode, when a one-mode
#'   network has several modes; by default one mode of all units. For a
#'   two-mode network it is the numbers of rows and columns. Its names (or
#'   those of `nClu`) name the modes.
#' @param weights `NULL` (every cell has weight 1), a single number or one
#'   number per relation, a matrix rows x columns (the same for every
#'   relation), or an array of the network's shape (rows x columns x
#'   relations) giving every cell its weight in the criterion. Weights must
#'   be finite and 0 or more.
#' @param diagonal how the cells of a unit with itself are treated:
#'   `"ignore"` (the default: left out), `"same"` (ordinary cells of their
#'   block) or `"seperate"` (also spelled `"separate"`: a mean of their own
#'   per cluster and relation); any letter case. See the section The
#'   diagonal for which fits which data.
#' @param borderType `"none"`, `"inside"` (every block mean is held within its
#'   bounds `lower` and `upper`) or `"outside"` (a block mean strictly between
#'   its bounds is moved to the nearer one); any letter case.
#' @param lower,upper bounds of the block means, needed unless `borderType` is
#'   `"none"`: a single number for every block, a matrix clusters x clusters
#'   (the same for every relation) or an array clusters x clusters x
#'   relations. Clusters are counted over all modes in mode order (mode 1's
#'   clusters first); for a two-mode network rows are the clusters of the
#'   rows and columns those of the columns. `-Inf` and `Inf` are allowed.
#' @param diagLower,diagUpper bounds of the diagonal means, needed with
#'   `diagonal = "seperate"` unless `borderType` is `"none"`: a single number
#'   or a matrix clusters x relations.
#' @param start `NULL`, or a starting partition: labels counted from 1 within
#'   each mode (one integer per unit), a factor, cluster names, an igraph
#'   `communities` object or `membership()` vector (one mode), or a list of
#'   one vector of labels (or names) per mode. It is the first start; any further starts
#'   (`nStarts > 1`) follow `strategy` and the search.
#' @param nStarts the number of starts, fresh or perturbed (runs of the
#'   clustering routine): by default 10, 1 when `start` is given, and 10000
#'   with a `timeLimit` (so that the budget, not the count, ends the fit).
#' @param timeLimit `NULL` or a time budget in seconds: no new start begins once
#'   it is spent.
#' @param seed `NULL` or a whole number: the seed of all random numbers of
#'   the starts and the search.
#' @param parallel `NULL` (serial), a number of local cores, a cluster made
#'   by [parallel::makeCluster()] (which can reach other machines; the
#'   package must be installed on every worker), or `"future"` for the
#'   workers of [future::plan()]. See the section Back-ends.
#' @param progress show the starts run, the best criterion so far and the
#'   time left of the budget while the fit runs; by default in interactive
#'   sessions. See the section Progress.
#' @param twoMode `NULL` (a rectangular network is two-mode, a square one
#'   one-mode, a bipartite graph two-mode), `TRUE` or `FALSE`.
#' @param edgeAttr for an igraph graph or a network object (or a list of
#'   them): the name of the edge attribute that holds the values of the ties;
#'   for an edge list, the name of its column of values.
#' @param directed for an edge list: `TRUE` (the default) when every row is
#'   a tie from the first column's unit to the second's, `FALSE` when ties
#'   are undirected (each value goes into both cells). Other networks carry
#'   their direction in their cells or their graph.
#' @param strategy how fresh starts are made: `"mixed"` (the default),
#'   `"random"`, `"structural"`, `"kmeanspp"` or `"spectral"`; any letter case. See the
#'   section Start strategies.
#' @param search `TRUE` (the default) to perturb the best partition found so
#'   far in most starts after the first round, `FALSE` for independent fresh
#'   starts only. See the section The search.
#' @param perturbShare the share of the units of each mode that a
#'   perturbation moves (at least one unit): a number above 0 and at most 1,
#'   or two such numbers, the range from which each perturbation draws its
#'   share uniformly. Default `r defaultText("perturbShare")`.
#' @param freshShare the probability that a start of the search (after its
#'   first round) is a fresh start rather than a perturbation, from 0 to 1.
#'   Default `r defaultText("freshShare")`.
#' @param roundSize the number of starts in a round of the search, a whole
#'   number of at least 1: the starts of a round are planned together and
#'   may run on several workers at once; the result depends on it, but not
#'   on the number of workers. Default `r defaultText("roundSize")`.
#' @param restartRounds the rounds in a row without a lower criterion after
#'   which the search begins again from a fresh start (see the section The
#'   search), a whole number of at least 1, or `Inf` never to begin again.
#'   Default `r defaultText("restartRounds")`.
#' @param engine which engine runs the starts: `"auto"` (the default: the
#'   block-sums engine wherever the weights allow it, else the exact
#'   routines), `"sums"` or `"exact"`. See the section Engines and large
#'   networks.
#' @param unitMoves `TRUE` (the default) to end every run of a two-mode fit
#'   on the block-sums engine with single-unit moves, `FALSE` for runs of the
#'   clustering routine alone. The routine moves every unit against block
#'   means held fixed for its pass; the moves then take one unit at a time to
#'   the cluster of its mode that lowers the criterion most with the block
#'   means updated for the move, while any move lowers it. Their change of
#'   the criterion is exact, and they are made, only where a unit's cells
#'   with its own mode weigh nothing (two-mode networks), the weights are the
#'   same within each relation (the block-sums engine), `borderType` is
#'   `"none"` and the network is held dense (a sparse network is fitted
#'   without them); elsewhere the option changes nothing. They cost a run about a
#'   quarter to a third as much again as the routine, and bring it much
#'   nearer the best criterion (see the section The search).
#' @return An object of class `tavikFit`, a list with elements
#'   * `cluster` and `clu` (the same): the best partition, one label per unit
#'     counted from 1 within its mode, named by the units;
#'   * `cluByMode`: the same partition as a list of one named vector per mode;
#'   * `criterion`: the criterion of `clu` at its own block means, as
#'     [partitionCriterion()] gives it (the clustering routine's own value
#'     can belong to the partition before its last pass);
#'   * `blockMeans`: the block means of `clu`, an array clusters x clusters x
#'     relations with cluster labels and relation names as dimnames (for a
#'     two-mode network: clusters of the rows x clusters of the columns x
#'     relations);
#'   * `blockCells`: the number of cells behind every block mean, an array
#'     of the shape of `blockMeans` (the same in every relation); 0 marks a
#'     block without cells (see the section Blocks without cells);
#'   * `diagMeans`: with `diagonal = "seperate"`, the diagonal means, a matrix
#'     clusters x relations; else `NULL`; `diagCells`: their numbers of cells
#'     (the cluster sizes), or `NULL`;
#'   * `startCriteria`: the criterion each start reached, from start 1 to
#'     the last start that ran (NA for starts that did not run; see the
#'     section Time budget), `startStrategies`: how each start was made
#'     (`"structural"`, `"kmeanspp"`, `"random"`, `"perturbation"` or
#'     `"given"` for `start`; NA for starts that did not run), `bestStart`:
#'     the start that gave `clu`, `bestStrategy`: how that start was made,
#'     `nStarts` and `nStartsRun`: starts asked for and run, `startsKept`:
#'     the starts whose run ended worse than it began, so that they kept
#'     their starting partition (see the section Weights), `restarts`: the
#'     times the search began again from a fresh start (see the section The
#'     search), `elapsed`: seconds taken;
#'   * `n`, `nClu`: units and clusters per mode, named by the modes;
#'     `modeNames`, `clusterLabels`, `twoMode`;
#'   * `totalCriterion`, `shareExplained`: the criterion of one cluster per
#'     mode and the share of it the partition explains ([shareExplained()]);
#'   * `engine`: the engine that ran the starts, `"sums"` or `"exact"`;
#'     `polished`: `TRUE` when a fit by the engine ended with the exact
#'     routine (see the section Engines and large networks);
#'   * `network`: the network's values as an array rows x columns x relations,
#'     with dimnames (used by [plot.tavikFit()]); it shares its cells with the
#'     network the fit used (your own array, or the one copy made of another
#'     form) rather than holding a copy of its own; for a sparse network read
#'     by the engine, its dgCMatrix (one relation) or a list of them named
#'     by the relations;
#'   * `options`: the options used (`diagonal`, `borderType`, the bounds as full
#'     arrays, `weights` as given when small, `nStarts`, `timeLimit`, `seed`,
#'     `workers`, `strategy`, `search`, `perturbShare`, `freshShare`,
#'     `roundSize`, `restartRounds`, `unitMoves`, `engine` as asked for), `call`, and `interrupted`:
#'     `FALSE` (`TRUE` for the fit that [lastFit()] keeps from an interrupted
#'     call).
#' @seealso [summary.tavikFit()], [plot.tavikFit()], [compareNClu()],
#'   [partitionCriterion()], [partitionMeans()], [lastFit()].
#' @examples
#' fit <- fitTavik(notesBorrowing, nClu = 3, nStarts = 5, seed = 1)
#' fit
#' fit$cluster
#' summary(fit)
#' plot(fit)
#'
#' # an edge list: from, to, then the values
#' ties <- data.frame(from = c("ann", "ann", "bob", "cid", "dan"),
#'                    to = c("bob", "cid", "cid", "dan", "eve"),
#'                    weight = c(1, 2, 1, 3, 1))
#' fitTavik(ties, nClu = 2, seed = 1)$cluster
#' fitTavik(ties, nClu = 2, directed = FALSE, seed = 1)$cluster
#'
#' # positions, not communities: the karate club
#' fitKarate <- fitTavik(karate, nClu = 2, nStarts = 20, seed = 1)
#' which(fitKarate$cluster == fitKarate$cluster["1"])
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   g <- igraph::graph_from_adjacency_matrix(karate, mode = "undirected", weighted = TRUE)
#'   communities <- igraph::cluster_fast_greedy(g)
#'   print(table(igraph::cut_at(communities, 2), karateFactions))
#'   # a partition from community detection as the start of a blockmodel
#'   fitTavik(karate, start = igraph::cut_at(communities, 2))$criterion
#' }
#'
#' # self-citations on the diagonal get means of their own
#' fitBaker <- fitTavik(baker, nClu = 3, diagonal = "seperate", seed = 2)
#' fitBaker$clu
#'
#' # a two-mode network: 18 women x 14 events
#' fitDavis <- fitTavik(davis, nClu = c(3, 3), nStarts = 5, seed = 3)
#' fitDavis$cluByMode
#'
#' # a given starting partition (one start), by number or by name
#' fitTavik(notesBorrowing, start = rep(1:3, length.out = 13))$criterion
#' fitTavik(notesBorrowing, start = rep(c("a", "b", "c"), length.out = 13))$criterion
#'
#' # half a second of search; how the best partition was found
#' fitBudget <- fitTavik(baker, nClu = 4, timeLimit = 0.5, seed = 4)
#' fitBudget$bestStrategy
#' table(fitBudget$startStrategies)
#'
#' # independent random starts only, as in a plain multi-start k-means
#' fitTavik(baker, nClu = 4, nStarts = 20, strategy = "random", search = FALSE,
#'          seed = 4)$criterion
#' @export
fitTavik <- function(network, nClu) {
  call <- match.call()
  if (missing(network)) stopUser("network is missing: give a matrix, an array, a list of matrices or a graph.")
  # The options are the arguments after nClu; forcing them here evaluates
  # the defaults in this call, as R does.
  options <- mget(names(fitDefaults), environment())
  setup <- prepareFit(network, if (missing(nClu)) NULL else nClu, options)
  runFit(setup, call)
}
# The signature: network and nClu, then every option of fitDefaults with its
# default, as the usage in the docs shows it.
formals(fitTavik) <- c(formals(fitTavik), fitDefaults)

# The options of a fit from those `given` (a named list, the first of a
# name counting), each missing one by its default, evaluated as in a call of
# fitTavik() with the given ones.
fitOptions <- function(given) {
  env <- new.env(parent = environment(fitOptions))
  for (name in names(fitDefaults)) {
    if (name %in% names(given)) {
      assign(name, given[[name]], envir = env)
    } else {
      eval(call("delayedAssign", name, fitDefaults[[name]], env, env))
    }
  }
  mget(names(fitDefaults), env)
}

# Run the starts and build the result. An interrupt keeps the best so far
# for lastFit() (see interrupt.R) and then stops the call as usual.
runFit <- function(setup, call) {
  live <- new.env(parent = emptyenv())
  starts <- keepBestOnInterrupt(runSearch(setup$problem, setup$first, setup$run, live), live,
                                function(starts) buildFit(setup, call, starts))
  # The polish comes after the search: an interrupted fit keeps its best as
  # the starts left it.
  polished <- polishBest(setup$problem, starts$best, setup$net, setup$options)
  starts$best <- polished$best
  buildFit(setup, call, starts, polished$problem)
}

# The result of a fit from the starts of its search; `problem` gives the
# block means and the share explained (the exact one after a polish).
buildFit <- function(setup, call, starts, problem = setup$problem) {
  run <- setup$run
  starts$cf <- unscaleCriterion(starts$cf, setup$problem)
  if (!is.null(starts$best)) starts$best$cf <- unscaleCriterion(starts$best$cf, setup$problem)
  if (is.null(starts$best) || !is.finite(starts$best$cf)) {
    stopUser("no start reached a finite criterion (criteria: ",
             paste(format(starts$cf[starts$ran]), collapse = ", "), ").")
  }
  labels <- fromRoutineClu(starts$best$clu, setup$n, setup$nClu)
  means <- unscaleMeans(problemMeans(problem, starts$best$clu), setup$problem)
  options <- c(setup$options, list(nStarts = run$nStarts,
                                  timeLimit = if (is.finite(run$timeLimit)) run$timeLimit,
                                  seed = run$seed, workers = starts$workers),
               setup$searchOptions)
  structure(c(partitionFields(labels, setup),
              userMeans(means, setup, starts$best$clu),
              explainedFields(problem, starts$best$cf),
              list(criterion = starts$best$cf, startCriteria = starts$cf,
                   startStrategies = starts$kinds, startsKept = which(starts$kept),
                   bestStart = as.integer(starts$best$index),
                   bestStrategy = starts$kinds[[starts$best$index]], nStarts = run$nStarts,
                   nStartsRun = sum(starts$ran), restarts = starts$restarts, elapsed = starts$elapsed,
                   n = setup$n, nClu = setup$nClu, modeNames = setup$modeNames,
                   clusterLabels = setup$clusterLabels, twoMode = setup$net$twoMode,
                   engine = setup$problem$engine, polished = isTRUE(starts$best$polished),
                   network = fitNetworkValues(setup$net), options = options, call = call,
                   interrupted = FALSE)),
            class = "tavikFit")
}

