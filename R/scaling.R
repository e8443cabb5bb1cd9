# Scaling by powers of two: multiplying by 2^e changes no digit of a double
# (only its exponent), so values scaled this way order, tie and sum exactly
# as the originals do, and every result scales back exactly.

# x * 2^e, in two steps where 2^e alone would overflow or lose digits.
scaleByPowerOfTwo <- function(x, e) {
  if (abs(e) <= 1000L) return(x * 2^e)
  half <- e %/% 2L
  x * 2^half * 2^(e - half)
}

# The exponent e that brings the largest absolute finite value of `x` into
# [0.5, 1) when `x` is multiplied by 2^-e; 0 when no value is finite or all
# are 0.
binaryExponent <- function(x) {
  r <- suppressWarnings(range(x, finite = TRUE))
  m <- max(abs(r))
  if (!is.finite(m) || m == 0) return(0L)
  e <- as.integer(floor(log2(m))) + 1L
  # log2() may round across a power of two.
  while (scaleByPowerOfTwo(m, -e) >= 1) e <- e + 1L
  while (scaleByPowerOfTwo(m, -e) < 0.5) e <- e - 1L
  e
}
