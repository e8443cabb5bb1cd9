# Small networks for the tests of the user layer.

# Six units in two clear blocks: units 1-3 tie strongly among themselves,
# units 4-6 weakly, and there are few ties between the blocks.
fitBlocks <- local({
  m <- matrix(c(0, 9, 8, 1, 0, 0,
                9, 0, 9, 0, 1, 0,
                8, 7, 0, 0, 0, 1,
                0, 1, 0, 0, 2, 3,
                1, 0, 0, 2, 0, 2,
                0, 0, 1, 3, 2, 0), 6, byrow = TRUE)
  dimnames(m) <- list(paste0("u", 1:6), paste0("u", 1:6))
  m
})

# A two-mode network: five row units x four column units.
fitTwoMode <- matrix(c(1, 1, 0, 0,
                       1, 1, 0, 1,
                       0, 0, 1, 1,
                       0, 1, 1, 1,
                       1, 0, 1, 0), 5, byrow = TRUE,
                     dimnames = list(paste0("r", 1:5), paste0("c", 1:4)))

# The message of the error an expression raises (NA when it raises none).
errorMessage <- function(expr) {
  tryCatch({
    force(expr)
    NA_character_
  }, error = function(e) conditionMessage(e))
}

# The criterion written out in plain R: cells against the means of their
# blocks, for one relation, with all weights 1 and the diagonal treated as an
# ordinary cell. `rows` and `cols` are the clusters of the rows and columns.
plainCriterion <- function(x, rows, cols) {
  total <- 0
  for (k in unique(rows)) for (l in unique(cols)) {
    block <- x[rows == k, cols == l]
    total <- total + sum((block - mean(block))^2)
  }
  total
}

# One row of a table of failing calls: the call, unevaluated, and the message
# it must raise.
failingCall <- function(expr, message) {
  list(expr = substitute(expr), message = message)
}

# Thirty units in three planted clusters of ten, in a scrambled order; the
# values are the block values plus a fixed, uneven noise, so that no two
# units have the same profile and no two distances tie.
fitPlanted <- local({
  cluster <- rep(1:3, 10)[c(7, 22, 1, 15, 30, 9, 12, 27, 4, 18, 25, 2, 11, 20, 6, 29, 14, 23, 8, 16,
                            3, 28, 19, 10, 24, 5, 13, 26, 17, 21)]
  blocks <- matrix(c(6, 1, 3,
                     2, 5, 1,
                     4, 2, 7), 3, byrow = TRUE)
  i <- rep(1:30, 30)
  j <- rep(1:30, each = 30)
  m <- matrix(blocks[cbind(cluster[i], cluster[j])] + sin(i * 1.3 + j * 0.7) + cos(i * j / 7), 30)
  dimnames(m) <- list(paste0("p", 1:30), paste0("p", 1:30))
  attr(m, "planted") <- cluster
  m
})

# The same partition under other labels: every label of one partition meets
# exactly one label of the other.
samePartition <- function(a, b) {
  pairs <- unique(data.frame(a = a, b = b))
  nrow(pairs) == length(unique(a)) && nrow(pairs) == length(unique(b))
}

# A fit of fitPlanted by the exact routine, the diagonal as ordinary cells
# (as the routines take it by default), with the partition every run began
# from (`seen`, in the order of the runs), the routine's result from each
# (`results`) and their criteria (`cf`).
tracedPlantedFit <- function(..., control = list()) {
  counter <- routineCounter()
  fit <- withr::with_options(list(tavik.observer = counter$observer),
                             fitTavik(fitPlanted, 3, diagonal = "same", ...,
                                      control = c(control, list(engine = "exact"))))
  seen <- counter$starts
  cube <- array(fitPlanted, c(30, 30, 1))
  w <- array(1, dim(cube))
  results <- lapply(seen, function(clu) tavik(cube, clu, w, 30L, 3L)$bestClu)
  list(fit = fit, seen = seen, results = results,
       cf = vapply(results, function(clu) critFunction(cube, clu, w, 3L, 30L), numeric(1)))
}
