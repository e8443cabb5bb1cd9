# Input checks of the user layer: each one names the argument, says what was
# expected and what was given, and runs before any native routine is called.

# Raise a user-level error without the internal call in front of it: the
# message itself names the argument.
stopUser <- function(...) {
  stop(paste0(...), call. = FALSE)
}

# "3 x 4" or "3 x 4 x 2" for a vector of dimensions.
formatDims <- function(d) {
  paste(d, collapse = " x ")
}

# A short description of what an object is, for messages ("a character
# vector of length 3", "a list", "NULL").
describeObject <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (is.data.frame(x)) return(sprintf("a data frame of %d x %d", nrow(x), ncol(x)))
  if (!is.null(dim(x))) {
    return(sprintf("%s %s %s of %s", article(typeof(x)), typeof(x),
                   if (length(dim(x)) == 2L) "matrix" else "array", formatDims(dim(x))))
  }
  if (is.list(x)) return(sprintf("a list of length %d", length(x)))
  if (is.factor(x)) return(sprintf("a factor of length %d", length(x)))
  cls <- class(x)[1L]
  if (is.atomic(x)) return(sprintf("%s %s vector of length %d", article(typeof(x)), typeof(x), length(x)))
  sprintf("an object of class \"%s\"", cls)
}

article <- function(word) {
  if (grepl("^[aeiou]", word)) "an" else "a"
}

# What was given where one number was expected: the number itself ("1.5"),
# else what the object is.
describeNumber <- function(x) {
  if (is.numeric(x) && length(x) == 1L) format(x) else describeObject(x)
}

# What was given where numbers were expected: "c(2, 3)", else what the object
# is.
describeNumbers <- function(x) {
  if (is.numeric(x)) paste0("c(", paste(x, collapse = ", "), ")") else describeObject(x)
}

# The first position at which two vectors of names differ, a missing name
# (NA) differing from every name but another NA.
firstDifference <- function(a, b) {
  a <- as.character(a)
  b <- as.character(b)
  which(is.na(a) != is.na(b) | (!is.na(a) & !is.na(b) & a != b))[1L]
}

# A name for messages: quoted, or said to be missing.
quoteName <- function(x) {
  if (is.na(x)) "NA (a missing name)" else paste0("\"", x, "\"")
}

# Quoted, comma-separated words: "\"same\", \"ignore\"".
quoteWords <- function(words) {
  paste0("\"", words, "\"", collapse = ", ")
}

# TRUE for a numeric vector whose values are all whole numbers and not
# missing. TRUE and FALSE are not numbers of clusters, starts or cores.
isWholeNumbers <- function(x) {
  is.numeric(x) && !is.object(x) && all(!is.na(x)) && all(is.finite(x)) && all(x == round(x))
}

# The position of `x` among `choices` when it is one of their names or one
# whole number from 1 to their count, else NA (the caller says what is wrong).
matchNameOrNumber <- function(x, choices) {
  if (is.character(x) && length(x) == 1L && !is.na(x) && x %in% choices) return(match(x, choices))
  if (isWholeNumbers(x) && length(x) == 1L && x >= 1 && x <= length(choices)) return(as.integer(x))
  NA_integer_
}

checkFlag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stopUser(arg, " must be TRUE or FALSE; it is ", describeObject(x), ".")
  }
  x
}

checkCount <- function(x, arg, min = 1) {
  if (!isWholeNumbers(x) || length(x) != 1L || x < min) {
    stopUser(arg, " must be a whole number of at least ", min, "; it is ", describeNumber(x), ".")
  }
  if (x > .Machine$integer.max) {
    stopUser(arg, " must be a whole number from ", min, " to ", .Machine$integer.max, "; it is ",
             format(x, scientific = FALSE), ".")
  }
  as.integer(x)
}

