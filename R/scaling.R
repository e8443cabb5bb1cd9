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

# The exponent by which values (or weights) `x` are scaled: that of
# binaryExponent() when their largest one lies beyond 2^scaleLimit or below
# 2^-scaleLimit, else 0 (left as they are).
scaleExponent <- function(x) {
  e <- binaryExponent(x)
  if (abs(e) > scaleLimit) e else 0L
}

# The names of the four bounds of the routines, block means' and diagonal
# means', lower and upper.
boundNames <- c("bordersMatLower", "bordersMatUpper", "bordersSeperateLower", "bordersSeperateUpper")

# The one scaling step of a model, dense or sparse: `values` are the cells
# of its network (the dense cube, or the stored values of the sparse
# relations), `weights` its weights (NULL for none). Returns the two
# exponents, `valueExponent` and `weightExponent`, and `bounds` (a named
# list of the four bounds, NULL where not given) scaled with the values; the
# caller scales its network and weights by the same exponents, so that
# criteria and means scale back exactly (see unscaleCriterion()).
scaleModel <- function(values, weights, bounds) {
  ve <- scaleExponent(values)
  we <- if (is.null(weights)) 0L else scaleExponent(weights)
  if (ve != 0L) {
    for (b in boundNames) if (!is.null(bounds[[b]])) bounds[[b]] <- scaleByPowerOfTwo(bounds[[b]], -ve)
  }
  list(valueExponent = ve, weightExponent = we, bounds = bounds)
}

# The model without bounds: the four of them NULL, borderType "none".
withoutBounds <- function(model) {
  model$borderType <- "none"
  for (b in boundNames) model[b] <- list(NULL)
  model
}

# The exponent of a criterion of a scaled model: values enter it squared,
# weights once.
criterionExponent <- function(model) {
  2L * (model$valueExponent %||% 0L) + (model$weightExponent %||% 0L)
}

# 2^e in words for messages, "1.8e+308" even where 2^e is no double.
aboutPowerOfTwo <- function(e) {
  x <- scaleByPowerOfTwo(1, e)
  if (is.finite(x) && x > 0) return(format(signif(x, 2)))
  digits <- e * log10(2)
  power <- floor(digits)
  sprintf("%.1fe%+d", 10^(digits - power), power)
}

# A criterion of the scaled model in the units of the network. One too
# large for a double is an error that says so, rather than Inf; so is one
# too small for a double (below the smallest normal one, where its digits
# are lost, and then all of it), rather than 0.
unscaleCriterion <- function(cf, problem) {
  e <- criterionExponent(problem)
  if (e == 0L) return(cf)
  unscaled <- scaleByPowerOfTwo(cf, e)
  huge <- any(is.finite(cf) & !is.finite(unscaled))
  tiny <- e < 0L && any(is.finite(cf) & cf > 0 & unscaled < .Machine$double.xmin)
  if (huge || tiny) {
    stopUser("the values of network", if (problem$weightExponent != 0L) " and the weights" else "",
             " are too ", if (huge) "large" else "small",
             " for the criterion to be computed in double precision (values up to about ",
             aboutPowerOfTwo(problem$valueExponent),
             if (problem$weightExponent != 0L)
               paste0(", weights up to about ", aboutPowerOfTwo(problem$weightExponent)),
             if (huge) "): its sums of squares pass the largest double (about 1.8e+308). Divide them by a constant first."
             else "): its sums of squares fall below the smallest double (about 2.2e-308). Multiply them by a constant first.")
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
