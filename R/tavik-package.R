# Package-level documentation and the namespace directives for the native library.

#' tavik: blockmodels of valued networks by k-means over blocks
#'
#' A blockmodel puts the units of a network into clusters so that the ties
#' between any two clusters (a block) are as alike as possible: close to the
#' block's mean, in every relation. It finds positions, units tied alike
#' (leaders and followers, senders and receivers), not communities of densely
#' tied units: in Zachary's karate club ([karate]) the 2-cluster blockmodel
#' sets the instructor and the members most strongly tied to him (1, 2, 3, 4,
#' 8, 14) apart from everybody else, while igraph's community detection finds
#' the two factions ([karateFactions]).
#'
#' @section Start here: [fitTavik()] fits a blockmodel:
#'   `fitTavik(network, nClu = 3, timeLimit = 5, seed = 1)`.
#'   * Networks: a matrix, a 3-d array units x units x relations, a list of
#'     matrices or graphs (one per relation), an edge list (a data frame of
#'     from, to and values), a sparse matrix, an igraph graph or a network
#'     object; a rectangular matrix or a bipartite graph is a two-mode
#'     network. See the section Networks of [fitTavik()].
#'   * Options: the diagonal (`"ignore"` by default, `"same"` or
#'     `"seperate"`), weights, modes of units (`n`), bounds of the block
#'     means (`borderType`, `lower`, `upper`), a starting partition, and the
#'     starts: their number, a time budget, the strategy, a seed and parallel
#'     workers.
#'   * Results: the partition (`fit$cluster`, labels from 1 in every mode,
#'     `fit$cluByMode` per mode), the criterion (the weighted sum of squared
#'     deviations of the cells from their block means), the block means and
#'     their numbers of cells, and how the starts went.
#'   * Methods: [print()][print.tavikFit()], [summary()][summary.tavikFit()]
#'     and [plot()][plot.tavikFit()] (the network reordered by cluster and
#'     its block means); both printouts give the share of the criterion of
#'     one cluster per mode that the partition explains ([shareExplained()])
#'     and the engine that ran the starts.
#'   * Results as data: the broom methods [tidy()][tavikFit-data] (one row
#'     per block), [glance()][tavikFit-data] (one row per fit) and
#'     [augment()][tavikFit-data] (one row per unit), `as.data.frame()`,
#'     `fitted()` and `residuals()`; [blockMembership()], [addClusters()]
#'     (the partition on a graph's vertices), [reducedGraph()] (the graph of
#'     the clusters) and [autoplot()][autoplot.tavikFit()] for ggplot2.
#'   * Engines: the block-sums engine runs the starts wherever the weights
#'     are the same within each relation, reading a sparse matrix or graph
#'     without a dense copy, so that networks of 100,000 units and more fit
#'     in seconds; the exact routines take any weights. See the section
#'     Engines and large networks of [fitTavik()].
#'   * The vignette, `vignette("from-network-to-blockmodel")`, goes from a
#'     network (a matrix, an edge list, a graph) to a blockmodel and the
#'     ways to read it.
#'   * Helpers: [compareNClu()] fits several numbers of clusters side by side;
#'     [predict()][predict.tavikFit()] puts new units into the clusters of a
#'     fit, given their ties to the fitted units;
#'     [partitionCriterion()] and [partitionMeans()] score a given partition
#'     (from another method, say).
#'   * Data: [notesBorrowing], [baker] (self-citations on the diagonal),
#'     [davis] (two-mode), [lesMiserables], [karate] and [karateFactions].
#'   * The routine layer: [tavik()], [critFunction()] and [meanByBlocks()]
#'     are the native routines as they are, with clusters counted from 0.
#'
# The package page takes only the alias "tavik-package": "tavik" is the
# clustering function's own help page.
#' @keywords internal
#' @aliases NULL tavik-package
#' @useDynLib tavik, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
