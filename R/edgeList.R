# Data frames: edge lists, with the unit a tie comes from, the unit it goes
# to, then its values (one column per relation), read into one sparse
# relation per value column; and data frames read as the matrix they hold.

#' @export
asTavikNetwork.data.frame <- function(x, n = NULL, twoMode = NULL, edgeAttr = NULL, directed = TRUE, ...) {
  reading <- dataFrameReading(x, edgeAttr, checkFlag(directed, "directed"))
  edgeList <- reading$as == "edgeList"
  checkReadingOptions(x, twoMode, edgeAttr, directed, list(...), edgeList = edgeList)
  converted <- if (edgeList) edgeListReading(x, "network", edgeAttr, twoMode, directed) else
    dataFrameMatrixReading(x, "network", reading)
  converted$reading <- reading
  validateNetwork(converted, n, twoMode)
}

# First column names that say a data frame is an edge list, whatever its
# shape (a list of three ties with a value column is a square data frame).
edgeListColumnNames <- list(c("from", "to"), c("source", "target"), c("sender", "receiver"))

# How a data frame is read: list(as = "edgeList", "matrix" or "rowNames",
# because = the reason in words, words = the reading in words). An edge list
# when its first two columns are named as an edge list's, or when it is not
# square (a square one of numbers is a matrix), or when edgeAttr or directed
# = FALSE is given, both of which only an edge list uses. A data frame whose
# first column holds one distinct name per row, followed by as many columns
# of numbers as it has rows, is a matrix with its row names (as read.csv()
# reads a matrix written with them), unless edgeAttr or directed = FALSE
# asks for an edge list.
dataFrameReading <- function(x, edgeAttr, directed) {
  asEdgeList <- function(because) list(as = "edgeList", because = because,
                                       words = paste0("as an edge list, because ", because))
  first <- tolower(names(x)[1:2])
  if (ncol(x) >= 2L && any(vapply(edgeListColumnNames, identical, logical(1), first))) {
    return(asEdgeList(sprintf("its first columns are named %s and %s", names(x)[1L], names(x)[2L])))
  }
  if (is.null(edgeAttr) && directed && namesItsRows(x)) {
    return(list(as = "rowNames", because = sprintf("its first column (\"%s\") holds one name per row",
                                                   names(x)[1L]),
                words = sprintf("as a matrix, its first column (\"%s\") naming the rows", names(x)[1L])))
  }
  if (nrow(x) != ncol(x)) return(asEdgeList("it is not square"))
  if (!is.null(edgeAttr)) return(asEdgeList("edgeAttr is given"))
  if (!directed) return(asEdgeList("directed = FALSE is given"))
  list(as = "matrix", because = "it is square", words = "as a matrix, because it is square")
}

# A first column of distinct names, one per row, then as many columns of
# numbers as there are rows.
namesItsRows <- function(x) {
  if (ncol(x) != nrow(x) + 1L || !nrow(x)) return(FALSE)
  ids <- x[[1L]]
  if (!(is.character(ids) || is.factor(ids)) || anyNA(ids) || anyDuplicated(as.character(ids))) return(FALSE)
  all(vapply(x[-1L], function(v) (is.numeric(v) || is.logical(v)) && !is.object(v), logical(1)))
}

# A data frame read as the matrix it holds (its first column as the row
# names when it names them). A square one whose first column holds names
# rather than numbers is told how to have it read as an edge list.
dataFrameMatrixReading <- function(x, arg, reading) {
  if (reading$as == "rowNames") {
    m <- as.matrix(x[-1L])
    rownames(m) <- as.character(x[[1L]])
  } else {
    hint <- paste0(arg, " is a data frame of ", nrow(x), " rows x ", ncol(x), " columns, read as a matrix ",
                   "because it is square, but its column 1 (\"", names(x)[1L], "\") holds ",
                   class(x[[1L]])[1L], " values, and every cell of a matrix must be a number. To have it ",
                   "read as an edge list, name its first two columns from and to (or source and target, ",
                   "or sender and receiver), or name its column of values with edgeAttr.")
    m <- dataFrameMatrix(x, arg, hint)
  }
  matrixReading(asValueMatrix(m, arg), "dataFrame", "a data frame", reading)
}

