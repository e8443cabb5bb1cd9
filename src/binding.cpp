// Registration of the three routines with R, and their wrappers: each
// converts its arguments in position order, calls one computation and turns
// every failure into an R error. No routine draws a random number, so none
// touches R's random state.
#include "binding.h"
#include "blockStats.h"
#include "clustering.h"
#include "criterion.h"

#include <R_ext/Rdynload.h>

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

namespace {

typedef Rcpp::traits::input_parameter<const Rcpp::IntegerVector&>::type IntegerArgument;
typedef Rcpp::traits::input_parameter<const std::string&>::type StringArgument;
typedef Rcpp::traits::input_parameter<const NullableCube&>::type NullableCubeArgument;
typedef Rcpp::traits::input_parameter<const NullableMat&>::type NullableMatArgument;

}  // namespace

RcppExport SEXP _tavik_meanByBlocks(SEXP MSEXP, SEXP cluSEXP, SEXP KSEXP, SEXP nSEXP,
                                    SEXP diagonalSEXP, SEXP borderTypeSEXP,
                                    SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                                    SEXP bordersSeperateLowerSEXP,
                                    SEXP bordersSeperateUpperSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    const CubeArgument M(MSEXP);
    IntegerArgument clu(cluSEXP);
    const int K = Rcpp::as<int>(KSEXP);
    IntegerArgument n(nSEXP);
    const std::string diagonal = Rcpp::as<std::string>(diagonalSEXP);
    StringArgument borderType(borderTypeSEXP);
    NullableCubeArgument bordersMatLower(bordersMatLowerSEXP);
    NullableCubeArgument bordersMatUpper(bordersMatUpperSEXP);
    NullableMatArgument bordersSeperateLower(bordersSeperateLowerSEXP);
    NullableMatArgument bordersSeperateUpper(bordersSeperateUpperSEXP);
    rcpp_result_gen = Rcpp::wrap(meanByBlocks(M, clu, K, n, diagonal, borderType,
                                              bordersMatLower, bordersMatUpper,
                                              bordersSeperateLower,
                                              bordersSeperateUpper));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _tavik_tavik(SEXP MSEXP, SEXP cluSEXP, SEXP weightsSEXP, SEXP nSEXP,
                             SEXP nCluSEXP, SEXP diagonalSEXP, SEXP borderTypeSEXP,
                             SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                             SEXP bordersSeperateLowerSEXP,
                             SEXP bordersSeperateUpperSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    const CubeArgument M(MSEXP);
    IntegerArgument clu(cluSEXP);
    const CubeArgument weights(weightsSEXP);
    IntegerArgument n(nSEXP);
    IntegerArgument nClu(nCluSEXP);
    StringArgument diagonal(diagonalSEXP);
    StringArgument borderType(borderTypeSEXP);
    NullableCubeArgument bordersMatLower(bordersMatLowerSEXP);
    NullableCubeArgument bordersMatUpper(bordersMatUpperSEXP);
    NullableMatArgument bordersSeperateLower(bordersSeperateLowerSEXP);
    NullableMatArgument bordersSeperateUpper(bordersSeperateUpperSEXP);
    rcpp_result_gen = Rcpp::wrap(tavik(M, clu, weights, n, nClu, diagonal, borderType,
                                       bordersMatLower, bordersMatUpper,
                                       bordersSeperateLower, bordersSeperateUpper));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _tavik_critFunction(SEXP MSEXP, SEXP cluSEXP, SEXP weightsSEXP, SEXP KSEXP,
                                    SEXP nSEXP, SEXP diagonalSEXP, SEXP borderTypeSEXP,
                                    SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                                    SEXP bordersSeperateLowerSEXP,
                                    SEXP bordersSeperateUpperSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    const CubeArgument M(MSEXP);
    IntegerArgument clu(cluSEXP);
    const CubeArgument weights(weightsSEXP);
    const int K = Rcpp::as<int>(KSEXP);
    IntegerArgument n(nSEXP);
    StringArgument diagonal(diagonalSEXP);
    StringArgument borderType(borderTypeSEXP);
    NullableCubeArgument bordersMatLower(bordersMatLowerSEXP);
    NullableCubeArgument bordersMatUpper(bordersMatUpperSEXP);
    NullableMatArgument bordersSeperateLower(bordersSeperateLowerSEXP);
    NullableMatArgument bordersSeperateUpper(bordersSeperateUpperSEXP);
    rcpp_result_gen = Rcpp::wrap(critFunction(M, clu, weights, K, n, diagonal, borderType,
                                              bordersMatLower, bordersMatUpper,
                                              bordersSeperateLower,
                                              bordersSeperateUpper));
    return rcpp_result_gen;
END_RCPP
}

static const R_CallMethodDef CallEntries[] = {
    {"_tavik_meanByBlocks", (DL_FUNC) &_tavik_meanByBlocks, 10},
    {"_tavik_tavik", (DL_FUNC) &_tavik_tavik, 11},
    {"_tavik_critFunction", (DL_FUNC) &_tavik_critFunction, 11},
    {NULL, NULL, 0}
};

RcppExport void R_init_tavik(DllInfo* dll) {
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