# The rounds without a gain after which the search begins again: a whole
# number of at least 1, or Inf for never.
checkRestartRounds <- function(x, arg = "restartRounds") {
  if (identical(x, Inf)) return(Inf)
  if (!isWholeNumbers(x) || length(x) != 1L || x < 1) {
    stopUser(arg, " must be a whole number of at least 1, or Inf; it is ", describeNumber(x), ".")
  }
  if (x > .Machine$integer.max) return(Inf)
  as.integer(x)
}

# A share: a single number from 0 to 1.
checkShare <- function(x, arg) {
  if (!is.numeric(x) || is.object(x) || length(x) != 1L || is.na(x) || x < 0 || x > 1) {
    stopUser(arg, " must be a number from 0 to 1; it is ", describeNumber(x), ".")
  }
  as.numeric(x)
}

# A time budget in seconds: NULL (none, returned as Inf) or a number above 0.
checkTimeLimit <- function(x) {
  if (is.null(x)) return(Inf)
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x <= 0) {
    stopUser("timeLimit must be NULL or a number of seconds above 0; it is ", describeNumber(x), ".")
  }
  x
}

# A seed: NULL or a whole number that set.seed() takes.
checkSeed <- function(x) {
  if (!is.null(x) && (!isWholeNumbers(x) || length(x) != 1L || abs(x) > .Machine$integer.max)) {
    range <- if (isWholeNumbers(x) && length(x) == 1L)
      paste0(" from ", -.Machine$integer.max, " to ", .Machine$integer.max, " (as set.seed() takes it)") else ""
    stopUser("seed must be NULL or a whole number", range, "; it is ", describeNumber(x), ".")
  }
  x
}

# The share of units a perturbation moves: a number above 0 and at most 1,
# or two such numbers, lowest first, between which the share is drawn.
checkPerturbShare <- function(x) {
  if (!is.numeric(x) || is.object(x) || !length(x) %in% 1:2 || anyNA(x) || any(x <= 0 | x > 1)) {
    stopUser("perturbShare must be a share of units above 0 and at most 1, or two such shares ",
             "(the range a share is drawn from); it is ",
             if (is.numeric(x) && length(x) %in% 1:2) paste(format(x), collapse = ", ") else
               describeObject(x), ".")
  }
  if (length(x) == 2L && x[2L] < x[1L]) {
    stopUser("perturbShare gives the range a share is drawn from, lowest first; it is ",
             paste(format(x), collapse = ", "), ".")
  }
  as.numeric(x)
}

# An option word in any letter case, returned in lower case.
checkWord <- function(x, words, arg) {
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    stopUser(arg, " must be one of ", quoteWords(words), "; it is ", describeObject(x), ".")
  }
  word <- tolower(x)
  if (!word %in% words) {
    hint <- if (word == "separate" && "seperate" %in% words)
      " (the word is spelled \"seperate\", with e after p)" else ""
    stopUser(arg, " must be one of ", quoteWords(words), " in any letter case; it is \"",
             x, "\"", hint, ".")
  }
  word
}

# Where a cell lies, in the user's terms: "cell [2, 5] (row \"s2\", column
# \"s5\") of relation 2 (\"advice\")".
describeCell <- function(index, rowNames, colNames, relNames, nRel) {
  i <- index[1L]
  j <- index[2L]
  text <- sprintf("cell [%d, %d]", i, j)
  if (!is.null(rowNames) && !is.null(colNames)) {
    text <- sprintf("%s (row \"%s\", column \"%s\")", text, rowNames[i], colNames[j])
  }
  if (nRel > 1L) {
    r <- index[3L]
    text <- sprintf("%s of relation %d (\"%s\")", text, r, relNames[r])
  }
  text
}

# What kind of value a non-finite cell holds.
describeNonFinite <- function(value) {
  if (is.nan(value)) "NaN" else if (is.na(value)) "a missing value (NA)" else format(value)
}

