# Edge lists: data frames with the unit a tie comes from, the unit it goes
# to, then its values (one column per relation), read into the array of
# values rows x columns x relations that the other network forms give.

# First column names that say a data frame is an edge list, whatever its
# shape (a list of three ties with a value column is a square data frame).
edgeListColumnNames <- list(c("from", "to"), c("source", "target"), c("sender", "receiver"))

# Is this data frame an edge list? Yes when it is not square (a square one
# of numbers is a matrix), when its first two columns are named as an edge
# list's, or when edgeAttr or directed = FALSE is given, both of which only
# an edge list uses. Returns the reason, or NULL for a matrix.
edgeListReason <- function(x, edgeAttr, directed) {
  first <- tolower(names(x)[1:2])
  if (ncol(x) >= 2L && any(vapply(edgeListColumnNames, identical, logical(1), first))) {
    return(sprintf("its first columns are named %s and %s", names(x)[1L], names(x)[2L]))
  }
  if (nrow(x) != ncol(x)) return("it is not square")
  if (!is.null(edgeAttr)) return("edgeAttr is given")
  if (!directed) return("directed = FALSE is given")
  NULL
}

readsAsEdgeList <- function(x, edgeAttr, directed) {
  !is.null(edgeListReason(x, edgeAttr, directed))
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

# The edge list as list(values = rows x columns x relations, bipartite).
# One-mode: the units of both id columns; two-mode: the rows are the units
# of the first column, the columns those of the second. Undirected ties of a
# one-mode network put their value in both cells.
edgeListToArray <- function(x, arg, edgeAttr, twoMode, directed) {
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
  checkDenseFits(if (twoMode) sum(d) else d[1L], nRel, arg, "an edge list", copies = 3)
  values <- array(0, c(d, nRel))
  for (r in seq_len(nRel)) {
    v <- if (length(valueColumns)) as.double(x[[valueColumns[r]]]) else rep(1, nrow(x))
    values[cbind(i, j, r)] <- v
    if (!directed && !twoMode) values[cbind(j, i, r)] <- v
  }
  dimnames(values) <- list(units$rows, units$cols,
                           if (length(valueColumns)) names(x)[valueColumns])
  list(values = values, bipartite = twoMode)
}
