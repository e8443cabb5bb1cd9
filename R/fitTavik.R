# The fitting entry: fitTavik(), its arguments put as the options of a fit,
# and the building of its result from the best start of the search.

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
#' start from perturbations of the best partition found so far, until the
#' search has stopped finding better ones (see the section How long the
#' search runs); give the time it may take with `timeLimit`, or a number of
#' starts with `nStarts`.
#'
#' Most fits need the network, `nClu`, a `seed`, and perhaps `diagonal` and
#' `timeLimit` (or `nStarts`). The search's tuning is one value, `control =
#' tavikControl(...)` (see [tavikControl()] for the start strategies, the
#' search and the engines), and so are the bounds of the block means,
#' `bounds = tavikBounds(...)`. The result holds the fields a k-means user
#' looks for (`cluster`, `centers`, `size`, `withinss`, `tot.withinss`,
#' `totss`, `betweenss`) first; see Value.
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
#'     listed is 0. An edge list is read sparse, as a sparse matrix is. With `twoMode = TRUE` the first column's units are the
#'     rows and the second's the columns of a two-mode network;
#'   * a 3-d array units x units x relations;
#'   * a list of equally sized matrices, one per relation (its names name the
#'     relations), or a list of igraph graphs or network objects on the same
#'     vertices;
#'   * a matrix of the Matrix package, or a list of them (one per relation):
#'     read as it is, never made dense, when the block-sums engine runs (see
#'     [tavikControl()], section Engines and large networks); made dense for the exact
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
#'   `centers` is a stand-in, the mean of the relation's ties between
#'   distinct units of a mode of the network, held within the bounds like
#'   every mean. [print()][print.tavikFit()] names these blocks and
#'   [summary()][summary.tavikFit()] shows their mean as `--`. (In
#'   [partitionMeans()] the blocks of an empty cluster have mean `NaN`.)
#'
#' @section The search: Fresh starts are made by a strategy (structural,
#'   k-means++ and random ones by default), and after the first round most
#'   starts perturb the best partition found so far; how, and which engine
#'   runs them, is set by `control = tavikControl(...)`: see [tavikControl()]
#'   for the start strategies, the search and the engines (and large sparse
#'   networks).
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
#'     per fit, and the package must be installed on every worker. A worker
#'     lost during the fit costs its job: a warning says which and when, its
#'     starts run again on the others (the fit is the one an undisturbed fit
#'     gives), and with no worker left the best so far is returned, marked
#'     `interrupted`; a worker that does not answer by the end of its job's
#'     budget plus a margin is given up the same way;
#'   * `"future"`: the workers of whatever [future::plan()] names
#'     (multisession, a cluster of machines, a batch scheduler); the future
#'     package must be installed. Every job of starts goes out as a future
#'     with a share of the budget; the network goes to each worker once, in
#'     its first future (a plan that starts a process for every future, such
#'     as future.callr's, sends it with every future). A future whose worker
#'     was lost, or that has not resolved by the end of its budget plus a
#'     margin, is given up with a warning and its starts run again.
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
#'   starts that ran (an interrupt during the exact polish, after the
#'   search, keeps the whole search, unpolished).
#'
#' @section Progress: With `progress = TRUE` a display on the message stream
#'   tells the starts run, the best criterion so far and, with a time
#'   budget, the time left of it (of the whole call, counted from the call
#'   as the budget is): the cli package's progress bar when cli is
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
#' @section How long the search runs: Three ways, and how a fit ended is
#'   its `search$stopped`, which [print()][print.tavikFit()] tells:
#'   * by default (neither `nStarts`, nor `timeLimit`, nor `start`) the
#'     search runs until 256 rounds of 8 starts in a row (`stopRounds` and
#'     `roundSize` of [tavikControl()]) have found no lower criterion than
#'     the rounds before them (`"noGain"`), within a budget of 10 seconds
#'     (`"timeLimit"`) and at most 10000 starts. Rounds end in order, so
#'     the rule stops after the same round serially and on every back-end,
#'     and a seed gives the same fit everywhere unless the budget cuts it.
#'     On the bundled and other small real networks it ends within about
#'     three seconds, at the best criterion known in every case measured (see the
#'     benchmark `bench/defaults.R` in the sources); on networks of some
#'     thousands of units the budget ends it;
#'   * `nStarts`: exactly that many starts (`"allStarts"`), the same
#'     search as by default up to where the rule would stop it;
#'   * `timeLimit`: starts until the budget is spent (see the section Time
#'     budget), 10000 at most unless `nStarts` says otherwise.
#'
#'   A given `start` alone runs once. An interrupted fit says
#'   `"interrupted"`.
#'
#' @section Time budget: With `timeLimit`, no new start is planned or begins
#'   once that many seconds have passed, counted from the call, so the
#'   budget bounds the whole fit, the reading of the network and the making
#'   of the starting partitions included. On the block-sums engine a run
#'   under way is stopped after the pass it is making when the budget runs
#'   out (a fit overruns by about one pass): its partition, that of its last
#'   pass, counts as a start like any other, with its own criterion, and
#'   the result's `startsCut` counts such runs (the exact routines finish
#'   every run they begin). A fit's first start always runs, so that every
#'   fit has a result, but under a spent budget it is cut after its first
#'   pass. The time the result takes (measured by building one before the
#'   search, with a margin, and one criterion of the network for the
#'   partition of a run that the budget cuts) is kept out of the search.
#'   No start begins whose partition would not be made within the budget,
#'   judged by the last start of its kind (a spectral start's k-means takes
#'   seconds on large networks): the search ends there. Further: the exact
#'   polish of a fit by the block-sums engine is skipped once the budget is
#'   spent (see [tavikControl()]); where the network is dense and one exact
#'   step of the polish, measured before the search, costs at most a tenth
#'   of the budget, the search ends early enough to leave one and a half
#'   times that step for the polish (`search$polishReserve`); and a
#'   structural or k-means++ start that
#'   is not made within the budget is given up (the fit's first start,
#'   which always runs, is then a random one). In parallel each worker keeps to the budget by its own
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
#' @param bounds `NULL` (the default: block means are not bounded) or bounds
#'   of the block means made by [tavikBounds()] (or a list of its arguments):
#'   their type, `"inside"` or `"outside"`, and the bounds `lower`, `upper`,
#'   `diagLower` and `diagUpper`.
#' @param start `NULL`, or a starting partition: labels counted from 1 within
#'   each mode (one integer per unit), a factor, cluster names, an igraph
#'   `communities` object or `membership()` vector (one mode), or a list of
#'   one vector of labels (or names) per mode. It is the first start; any further starts
#'   (`nStarts > 1`) follow the control's `strategy` and the search.
#' @param nStarts `NULL` or the number of starts, fresh or perturbed (runs of
#'   the clustering routine), all of which run (unless `timeLimit` ends the
#'   fit first). `NULL` (the default): 1 when `start` is given, 10000 with
#'   a `timeLimit` (so that the budget, not the count, ends the fit), and
#'   otherwise the default search, which ends once it has stopped gaining
#'   (see the section How long the search runs).
#' @param timeLimit `NULL` or a time budget in seconds: no new start begins once
#'   it is spent, and the search runs until then (or until `nStarts` have
#'   run). `NULL` (the default): no budget with `nStarts`, and the default
#'   search's budget of 10 seconds without it.
#' @param seed `NULL` or a whole number: the seed of all random numbers of
#'   the starts and the search.
#' @param parallel `NULL` (serial), a number of local cores, a cluster made
#'   by [parallel::makeCluster()] (which can reach other machines; the
#'   package must be installed on every worker), or `"future"` for the
#'   workers of [future::plan()]. See the section Back-ends.
#' @param progress show the starts run, the best criterion so far and the
#'   time left of the budget while the fit runs; by default in interactive
#'   sessions. See the section Progress.
#' @param control the tuning of the search: [tavikControl()] (the default),
#'   or a list of its arguments (`strategy`, `search`, `perturbShare`,
#'   `freshShare`, `roundSize`, `restartRounds`, `unitMoves`, `engine`).
#' @param ... options that read the network, by name: `twoMode` (`NULL`: a
#'   rectangular network is two-mode, a square one one-mode, a bipartite
#'   graph two-mode; or `TRUE`, `FALSE`), `edgeAttr` (for an igraph graph or
#'   a network object, or a list of them: the edge attribute that holds the
#'   values of the ties; for an edge list, its column of values) and
#'   `directed` (for an edge list: `TRUE`, the default, when every row is a
#'   tie from the first column's unit to the second's; `FALSE` when each
#'   value goes into both cells). Other names are refused.
#' @return An object of class `tavikFit`, a list. First the elements a
#'   k-means user looks for, in their meaning here:
#'   * `cluster`: the best partition, one label per unit counted from 1
#'     within its mode, named by the units;
#'   * `centers`: the block means of `cluster`, an array clusters x clusters
#'     x relations with cluster labels and relation names as dimnames (for a
#'     two-mode network: clusters of the rows x clusters of the columns x
#'     relations);
#'   * `size`: the number of units of every cluster, an integer vector over
#'     the clusters of all modes in mode order, named by `clusterLabels`
#'     (`"1"`, `"2"`, ... for one mode; `"rows.1"`, ..., `"columns.1"`, ...
#'     for a two-mode network); `summary(fit)$sizes` gives them per mode;
#'   * `withinss`: every cluster's part of the criterion, named as `size`:
#'     every cell's weighted squared deviation from its block mean counts
#'     half to the cluster of its row and half to the cluster of its column
#'     (as [augment()][augment.tavikFit()] shares it among the units), and a
#'     diagonal mean's cells whole to their cluster; so `sum(withinss)` is
#'     `tot.withinss` (up to rounding);
#'   * `tot.withinss`: the criterion of `cluster` at its own block means, as
#'     [partitionCriterion()] gives it (the clustering routine's own value
#'     can belong to the partition before its last pass);
#'   * `totss`: the criterion of one cluster per mode (the same network,
#'     weights and diagonal, no bounds);
#'   * `betweenss`: `totss - tot.withinss`, the part of `totss` the
#'     partition explains; `shareExplained` is `betweenss / totss` (see
#'     [shareExplained()]).
#'
#'   There is no `iter`: the exact clustering routine does not report its
#'   passes, and a fit's best partition can come from several runs (a
#'   start, its single-unit moves, the exact polish).
#'
#'   Then the blockmodel and its network:
#'   * `blockCells`: the number of cells behind every block mean, an array
#'     of the shape of `centers` (the same in every relation); 0 marks a
#'     block without cells (see the section Blocks without cells);
#'   * `diagMeans`: with `diagonal = "seperate"`, the diagonal means, a matrix
#'     clusters x relations; else `NULL`; `diagCells`: their numbers of cells
#'     (the cluster sizes), or `NULL`;
#'   * `shareExplained`: see above;
#'   * `cluByMode`: the partition as a list of one named vector per mode;
#'   * `n`, `nClu`: units and clusters per mode, named by the modes;
#'     `modeNames`, `clusterLabels`, `twoMode`;
#'   * `engine`: the engine that ran the starts, `"sums"` or `"exact"`;
#'     `polished`: `TRUE` when a fit by the engine ended with the exact
#'     routine (see [tavikControl()], section Engines and large networks;
#'     the search's `polish` says why a fit was not polished);
#'   * `network`: the network's values as an array rows x columns x relations,
#'     with dimnames (used by [plot.tavikFit()]); it shares its cells with the
#'     network the fit used (your own array, or the one copy made of another
#'     form) rather than holding a copy of its own; for a sparse network read
#'     by the engine, its dgCMatrix (one relation) or a list of them named
#'     by the relations;
#'   * `options`: the options used (`diagonal`, `borderType` (the bounds'
#'     type, `"none"` without bounds), the bounds as full arrays, `weights`
#'     as given when small, `nStarts`, `timeLimit`, `seed`, `workers`, and
#'     the values of the control: `strategy`, `search`, `perturbShare`,
#'     `freshShare`, `roundSize`, `restartRounds`, `unitMoves`, `engine` as
#'     asked for, and `reading`: for a network given as a data frame, how it
#'     was read in words, such as "as a matrix, because it is square", else
#'     `NULL`), `call` (a call of `fitTavik()` that refits the fit, also for
#'     the fits of [compareNClu()], so that [update()] refits it), and `interrupted`: `FALSE` (`TRUE` for the fit
#'     that [lastFit()] keeps from an interrupted call);
#'   * `search`: the record of the search, a list of `startCriteria` (the
#'     criterion each start reached, from start 1 to the last start that ran;
#'     NA for starts that did not run, see the section Time budget),
#'     `startStrategies` (how each start was made: `"structural"`,
#'     `"kmeanspp"`, `"spectral"`, `"random"`, `"perturbation"` or `"given"` for `start`;
#'     NA for starts that did not run), `startsKept` (the starts whose run
#'     ended worse than it began, so that they kept their starting
#'     partition; see the section Weights), `bestStart` (the start that gave
#'     `cluster`), `bestStrategy` (how that start was made), `nStarts` and
#'     `nStartsRun` (starts asked for and run), `startsCut` (how many of the
#'     runs the time budget stopped between two passes, see the section
#'     Time budget), `restarts` (the times the
#'     search began again from a fresh start, see [tavikControl()]),
#'     `elapsed` (seconds from the call to its result, the polish included),
#'     `polish` (`NA`, or why a fit by the engine was not polished:
#'     `"off"`, `"budget"`, `"sparse"`, `"memory"` or `"interrupted"`; see
#'     [tavikControl()]), `polishReserve` (the seconds of `timeLimit` that
#'     the search left for the polish; 0 for none), `stopped` (how the
#'     search ended: `"noGain"`,
#'     `"allStarts"`, `"timeLimit"` or `"interrupted"`, see the section How
#'     long the search runs) and `stopRounds` (the rounds without a lower
#'     criterion that end the default search; `Inf` for a fit given
#'     `nStarts`, `timeLimit` or `start`).
#' @seealso [tavikControl()], [tavikBounds()], [summary.tavikFit()], [plot.tavikFit()], [compareNClu()],
#'   [partitionCriterion()], [partitionMeans()], [lastFit()].
#' @examples
#' fit <- fitTavik(notesBorrowing, nClu = 3, nStarts = 5, seed = 1)
#' fit
#' fit$cluster
#' fit$size
#' fit$withinss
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
#'   fitTavik(karate, start = igraph::cut_at(communities, 2))$tot.withinss
#' }
#'
#' # self-citations on the diagonal get means of their own
#' fitBaker <- fitTavik(baker, nClu = 3, diagonal = "seperate", seed = 2)
#' fitBaker$cluster
#'
#' # a two-mode network: 18 women x 14 events
#' fitDavis <- fitTavik(davis, nClu = c(3, 3), nStarts = 5, seed = 3)
#' fitDavis$cluByMode
#'
#' # a given starting partition (one start), by number or by name
#' fitTavik(notesBorrowing, start = rep(1:3, length.out = 13))$tot.withinss
#' fitTavik(notesBorrowing, start = rep(c("a", "b", "c"), length.out = 13))$tot.withinss
#'
#' # half a second of search; how the best partition was found
#' fitBudget <- fitTavik(baker, nClu = 4, timeLimit = 0.5, seed = 4)
#' fitBudget$search$bestStrategy
#' table(fitBudget$search$startStrategies)
#'
#' # independent random starts only, as in a plain multi-start k-means
#' fitTavik(baker, nClu = 4, nStarts = 20, seed = 4,
#'          control = tavikControl(strategy = "random", search = FALSE))$tot.withinss
#' @export
fitTavik <- function(network, nClu, weights = NULL, diagonal = "ignore", bounds = NULL, start = NULL,
                     nStarts = NULL, seed = NULL, timeLimit = NULL,
                     parallel = NULL, progress = interactive(), control = tavikControl(), ..., n = NULL) {
  started <- now()
  call <- match.call()
  if (missing(network)) stopUser("network is missing: give a matrix, an array, a list of matrices or a graph.")
  options <- fitOptionList(weights, diagonal, bounds, start, nStarts, seed, timeLimit, parallel, progress,
                           control, n, list(...), "fitTavik()", names(formals(fitTavik)))
  setup <- prepareFit(network, if (missing(nClu)) NULL else nClu, options)
  setup$userWeights <- weights
  setup$reading <- readingWords(network, options)
  runFit(setup, call, started)
}