# Values of a network or weight array must be finite numbers. `x` is an
# array rows x columns x relations.
checkFiniteCells <- function(x, arg, rowNames, colNames, relNames, what) {
  # anyNA(), min() and max() make no mask of the cells: the mask is made
  # only to say where the first bad cell is.
  if (!length(x) || !anyNA(x) && is.finite(min(x)) && is.finite(max(x))) return(invisible())
  bad <- which(!is.finite(x))
  if (length(bad)) {
    index <- arrayInd(bad[1L], dim(x))
    others <- if (length(bad) > 1L)
      sprintf(" (and %d other %s)", length(bad) - 1L, if (length(bad) == 2L) "cell" else "cells") else ""
    stopUser(arg, " holds ", describeNonFinite(x[bad[1L]]), " in ",
             describeCell(index, rowNames, colNames, relNames, dim(x)[3L]), others,
             "; missing and infinite ", what, " are not supported: replace them by numbers first.")
  }
}

# Units per mode: positive whole numbers that add up to the network's units.
checkModeSizes <- function(n, nUnits, twoMode, dims) {
  if (twoMode) {
    if (!is.null(n) && (!isWholeNumbers(n) || length(n) != 2L || any(n != dims))) {
      stopUser("n must be NULL or c(", dims[1L], ", ", dims[2L],
               ") for this two-mode network of ", formatDims(dims), " cells; it is ",
               describeNumbers(n), ".")
    }
    return(stats::setNames(as.integer(dims), if (!is.null(n)) names(n)))
  }
  if (is.null(n)) return(nUnits)
  if (!isWholeNumbers(n) || !length(n) || any(n < 1)) {
    stopUser("n must give the number of units of each mode as whole numbers of at least 1; it is ",
             describeNumbers(n), ".")
  }
  if (sum(n) != nUnits) {
    stopUser("n gives ", paste(n, collapse = " + "), " = ", sum(n),
             " units, but network has ", nUnits, " units.")
  }
  stats::setNames(as.integer(n), names(n))
}

# Clusters per mode: one positive whole number per mode, no more than the
# mode's units.
checkClusterCounts <- function(nClu, n, modeNames) {
  nModes <- length(n)
  if (!isWholeNumbers(nClu) || length(nClu) != nModes || any(nClu < 1)) {
    stopUser("nClu must give ", if (nModes == 1L) "the number of clusters" else "one number of clusters",
             " (a whole number of at least 1) ",
             if (nModes == 1L) "of the network's one mode" else
               paste0("for each of its ", nModes, " modes (", paste(modeNames, collapse = ", "), ")"),
             "; it is ",
             describeNumbers(nClu), ".")
  }
  tooFew <- which(n < nClu)
  if (length(tooFew)) {
    m <- tooFew[1L]
    stopUser("nClu asks for ", nClu[m], " clusters in ",
             if (nModes == 1L) "the network" else sprintf("mode %d (%s)", m, modeNames[m]),
             ", which has only ", n[m], " units; every cluster needs at least one unit.")
  }
  as.integer(nClu)
}

# A partition in the user's terms: labels 1..nClu[m] within every mode,
# given as one vector over all units, a factor (one mode) or a list of one
# vector per mode. Returns the labels per mode (a list of integers), with the
# number of clusters they imply per mode as attribute "nClu" (the levels of a
# factor, else the largest label).
checkStartLabels <- function(start, n, modeNames, unitNames, arg = "start") {
  nModes <- length(n)
  nUnits <- sum(n)
  firstUnit <- modeOffsets(n)[seq_len(nModes)]
  if (is.list(start) && !is.data.frame(start)) {
    if (length(start) != nModes) {
      stopUser(arg, " is a list of ", length(start), " partitions, but the network has ", nModes,
               if (nModes == 1L) " mode" else " modes", "; give one vector of labels per mode.")
    }
    labels <- lapply(seq_len(nModes), function(m)
      startLabelsOf(start[[m]], sprintf("%s[[%d]]", arg, m), n[m], arg))
    given <- unlist(lapply(start, names))
    if (length(given) != nUnits) given <- NULL
  } else {
    if (is.factor(start) && nModes > 1L) {
      stopUser(arg, " gives clusters by name (a factor or names), but the network has ", nModes,
               " modes, each with its own clusters; give a list of one vector of labels (or names) per mode.")
    }
    all <- startLabelsOf(start, arg, nUnits, arg)
    labels <- lapply(seq_len(nModes), function(m) {
      x <- all[firstUnit[m] + seq_len(n[m])]
      structure(x, nClu = if (is.factor(start)) nlevels(start) else max(x))
    })
    given <- names(start)
  }
  if (!is.null(given) && !is.null(unitNames) && !identical(as.character(given), unitNames)) {
    i <- firstDifference(given, unitNames)
    stopUser(arg, "'s names do not follow the units of network: position ", i, " is named ",
             quoteName(given[i]), ", but unit ", i, " of network is ", quoteName(unitNames[i]),
             "; give the labels in the order of the units.")
  }
  structure(lapply(labels, as.vector), nClu = vapply(labels, attr, numeric(1), "nClu"))
}

