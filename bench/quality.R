# Benchmark of the quality of fits in a fixed time: the start strategies and
# the default (mixed starts with the perturbation search) on seeded planted
# networks, scored by the best criterion, its gap to the best criterion known
# for the network, and the Adjusted Rand Index to the planted partition.
#
#   Rscript bench/quality.R [--quick] [--budget S] [--networks N|SIZE=N,...] [--jobs J]
#                           [--long-factor F] [--long CONFIGS] [--configs CONFIGS]
#                           [--types T] [--modes M] [--sizes N] [--clusters K]
#                           [--repeats R] [--repeat-configs CONFIGS]
#                           [--extra FILE] [--lib DIR] [--out DIR] [--table-only]
#                           [--from FILE]
#
# By default: budgets of 10 s, 10 networks per setting of 200 units and 5 of
# 500, binary and valued, one and two modes, 4, 8 and 12 clusters; --quick
# runs 2 networks of 200 units with 4 and 12 clusters, budgets of 2 s and
# long runs of 5 times that.
#
# Every fit runs in a child R process of its own, at most J (default 10) at a
# time, with one core each; its result is saved in DIR/quality-runs/ as soon
# as it is done, so an interrupted benchmark resumes where it stopped (a run
# whose file exists is not run again). The best criterion known for a
# network is the lowest that any run reached, including the long runs of F
# (default 20) times the budget with the configurations in --long.
# --repeats R runs every fit of the configurations in --repeat-configs
# (default: all) R times, with seeds network, network + 10000, ... (the
# first as without repeats), so that the means are less at the mercy of one
# seed; a configuration is then compared with random starts alone repeat by
# repeat.
# --extra names an R file that defines a list `extraConfigs` of further
# configurations (named lists of arguments of fitTavik()), to compare
# settings of the search. --table-only makes the table and the plot from
# the saved runs; --from FILE makes them from the quality.csv of an earlier
# run instead (give the run's --budget and --long-factor).
#
# Writes DIR/quality.csv (one row per fit), DIR/quality-summary.csv and
# DIR/quality-summary.md (one row per setting and configuration) and
# DIR/quality.png, and saves sessionInfo() in DIR/quality-sessionInfo.txt.

source("bench/common.R")

words <- function(x) strsplit(x, ",", fixed = TRUE)[[1L]]
quick <- "--quick" %in% args

# The configurations compared: arguments of fitTavik() besides the network.
configs <- list(
  random = list(strategy = "random", search = FALSE),
  structural = list(strategy = "structural", search = FALSE),
  kmeanspp = list(strategy = "kmeanspp", search = FALSE),
  randomSearch = list(strategy = "random", search = TRUE),
  default = list()
)

# ---- planted networks ------------------------------------------------------
# plantedBlockmodel() of bench/common.R.
source(file.path("bench", "versions.R"))

# Adjusted Rand Index of two partitions (label vectors over the same units).
adjustedRandIndex <- function(a, b) {
  tab <- table(a, b)
  pairs <- function(x) sum(x * (x - 1) / 2)
  total <- pairs(sum(tab))
  index <- pairs(tab)
  ra <- pairs(rowSums(tab))
  rb <- pairs(colSums(tab))
  expected <- ra * rb / total
  maximum <- (ra + rb) / 2
  if (maximum == expected) return(1)
  (index - expected) / (maximum - expected)
}

# Labels over all units, the clusters of different modes kept apart.
allUnits <- function(byMode) {
  offsets <- c(0L, cumsum(vapply(byMode, max, integer(1))))
  unlist(lapply(seq_along(byMode), function(m) byMode[[m]] + offsets[m]), use.names = FALSE)
}

# ---- child mode: one fit ---------------------------------------------------
if (identical(args[1L], "--child")) {
  lib <- args[2L]
  job <- eval(parse(text = args[3L]))
  suppressMessages(library(tavik, lib.loc = lib))
  net <- plantedBlockmodel(job$type, job$modes, job$N, job$k, job$network)
  # A cap on the runs far beyond what fits into the budget.
  twoMode <- job$modes == "two"
  fitArgs <- c(list(net$x, nClu = net$nClu, diagonal = net$diagonal, twoMode = twoMode, timeLimit = job$budget,
                    nStarts = 1000000L, seed = job$network + 10000L * (job$rep - 1L),
                    progress = FALSE),
               do.call(searchArgs, job$args))
  fit <- do.call(fitTavik, fitArgs)
  found <- allUnits(lapply(fit$cluByMode, unname))
  kinds <- table(factor(fitValue(fit, "startStrategies"),
                        levels = c("structural", "kmeanspp", "random", "perturbation")))
  result <- data.frame(type = job$type, modes = job$modes, N = job$N, k = job$k,
                       network = job$network, config = job$config, budget = job$budget,
                       long = job$long, rep = job$rep, criterion = fitValue(fit, "criterion"),
                       plantedCriterion = partitionCriterion(net$x, net$planted, nClu = net$nClu,
                                                             diagonal = net$diagonal, twoMode = twoMode),
                       ari = adjustedRandIndex(found, allUnits(net$planted)),
                       runs = fitValue(fit, "nStartsRun"), elapsed = fitValue(fit, "elapsed"),
                       bestStrategy = fitValue(fit, "bestStrategy"),
                       structuralRuns = kinds[["structural"]], kmeansppRuns = kinds[["kmeanspp"]],
                       randomRuns = kinds[["random"]], perturbationRuns = kinds[["perturbation"]],
                       stringsAsFactors = FALSE)
  saveRDS(result, job$file)
  quit(save = "no")
}

