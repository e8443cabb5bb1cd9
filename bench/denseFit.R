# A whole dense fit on the block-sums engine against the same fit on the
# exact routines, side by side in one run: 4 random starts, no search, one
# relation, 10 clusters, at 1,000, 2,000 and 4,000 units (a planted valued
# network of bench/common.R, its cells doubles). Each fit is timed whole
# (fitTavik(), the polish included) and stage by stage, the stages called
# as runFit() calls them: the set-up (reading and validating the network,
# scaling, the engine; prepareFit()), the search (the starts and their
# runs), the polish, and the result (block means, the share explained,
# withinss and the rest of the fit). Medians of the repeats; the engines
# alternate within each repeat.
#
#   Rscript bench/denseFit.R [--repeats R] [--sizes 1000,2000,4000] [--out DIR]
#                            [--baseline REV] [--lib LIB]
#
# --out writes the results elsewhere; --lib loads the package from the
# library LIB. --baseline installs revision REV and the working tree side
# by side (bench/common.R) and measures both in one run: size by size, R
# rounds, each round one child process per version (the same script with
# --lib and --repeats 1) and the order of the two alternating from round to
# round (the baseline first in odd rounds), since the second of two
# processes run one after the other runs faster; a version's figures are
# the medians over its R children. The tables then hold both, a column
# naming the version, and dense-fit-versions.csv the engine's and the exact
# routines' medians of the two with their ratios.
# Writes bench/results/dense-fit.csv (whole fits: medians and the ratio
# exact / engine), bench/results/dense-fit-stages.csv (median seconds of
# every stage) and bench/results/dense-fit-sessionInfo.txt.

source(file.path("bench", "common.R"))
repeats <- as.integer(option("repeats", "5"))
sizes <- as.integer(strsplit(option("sizes", "1000,2000,4000"), ",")[[1]])
outDir <- option("out", file.path("bench", "results"))
revision <- treeRevision()
baseline <- option("baseline", NA)

if (!is.na(baseline)) {
  installed <- installBaselineAndCurrent(baseline, "tavik-dense-fit-")
  cat(sprintf("baseline %s and working tree %s installed\n", installed$revisions[["baseline"]],
              installed$revisions[["current"]]))
  tables <- list(whole = list(), stages = list())
  for (N in sizes) {
    for (round in seq_len(repeats)) {
      versions <- if (round %% 2L == 1L) c("baseline", "current") else c("current", "baseline")
      for (version in versions) {
        dir <- file.path(installed$work, paste0(version, "-", N, "-", round))
        status <- system2("Rscript", c(shQuote(file.path("bench", "denseFit.R")), "--lib",
                                       shQuote(installed$libs[[version]]), "--sizes", N,
                                       "--repeats", 1L, "--out", shQuote(dir)))
        if (status != 0) stop("the ", version, " run at ", N, " units failed")
        for (what in c("whole", "stages")) {
          file <- file.path(dir, if (what == "whole") "dense-fit.csv" else "dense-fit-stages.csv")
          tables[[what]][[length(tables[[what]]) + 1L]] <-
            cbind(version = version, revision = installed$revisions[[version]], round = round,
                  utils::read.csv(file))
        }
      }
    }
  }
  # A version's figures at a size: the medians over its rounds.
  rounds <- do.call(rbind, tables$whole)
  keys <- unique(rounds[, c("version", "revision", "N")])
  whole <- do.call(rbind, lapply(seq_len(nrow(keys)), function(i) {
    these <- rounds[rounds$version == keys$version[i] & rounds$N == keys$N[i], ]
    exact <- stats::median(these$exactMedian)
    engine <- stats::median(these$engineMedian)
    data.frame(keys[i, ], K = these$K[1], R = these$R[1], starts = these$starts[1],
               repeats = nrow(these), exactMedian = exact, engineMedian = engine,
               ratio = exact / engine, engineCriterion = these$engineCriterion[1],
               exactCriterion = these$exactCriterion[1],
               sameCriteria = length(unique(these$engineCriterion)) == 1L &&
                 length(unique(these$exactCriterion)) == 1L,
               polished = all(these$polished), stagedAsWhole = all(these$stagedAsWhole),
               loadMin = min(these$loadAverage), loadMax = max(these$loadAverage), row.names = NULL)
  }))
  stageRounds <- do.call(rbind, tables$stages)
  stageTable <- stats::aggregate(seconds ~ version + revision + N + engine + stage, stageRounds,
                                 stats::median)
  stageTable <- stageTable[order(stageTable$N, stageTable$version, stageTable$engine), ]
  pick <- function(version, column) whole[whole$version == version, c("N", column)]
  versions <- merge(merge(pick("baseline", "engineMedian"), pick("current", "engineMedian"), by = "N",
                          suffixes = c(".baseline", ".current")),
                    merge(pick("baseline", "exactMedian"), pick("current", "exactMedian"), by = "N",
                          suffixes = c(".baseline", ".current")), by = "N")
  versions$engineSpeedUp <- versions$engineMedian.baseline / versions$engineMedian.current
  versions$ratio.baseline <- versions$exactMedian.baseline / versions$engineMedian.baseline
  versions$ratio.current <- versions$exactMedian.current / versions$engineMedian.current
  print(whole)
  print(versions, row.names = FALSE)
  dir.create(outDir, showWarnings = FALSE)
  utils::write.csv(whole, file.path(outDir, "dense-fit.csv"), row.names = FALSE)
  utils::write.csv(stageTable, file.path(outDir, "dense-fit-stages.csv"), row.names = FALSE)
  utils::write.csv(versions, file.path(outDir, "dense-fit-versions.csv"), row.names = FALSE)
  writeSessionInfo(file.path(outDir, "dense-fit-sessionInfo.txt"), installed$revisions,
                   sprintf("repeats: %d, sizes: %s", repeats, paste(sizes, collapse = ",")))
  unlink(installed$work, recursive = TRUE)
  quit(save = "no")
}

