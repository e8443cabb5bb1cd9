// Registration of the library's routines with R, the three first, the
// block-sums engine's after them, the descents by unit moves, and the
// exact clustering's first step (for the polish) last, and
// their wrappers: each converts its arguments in position order, calls one
// computation and turns every failure into an R error. No routine draws a random number, so none
// touches R's random state.
#include "binding.h"
#include "routines.h"
#include "sumsEntries.h"
#include "unitMoves.h"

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

// The conversions of the engine's routines that take the clusters of every
// mode and the bounds (its criterion and its clustering), in position order,
// then compute(input, nClu) in the same error-catching scope.
template <typename Compute>
SEXP sumsWithClusters(SEXP netSEXP, SEXP cluSEXP, SEXP weightsSEXP, SEXP nSEXP,
                      SEXP nCluSEXP, SEXP diagonalSEXP, SEXP borderTypeSEXP,
                      SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                      SEXP bordersSeperateLowerSEXP, SEXP bordersSeperateUpperSEXP,
                      Compute compute) {
    return routine([&]() -> Rcpp::RObject {
        const Rcpp::IntegerVector clu(cluSEXP);
        const NumericArgument weights(weightsSEXP);
        const Rcpp::IntegerVector n(nSEXP);
        const Rcpp::IntegerVector nClu(nCluSEXP);
        const OptionArguments options =
            optionArguments(diagonalSEXP, borderTypeSEXP, bordersMatLowerSEXP,
                            bordersMatUpperSEXP, bordersSeperateLowerSEXP,
                            bordersSeperateUpperSEXP);
        const SumsInput input = {netSEXP, clu, weights, n, options};
        return compute(input, nClu);
    });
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

// The arguments of the exact clustering, converted in order, handed to
// `run` (the whole clustering, or its first step).
template <typename Run>
SEXP clusteringRoutine(SEXP MSEXP, SEXP cluSEXP, SEXP weightsSEXP, SEXP nSEXP, SEXP nCluSEXP,
                       SEXP diagonalSEXP, SEXP borderTypeSEXP, SEXP bordersMatLowerSEXP,
                       SEXP bordersMatUpperSEXP, SEXP bordersSeperateLowerSEXP,
                       SEXP bordersSeperateUpperSEXP, Run run) {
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
        return run(input, nClu);
    });
}