# How a network given as a data frame was read, in words ("as a matrix,
# because it is square"); NULL for the other forms. The fit's print shows it,
# as a data frame can be read two ways.
readingWords <- function(network, options) {
  if (inherits(network, "tavikNetwork")) return(network$reading$words)
  if (!is.data.frame(network)) return(NULL)
  dataFrameReading(network, options$edgeAttr, isTRUE(options$directed))$words
}

# How the search ended, in one word (see describeStopped()): "noGain" (the
# rule of the default search), "allStarts", "timeLimit" (the budget ended it
# before every start ran) or "interrupted" (also when every worker was lost).
howSearchEnded <- function(starts, run) {
  if (isTRUE(starts$interrupted)) "interrupted" else if (isTRUE(starts$stoppedNoGain)) "noGain" else
    if (sum(starts$ran) >= run$nStarts) "allStarts" else "timeLimit"
}

# The number of starts without nStarts: a given start alone, else 10000, so
# that the budget (timeLimit, or that of the default search) or the default
# search's rule rather than the count ends the fit.
defaultStarts <- function(start, timeLimit) {
  if (is.null(start) || !is.null(timeLimit)) 10000L else 1L
}

# The search of a fit given neither nStarts, nor timeLimit, nor a start: it
# ends after the control's `stopRounds` rounds in a row without a lower
# criterion than the best of the rounds before (decided in round order, as
# the restarts are), or once `seconds` have passed, or after 10000 starts.
# On the small real networks of bench/defaults.R, 256 rounds reached the
# best criterion known in 97% of the fits (12 rounds: 70%, 64: 90%, 384:
# 99%), in 0.4 s at the median and 2 s at most; the budget bounds the
# default call where a run takes long (10 s, against the 10 starts of
# about 20 s that the default was on 100,000 units).
defaultSearch <- list(seconds = 10)

