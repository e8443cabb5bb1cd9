# Runs the test suite against the installed package and ends with a line
# "N passed, N failed"; the exit status is non-zero when anything failed.
library(testthat)
library(tavik)
# Not CRAN: the tests that CRAN would skip (a child R process interrupted, a
# child with capped memory) run too.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
results <- as.data.frame(test_dir("tests/testthat", package = "tavik",
                                  load_package = "installed",
                                  reporter = ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$passed)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, sum(results$skipped)))
quit(status = if (failed > 0 || passed == 0) 1 else 0)
