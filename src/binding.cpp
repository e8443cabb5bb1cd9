// Registration of the three routines with R, and their wrappers: each
// converts its arguments in position order, calls one computation and turns
// every failure into an R error. No routine draws a random number, so none
// touches R's random state.
#include "binding.h"
#include "routines.h"
#include "blockSums.h"

#include <new>

namespace {

// Runs a routine's conversions and computation in Rcpp's error-catching
// scope, so that every failure reaches R as an R error: Rcpp's and the
// library's messages as they are, and an allocation that failed where no
// large array is made (those say how much they asked for themselves) with
// words the user can act on. The result stays protected until it is
// returned.
template <typename Body>
SEXP routine(Body body) {
BEGIN_RCPP
    try {
        const Rcpp::RObject result = body();
        return result;
    } catch (const std::bad_alloc&) {
        Rcpp::stop("tavik: could not allocate memory (std::bad_alloc): the network, "
                   "the number of clusters or the bounds need more memory than this "
                   "session can have");
    }
END_RCPP
}

// The last six arguments of every routine, converted in order: the two
// words, each a single string, then the four bounds, only recorded.
OptionArguments optionArguments(SEXP diagonal, SEXP borderType, SEXP matLower,
                                SEXP matUpper, SEXP seperateLower, SEXP seperateUpper) {
    OptionArguments options;
    options.diagonal = Rcpp::as<std::string>(diagonal);
    options.borderType = Rcpp::as<std::string>(borderType);
    options.bounds = BoundArguments{NullableCube(matLower), NullableCube(matUpper),
                                    NullableMat(seperateLower), NullableMat(seperateUpper)};
    return options;
}

}  // namespace

RcppExport SEXP _tavik_meanByBlocks(SEXP MSEXP, SEXP cluSEXP, SEXP KSEXP, SEXP nSEXP,
                                    SEXP diagonalSEXP, SEXP borderTypeSEXP,
                                    SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                                    SEXP bordersSeperateLowerSEXP,
                                    SEXP bordersSeperateUpperSEXP) {
    return routine([&]() -> Rcpp::RObject {
        const CubeArgument M(MSEXP);
        const Rcpp::IntegerVector clu(cluSEXP);
        const int K = Rcpp::as<int>(KSEXP);
        const Rcpp::IntegerVector n(nSEXP);
        const OptionArguments options =
            optionArguments(diagonalSEXP, borderTypeSEXP, bordersMatLowerSEXP,
                            bordersMatUpperSEXP, bordersSeperateLowerSEXP,
                            bordersSeperateUpperSEXP);
        const CallInput input = {M, noWeights(), clu, n, options};
        return Rcpp::wrap(meanByBlocks(input, K));
    });
}

RcppExport SEXP _tavik_tavik(SEXP MSEXP, SEXP cluSEXP, SEXP weightsSEXP, SEXP nSEXP,
                             SEXP nCluSEXP, SEXP diagonalSEXP, SEXP borderTypeSEXP,
                             SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                             SEXP bordersSeperateLowerSEXP,
                             SEXP bordersSeperateUpperSEXP) {
    return routine([&]() -> Rcpp::RObject {
        const CubeArgument M(MSEXP);
        const Rcpp::IntegerVector clu(cluSEXP);
        const CubeArgument weights(weightsSEXP);
        const Rcpp::IntegerVector n(nSEXP);
        const Rcpp::IntegerVector nClu(nCluSEXP);
        const OptionArguments options =
            optionArguments(diagonalSEXP, borderTypeSEXP, bordersMatLowerSEXP,
                            bordersMatUpperSEXP, bordersSeperateLowerSEXP,
                            bordersSeperateUpperSEXP);
        const CallInput input = {M, weights, clu, n, options};
        return Rcpp::wrap(tavik(input, nClu));
    });
}

RcppExport SEXP _tavik_critFunction(SEXP MSEXP, SEXP cluSEXP, SEXP weightsSEXP, SEXP KSEXP,
                                    SEXP nSEXP, SEXP diagonalSEXP, SEXP borderTypeSEXP,
                                    SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                                    SEXP bordersSeperateLowerSEXP,
                                    SEXP bordersSeperateUpperSEXP) {
    return routine([&]() -> Rcpp::RObject {
        const CubeArgument M(MSEXP);
        const Rcpp::IntegerVector clu(cluSEXP);
        const CubeArgument weights(weightsSEXP);
        const int K = Rcpp::as<int>(KSEXP);
        const Rcpp::IntegerVector n(nSEXP);
        const OptionArguments options =
            optionArguments(diagonalSEXP, borderTypeSEXP, bordersMatLowerSEXP,
                            bordersMatUpperSEXP, bordersSeperateLowerSEXP,
                            bordersSeperateUpperSEXP);
        const CallInput input = {M, weights, clu, n, options};
        return Rcpp::wrap(critFunction(input, K));
    });
}