# One vector of labels of a start (`where` names it in messages; it is a
# mode's part of the start `arg` when the two differ) for `size` units:
# whole numbers no larger than the units, as integers, with the number of
# clusters they imply as attribute "nClu" (the levels of a factor, else the
# largest label).
startLabelsOf <- function(x, where, size, arg) {
  if (is.factor(x)) {
    labels <- as.integer(x)
  } else if ((is.numeric(x) || is.logical(x) && all(is.na(x))) && !is.object(x) && is.null(dim(x))) {
    labels <- as.numeric(x)
  } else {
    stopUser(where, " must hold cluster labels counted from 1 (whole numbers) or cluster names, or be ",
             "a factor or an igraph communities object; it is ", describeObject(x), ".")
  }
  if (length(labels) != size) {
    stopUser(where, " has ", length(labels), " labels, but there are ", size, " units",
             if (where != arg) " in this mode" else "", ".")
  }
  bad <- which(is.na(labels) | !is.finite(labels) | labels != round(labels))
  if (length(bad)) {
    stopUser(where, " has ", if (is.na(labels[bad[1L]])) "a missing label" else
      paste("the label", format(labels[bad[1L]])), " at position ", bad[1L],
      "; labels must be whole numbers counted from 1.")
  }
  # No mode has more clusters than units: a larger label is no cluster (and
  # one beyond the integers would not even convert).
  big <- which(labels > size)
  if (length(big)) {
    stopUser(where, " has the label ", format(labels[big[1L]]), " at position ", big[1L], ", but there ",
             if (size == 1L) "is only 1 unit" else paste("are only", size, "units"),
             if (where != arg) " in this mode" else "",
             "; labels count clusters from 1, and every cluster needs at least one unit.")
  }
  labels[labels < -.Machine$integer.max] <- -.Machine$integer.max
  structure(as.integer(labels), nClu = if (is.factor(x)) nlevels(x) else max(labels))
}

# The clusters per mode that a start implies when nClu is not given: one
# mode cannot have more clusters than units.
checkImpliedClusterCounts <- function(nClu, n, modeNames, arg) {
  tooMany <- which(nClu > n)
  if (length(tooMany)) {
    m <- tooMany[1L]
    stopUser(arg, " uses the label ", nClu[m], if (length(n) > 1L) sprintf(" in mode %d (%s)", m, modeNames[m]),
             ", but ", if (length(n) > 1L) "that mode" else "the network", " has only ", n[m],
             " units; labels count clusters from 1, and every cluster needs at least one unit.")
  }
  invisible(nClu)
}