RcppExport SEXP _tavik_tavik(SEXP MSEXP, SEXP cluSEXP, SEXP weightsSEXP, SEXP nSEXP,
                             SEXP nCluSEXP, SEXP diagonalSEXP, SEXP borderTypeSEXP,
                             SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                             SEXP bordersSeperateLowerSEXP,
                             SEXP bordersSeperateUpperSEXP) {
    return clusteringRoutine(MSEXP, cluSEXP, weightsSEXP, nSEXP, nCluSEXP, diagonalSEXP,
                             borderTypeSEXP, bordersMatLowerSEXP, bordersMatUpperSEXP,
                             bordersSeperateLowerSEXP, bordersSeperateUpperSEXP,
                             [](const CallInput& input, const Rcpp::IntegerVector& nClu) -> Rcpp::RObject {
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
    {"_tavik_sumsClustering", (DL_FUNC) &_tavik_sumsClustering, 13},
    {"_tavik_unitMoves", (DL_FUNC) &_tavik_unitMoves, 8},
    {"_tavik_oneModeMoves", (DL_FUNC) &_tavik_oneModeMoves, 6},
    {"_tavik_exactStep", (DL_FUNC) &_tavik_exactStep, 11},
    {NULL, NULL, 0}
};

RcppExport void R_init_tavik(DllInfo* dll) {
    R_registerRoutines(dll, NULL, callEntries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}

// The block-sums engine's wrappers, in the same pattern; the network is
// converted by the engine's set-up, after the option words.
RcppExport SEXP _tavik_sumsMeans(SEXP netSEXP, SEXP cluSEXP, SEXP KSEXP, SEXP nSEXP,
                                 SEXP diagonalSEXP, SEXP borderTypeSEXP,
                                 SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                                 SEXP bordersSeperateLowerSEXP,
                                 SEXP bordersSeperateUpperSEXP) {
    return routine([&]() -> Rcpp::RObject {
        const Rcpp::IntegerVector clu(cluSEXP);
        const int K = Rcpp::as<int>(KSEXP);
        const Rcpp::IntegerVector n(nSEXP);
        const OptionArguments options =
            optionArguments(diagonalSEXP, borderTypeSEXP, bordersMatLowerSEXP,
                            bordersMatUpperSEXP, bordersSeperateLowerSEXP,
                            bordersSeperateUpperSEXP);
        const NumericArgument noWeights(R_NilValue);
        const SumsInput input = {netSEXP, clu, noWeights, n, options};
        return sumsMeans(input, K);
    });
}

RcppExport SEXP _tavik_sumsCriterion(SEXP netSEXP, SEXP cluSEXP, SEXP weightsSEXP,
                                     SEXP nSEXP, SEXP nCluSEXP, SEXP diagonalSEXP,
                                     SEXP borderTypeSEXP, SEXP bordersMatLowerSEXP,
                                     SEXP bordersMatUpperSEXP,
                                     SEXP bordersSeperateLowerSEXP,
                                     SEXP bordersSeperateUpperSEXP) {
    return sumsWithClusters(netSEXP, cluSEXP, weightsSEXP, nSEXP, nCluSEXP, diagonalSEXP,
                            borderTypeSEXP, bordersMatLowerSEXP, bordersMatUpperSEXP,
                            bordersSeperateLowerSEXP, bordersSeperateUpperSEXP,
                            [](const SumsInput& input,
                               const Rcpp::IntegerVector& nClu) -> Rcpp::RObject {
                                return Rcpp::wrap(sumsCriterion(input, nClu));
                            });
}

RcppExport SEXP _tavik_sumsPass(SEXP netSEXP, SEXP cluSEXP, SEXP weightsSEXP, SEXP nSEXP,
                                SEXP nCluSEXP, SEXP diagonalSEXP, SEXP blockMeansSEXP,
                                SEXP meansByCluDiagSEXP) {
    return routine([&]() -> Rcpp::RObject {
        const Rcpp::IntegerVector clu(cluSEXP);
        const NumericArgument weights(weightsSEXP);
        const Rcpp::IntegerVector n(nSEXP);
        const Rcpp::IntegerVector nClu(nCluSEXP);
        // The means come given, so nothing bounds them.
        OptionArguments options;
        options.diagonal = Rcpp::as<std::string>(diagonalSEXP);
        options.borderType = "none";
        const NumericArgument blockMeans(blockMeansSEXP);
        const NumericArgument meansByCluDiag(meansByCluDiagSEXP);
        const SumsInput input = {netSEXP, clu, weights, n, options};
        return sumsPass(input, nClu, blockMeans, meansByCluDiag);
    });
}

RcppExport SEXP _tavik_sumsClustering(SEXP netSEXP, SEXP cluSEXP, SEXP weightsSEXP,
                                      SEXP nSEXP, SEXP nCluSEXP, SEXP diagonalSEXP,
                                      SEXP borderTypeSEXP, SEXP bordersMatLowerSEXP,
                                      SEXP bordersMatUpperSEXP,
                                      SEXP bordersSeperateLowerSEXP,
                                      SEXP bordersSeperateUpperSEXP, SEXP secondsLeftSEXP,
                                      SEXP moveWeightsSEXP) {
    // The seconds left count from here; the argument is read in its place,
    // after the others.
    const Deadline::Clock::time_point entered = Deadline::Clock::now();
    return sumsWithClusters(netSEXP, cluSEXP, weightsSEXP, nSEXP, nCluSEXP, diagonalSEXP,
                            borderTypeSEXP, bordersMatLowerSEXP, bordersMatUpperSEXP,
                            bordersSeperateLowerSEXP, bordersSeperateUpperSEXP,
                            [&](const SumsInput& input,
                                const Rcpp::IntegerVector& nClu) -> Rcpp::RObject {
                                const DeadlineArgument deadline = {secondsLeftSEXP, entered};
                                return sumsClustering(input, nClu, deadline, moveWeightsSEXP);
                            });
}

// The descent by single-unit moves, on the engine's network argument; the
// blocks come as four vectors of one element per block.
RcppExport SEXP _tavik_unitMoves(SEXP netSEXP, SEXP cluSEXP, SEXP nSEXP, SEXP nCluSEXP,
                                 SEXP fromSEXP, SEXP toSEXP, SEXP relationSEXP,
                                 SEXP weightSEXP) {
    return routine([&]() -> Rcpp::RObject {
        const Rcpp::IntegerVector clu(cluSEXP);
        const Rcpp::IntegerVector n(nSEXP);
        const Rcpp::IntegerVector nClu(nCluSEXP);
        const Rcpp::IntegerVector from(fromSEXP);
        const Rcpp::IntegerVector to(toSEXP);
        const Rcpp::IntegerVector relation(relationSEXP);
        const NumericArgument weight(weightSEXP);
        return unitMoves(netSEXP, clu, n, nClu, from, to, relation, weight);
    });
}

// The descent by single-unit moves of a one-mode network, on the engine's
// network argument.
RcppExport SEXP _tavik_oneModeMoves(SEXP netSEXP, SEXP cluSEXP, SEXP nSEXP, SEXP nCluSEXP,
                                    SEXP weightSEXP, SEXP diagonalSEXP) {
    return routine([&]() -> Rcpp::RObject {
        const Rcpp::IntegerVector clu(cluSEXP);
        const Rcpp::IntegerVector n(nSEXP);
        const Rcpp::IntegerVector nClu(nCluSEXP);
        const NumericArgument weight(weightSEXP);
        const std::string diagonal = Rcpp::as<std::string>(diagonalSEXP);
        return oneModeMoves(netSEXP, clu, n, nClu, weight, diagonal);
    });
}

// The exact clustering's first step, with the arguments of tavik().
RcppExport SEXP _tavik_exactStep(SEXP MSEXP, SEXP cluSEXP, SEXP weightsSEXP, SEXP nSEXP,
                                 SEXP nCluSEXP, SEXP diagonalSEXP, SEXP borderTypeSEXP,
                                 SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                                 SEXP bordersSeperateLowerSEXP,
                                 SEXP bordersSeperateUpperSEXP) {
    return clusteringRoutine(MSEXP, cluSEXP, weightsSEXP, nSEXP, nCluSEXP, diagonalSEXP,
                             borderTypeSEXP, bordersMatLowerSEXP, bordersMatUpperSEXP,
                             bordersSeperateLowerSEXP, bordersSeperateUpperSEXP,
                             [](const CallInput& input, const Rcpp::IntegerVector& nClu) -> Rcpp::RObject {
                                 return exactStep(input, nClu);
                             });
}
