# The main job: clusters a bundled real network and prints the result.
library(tavik)
M <- array(notesBorrowing, c(13, 13, 1))
W <- array(1, dim(M))
fit <- tavik(M, rep(0:2, length.out = 13), W, n = 13L, nClu = 3L,
             diagonal = "ignore")
cat("Notes borrowing among 13 students, 3 clusters, diagonal ignored\n")
cat("criterion:", format(fit$bestCf, digits = 10), "\n")
cat("partition (clusters counted from 0):\n")
print(setNames(fit$bestClu, rownames(notesBorrowing)))
cat("block means:\n")
print(round(fit$IM[, , 1], 3))