# Labels must lie in 1..nClu[m] of their own mode.
checkStartRange <- function(labels, nClu, modeNames, unitNames, n, arg = "start") {
  nModes <- length(nClu)
  firstUnit <- modeOffsets(n)[seq_len(nModes)]
  for (m in seq_len(nModes)) {
    bad <- which(labels[[m]] < 1L | labels[[m]] > nClu[m])
    if (length(bad)) {
      u <- firstUnit[m] + bad[1L]
      stopUser(arg, " gives unit ", u,
               if (!is.null(unitNames)) paste0(" (\"", unitNames[u], "\")") else "",
               if (nModes > 1L) sprintf(" of mode %d (%s)", m, modeNames[m]) else "",
               " the label ", labels[[m]][bad[1L]], ", outside 1..", nClu[m],
               if (nModes > 1L) " (the clusters of its mode)" else " (the clusters asked for)", ".")
    }
  }
  invisible(labels)
}

# Refuse a value of the wrong kind or shape: "lower must be <shapes>; it is
# <what it is>."
stopShape <- function(arg, shapes, x) {
  stopUser(arg, " must be ", shapes, "; it is ", describeObject(x), ".")
}

# Bounds of the block means: a single number, a matrix of clusters x clusters
# (the same for every relation) or an array clusters x clusters x relations.
# Returns the full array in the user's terms.
checkBlockBounds <- function(x, arg, rows, cols, nRel) {
  shapes <- sprintf("a single number, a %d x %d matrix or a %d x %d x %d array (clusters x clusters x relations)",
                    rows, cols, rows, cols, nRel)
  if (!is.numeric(x) || is.object(x)) {
    stopShape(arg, shapes, x)
  }
  d <- dim(x)
  if (is.null(d) && length(x) == 1L) {
    full <- array(as.numeric(x), c(rows, cols, nRel))
  } else if (length(d) == 2L && all(d == c(rows, cols))) {
    full <- array(rep(as.numeric(x), nRel), c(rows, cols, nRel))
  } else if (length(d) == 3L && all(d == c(rows, cols, nRel))) {
    full <- array(as.numeric(x), d)
  } else {
    stopShape(arg, shapes, x)
  }
  if (anyNA(full)) {
    index <- arrayInd(which(is.na(full))[1L], dim(full))
    stopUser(arg, " has a missing value (NA) for block [", index[1L], ", ", index[2L], "]",
             if (nRel > 1L) paste(" of relation", index[3L]) else "",
             "; bounds must be numbers (-Inf and Inf are allowed).")
  }
  full
}

# Bounds of the diagonal means: a single number or a matrix clusters x
# relations (with one relation also a vector of one bound per cluster).
checkDiagBounds <- function(x, arg, nClusters, nRel) {
  shapes <- sprintf("a single number or a %d x %d matrix (clusters x relations)", nClusters, nRel)
  if (!is.numeric(x) || is.object(x)) {
    stopShape(arg, shapes, x)
  }
  d <- dim(x)
  if (is.null(d) && length(x) == 1L) {
    full <- matrix(as.numeric(x), nClusters, nRel)
  } else if (is.null(d) && nRel == 1L && length(x) == nClusters) {
    full <- matrix(as.numeric(x), nClusters, 1L)
  } else if (length(d) == 2L && all(d == c(nClusters, nRel))) {
    full <- matrix(as.numeric(x), nClusters, nRel)
  } else {
    stopShape(arg, shapes, x)
  }
  if (anyNA(full)) {
    index <- arrayInd(which(is.na(full))[1L], dim(full))
    stopUser(arg, " has a missing value (NA) for cluster ", index[1L],
             if (nRel > 1L) paste(" of relation", index[2L]) else "",
             "; bounds must be numbers (-Inf and Inf are allowed).")
  }
  full
}

# A lower bound above its upper bound holds no mean: refuse it.
checkBoundOrder <- function(lower, upper, lowerArg, upperArg, where) {
  bad <- which(lower > upper)
  if (length(bad)) {
    index <- arrayInd(bad[1L], dim(lower))
    stopUser(lowerArg, " is above ", upperArg, " for ", where(index), " (", lower[bad[1L]], " > ",
             upper[bad[1L]], "); every lower bound must be at most its upper bound.")
  }
}