# The arguments of a fit as the flat list of options prepareFit() reads,
# under its names: the control's and the bounds' values spread out, and the
# network-reading options of `extras` (the caller's `...`). `caller` and
# `formalNames` name the caller and its arguments in messages.
fitOptionList <- function(weights, diagonal, bounds, start, nStarts, seed, timeLimit, parallel, progress,
                          control, n, extras, caller, formalNames) {
  reading <- networkOptions(extras, caller, formalNames)
  control <- asControl(control)
  bounds <- asBounds(bounds)
  c(list(n = n, weights = weights, diagonal = diagonal,
         borderType = if (is.null(bounds)) "none" else bounds$type, lower = bounds$lower, upper = bounds$upper,
         diagLower = bounds$diagLower, diagUpper = bounds$diagUpper, start = start, nStarts = nStarts,
         timeLimit = timeLimit, seed = seed, parallel = parallel, progress = progress),
    reading, unclass(control)[c("strategy", "search", "perturbShare", "freshShare", "roundSize",
                                "restartRounds", "stopRounds", "engine", "unitMoves", "polish")])
}

# The options prepareFit() reads for the arguments of fitTavik() given by
# name (the others at their defaults): for the benchmarks and tests that run
# the stages of a fit themselves. The defaults are fitTavik()'s own.
fitArgumentOptions <- function(...) {
  options <- fitTavik
  body(options) <- quote(fitOptionList(weights, diagonal, bounds, start, nStarts, seed, timeLimit, parallel,
                                       progress, control, n, list(...), "fitTavik()", names(formals(fitTavik))))
  options(NULL, NULL, ...)
}

