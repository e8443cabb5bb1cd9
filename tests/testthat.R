library(testthat)
library(tavik)

test_check("tavik")
