# Writes the figures of autoplot() shown in the documentation to
# man/figures/, and the others to look at to a directory of one's choice
# (the first argument, by default a temporary directory); run from the
# repository's root with the package installed:
#
#   Rscript tools/autoplot-figures.R [OUTDIR]
library(tavik)
library(ggplot2)

args <- commandArgs(trailingOnly = TRUE)
outDir <- if (length(args)) args[1L] else file.path(tempdir(), "tavik-autoplot-figures")
dir.create(outDir, showWarnings = FALSE, recursive = TRUE)
keptDir <- file.path("man", "figures")

# Widths a reader sees on a screen, at a resolution that keeps text legible.
figureWidth <- 1100
figureHeight <- 650
figureRes <- 110

# Each figure at its size, and at twice its size and resolution (as on a
# screen of high density) in the directory of figures to look at.
writeFigure <- function(file, plot, height = figureHeight, width = figureWidth) {
  double <- file.path(outDir, sub("[.]png$", "-2x.png", basename(file)))
  for (scale in 1:2) {
    grDevices::png(if (scale == 1L) file else double, width * scale, height * scale, res = figureRes * scale)
    print(plot)
    grDevices::dev.off()
  }
  cat("wrote", file, "\n")
}

# A sparse network of `n` units in `k` planted clusters, about `degree` ties
# a unit, built without a dense copy; seeded so that the figure is the same
# every run.
plantedSparse <- function(n, k, degree = 10, seed = 1) {
  set.seed(seed)
  cluster <- sample(rep_len(seq_len(k), n))
  from <- sample.int(n, n * degree, replace = TRUE)
  to <- sample.int(n, n * degree, replace = TRUE)
  level <- matrix(stats::runif(k * k, 0.2, 1), k)
  keep <- stats::runif(length(from)) < level[cbind(cluster[from], cluster[to])]
  Matrix::sparseMatrix(i = from[keep], j = to[keep], x = stats::rpois(sum(keep), 3) + 1,
                       dims = c(n, n), use.last.ij = TRUE)
}

notes <- fitTavik(notesBorrowing, nClu = 3, nStarts = 50, seed = 1, progress = FALSE)
writeFigure(file.path(keptDir, "autoplot-notes.png"), autoplot(notes))
women <- fitTavik(davis, nClu = c(3, 3), nStarts = 20, seed = 1, progress = FALSE)
writeFigure(file.path(keptDir, "autoplot-davis.png"), autoplot(women))
characters <- fitTavik(lesMiserables, nClu = 5, nStarts = 20, seed = 1, progress = FALSE)
writeFigure(file.path(keptDir, "autoplot-lesmiserables-log.png"), autoplot(characters, transform = "log"))

large <- fitTavik(plantedSparse(50000, 6, degree = 20), nClu = 6, nStarts = 4, seed = 1, progress = FALSE)
writeFigure(file.path(outDir, "autoplot-sparse-50000.png"), autoplot(large))
journals <- fitTavik(baker, nClu = 4, diagonal = "seperate", nStarts = 20, seed = 1, progress = FALSE)
writeFigure(file.path(outDir, "autoplot-baker-seperate.png"), autoplot(journals))
negative <- fitTavik(notesBorrowing - 5, nClu = 3, nStarts = 20, seed = 1, progress = FALSE)
writeFigure(file.path(outDir, "autoplot-negative-sqrt.png"), autoplot(negative, transform = "sqrt"))
relations <- fitTavik(list(borrows = notesBorrowing, lends = t(notesBorrowing)), nClu = 3, nStarts = 20,
                      seed = 1, progress = FALSE)
writeFigure(file.path(outDir, "autoplot-two-relations.png"), autoplot(relations), height = 1000)
if (requireNamespace("igraph", quietly = TRUE)) {
  karateClub <- fitTavik(igraph::make_graph("Zachary"), nClu = 2, nStarts = 20, seed = 1, progress = FALSE)
  writeFigure(file.path(outDir, "autoplot-unnamed-numbers.png"), autoplot(karateClub, labels = TRUE))
}
comparison <- compareNClu(lesMiserables, 1:8, nStarts = 10, seed = 1, progress = FALSE)
writeFigure(file.path(outDir, "autoplot-compare.png"), autoplot(comparison), height = 450, width = 700)