# The options that read the network, given through `...`; n is an argument
# of its own after `...` (as a name in `...`, R would match n partially to
# network, nClu and nStarts at once and refuse the call).
networkOptionNames <- c("n", "twoMode", "edgeAttr", "directed")

# The network-reading options of a caller's `...`: every one named, each one
# of twoMode, edgeAttr and directed. Anything else is refused with the
# arguments the caller takes, and a pointer where the name is that of an
# option of the control, of the bounds or close to an argument.
networkOptions <- function(extras, caller, formalNames) {
  given <- names(extras)
  if (length(extras) && (is.null(given) || any(given == ""))) {
    stopUser(caller, ": the arguments after control must be named ", quoteWords(networkOptionNames),
             " (options that read the network); ", sum(if (is.null(given)) TRUE else given == ""),
             " unnamed given.")
  }
  unknown <- setdiff(given, networkOptionNames[-1L])
  if (length(unknown)) {
    name <- unknown[1L]
    main <- setdiff(formalNames, "...")
    hint <- if (name == "start") {
      " (a starting partition fixes the number of clusters)"
    } else if (name %in% names(formals(tavikControl))) {
      sprintf(" (%s is an option of the search: give control = tavikControl(%s = ...))", name, name)
    } else if (name %in% c("borderType", "lower", "upper", "diagLower", "diagUpper")) {
      " (bounds are given as one value: bounds = tavikBounds(type, lower, upper, diagLower, diagUpper))"
    } else if (length(near <- c(main, networkOptionNames)[agrepl(name, c(main, networkOptionNames),
                                                                   max.distance = 1, ignore.case = TRUE) |
                                                            tolower(name) == tolower(c(main, networkOptionNames))])) {
      sprintf(" (did you mean %s?)", near[1L])
    } else ""
    stopUser(caller, " has no argument ", quoteWords(name), hint, "; it takes ",
             paste(setdiff(main, "n"), collapse = ", "), " and, to read the network, ",
             paste(networkOptionNames, collapse = ", "), ".")
  }
  list(twoMode = extras$twoMode, edgeAttr = extras$edgeAttr,
       directed = if ("directed" %in% given) extras$directed else TRUE)
}

