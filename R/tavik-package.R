# Package-level documentation and the namespace directives for the native library.

# The package page takes only the alias "tavik-package": "tavik" is the
# clustering function's own help page.
#' @keywords internal
#' @aliases NULL tavik-package
#' @useDynLib tavik, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
