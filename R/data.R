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

#' Co-appearances of 77 characters of Les Miserables
#'
#' A valued, undirected one-mode network: cell `[i, j]` counts the chapters of
#' Victor Hugo's novel in which characters `i` and `j` both appear (0 to 31).
#' The matrix is symmetric and its diagonal is 0 (no self-ties).
#'
#' @format A 77 x 77 numeric matrix with the characters' names as dimnames.
#' @source Knuth, D. E. (1993). *The Stanford GraphBase: A Platform for
#'   Combinatorial Computing*. New York: ACM Press. Exported from Python's
#'   networkx (`les_miserables_graph()`).
#' @examples
#' fit <- fitTavik(lesMiserables, nClu = 4, nStarts = 5, seed = 1)
#' table(fit$cluster)
"lesMiserables"

#' Zachary's karate club
#'
#' A valued, undirected one-mode network of the 34 members of a university
#' karate club: cell `[i, j]` counts the contexts (0 to 7) in which members
#' `i` and `j` interacted; 78 pairs have a tie, the diagonal is 0. The club
#' split in two after a conflict between its instructor (member 1, "Mr. Hi")
#' and its administrator (member 34, "Officer"); `karateFactions` gives the
#' club each member joined.
#'
#' A blockmodel finds positions, units tied alike, and not communities of
#' densely tied units: with two clusters it sets the instructor and the five
#' members most strongly tied to him and to each other (1, 2, 3, 4, 8, 14)
#' apart from everybody else, the administrator included, while community
#' detection finds the two factions.
#'
#' @format `karate`: a 34 x 34 numeric matrix with dimnames `"1"` ... `"34"`
#'   (member `i` of the original paper). `karateFactions`: a factor of 34
#'   values, `"Mr. Hi"` or `"Officer"`, named by the members.
#' @source Zachary, W. W. (1977). An information flow model for conflict and
#'   fission in small groups. *Journal of Anthropological Research*, 33,
#'   452-473. Exported from Python's networkx (`karate_club_graph()`, edge
#'   attribute `weight`, node attribute `club`; members renumbered from 1).
#' @examples
#' fit <- fitTavik(karate, nClu = 2, nStarts = 10, seed = 1)
#' table(fit$cluster, karateFactions)
"karate"

#' @rdname karate
"karateFactions"
