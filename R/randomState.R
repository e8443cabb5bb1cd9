# The random state: saving and restoring the caller's state of R's
# random-number generator, and seeding it for a fit.

# Save and restore the state of R's random-number generator: the seed
# vector and, when there was none, the kinds, so that nothing of the caller's
# state is left changed.
saveRandomState <- function() {
  list(seed = if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    get(".Random.seed", envir = globalenv(), inherits = FALSE),
    kind = RNGkind())
}

restoreRandomState <- function(state) {
  if (is.null(state$seed)) {
    suppressWarnings(RNGkind(state$kind[1L], state$kind[2L], state$kind[3L]))
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  } else {
    assign(".Random.seed", state$seed, envir = globalenv())
  }
}

# Seed R's default generator for a fit and return the caller's state, for
# restoreRandomState() once the fit is over.
seedRandomState <- function(seed) {
  callerState <- saveRandomState()
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  callerState
}
