// The conversions of numeric R arrays: into a cube read in place, and into
// values and dimensions checked later.
#include "arguments.h"

CubeArgument::CubeArgument(SEXP x) : values(x) {
    // A missing "dim" fails in its conversion to an integer vector.
    const Rcpp::IntegerVector dims = values.attr("dim");
    if (dims.size() != 3) {
        Rcpp::stop("Error converting object to arma::Cube<T>:\n"
                   "Input array must have exactly 3 dimensions.\n");
    }
    // A view of the R storage: no copy, and never reallocated.
    cube = arma::cube(values.begin(), dims[0], dims[1], dims[2], false, true);
}

NumericArgument::NumericArgument(SEXP x)
    : isNumeric(TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP),
      values(0) {
    if (!isNumeric) return;
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    // R keeps every "dim" attribute as integers.
    if (TYPEOF(dim) == INTSXP) dimensions.assign(INTEGER(dim), INTEGER(dim) + XLENGTH(dim));
    values = Rcpp::NumericVector(x);
}
