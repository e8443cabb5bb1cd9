// The conversion of a 3-d numeric R array into a cube read in place.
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