lib <- option("lib", NA)
if (is.na(lib)) {
  suppressPackageStartupMessages(library(tavik))
} else {
  suppressPackageStartupMessages(library(tavik, lib.loc = lib))
}
ns <- asNamespace("tavik")
now <- ns$now
control <- function(engine) tavikControl(strategy = "random", search = FALSE, engine = engine)

# One fit stage by stage, as runFit() and buildFit() run them; returns the
# seconds of each stage and the fit.
stagedFit <- function(x, k, engine) {
  time <- function(expr) {
    began <- now()
    value <- force(expr)
    list(value = value, seconds = now() - began)
  }
  options <- ns$fitOptionList(NULL, "ignore", NULL, NULL, 4L, 1L, NULL, NULL, FALSE, control(engine),
                              NULL, list(), "fitTavik()", names(formals(fitTavik)))
  setup <- time(ns$prepareFit(x, k, options))
  s <- setup$value
  search <- time(ns$runSearch(s$problem, s$first, s$run, new.env(parent = emptyenv())))
  starts <- search$value
  polish <- time(ns$polishBest(s$problem, starts$best))
  starts$best <- polish$value$best
  problem <- polish$value$problem
  means <- time(ns$problemMeans(problem, starts$best$clu))
  explained <- time(ns$explainedFields(problem, starts$best$cf))
  build <- time(ns$buildFit(s, quote(fitTavik()), starts, problem))
  withinss <- time(ns$clusterCriteria(build$value, NULL))
  list(seconds = c(setup = setup$seconds, search = search$seconds, polish = polish$seconds,
                   means = means$seconds, explained = explained$seconds,
                   withinss = withinss$seconds,
                   # buildFit() makes the means, the share explained and withinss
                   # again: the rest of the result is what it costs beyond them.
                   resultRest = build$seconds - means$seconds - explained$seconds - withinss$seconds),
       fit = build$value)
}

wholeRows <- list()
stageRows <- list()
for (N in sizes) {
  net <- plantedBlockmodel("valued", "one", N, 10L, 1L)
  x <- matrix(as.numeric(net$x), N)
  rm(net)
  times <- list(sums = numeric(0), exact = numeric(0))
  stages <- list(sums = list(), exact = list())
  criteria <- list()
  # The first round warms both up and is not counted.
  for (rep in seq_len(repeats + 1L)) {
    for (engine in c("sums", "exact")) {
      gc()
      began <- now()
      fit <- fitTavik(x, 10L, nStarts = 4L, seed = 1L, control = control(engine))
      seconds <- now() - began
      gc()
      staged <- stagedFit(x, 10L, engine)
      if (rep > 1L) {
        times[[engine]] <- c(times[[engine]], seconds)
        stages[[engine]][[length(stages[[engine]]) + 1L]] <- staged$seconds
      }
      criteria[[engine]] <- fit$tot.withinss
      if (engine == "sums") {
        polished <- fit$polished
        stagedSame <- identical(staged$fit$cluster, fit$cluster) && identical(staged$fit$tot.withinss, fit$tot.withinss)
      }
    }
  }
  load <- if (file.exists("/proc/loadavg")) as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1]) else NA
  wholeRows[[length(wholeRows) + 1L]] <- data.frame(
    N = N, K = 10L, R = 1L, starts = 4L, repeats = repeats,
    exactMedian = stats::median(times$exact), engineMedian = stats::median(times$sums),
    ratio = stats::median(times$exact) / stats::median(times$sums),
    engineCriterion = criteria$sums, exactCriterion = criteria$exact, polished = polished,
    stagedAsWhole = stagedSame, loadAverage = load)
  for (engine in names(stages)) {
    med <- apply(do.call(rbind, stages[[engine]]), 2L, stats::median)
    stageRows[[length(stageRows) + 1L]] <- data.frame(N = N, engine = engine, stage = names(med),
                                                      seconds = unname(med))
  }
  cat(sprintf("N = %d: exact %.3f s, engine %.3f s, ratio %.2f (criteria %.6g / %.6g)\n", N,
              stats::median(times$exact), stats::median(times$sums),
              stats::median(times$exact) / stats::median(times$sums), criteria$exact, criteria$sums))
}
whole <- do.call(rbind, wholeRows)
stageTable <- do.call(rbind, stageRows)
print(whole)
print(stats::reshape(stageTable, idvar = c("N", "stage"), timevar = "engine", direction = "wide"),
      row.names = FALSE)
dir.create(outDir, showWarnings = FALSE)
utils::write.csv(whole, file.path(outDir, "dense-fit.csv"), row.names = FALSE)
utils::write.csv(stageTable, file.path(outDir, "dense-fit-stages.csv"), row.names = FALSE)
writeSessionInfo(file.path(outDir, "dense-fit-sessionInfo.txt"),
                 if (is.na(lib)) c(tree = revision) else c(package = libraryLine()),
                 sprintf("repeats: %d, sizes: %s", repeats, paste(sizes, collapse = ",")))
