# Translation between the user's terms and the routines': labels counted from
# 1 within every mode against cluster numbers counted from 0 over all modes,
# block means with dimnames, and bounds given per block of the user's
# clusters against the full arrays the routines take.

# Where every mode starts: the units (or clusters) of the modes before it,
# with the total at the end. Mode m's units are modeOffsets(n)[m] + 1:n[m].
modeOffsets <- function(sizes) {
  c(0L, cumsum(sizes))
}

# Cluster labels for dimnames: "1", "2", ... for one mode; "<mode>.1", ... for
# several.
clusterLabels <- function(nClu, modeNames) {
  if (length(nClu) == 1L) return(as.character(seq_len(nClu)))
  unlist(lapply(seq_along(nClu), function(m) paste(modeNames[m], seq_len(nClu[m]), sep = ".")))
}

# Labels per mode (1..nClu[m]) to the routines' cluster numbers: mode m owns
# the numbers from the sum of the earlier modes' clusters on, counted from 0.
toRoutineClu <- function(labels, nClu) {
  offsets <- modeOffsets(nClu)
  as.integer(unlist(lapply(seq_along(labels), function(m) labels[[m]] - 1L + offsets[m]),
                    use.names = FALSE))
}

# The routines' cluster numbers back to labels per mode. Every unit must sit
# in a cluster of its own mode; anything else is a fault of the routine.
fromRoutineClu <- function(clu, n, nClu) {
  offsets <- modeOffsets(nClu)
  firstUnit <- modeOffsets(n)
  if (length(clu) != sum(n)) {
    stop(sprintf("the clustering routine returned %d cluster numbers for %d units", length(clu), sum(n)))
  }
  lapply(seq_along(n), function(m) {
    x <- clu[firstUnit[m] + seq_len(n[m])] - offsets[m] + 1L
    bad <- which(is.na(x) | x < 1L | x > nClu[m])
    if (length(bad)) {
      stop(sprintf("the clustering routine put unit %d into cluster %d, which is not a cluster of its mode %d",
                   firstUnit[m] + bad[1L], clu[firstUnit[m] + bad[1L]], m))
    }
    as.integer(x)
  })
}

# A partition in the forms analysts hold, as checkStartLabels() reads it:
# an igraph communities object gives its membership, a membership vector
# its plain labels (names kept), and cluster names (character) a factor
# whose levels are the names in sorted order (in the C locale, so that the
# numbering is the same everywhere); a list gives each mode's own partition.
asPartitionForm <- function(x) {
  if (inherits(x, "communities")) {
    x <- if (requireNamespace("igraph", quietly = TRUE)) igraph::membership(x) else x$membership
  }
  if (inherits(x, "membership")) x <- unclass(x)
  if (is.character(x) && is.null(dim(x))) {
    # A copy read element by element: reading a compact vector of text
    # whole would expand the caller's object in place.
    x <- x[seq_along(x)]
    x <- factor(x, levels = sort(unique(x[!is.na(x)]), method = "radix"))
  }
  if (is.list(x) && !is.object(x)) x <- lapply(x, asPartitionForm)
  x
}

# `cluster` (all units) and `cluByMode` with unit names.
partitionFields <- function(labels, setup) {
  net <- setup$net
  names(labels) <- setup$modeNames
  if (net$twoMode) {
    names(labels[[1L]]) <- net$rowNames
    names(labels[[2L]]) <- net$colNames
  } else if (!is.null(net$unitNames)) {
    firstUnit <- modeOffsets(setup$n)
    for (m in seq_along(labels)) names(labels[[m]]) <- net$unitNames[firstUnit[m] + seq_len(setup$n[m])]
  }
  cluster <- unlist(unname(labels))
  if (is.null(net$unitNames)) names(cluster) <- NULL else names(cluster) <- net$unitNames
  list(cluster = cluster, cluByMode = labels)
}

# The routine's block means of the partition `clu` (counted from 0) in the
# user's terms, with dimnames, and the number of cells behind every mean.
# For a two-mode network only the blocks from row clusters to column
# clusters carry ties; the rest of the cube is an artefact of putting both
# modes in one network and is dropped.
userMeans <- function(means, setup, clu) {
  labs <- setup$clusterLabels
  rel <- setup$net$relNames
  im <- means$meansByBlocs
  dimnames(im) <- list(labs, labs, rel)
  cells <- routineBlockCells(clu, setup)
  dimnames(cells) <- dimnames(im)
  if (setup$net$twoMode) {
    rows <- seq_len(setup$nClu[1L])
    cols <- setup$nClu[1L] + seq_len(setup$nClu[2L])
    im <- im[rows, cols, , drop = FALSE]
    cells <- cells[rows, cols, , drop = FALSE]
  }
  diagMeans <- means$meansByCluDiag
  diagCells <- NULL
  if (!is.null(diagMeans)) {
    dimnames(diagMeans) <- list(labs, rel)
    diagCells <- matrix(as.numeric(tabulate(clu + 1L, length(labs))), length(labs), length(rel),
                        dimnames = list(labs, rel))
  }
  list(blockMeans = im, blockCells = cells, diagMeans = diagMeans, diagCells = diagCells)
}

# The cells of every block of the routine's clusters, K x K x relations (the
# same in every relation): the ties from the units of one cluster to those
# of another; a cluster's block with itself loses its diagonal cells unless
# they are ordinary cells. Counted in doubles, which hold any product of two
# cluster sizes exactly.
routineBlockCells <- function(clu, setup) {
  K <- sum(setup$nClu)
  sizes <- as.numeric(tabulate(clu + 1L, K))
  cells <- outer(sizes, sizes)
  if (setup$problem$diagonal != "same") diag(cells) <- diag(cells) - sizes
  array(cells, c(K, K, setup$net$nRel))
}