# Run the starts, polish the best and build the result. An interrupt keeps
# the best so far for lastFit() (see interrupt.R) and then stops the call
# as usual, during the search, the polish and the building of the result
# alike. The polish is
# part of the time budget, which runs from `started` (the call's start on
# the clock of now()), and the fit's `elapsed` is the time from `started`
# to its result. Under a budget the search and the polish end early enough
# for the result to be built within it (see resultReserve()).
runFit <- function(setup, call, started = now()) {
  live <- new.env(parent = emptyenv())
  polish <- !identical(setup$searchOptions$polish, FALSE)
  reserve <- 0
  polishReserved <- 0
  if (is.finite(setup$run$timeLimit)) {
    began <- now()
    setup$oneCluster <- oneClusterCriterion(setup$problem)
    reserve <- resultReserve(now() - began, rehearseResult(setup, call))
    polishReserved <- polishReserve(setup$problem, polish, setup$run$timeLimit)
  }
  budgetEnd <- started + setup$run$timeLimit
  deadline <- budgetEnd - reserve
  # The search ends early enough for the polish's time too (see
  # polishReserve()).
  starts <- keepBestOnInterrupt(runSearch(setup$problem, setup$first, setup$run, live,
                                          deadline - polishReserved, budgetEnd), live,
                                function(starts) buildFit(setup, call, starts))
  starts$polishReserve <- polishReserved
  polished <- withCallingHandlers(
    polishBest(setup$problem, starts$best, polish = polish, deadline = deadline),
    interrupt = function(e) {
      # The search is whole: the fit keeps its best as the starts left it.
      unpolished <- starts
      unpolished$best$polished <- FALSE
      unpolished$best$polishReason <- "interrupted"
      unpolished$elapsed <- now() - started
      interruptStore$fit <- tryCatch({
        fit <- buildFit(setup, call, unpolished)
        fit$interrupted <- TRUE
        fit
      }, error = function(e) NULL)
    })
  starts$best <- polished$best
  starts$elapsed <- now() - started
  fit <- withCallingHandlers(buildFit(setup, call, starts, polished$problem), interrupt = function(e) {
    # The polish is whole: the fit keeps its best as the polish left it.
    interruptStore$fit <- tryCatch({
      fit <- buildFit(setup, call, starts, polished$problem)
      fit$interrupted <- TRUE
      fit
    }, error = function(e) NULL)
  })
  # The call's time, the building of its result included.
  fit$search$elapsed <- now() - started
  fit
}

