# Draws the plots of fits of several shapes to PNG files at the sizes a user
# sees them: the README's figure and the examples kept in man/figures/, and
# the others in a directory of one's choice (the first argument, by default
# a temporary directory), so that they can be looked at before a change of
# the plot is taken.
#   Rscript tools/figures.R [OUTDIR]
library(tavik)

args <- commandArgs(trailingOnly = TRUE)
outDir <- if (length(args)) args[1L] else file.path(tempdir(), "tavik-figures")
dir.create(outDir, showWarnings = FALSE, recursive = TRUE)
keptDir <- file.path("man", "figures")

# A network of `n` units in `k` planted clusters, with relations of its own
# block values and noise; seeded so that the figure is the same every run.
plantedNetwork <- function(n, k, relations = 1, seed = 1) {
  set.seed(seed)
  cluster <- sample(rep_len(seq_len(k), n))
  cube <- array(0, c(n, n, relations),
                dimnames = list(sprintf("u%04d", seq_len(n)), sprintf("u%04d", seq_len(n)),
                                c("advice", "friendship", "trust", "work")[seq_len(relations)]))
  for (r in seq_len(relations)) {
    blocks <- matrix(stats::rbeta(k * k, 0.6, 1.4), k)
    p <- blocks[cbind(rep(cluster, n), rep(cluster, each = n))]
    cube[, , r] <- stats::rbinom(n * n, 1, p) * stats::rpois(n * n, 3)
  }
  if (relations == 1) cube[, , 1] else cube
}

figures <- list(
  list(file = file.path(keptDir, "README-plot.png"), width = 1000, height = 520,
       fit = function() fitTavik(notesBorrowing, nClu = 3, diagonal = "ignore", nStarts = 50,
                                 seed = 14, progress = FALSE),
       plot = function(fit) plot(fit)),
  list(file = file.path(keptDir, "plot-lesMiserables-sqrt.png"), width = 1200, height = 720,
       fit = function() fitTavik(lesMiserables, nClu = 6, diagonal = "ignore", nStarts = 50,
                                 seed = 1, progress = FALSE),
       plot = function(fit) plot(fit, transform = "sqrt", labels = TRUE)),
  list(file = file.path(keptDir, "plot-block-density-3000.png"), width = 1000, height = 560,
       fit = function() fitTavik(plantedNetwork(3000, 8), nClu = 8, nStarts = 4, seed = 1,
                                 progress = FALSE),
       plot = function(fit) plot(fit)),
  list(file = file.path(outDir, "plot-baker-seperate.png"), width = 1100, height = 600,
       fit = function() fitTavik(baker, nClu = 4, diagonal = "seperate", nStarts = 50, seed = 1,
                                 progress = FALSE),
       plot = function(fit) plot(fit)),
  list(file = file.path(outDir, "plot-davis-two-mode.png"), width = 1000, height = 560,
       fit = function() fitTavik(davis, nClu = c(3, 3), nStarts = 50, seed = 1, progress = FALSE),
       plot = function(fit) plot(fit)),
  list(file = file.path(outDir, "plot-three-relations.png"), width = 1000, height = 1100,
       fit = function() fitTavik(plantedNetwork(40, 3, relations = 3), nClu = 3, nStarts = 20,
                                 seed = 1, progress = FALSE),
       plot = function(fit) plot(fit, main = "Three relations among 40 units")),
  list(file = file.path(outDir, "plot-one-unit.png"), width = 700, height = 400,
       fit = function() fitTavik(matrix(5, 1, 1), nClu = 1, progress = FALSE),
       plot = function(fit) plot(fit)),
  list(file = file.path(outDir, "plot-block-density-100000-labels.png"), width = 800, height = 440,
       fit = function() {
         set.seed(1)
         n <- 100000
         x <- Matrix::sparseMatrix(i = sample.int(n, 5e5, TRUE), j = sample.int(n, 5e5, TRUE), x = 1,
                                   dims = c(n, n), use.last.ij = TRUE)
         fitTavik(x, nClu = 5, nStarts = 2, seed = 1, progress = FALSE)
       },
       plot = function(fit) plot(fit, labels = TRUE, transform = "sqrt")),
  list(file = file.path(outDir, "plot-unnamed-numbers.png"), width = 1000, height = 520,
       fit = function() fitTavik(unname(karate), nClu = 2, diagonal = "ignore", nStarts = 20, seed = 1,
                                 progress = FALSE),
       plot = function(fit) plot(fit, labels = TRUE)),
  list(file = file.path(outDir, "plot-one-unit-cluster-ignore.png"), width = 1000, height = 520,
       fit = function() fitTavik(notesBorrowing, nClu = 6, diagonal = "ignore", nStarts = 20,
                                 seed = 1, progress = FALSE),
       plot = function(fit) plot(fit))
)

# Each figure at its size, and at twice its size and resolution (as on a
# screen of high density) in the directory of figures to look at.
for (figure in figures) {
  fit <- figure$fit()
  double <- file.path(outDir, sub("[.]png$", "-2x.png", basename(figure$file)))
  for (scale in 1:2) {
    grDevices::png(if (scale == 1L) figure$file else double, width = figure$width * scale,
                   height = figure$height * scale, res = 100 * scale,
                   type = if (capabilities("cairo")) "cairo" else getOption("bitmapType"))
    figure$plot(fit)
    invisible(grDevices::dev.off())
  }
  cat(figure$file, "\n")
}