# Bounds in the user's terms checked, and as the routines take them:
# list(routine = the four arrays of the routines, user = the same bounds as
# full arrays with the user's cluster labels). `bounds` holds lower, upper,
# diagLower and diagUpper as given.
prepareBounds <- function(bounds, borderType, diagonal, nClu, net, labelsOfClusters) {
  given <- vapply(c("lower", "upper", "diagLower", "diagUpper"), function(b) !is.null(bounds[[b]]),
                  logical(1))
  if (borderType == "none") {
    if (any(given)) {
      stopUser(names(given)[given][1L], " is given, but borderType is \"none\", so bounds are not used; ",
               "set borderType to \"inside\" or \"outside\", or leave the bounds out.")
    }
    return(list(routine = list(bordersMatLower = NULL, bordersMatUpper = NULL,
                               bordersSeperateLower = NULL, bordersSeperateUpper = NULL),
                user = list()))
  }
  if (!given[["lower"]] || !given[["upper"]]) {
    stopUser("borderType \"", borderType, "\" needs bounds of the block means: give both lower and upper",
             " (", if (!given[["lower"]]) "lower" else "upper", " is missing).")
  }
  blocks <- blockBounds(bounds$lower, bounds$upper, borderType, nClu, net, labelsOfClusters)
  diagonals <- diagBounds(bounds$diagLower, bounds$diagUpper, given, borderType, diagonal, nClu, net,
                          labelsOfClusters)
  list(routine = list(bordersMatLower = blocks$routineLower, bordersMatUpper = blocks$routineUpper,
                      bordersSeperateLower = diagonals$lower, bordersSeperateUpper = diagonals$upper),
       user = list(lower = blocks$lower, upper = blocks$upper, diagLower = diagonals$userLower,
                   diagUpper = diagonals$userUpper))
}

# Bounds of the block means: checked in the user's clusters (rows x columns
# x relations, with dimnames), and as the routine's K x K x relations arrays.
blockBounds <- function(lower, upper, borderType, nClu, net, labelsOfClusters) {
  K <- sum(nClu)
  nRel <- net$nRel
  if (net$twoMode) {
    rowLabels <- labelsOfClusters[seq_len(nClu[1L])]
    colLabels <- labelsOfClusters[nClu[1L] + seq_len(nClu[2L])]
  } else {
    rowLabels <- colLabels <- labelsOfClusters
  }
  lowerUser <- checkBlockBounds(lower, "lower", length(rowLabels), length(colLabels), nRel)
  upperUser <- checkBlockBounds(upper, "upper", length(rowLabels), length(colLabels), nRel)
  checkBoundOrder(lowerUser, upperUser, "lower", "upper", function(i) {
    sprintf("block [%s, %s]%s", rowLabels[i[1L]], colLabels[i[2L]],
            if (nRel > 1L) sprintf(" of relation %d (\"%s\")", i[3L], net$relNames[i[3L]]) else "")
  })
  if (net$twoMode) {
    # Blocks that carry no ties keep their means: no mean lies below -Inf or
    # above Inf, and none strictly between 0 and 0.
    neutral <- if (borderType == "inside") c(-Inf, Inf) else c(0, 0)
    routineLower <- array(neutral[1L], c(K, K, nRel))
    routineUpper <- array(neutral[2L], c(K, K, nRel))
    rows <- seq_len(nClu[1L])
    cols <- nClu[1L] + seq_len(nClu[2L])
    routineLower[rows, cols, ] <- lowerUser
    routineUpper[rows, cols, ] <- upperUser
  } else {
    routineLower <- lowerUser
    routineUpper <- upperUser
  }
  dimnames(lowerUser) <- dimnames(upperUser) <- list(rowLabels, colLabels, net$relNames)
  list(lower = lowerUser, upper = upperUser, routineLower = unname(routineLower),
       routineUpper = unname(routineUpper))
}

# Bounds of the diagonal means, which exist only with diagonal "seperate":
# the routine's K x relations matrices (NULL otherwise), and the same with
# the user's cluster labels.
diagBounds <- function(diagLower, diagUpper, given, borderType, diagonal, nClu, net,
                       labelsOfClusters) {
  if (diagonal != "seperate") {
    if (given[["diagLower"]] || given[["diagUpper"]]) {
      stopUser(if (given[["diagLower"]]) "diagLower" else "diagUpper",
               " bounds the diagonal means, which exist only with diagonal = \"seperate\"; ",
               "leave it out or set diagonal = \"seperate\".")
    }
    return(list(lower = NULL, upper = NULL, userLower = NULL, userUpper = NULL))
  }
  if (!given[["diagLower"]] || !given[["diagUpper"]]) {
    stopUser("diagonal \"seperate\" with borderType \"", borderType, "\" also bounds the diagonal ",
             "means: give both diagLower and diagUpper (",
             if (!given[["diagLower"]]) "diagLower" else "diagUpper", " is missing).")
  }
  K <- sum(nClu)
  nRel <- net$nRel
  lower <- checkDiagBounds(diagLower, "diagLower", K, nRel)
  upper <- checkDiagBounds(diagUpper, "diagUpper", K, nRel)
  checkBoundOrder(lower, upper, "diagLower", "diagUpper", function(i)
    sprintf("cluster %s%s", labelsOfClusters[i[1L]],
            if (nRel > 1L) sprintf(" of relation %d (\"%s\")", i[2L], net$relNames[i[2L]]) else ""))
  labelled <- function(x) {
    dimnames(x) <- list(labelsOfClusters, net$relNames)
    x
  }
  list(lower = lower, upper = upper, userLower = labelled(lower), userUpper = labelled(upper))
}