// One table, in a fixed order: the three routines first; routines added
// later are registered after them.
const R_CallMethodDef callEntries[] = {
    {"_tavik_meanByBlocks", (DL_FUNC) &_tavik_meanByBlocks, 10},
    {"_tavik_tavik", (DL_FUNC) &_tavik_tavik, 11},
    {"_tavik_critFunction", (DL_FUNC) &_tavik_critFunction, 11},
    {"_tavik_sumsMeans", (DL_FUNC) &_tavik_sumsMeans, 10},
    {"_tavik_sumsCriterion", (DL_FUNC) &_tavik_sumsCriterion, 11},
    {"_tavik_sumsPass", (DL_FUNC) &_tavik_sumsPass, 8},
    {"_tavik_sumsClustering", (DL_FUNC) &_tavik_sumsClustering, 11},
    {NULL, NULL, 0}
};

RcppExport void R_init_tavik(DllInfo* dll) {
    R_registerRoutines(dll, NULL, callEntries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}

// The block-sums engine's wrappers: the network, weights and means arrive
// as R objects and are checked by the engine itself; the other arguments are
// converted in position order, as for the three routines above.
RcppExport SEXP _tavik_sumsMeans(SEXP netSEXP, SEXP cluSEXP, SEXP KSEXP, SEXP nSEXP,
                                 SEXP diagonalSEXP, SEXP borderTypeSEXP,
                                 SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                                 SEXP bordersSeperateLowerSEXP,
                                 SEXP bordersSeperateUpperSEXP) {
    return routine([&]() -> Rcpp::RObject {
        const Rcpp::IntegerVector clu(cluSEXP);
        const int K = Rcpp::as<int>(KSEXP);
        const Rcpp::IntegerVector n(nSEXP);
        const OptionArguments o =
            optionArguments(diagonalSEXP, borderTypeSEXP, bordersMatLowerSEXP,
                            bordersMatUpperSEXP, bordersSeperateLowerSEXP,
                            bordersSeperateUpperSEXP);
        return sumsMeans(netSEXP, clu, K, n, o.diagonal, o.borderType,
                         o.bounds.bordersMatLower, o.bounds.bordersMatUpper,
                         o.bounds.bordersSeperateLower, o.bounds.bordersSeperateUpper);
    });
}

RcppExport SEXP _tavik_sumsCriterion(SEXP netSEXP, SEXP cluSEXP, SEXP weightsSEXP,
                                     SEXP nSEXP, SEXP nCluSEXP, SEXP diagonalSEXP,
                                     SEXP borderTypeSEXP, SEXP bordersMatLowerSEXP,
                                     SEXP bordersMatUpperSEXP,
                                     SEXP bordersSeperateLowerSEXP,
                                     SEXP bordersSeperateUpperSEXP) {
    return routine([&]() -> Rcpp::RObject {
        const Rcpp::IntegerVector clu(cluSEXP);
        const Rcpp::IntegerVector n(nSEXP);
        const Rcpp::IntegerVector nClu(nCluSEXP);
        const OptionArguments o =
            optionArguments(diagonalSEXP, borderTypeSEXP, bordersMatLowerSEXP,
                            bordersMatUpperSEXP, bordersSeperateLowerSEXP,
                            bordersSeperateUpperSEXP);
        return Rcpp::wrap(sumsCriterion(netSEXP, clu, weightsSEXP, n, nClu, o.diagonal,
                                        o.borderType, o.bounds.bordersMatLower,
                                        o.bounds.bordersMatUpper, o.bounds.bordersSeperateLower,
                                        o.bounds.bordersSeperateUpper));
    });
}

RcppExport SEXP _tavik_sumsPass(SEXP netSEXP, SEXP cluSEXP, SEXP weightsSEXP, SEXP nSEXP,
                                SEXP nCluSEXP, SEXP diagonalSEXP, SEXP blockMeansSEXP,
                                SEXP meansByCluDiagSEXP) {
    return routine([&]() -> Rcpp::RObject {
        const Rcpp::IntegerVector clu(cluSEXP);
        const Rcpp::IntegerVector n(nSEXP);
        const Rcpp::IntegerVector nClu(nCluSEXP);
        const std::string diagonal = Rcpp::as<std::string>(diagonalSEXP);
        return sumsPass(netSEXP, clu, weightsSEXP, n, nClu, diagonal, blockMeansSEXP,
                        meansByCluDiagSEXP);
    });
}

RcppExport SEXP _tavik_sumsClustering(SEXP netSEXP, SEXP cluSEXP, SEXP weightsSEXP,
                                      SEXP nSEXP, SEXP nCluSEXP, SEXP diagonalSEXP,
                                      SEXP borderTypeSEXP, SEXP bordersMatLowerSEXP,
                                      SEXP bordersMatUpperSEXP,
                                      SEXP bordersSeperateLowerSEXP,
                                      SEXP bordersSeperateUpperSEXP) {
    return routine([&]() -> Rcpp::RObject {
        const Rcpp::IntegerVector clu(cluSEXP);
        const Rcpp::IntegerVector n(nSEXP);
        const Rcpp::IntegerVector nClu(nCluSEXP);
        const OptionArguments o =
            optionArguments(diagonalSEXP, borderTypeSEXP, bordersMatLowerSEXP,
                            bordersMatUpperSEXP, bordersSeperateLowerSEXP,
                            bordersSeperateUpperSEXP);
        return sumsClustering(netSEXP, clu, weightsSEXP, n, nClu, o.diagonal, o.borderType,
                              o.bounds.bordersMatLower, o.bounds.bordersMatUpper,
                              o.bounds.bordersSeperateLower, o.bounds.bordersSeperateUpper);
    });
}
