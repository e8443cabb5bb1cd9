# The default call, fitTavik(x, k) with no nStarts and no timeLimit, on the
# bundled data sets and the shared real networks for several k each, against
# the best criterion known (the lowest of long fixed-count searches of
# several seeds, made in this run), and on a planted sparse network of
# 10,000 units against the planted partition.
#
#   Rscript bench/defaults.R [--parts rule,default,planted] [--seeds 3]
#                            [--long-starts 6000] [--jobs 4] [--shared DIR]
#
# rule: the long searches (fixed count, so a seed gives one search whatever
#   the stopping rule) and, from their start criteria, where the rule "stop
#   after S rounds without a lower criterion" would end them for several S:
#   the criterion and the starts run then (defaults-rule.csv). The same
#   searches give the best known criterion of every case.
# default: the default call, one per seed, timed (defaults.csv).
# planted: the default call on plantedSparse(10000, 100000, 8, seed 1)
#   against the planted partition's criterion and a fit started from it
#   (defaults-planted.csv).
# --shared: the directory of the shared data sets; by default ../shared/data
#   beside the repository (or beside the main checkout, for a worktree).
source("bench/common.R")

suppressPackageStartupMessages(library(tavik))

parts <- strsplit(option("parts", "rule,default,planted"), ",")[[1]]
seeds <- seq_len(as.integer(option("seeds", "3")))
longStarts <- as.integer(option("long-starts", "6000"))
jobs <- as.integer(option("jobs", "4"))
sharedDir <- option("shared", NA)
if (is.na(sharedDir)) {
  candidates <- c(file.path("..", "shared", "data"), file.path("..", "..", "shared", "data"))
  sharedDir <- candidates[dir.exists(candidates)][1L]
}
if (is.na(sharedDir)) stop("the shared data sets are not found: give --shared DIR")
outDir <- file.path("bench", "results")
stopRoundsTried <- c(4L, 8L, 12L, 24L, 32L, 64L, 96L, 128L, 192L, 256L, 384L, 512L)
ks <- 2:8

readShared <- function(file) as.matrix(read.csv(file.path(sharedDir, file), row.names = 1, check.names = FALSE))

# The data sets: name, network, diagonal (baker's self-citations kept apart,
# as its help page fits it), two-mode.
dataSets <- list(
  list(name = "notesBorrowing", x = notesBorrowing),
  list(name = "baker", x = baker, diagonal = "seperate"),
  list(name = "davis", x = davis, twoMode = TRUE),
  list(name = "karate", x = karate),
  list(name = "lesMiserables", x = lesMiserables),
  list(name = "flo_marriage", x = readShared("flo_marriage.csv")),
  list(name = "zachary_karate_binary", x = readShared("zachary_karate_binary.csv")),
  list(name = "coleman", x = {
    fall <- readShared("coleman_fall.csv")
    array(c(fall, readShared("coleman_spring.csv")), c(dim(fall), 2L))
  }))
for (site in c("Cheyenne", "HurrFrederic", "LakePomona", "MtSi", "MtStHelens", "Texas", "Wichita")) {
  dataSets[[length(dataSets) + 1L]] <- list(name = paste0("emon_", site),
                                            x = readShared(paste0("emon_", site, ".csv")))
}
cases <- do.call(rbind, lapply(seq_along(dataSets), function(d) {
  units <- nrow(dataSets[[d]]$x)
  data.frame(set = d, data = dataSets[[d]]$name, k = ks[ks < units])
}))

fitCase <- function(case, ...) {
  set <- dataSets[[case$set]]
  nClu <- if (isTRUE(set$twoMode)) c(case$k, case$k) else case$k
  fitTavik(set$x, nClu, diagonal = if (is.null(set$diagonal)) "ignore" else set$diagonal,
           progress = FALSE, ...)
}

# Where the rule "stop after S rounds without a lower criterion" ends a
# search of rounds of `roundSize` starts: the best criterion then and the
# starts run.
ruleStop <- function(cf, S, roundSize = 8L) {
  rounds <- split(cf, (seq_along(cf) - 1L) %/% roundSize)
  best <- Inf
  since <- 0L
  for (r in seq_along(rounds)) {
    roundBest <- min(rounds[[r]], na.rm = TRUE)
    if (roundBest < best) {
      best <- roundBest
      since <- 0L
    } else since <- since + 1L
    if (since >= S) return(c(cf = best, starts = min(length(cf), r * roundSize), reached = 1))
  }
  c(cf = best, starts = length(cf), reached = 0)
}

