# Before and after: the fits of one configuration in two runs of
# bench/quality.R (one row per fit in each quality.csv), scored against the
# best criterion known for each network from both runs together, so that a
# run that finds lower criteria than the other raises the bar for both.
#
#   Rscript bench/quality-compare.R BEFORE.csv AFTER.csv [--config default] [--out FILE.md]
#
# Only the settings present in AFTER are compared, and only fits within the
# budget (not the long runs); the long runs of both count for the best
# known criterion. Writes a markdown table (to --out, and to the console):
# per setting the fits, how many reached the best known criterion before
# and after, and the mean gap to it.

source("bench/common.R")

files <- args[!startsWith(args, "--") & !args %in% args[match(c("--config", "--out"), args) + 1L]]
if (length(files) != 2L) stop("give two quality.csv files: before and after")
config <- option("config", "default")
out <- option("out", NA)

read <- function(file, run) {
  x <- utils::read.csv(file, stringsAsFactors = FALSE)
  if (is.null(x$rep)) x$rep <- 1L
  x$run <- run
  x[, c("type", "modes", "N", "k", "network", "config", "long", "rep", "criterion", "runs", "run")]
}
before <- read(files[1L], "before")
after <- read(files[2L], "after")
settingOf <- function(x) paste(x$type, x$modes, x$N, x$k)
before <- before[settingOf(before) %in% settingOf(after), ]
all <- rbind(before, after)
network <- paste(settingOf(all), all$network)
all$bestKnown <- ave(all$criterion, network, FUN = min)
all$gap <- all$criterion - all$bestKnown
all$reached <- all$gap <= 1e-9 * abs(all$bestKnown)
fits <- all[!all$long & all$config == config, ]
fits$setting <- settingOf(fits)

rows <- lapply(split(fits, fits$setting), function(g) {
  b <- g[g$run == "before", ]
  a <- g[g$run == "after", ]
  data.frame(setting = g$setting[1L], fitsBefore = nrow(b), reachedBefore = sum(b$reached),
             fitsAfter = nrow(a), reachedAfter = sum(a$reached), meanGapBefore = mean(b$gap),
             meanGapAfter = mean(a$gap), runsBefore = mean(b$runs), runsAfter = mean(a$runs))
})
table <- do.call(rbind, rows)
order <- with(table, order(sapply(strsplit(setting, " "), `[`, 1L), sapply(strsplit(setting, " "), `[`, 2L),
                           as.integer(sapply(strsplit(setting, " "), `[`, 3L)),
                           as.integer(sapply(strsplit(setting, " "), `[`, 4L))))
table <- table[order, ]
md <- c(sprintf("Configuration `%s`; best known criterion of a network: the lowest of both runs (long runs included).",
                config), "",
        "| setting | fits | reached best before | reached best after | mean gap before | mean gap after | runs before | runs after |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
        sprintf("| %s | %d | %d | %d | %.2f | %.2f | %.0f | %.0f |", table$setting, table$fitsAfter,
                table$reachedBefore, table$reachedAfter, table$meanGapBefore, table$meanGapAfter,
                table$runsBefore, table$runsAfter))
fewer <- table$setting[table$reachedAfter < table$reachedBefore]
md <- c(md, "", if (length(fewer)) paste("Fewer fits reached the best after:", paste(fewer, collapse = "; ")) else
  "In no setting did fewer fits reach the best after than before.")
writeLines(md)
if (!is.na(out)) writeLines(md, out)
