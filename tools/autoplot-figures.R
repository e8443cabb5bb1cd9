# Writes the figures of autoplot() shown in the documentation to
# man/figures/ (run from the repository's root with the package installed):
#
#   Rscript tools/autoplot-figures.R
library(tavik)
library(ggplot2)

# Widths a reader sees on a screen, at a resolution that keeps text legible.
figureWidth <- 1100
figureHeight <- 650
figureRes <- 110

writeFigure <- function(file, plot) {
  grDevices::png(file.path("man", "figures", file), figureWidth, figureHeight, res = figureRes)
  print(plot)
  grDevices::dev.off()
}

notes <- fitTavik(notesBorrowing, nClu = 3, diagonal = "ignore", nStarts = 50, seed = 1)
writeFigure("autoplot-notes.png", autoplot(notes))
women <- fitTavik(davis, nClu = c(3, 3), nStarts = 20, seed = 1)
writeFigure("autoplot-davis.png", autoplot(women))
characters <- fitTavik(lesMiserables, nClu = 5, diagonal = "ignore", nStarts = 20, seed = 1)
writeFigure("autoplot-lesmiserables-log.png", autoplot(characters, transform = "log"))