bestKnownFile <- file.path(outDir, "defaults-best-known.csv")
if ("rule" %in% parts) {
  grid <- merge(cases, data.frame(seed = seeds))
  long <- parallel::mclapply(seq_len(nrow(grid)), function(i) {
    case <- grid[i, ]
    started <- proc.time()[["elapsed"]]
    fit <- fitCase(case, nStarts = longStarts, seed = case$seed)
    list(cf = fit$search$startCriteria, best = fit$tot.withinss,
         seconds = proc.time()[["elapsed"]] - started)
  }, mc.cores = jobs)
  grid$longBest <- vapply(long, `[[`, numeric(1), "best")
  grid$longSeconds <- vapply(long, `[[`, numeric(1), "seconds")
  bestKnown <- aggregate(longBest ~ data + k, grid, min)
  names(bestKnown)[3L] <- "bestKnown"
  write.csv(bestKnown, bestKnownFile, row.names = FALSE)
  rule <- do.call(rbind, lapply(seq_len(nrow(grid)), function(i) {
    do.call(rbind, lapply(stopRoundsTried, function(S) {
      stop <- ruleStop(long[[i]]$cf, S)
      data.frame(data = grid$data[i], k = grid$k[i], seed = grid$seed[i], stopRounds = S,
                 criterion = stop[["cf"]], starts = stop[["starts"]], stopped = stop[["reached"]] == 1,
                 seconds = grid$longSeconds[i] * stop[["starts"]] / length(long[[i]]$cf))
    }))
  }))
  rule <- merge(rule, bestKnown)
  rule$atBest <- rule$criterion <= rule$bestKnown * (1 + 1e-4)
  write.csv(rule, file.path(outDir, "defaults-rule.csv"), row.names = FALSE)
  summary <- do.call(rbind, lapply(split(rule, rule$stopRounds), function(t) {
    data.frame(stopRounds = t$stopRounds[1L], fits = nrow(t), atBest = mean(t$atBest),
               casesAtBest = mean(tapply(t$atBest, paste(t$data, t$k), all)),
               medianStarts = median(t$starts), maxStarts = max(t$starts),
               medianSeconds = median(t$seconds), maxSeconds = max(t$seconds))
  }))
  print(summary, row.names = FALSE)
}

if ("default" %in% parts) {
  bestKnown <- read.csv(bestKnownFile)
  rows <- list()
  for (i in seq_len(nrow(cases))) {
    for (seed in seeds) {
      started <- proc.time()[["elapsed"]]
      fit <- fitCase(cases[i, ], seed = seed)
      seconds <- proc.time()[["elapsed"]] - started
      rows[[length(rows) + 1L]] <- data.frame(
        data = cases$data[i], k = cases$k[i], seed = seed, criterion = fit$tot.withinss,
        seconds = seconds, startsRun = fit$search$nStartsRun, stopped = fit$search$stopped)
    }
  }
  table <- merge(do.call(rbind, rows), bestKnown)
  table$gap <- table$criterion / table$bestKnown - 1
  table$atBest <- table$gap <= 1e-4
  table <- table[order(table$data, table$k, table$seed), ]
  write.csv(table, file.path(outDir, "defaults.csv"), row.names = FALSE)
  cat(sprintf(paste("default call: %d of %d fits (%.1f%%) within 0.01%% of the best known, %d of %d cases",
                    "in every seed; time median %.3f s, max %.3f s\n"),
              sum(table$atBest), nrow(table), 100 * mean(table$atBest),
              sum(tapply(table$atBest, paste(table$data, table$k), all)), nrow(cases), median(table$seconds),
              max(table$seconds)))
  print(table[!table$atBest, c("data", "k", "seed", "criterion", "bestKnown", "gap", "startsRun")],
        row.names = FALSE)
}

# The adjusted Rand index of two partitions.
adjustedRand <- function(a, b) {
  pairs <- function(x) sum(x * (x - 1) / 2)
  tab <- table(a, b)
  index <- pairs(tab)
  expected <- pairs(rowSums(tab)) * pairs(colSums(tab)) / pairs(length(a))
  top <- (pairs(rowSums(tab)) + pairs(colSums(tab))) / 2
  (index - expected) / (top - expected)
}

if ("planted" %in% parts) {
  net <- plantedSparse(10000L, 100000L, 8L, seed = 1L)
  group <- net$planted + 1L
  plantedCf <- partitionCriterion(net$A, group)
  fromPlanted <- fitTavik(net$A, 8, start = group, progress = FALSE)
  rows <- lapply(seeds, function(seed) {
    started <- proc.time()[["elapsed"]]
    fit <- fitTavik(net$A, 8, seed = seed, progress = FALSE)
    data.frame(seed = seed, criterion = fit$tot.withinss, seconds = proc.time()[["elapsed"]] - started,
               startsRun = fit$search$nStartsRun, stopped = fit$search$stopped,
               ari = adjustedRand(fit$cluster, group))
  })
  table <- do.call(rbind, rows)
  table$plantedCriterion <- plantedCf
  table$fromPlanted <- fromPlanted$tot.withinss
  table$aboveFromPlanted <- table$criterion - fromPlanted$tot.withinss
  write.csv(table, file.path(outDir, "defaults-planted.csv"), row.names = FALSE)
  print(table, row.names = FALSE)
}

writeSessionInfo(file.path(outDir, "defaults-sessionInfo.txt"))
