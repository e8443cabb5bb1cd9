# The problem of a fit as it travels to the workers of a cluster or a future
# plan: the network's cells in the smallest form that gives them back bit
# for bit (one value, bytes, integers, or the doubles as they are), and no
# field twice. The engine holds its dense cube twice (M, and the block-sums
# engine's network shares it in memory, but serialize() writes every
# reference in full) and the exact weights as a cube of doubles, so the
# problem as it stands is three double copies of a network that users mostly
# give as counts; packed, it is about the network's own size or less. The
# worker unpacks it once and rebuilds the engine.

# The problem packed for sending (see unpackProblem()).
packProblem <- function(problem) {
  packed <- unclass(problem)
  # Fields that are NULL stay in place (`[<-` with a list keeps them).
  packed["M"] <- list(packCells(problem$M, problem$valueExponent))
  packed["W"] <- list(packCells(problem$W, problem$weightExponent))
  net <- problem$sumsNet
  if (!is.null(net) && identical(net$form, "dense") && identical(net$M, problem$M)) {
    net$M <- NULL
    net$sameAsM <- TRUE
  } else if (!is.null(net) && identical(net$form, "sparse")) {
    net$x <- lapply(net$x, packCells, exponent = problem$valueExponent)
  }
  if (!is.null(net)) packed$sumsNet <- net
  structure(list(fields = packed, class = class(problem)), class = "tavikPackedProblem")
}

# The problem as it was before packProblem().
unpackProblem <- function(packed) {
  fields <- packed$fields
  fields["M"] <- list(unpackCells(fields$M))
  fields["W"] <- list(unpackCells(fields$W))
  net <- fields$sumsNet
  if (isTRUE(net$sameAsM)) {
    net$sameAsM <- NULL
    net$M <- fields$M
  } else if (identical(net$form, "sparse")) {
    net$x <- lapply(net$x, unpackCells)
  }
  if (!is.null(net)) fields$sumsNet <- net
  structure(fields, class = packed$class)
}

# Cells (a numeric vector or array, scaled by 2^-exponent) as one value,
# bytes or integers, where that form gives them back identical to the bit;
# else as they are. NULL stays NULL.
packCells <- function(x, exponent = 0L) {
  if (is.null(x) || !is.double(x) || !length(x)) return(x)
  attrs <- attributes(x)
  whole <- if (exponent != 0L) scaleByPowerOfTwo(as.vector(x), exponent) else as.vector(x)
  ints <- suppressWarnings(as.integer(whole))
  forms <- if (anyNA(ints)) list() else
    list(constant = if (all(ints == ints[1L])) ints[1L],
         bytes = if (all(ints >= 0L & ints <= 255L)) as.raw(ints),
         integers = ints)
  for (form in names(forms)) {
    if (is.null(forms[[form]])) next
    cells <- structure(list(cells = forms[[form]], length = length(x), exponent = exponent, attrs = attrs),
                       class = "tavikPackedCells")
    if (identical(unpackCells(cells), x, num.eq = FALSE)) return(cells)
  }
  x
}

unpackCells <- function(cells) {
  if (!inherits(cells, "tavikPackedCells")) return(cells)
  x <- if (length(cells$cells) == 1L) rep(as.double(cells$cells), cells$length) else as.double(cells$cells)
  if (cells$exponent != 0L) x <- scaleByPowerOfTwo(x, -cells$exponent)
  attributes(x) <- cells$attrs
  x
}

# The bytes that an object takes on its way to a worker.
sentBytes <- function(x) {
  length(serialize(x, NULL, xdr = FALSE))
}