# Why a data frame was read as an edge list.
edgeListReason <- function(x, edgeAttr, directed) {
  dataFrameReading(x, edgeAttr, directed)$because
}

# Refuse an edge list with what is wrong, its shape, why it was read as an
# edge list and the forms a network can take instead.
stopEdgeList <- function(x, arg, edgeAttr, directed, problem) {
  stopUser(arg, " is a data frame of ", nrow(x), if (nrow(x) == 1L) " row x " else " rows x ", ncol(x),
           if (ncol(x) == 1L) " column" else " columns", ", read as an edge list because ",
           edgeListReason(x, edgeAttr, directed), ", but ", problem, ". Give an edge list as a data frame ",
           "of the units ties come from and go to (numbers or names) in its first two columns, then one ",
           "column of values per relation (or name one with edgeAttr); a one-mode network as a square ",
           "matrix or data frame; a two-mode network as a matrix rows x columns (as.matrix(x)).")
}

# The units named in id columns, in a fixed order: numbers in increasing
# order, the levels of factors (so that units without ties can be listed),
# and names in the order in which they first appear, row by row.
edgeListUnits <- function(columns) {
  if (all(vapply(columns, is.numeric, logical(1)))) {
    return(formatUnitIds(sort(unique(unlist(columns)))))
  }
  if (all(vapply(columns, is.factor, logical(1)))) {
    return(unique(unlist(lapply(columns, levels))))
  }
  keys <- lapply(columns, unitKeys)
  unique(as.vector(do.call(rbind, keys)))
}

formatUnitIds <- function(ids) {
  format(ids, scientific = FALSE, trim = TRUE, digits = 15)
}

unitKeys <- function(ids) {
  if (is.numeric(ids)) formatUnitIds(ids) else as.character(ids)
}

# An id column must hold whole numbers, names or a factor, none missing.
checkIdColumn <- function(x, j, arg, edgeAttr, directed) {
  ids <- x[[j]]
  what <- sprintf("column %d (\"%s\")", j, names(x)[j])
  if (!(is.numeric(ids) && !is.object(ids) || is.character(ids) || is.factor(ids))) {
    stopEdgeList(x, arg, edgeAttr, directed,
                 sprintf("its %s holds %s values, which cannot name units", what, class(ids)[1L]))
  }
  bad <- which(is.na(ids))
  if (length(bad)) {
    stopEdgeList(x, arg, edgeAttr, directed,
                 sprintf("its %s has a missing unit in row %d", what, bad[1L]))
  }
  if (is.numeric(ids)) {
    bad <- which(!is.finite(ids) | ids != round(ids))
    if (length(bad)) {
      stopEdgeList(x, arg, edgeAttr, directed,
                   sprintf("its %s holds %s in row %d, and units are whole numbers or names",
                           what, format(ids[bad[1L]]), bad[1L]))
    }
  }
}

# The columns that hold the values: the one edgeAttr names, else every
# column after the first two (none: every tie counts 1).
edgeListValueColumns <- function(x, arg, edgeAttr, directed) {
  if (is.null(edgeAttr)) return(seq_len(ncol(x))[-(1:2)])
  if (!is.character(edgeAttr) || length(edgeAttr) != 1L || is.na(edgeAttr)) {
    stopUser("edgeAttr must be the name of a column of values; it is ", describeObject(edgeAttr), ".")
  }
  j <- match(edgeAttr, names(x))
  if (is.na(j) || j <= 2L) {
    stopUser("edgeAttr \"", edgeAttr, "\" is not a column of values of ", arg,
             if (!is.na(j)) " (its first two columns hold the units)" else "",
             "; its columns of values are ",
             if (ncol(x) > 2L) quoteWords(names(x)[-(1:2)]) else "none", ".")
  }
  j
}

checkValueColumn <- function(x, j, arg, edgeAttr, directed) {
  v <- x[[j]]
  what <- sprintf("column %d (\"%s\")", j, names(x)[j])
  if (!(is.numeric(v) || is.logical(v)) || is.object(v)) {
    stopEdgeList(x, arg, edgeAttr, directed,
                 sprintf("its %s holds %s values, and the values of ties must be numbers%s", what,
                         class(v)[1L], if (is.null(edgeAttr)) " (name the column of values with edgeAttr)"
                         else ""))
  }
  bad <- which(!is.finite(v))
  if (length(bad)) {
    stopUser(arg, "'s ", what, " holds ", describeNonFinite(v[bad[1L]]), " in row ", bad[1L],
             "; missing and infinite values are not supported: give the tie a number or leave its ",
             "row out (a tie not listed is 0).")
  }
}