# ---- the plan ------------------------------------------------------------
budget <- as.numeric(option("budget", if (quick) "2" else "10"))
# Networks per setting: one number, or numbers per size ("200=10,500=5").
networksOption <- option("networks", if (quick) "2" else "200=10,500=5")
networksFor <- function(N) {
  parts <- words(networksOption)
  if (!any(grepl("=", parts, fixed = TRUE))) return(as.integer(parts[1L]))
  bySize <- stats::setNames(as.integer(sub(".*=", "", parts)), sub("=.*", "", parts))
  if (is.na(bySize[as.character(N)])) stop("--networks gives no number for N = ", N)
  bySize[[as.character(N)]]
}
jobs <- as.integer(option("jobs", "10"))
longFactor <- as.numeric(option("long-factor", if (quick) "5" else "20"))
longConfigs <- words(option("long", "default"))
runConfigs <- words(option("configs", paste(names(configs), collapse = ",")))
repeats <- as.integer(option("repeats", "1"))
repeatConfigs <- words(option("repeat-configs", paste(runConfigs, collapse = ",")))
types <- words(option("types", "binary,valued"))
modes <- words(option("modes", "one,two"))
sizes <- as.integer(words(option("sizes", if (quick) "200" else "200,500")))
clusters <- as.integer(words(option("clusters", if (quick) "4,12" else "4,8,12")))
outDir <- option("out", "bench/results")
runDir <- file.path(outDir, "quality-runs")
extra <- option("extra", NA)
if (!is.na(extra)) {
  source(extra, local = TRUE)
  configs <- c(configs, extraConfigs)
}
if (is.na(option("from", NA))) dir.create(runDir, showWarnings = FALSE, recursive = TRUE)
unknown <- setdiff(c(runConfigs, longConfigs, repeatConfigs), names(configs))
if (length(unknown)) stop("unknown configurations: ", paste(unknown, collapse = ", "))

settings <- expand.grid(type = types, modes = modes, N = sizes, k = clusters,
                        stringsAsFactors = FALSE)
plan <- list()
for (s in seq_len(nrow(settings))) for (i in seq_len(networksFor(settings$N[s]))) {
  runs <- rbind(data.frame(config = runConfigs, budget = budget, long = FALSE, rep = 1L),
                if (repeats > 1L && length(intersect(repeatConfigs, runConfigs)))
                  expand.grid(config = intersect(repeatConfigs, runConfigs), budget = budget, long = FALSE,
                              rep = seq.int(2L, repeats), stringsAsFactors = FALSE),
                if (longFactor > 0 && length(longConfigs))
                  data.frame(config = longConfigs, budget = budget * longFactor, long = TRUE, rep = 1L))
  for (r in seq_len(nrow(runs))) {
    job <- c(as.list(settings[s, ]), list(network = i, config = runs$config[r], budget = runs$budget[r],
                                          long = runs$long[r], rep = runs$rep[r],
                                          args = configs[[runs$config[r]]]))
    job$file <- file.path(runDir, sprintf("%s-%s-N%d-k%d-net%02d-%s-%gs%s.rds", job$type, job$modes, job$N,
                                          job$k, i, job$config, job$budget,
                                          if (job$rep > 1L) sprintf("-rep%d", job$rep) else ""))
    plan[[length(plan) + 1L]] <- job
  }
}

