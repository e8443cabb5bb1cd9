# The main job: fits a blockmodel of a bundled real network from 50 starts
# of the default search, prints its summary and writes its plot to a PNG file
# (tavik-plot.png in the working directory, or the path given as argument).
library(tavik)

output <- commandArgs(trailingOnly = TRUE)
output <- if (length(output)) output[1L] else "tavik-plot.png"

cat("Borrowing of lecture notes among 13 students (Hlebec 1996):",
    "3 clusters, the diagonal ignored (the default), 50 starts: structural, k-means++",
    "and random ones, then mostly perturbations of the best partition so far\n\n")
fit <- fitTavik(notesBorrowing, nClu = 3, nStarts = 50, seed = 14, progress = FALSE)
print(summary(fit))

png(output, width = 1000, height = 520, res = 100,
    type = if (capabilities("cairo")) "cairo" else getOption("bitmapType"))
plot(fit)
invisible(dev.off())
cat("\nPlot written to", normalizePath(output), "\n")