# Two rows for one tie would each claim its cell.
checkDistinctTies <- function(x, i, j, units, arg, edgeAttr, directed, twoMode) {
  if (!directed && !twoMode) {
    low <- pmin(i, j)
    j <- pmax(i, j)
    i <- low
  }
  key <- paste(i, j)
  twice <- which(duplicated(key))
  if (length(twice)) {
    second <- twice[1L]
    first <- match(key[second], key)
    stopEdgeList(x, arg, edgeAttr, directed, sprintf(
      paste("rows %d and %d both give the tie %s \"%s\" %s \"%s\"%s;",
            "give each tie once (sum or average them first)"),
      first, second, if (!directed && !twoMode) "between" else "from", units$rows[i[second]],
      if (!directed && !twoMode) "and" else "to", units$cols[j[second]],
      if (!directed && !twoMode) " (the edge list is undirected)" else ""))
  }
}

# The edge list as a network reading: one relation per value column, rows
# x columns. One-mode: the units of both id columns; two-mode: the rows are
# the units of the first column, the columns those of the second.
# Undirected ties of a one-mode network put their value in both cells.
edgeListReading <- function(x, arg, edgeAttr, twoMode, directed) {
  # Work on copies of the columns, read element by element: R keeps some
  # vectors (numbers turned into text, say) in a compact form that reading
  # them whole expands in place, which would change the caller's data frame
  # as serialize() sees it.
  x[] <- lapply(x, function(column) column[seq_along(column)])
  if (ncol(x) < 2L) {
    stopEdgeList(x, arg, edgeAttr, directed,
                 "it needs at least two columns, the units ties come from and go to")
  }
  for (j in 1:2) checkIdColumn(x, j, arg, edgeAttr, directed)
  valueColumns <- edgeListValueColumns(x, arg, edgeAttr, directed)
  for (j in valueColumns) checkValueColumn(x, j, arg, edgeAttr, directed)
  twoMode <- isTRUE(twoMode)
  units <- if (twoMode) list(rows = edgeListUnits(x[1L]), cols = edgeListUnits(x[2L])) else
    rep(list(edgeListUnits(x[1:2])), 2L)
  names(units) <- c("rows", "cols")
  i <- match(unitKeys(x[[1L]]), units$rows)
  j <- match(unitKeys(x[[2L]]), units$cols)
  checkDistinctTies(x, i, j, units, arg, edgeAttr, directed, twoMode)
  nRel <- max(1L, length(valueColumns))
  d <- c(length(units$rows), length(units$cols))
  # An undirected tie between two units fills both cells, a loop its one.
  if (!directed && !twoMode) {
    back <- which(i != j)
    mirrored <- c(seq_along(i), back)
    from <- c(i, j[back])
    j <- c(j, i[back])
    i <- from
  } else {
    mirrored <- seq_along(i)
  }
  sparse <- requireNamespace("Matrix", quietly = TRUE)
  if (!sparse) checkDenseFits(if (twoMode) sum(d) else d[1L], nRel, arg, "an edge list", copies = 3)
  relations <- lapply(seq_len(nRel), function(r) {
    v <- if (length(valueColumns)) as.double(x[[valueColumns[r]]]) else rep(1, nrow(x))
    edgeRelation(i, j, v[mirrored], d, sparse)
  })
  networkReading(relations, "edgeList", "an edge list", rowNames = units$rows, colNames = units$cols,
                 relNames = if (length(valueColumns)) names(x)[valueColumns], bipartite = twoMode)
}

# The ties (i, j, v), each cell at most once, as one relation: a dgCMatrix,
# or a double matrix where the Matrix package is not installed.
edgeRelation <- function(i, j, v, d, sparse) {
  if (sparse) return(Matrix::sparseMatrix(i = i, j = j, x = v, dims = d))
  m <- matrix(0, d[1L], d[2L])
  m[cbind(i, j)] <- v
  m
}