# The seconds a budget keeps for what follows the search: the criterion of
# the partition of a run that the budget cuts (`criterionSeconds`, the time
# of one criterion of the problem: that of one cluster per mode, which the
# result needs and which is made before the search for this), and the
# result (`resultSeconds`, the time of building one before the search, see
# rehearseResult()) `resultMargin` times over. Where no result could be
# rehearsed, `resultsPerCriterion` criteria stand for the result. Before,
# 3 criteria were kept for both: at 10,000 sparse units the result (its
# block means, and the clusters' criteria, which R sums over the ties)
# took 4 to 5 criteria, and fits overran their limit by 3 passes
# (bench/budget.R); a rehearsed result holds to the pass under way when
# the budget ran out at every size measured.
resultMargin <- 1.25
resultsPerCriterion <- 3
resultReserve <- function(criterionSeconds, resultSeconds = NA_real_) {
  if (is.na(resultSeconds)) return(resultsPerCriterion * criterionSeconds)
  criterionSeconds + resultMargin * resultSeconds
}

# The seconds of building a fit's result, made once before the search of a
# budgeted fit from the partition of units dealt round the clusters (the
# result of any partition costs about the same: its block means, the
# clusters' criteria over every cell or stored tie, the records), so that
# the budget keeps what the result of this network takes on this machine.
# The rehearsal takes no random numbers and changes nothing of the fit. NA
# where it fails (the fit's own result then says why, if it fails too).
rehearseResult <- function(setup, call) {
  clu <- dealtPartition(setup$problem)
  best <- list(index = 1L, cf = 0, clu = clu)
  starts <- list(cf = 0, ran = TRUE, kept = FALSE, cut = FALSE, kinds = "given", best = best, elapsed = 0,
                 workers = 1L, restarts = 0L, interrupted = FALSE, stoppedNoGain = FALSE)
  began <- now()
  built <- tryCatch(buildFit(setup, call, starts), error = function(e) NULL)
  if (is.null(built)) NA_real_ else now() - began
}

