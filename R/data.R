# Documentation of the networks bundled with the package.

#' Borrowing of lecture notes among 13 students
#'
#' A valued, directed one-mode network: cell `[i, j]` says how often student
#' `i` borrowed lecture notes from student `j`, as the length of a line drawn
#' by the respondent (1 to 20) minus 1, so 0 means never and 19 very often.
#' The diagonal is 0.
#'
#' @format A 13 x 13 numeric matrix with dimnames `s1` ... `s13` (the labels
#'   were added in row order; the original data have no unit names).
#' @source Hlebec, V. (1996). *Metodoloske znacilnosti anketnega zbiranja
#'   podatkov v analizi omrezij* (master's thesis). FDV, Ljubljana. Exported
#'   from a CRAN package for generalized blockmodeling.
"notesBorrowing"