fromCsv <- option("from", NA)
if (!"--table-only" %in% args && is.na(fromCsv)) {
  todo <- Filter(function(job) !file.exists(job$file), plan)
  # Longest first, so that the last ones to finish are short.
  todo <- todo[order(-vapply(todo, `[[`, numeric(1), "budget"),
                     -vapply(todo, function(j) j$N * (if (j$modes == "two") 4 else 1), numeric(1)))]
  cat(sprintf("%d fits planned, %d to run, at most %d at a time; about %.0f minutes\n", length(plan),
              length(todo), jobs, sum(vapply(todo, `[[`, numeric(1), "budget")) / jobs / 60))
  if (length(todo)) {
    lib <- option("lib", NA)
    if (is.na(lib)) {
      # A library of its own, so that changes to the tree during the run do
      # not reach the children.
      lib <- file.path(tempdir(), "lib")
      dir.create(lib)
      status <- system2("R", c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(lib), "."),
                        stdout = FALSE, stderr = FALSE)
      if (status != 0) stop("could not install the package from the working directory")
    }
    script <- normalizePath("bench/quality.R")
    done <- parallel::mclapply(todo, function(job) {
      text <- paste(deparse(job, width.cutoff = 500L), collapse = " ")
      # One thread each: the children share the machine.
      system2("Rscript", c(shQuote(script), "--child", shQuote(lib), shQuote(text)),
              stdout = FALSE, stderr = FALSE,
              env = c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1"))
      file.exists(job$file)
    }, mc.cores = jobs, mc.preschedule = FALSE)
    failed <- sum(!unlist(done))
    if (failed) cat(failed, "fits failed; run the benchmark again to retry them\n")
  }
}

# ---- table and plot ------------------------------------------------------
files <- vapply(plan, `[[`, "", "file")
files <- files[file.exists(files)]
if (!is.na(fromCsv)) {
  all <- utils::read.csv(fromCsv, stringsAsFactors = FALSE)
  all <- all[, setdiff(names(all), c("bestKnown", "gap", "relativeGap", "reachedBest"))]
} else {
  if (!length(files)) stop("no results yet")
  all <- do.call(rbind, lapply(files, function(f) {
    run <- readRDS(f)
    # Saved before fits were repeated: the first repeat.
    if (is.null(run$rep)) run$rep <- 1L
    run[, c(setdiff(names(run), "rep"), "rep")]
  }))
}
# The best criterion known for a network: the lowest of all its fits.
networkKey <- paste(all$type, all$modes, all$N, all$k, all$network)
all$bestKnown <- ave(all$criterion, networkKey, FUN = min)
all$gap <- all$criterion - all$bestKnown
all$relativeGap <- all$gap / all$bestKnown
all$reachedBest <- all$gap <= 1e-9 * abs(all$bestKnown)
all <- all[order(all$type, all$modes, all$N, all$k, all$network, all$long, all$config, all$rep), ]
write.csv(all, file.path(outDir, "quality.csv"), row.names = FALSE)

short <- all[!all$long, ]
short$setting <- sprintf("%s %s-mode N=%d k=%d", short$type, short$modes, short$N, short$k)
groups <- split(short, list(short$setting, short$config), drop = TRUE)
summaryRows <- lapply(groups, function(g) {
  data.frame(type = g$type[1], modes = g$modes[1], N = g$N[1], k = g$k[1], config = g$config[1],
             budget = g$budget[1], networks = length(unique(g$network)), fits = nrow(g),
             reachedBest = sum(g$reachedBest),
             meanGap = mean(g$gap), maxGap = max(g$gap), meanRelativeGap = mean(g$relativeGap),
             meanARI = mean(g$ari), meanRuns = mean(g$runs),
             bestFromPerturbation = sum(g$bestStrategy == "perturbation"), stringsAsFactors = FALSE)
})
summaryTable <- do.call(rbind, summaryRows)
configOrder <- intersect(names(configs), unique(summaryTable$config))
summaryTable <- summaryTable[order(summaryTable$type, summaryTable$modes, summaryTable$N, summaryTable$k,
                                   match(summaryTable$config, configOrder)), ]
rownames(summaryTable) <- NULL
write.csv(summaryTable, file.path(outDir, "quality-summary.csv"), row.names = FALSE)

# Per network and repeat: the default against random starts alone, in the
# same time.
paired <- merge(short[short$config == "default", c("setting", "network", "rep", "criterion", "ari")],
                short[short$config == "random", c("setting", "network", "rep", "criterion", "ari")],
                by = c("setting", "network", "rep"), suffixes = c(".default", ".random"))
worse <- tapply(paired$criterion.default > paired$criterion.random + 1e-9 * abs(paired$criterion.random),
                paired$setting, sum)