# The result of a fit from the starts of its search; `problem` gives the
# block means and the share explained (the exact one after a polish). The
# fields that k-means users look for come first, the search's record last.
buildFit <- function(setup, call, starts, problem = setup$problem) {
  run <- setup$run
  starts$cf <- unscaleCriterion(starts$cf, setup$problem)
  if (!is.null(starts$best)) starts$best$cf <- unscaleCriterion(starts$best$cf, setup$problem)
  if (is.null(starts$best) || !is.finite(starts$best$cf)) {
    stopUser("no start reached a finite criterion (criteria: ",
             paste(format(starts$cf[starts$ran]), collapse = ", "), ").")
  }
  labels <- fromRoutineClu(starts$best$clu, setup$n, setup$nClu)
  means <- userMeans(unscaleMeans(problemMeans(problem, starts$best$clu), setup$problem), setup,
                     starts$best$clu)
  explained <- explainedFields(problem, starts$best$cf,
                               if (!is.null(setup$oneCluster) && identical(problem, setup$problem)) setup$oneCluster
                               else oneClusterCriterion(problem))
  options <- c(setup$options, list(nStarts = run$nStarts,
                                  timeLimit = if (is.finite(run$timeLimit)) run$timeLimit,
                                  seed = run$seed, workers = starts$workers),
               setup$searchOptions, list(reading = setup$reading))
  partition <- partitionFields(labels, setup)
  size <- stats::setNames(tabulate(starts$best$clu + 1L, sum(setup$nClu)), setup$clusterLabels)
  fit <- structure(list(
    cluster = partition$cluster, centers = means$blockMeans, size = size, withinss = NULL,
    tot.withinss = starts$best$cf, totss = explained$totalCriterion,
    betweenss = explained$totalCriterion - starts$best$cf,
    blockCells = means$blockCells, diagMeans = means$diagMeans, diagCells = means$diagCells,
    shareExplained = explained$shareExplained, cluByMode = partition$cluByMode,
    n = setup$n, nClu = setup$nClu, modeNames = setup$modeNames, clusterLabels = setup$clusterLabels,
    twoMode = setup$net$twoMode, engine = setup$problem$engine, polished = isTRUE(starts$best$polished),
    network = fitNetworkValues(setup$net), options = options, call = call,
    interrupted = isTRUE(starts$interrupted),
    search = list(startCriteria = starts$cf, startStrategies = starts$kinds, startsKept = which(starts$kept),
                  bestStart = as.integer(starts$best$index), bestStrategy = starts$kinds[[starts$best$index]],
                  nStarts = run$nStarts, nStartsRun = sum(starts$ran), startsCut = sum(starts$cut[starts$ran]),
                  restarts = starts$restarts,
                  elapsed = starts$elapsed,
                  polish = if (is.null(starts$best$polishReason)) NA_character_ else starts$best$polishReason,
                  polishReserve = starts$polishReserve %||% 0,
                  stopped = howSearchEnded(starts, run), stopRounds = run$stopRounds)),
    class = "tavikFit")
  fit["withinss"] <- list(clusterCriteria(fit, setup$userWeights))
  fit
}
