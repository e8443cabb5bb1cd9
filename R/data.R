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

#' Citations among 20 social-work journals
#'
#' A valued, directed one-mode network: cell `[i, j]` counts the citations
#' between journal `i` and journal `j` in 1985 and 1986, as the data were
#' distributed (their documentation does not say whether rows cite columns or
#' the reverse). The diagonal holds the self-citations (6 to 356), which makes
#' the network a natural case for the `diagonal` options of [fitTavik()]:
#' `"seperate"` gives them means of their own, `"ignore"` leaves them out.
#'
#' @format A 20 x 20 numeric matrix of counts 0 to 356, with the journal codes
#'   as dimnames: AMH, ASW, BJSW, CAN, CCQ, CW, CYSR, CSWJ, FR, IJSW, JGSW,
#'   JSP, JSWE, PW, SCW, SSR, SW, SWG, SWHC, SWRA.
#' @source Baker, D. R. (1992). A structural analysis of social work journal
#'   network: 1985-1986. *Journal of Social Service Research*, 15(3-4),
#'   153-168. Exported from a CRAN package for generalized blockmodeling.
#' @examples
#' fit <- fitTavik(baker, nClu = 3, diagonal = "seperate", nStarts = 5, seed = 1)
#' fit$diagMeans
"baker"

#' Attendance of 18 women at 14 social events
#'
#' A two-mode network: cell `[i, j]` is 1 when woman `i` attended event `j`
#' and 0 otherwise (89 attendances). Rows and columns are different units, so
#' [fitTavik()] clusters the women and the events at once, with a number of
#' clusters for each.
#'
#' @format An 18 x 14 numeric matrix of 0 and 1; row names are the women's
#'   names, column names the events `E1` ... `E14`.
#' @source Davis, A., Gardner, B. B., & Gardner, M. R. (1941). *Deep South*.
#'   Chicago: University of Chicago Press. Exported from Python's networkx
#'   (`davis_southern_women_graph()`).
#' @examples
#' fit <- fitTavik(davis, nClu = c(2, 3), nStarts = 5, seed = 1)
#' fit$cluByMode
"davis"