md <- c(sprintf("Budget %g s per fit (long runs: %g times that, configurations %s); %s.",
                budget, longFactor, paste(longConfigs, collapse = ", "),
                "gap = criterion - best known criterion of the network"),
        "",
        "Counts are of fits: networks times repeats.",
        "",
        "| network | N | k | config | nets | fits | reached best | mean gap | max gap | mean ARI | mean runs | best by perturbation |",
        "|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for (i in seq_len(nrow(summaryTable))) {
  r <- summaryTable[i, ]
  md <- c(md, sprintf("| %s %s-mode | %d | %d | %s | %d | %d | %d | %.2f | %.2f | %.4f | %.0f | %d |",
                      r$type, r$modes, r$N, r$k, r$config, r$networks, r$fits, r$reachedBest, r$meanGap,
                      r$maxGap, r$meanARI, r$meanRuns, r$bestFromPerturbation))
}
if (length(worse)) {
  md <- c(md, "", "Fits (network and repeat) in which the default ended above random starts alone:",
          paste0("- ", names(worse), ": ", worse, " of ", table(paired$setting)[names(worse)]))
}
writeLines(md, file.path(outDir, "quality-summary.md"))
writeLines(md)

# The plot: for every setting, the share of networks on which a
# configuration reached the best known criterion, the mean relative gap to
# it (log scale; a gap of 0 sits on the dashed line at the bottom) and the
# mean ARI, one symbol per configuration, side by side.
settingsOrder <- unique(short$setting[order(short$type, short$modes, short$N, short$k)])
colours <- c(random = "#7f7f7f", structural = "#1f77b4", kmeanspp = "#2ca02c",
             randomSearch = "#ff7f0e", default = "#d62728")
symbols <- c(random = 1, structural = 2, kmeanspp = 6, randomSearch = 5, default = 19)
others <- setdiff(configOrder, names(colours))
if (length(others)) {
  colours[others] <- grDevices::hcl.colors(length(others) + 1L, "Dark 3")[seq_along(others)]
  symbols[others] <- 15 + (seq_along(others) - 1L) %% 4L
}
key <- function(s) with(short[short$setting == s, ][1, ], paste(type, modes, N, k))
settingKeys <- vapply(settingsOrder, key, "")
summaryKeys <- paste(summaryTable$type, summaryTable$modes, summaryTable$N, summaryTable$k)
valueOf <- function(cfg, column, floor = -Inf) vapply(settingKeys, function(s) {
  v <- summaryTable[[column]][summaryKeys == s & summaryTable$config == cfg]
  if (length(v)) max(v, floor) else NA_real_
}, numeric(1))
# A matrix settings x configurations, even of one setting.
byConfig <- function(column, floor = -Inf) {
  matrix(vapply(configOrder, valueOf, numeric(length(settingKeys)), column = column, floor = floor),
         ncol = length(configOrder), dimnames = list(settingKeys, configOrder))
}
x <- seq_along(settingsOrder)
offset <- (seq_along(configOrder) - (length(configOrder) + 1) / 2) * 0.13
names(offset) <- configOrder
panel <- function(values, ylim, ylab, main, log = "") {
  plot(NULL, xlim = c(0.5, length(x) + 0.5), ylim = ylim, log = log, xaxt = "n", xlab = "",
       ylab = ylab, main = main)
  abline(v = x[-1] - 0.5, col = "grey88")
  for (cfg in configOrder) points(x + offset[cfg], values[, cfg], col = colours[cfg], pch = symbols[cfg],
                                  cex = 1.3, lwd = 1.5)
}
png(file.path(outDir, "quality.png"), width = 1200, height = 1150)
layout(matrix(1:4), heights = c(0.35, 3, 3, 3))
par(cex = 1, mar = c(0, 5, 0, 1), oma = c(15, 0, 1, 0), cex.main = 1.05)
plot.new()
legend("center", configOrder, col = colours[configOrder], pch = symbols[configOrder], horiz = TRUE,
       bty = "n", pt.lwd = 1.5)
par(mar = c(1, 5, 3, 1))
reached <- byConfig("reachedBest") / byConfig("fits")
panel(reached, c(0, 1), "share of fits", sprintf(
  "Reached the best known criterion within %g s (best known: lowest of all fits%s)", budget,
  if (longFactor > 0) sprintf(", with %g-times-longer runs", longFactor) else ""))
floorGap <- 1e-7
gaps <- byConfig("meanRelativeGap", floor = floorGap)
panel(gaps, range(gaps, na.rm = TRUE), "mean relative gap (log)",
      sprintf("Gap to the best known criterion after %g s (dashed line: no gap)", budget), log = "y")
abline(h = floorGap, lty = 2, col = "grey50")
aris <- byConfig("meanARI")
panel(aris, c(min(aris, na.rm = TRUE), 1), "mean ARI",
      sprintf("Recovery of the planted partition after %g s (Adjusted Rand Index)", budget))
axis(1, at = x, labels = settingsOrder, las = 2, cex.axis = 0.95)
invisible(dev.off())
writeSessionInfo(file.path(outDir, "quality-sessionInfo.txt"), c(tree = measuredTree),
                 if (!is.na(option("lib", NA))) libraryLine())
cat("written:", file.path(outDir, c("quality.csv", "quality-summary.md", "quality.png")), sep = "\n  ")
