# Package-level documentation and the namespace directives for the native library.

#' @keywords internal
#' @useDynLib tavik, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
