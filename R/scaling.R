# Scaling by powers of two: multiplying by 2^e changes no digit of a double
# (only its exponent), so values scaled this way order, tie and sum exactly
# as the originals do, and every result scales back exactly.

# x * 2^e, in steps of at most 2^1000 where 2^e alone would overflow or
# lose digits.
scaleByPowerOfTwo <- function(x, e) {
  while (abs(e) > 1000L) {
    step <- if (e > 0L) 1000L else -1000L
    x <- x * 2^step
    e <- e - step
  }
  x * 2^e
}

# The exponent e that brings the largest absolute finite value of `x` into
# [0.5, 1) when `x` is multiplied by 2^-e; 0 when no value is finite or all
# are 0.
binaryExponent <- function(x) {
  # min() and max() read the cells where they are; range(finite = TRUE)
  # would copy them first, so it serves only when some are not finite.
  r <- if (length(x) && !anyNA(x)) c(min(x), max(x))
  if (is.null(r) || !all(is.finite(r))) r <- suppressWarnings(range(x, finite = TRUE))
  m <- max(abs(r))
  if (!is.finite(m) || m == 0) return(0L)
  e <- as.integer(floor(log2(m))) + 1L
  # log2() may round across a power of two.
  while (scaleByPowerOfTwo(m, -e) >= 1) e <- e + 1L
  while (scaleByPowerOfTwo(m, -e) < 0.5) e <- e - 1L
  e
}

# Values and weights whose squares and sums could overflow a double (or
# underflow to 0): beyond 2^200, or below 2^-200, the largest one. The
# criterion of values up to 2^200 and weights up to 2^200 over any network
# that fits in memory stays far below the largest double.
scaleLimit <- 200L

# The problem of the routines with its values and weights scaled by powers
# of two when they are that large or small (the bounds of the block means
# with the values); `valueExponent` and `weightExponent` say by how much, so
# that criteria and means scale back exactly. Otherwise it is left as it is.
scaleProblem <- function(problem) {
  pick <- function(x) {
    e <- binaryExponent(x)
    if (abs(e) > scaleLimit) e else 0L
  }
  ve <- pick(problem$M)
  we <- if (is.null(problem$W)) 0L else pick(problem$W)
  problem$valueExponent <- ve
  problem$weightExponent <- we
  if (ve != 0L) {
    problem$M <- scaleByPowerOfTwo(problem$M, -ve)
    for (b in c("bordersMatLower", "bordersMatUpper", "bordersSeperateLower", "bordersSeperateUpper")) {
      if (!is.null(problem[[b]])) problem[[b]] <- scaleByPowerOfTwo(problem[[b]], -ve)
    }
  }
  if (we != 0L) problem$W <- scaleByPowerOfTwo(problem$W, -we)
  problem
}

# A criterion of the scaled problem in the units of the network. One too
# large for a double is an error that says so, rather than Inf.
unscaleCriterion <- function(cf, problem) {
  e <- 2L * (problem$valueExponent %||% 0L) + (problem$weightExponent %||% 0L)
  if (e == 0L) return(cf)
  unscaled <- scaleByPowerOfTwo(cf, e)
  if (any(is.finite(cf) & !is.finite(unscaled))) {
    stopUser("the values of network", if (problem$weightExponent != 0L) " and the weights" else "",
             " are too large for the criterion to be computed in double precision (values up to about ",
             format(signif(scaleByPowerOfTwo(1, problem$valueExponent), 2)),
             if (problem$weightExponent != 0L)
               paste0(", weights up to about ", format(signif(scaleByPowerOfTwo(1, problem$weightExponent), 2))),
             "): its sums of squares pass the largest double (about 1.8e+308). Divide them by a constant first.")
  }
  unscaled
}

# Block means (and diagonal means) of the scaled problem in the units of the
# network.
unscaleMeans <- function(means, problem) {
  e <- problem$valueExponent %||% 0L
  if (e == 0L) return(means)
  means$meansByBlocs <- scaleByPowerOfTwo(means$meansByBlocs, e)
  if (!is.null(means$meansByCluDiag)) means$meansByCluDiag <- scaleByPowerOfTwo(means$meansByCluDiag, e)
  means
}

`%||%` <- function(a, b) if (is.null(a)) b else a
