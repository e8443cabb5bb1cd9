// Conversion of R arguments into the library's types, shared by the routine
// wrappers and the call set-up.
#ifndef TAVIK_BINDING_H
#define TAVIK_BINDING_H

#include "tavikTypes.h"

// A 3-d numeric R array seen as an Armadillo cube without copying. A double
// array is read in place; a logical, integer, complex or raw one is coerced
// to a new double array, which this object keeps protected for as long as
// the cube is in use.
class CubeArgument {
public:
    explicit CubeArgument(SEXP x);
    operator const arma::cube&() const { return cube; }
    const arma::cube& get() const { return cube; }

private:
    Rcpp::NumericVector values;
    arma::cube cube;
};

// The three routines that R calls through .Call.
RcppExport SEXP _tavik_meanByBlocks(SEXP MSEXP, SEXP cluSEXP, SEXP KSEXP, SEXP nSEXP,
                                    SEXP diagonalSEXP, SEXP borderTypeSEXP,
                                    SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                                    SEXP bordersSeperateLowerSEXP,
                                    SEXP bordersSeperateUpperSEXP);
RcppExport SEXP _tavik_tavik(SEXP MSEXP, SEXP cluSEXP, SEXP weightsSEXP, SEXP nSEXP,
                             SEXP nCluSEXP, SEXP diagonalSEXP, SEXP borderTypeSEXP,
                             SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                             SEXP bordersSeperateLowerSEXP,
                             SEXP bordersSeperateUpperSEXP);
RcppExport SEXP _tavik_critFunction(SEXP MSEXP, SEXP cluSEXP, SEXP weightsSEXP, SEXP KSEXP,
                                    SEXP nSEXP, SEXP diagonalSEXP, SEXP borderTypeSEXP,
                                    SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                                    SEXP bordersSeperateLowerSEXP,
                                    SEXP bordersSeperateUpperSEXP);
RcppExport void R_init_tavik(DllInfo* dll);

// The block-sums engine's routines, registered after the three above.
RcppExport SEXP _tavik_sumsMeans(SEXP netSEXP, SEXP cluSEXP, SEXP KSEXP, SEXP nSEXP,
                                 SEXP diagonalSEXP, SEXP borderTypeSEXP,
                                 SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                                 SEXP bordersSeperateLowerSEXP,
                                 SEXP bordersSeperateUpperSEXP);
RcppExport SEXP _tavik_sumsCriterion(SEXP netSEXP, SEXP cluSEXP, SEXP weightsSEXP,
                                     SEXP nSEXP, SEXP nCluSEXP, SEXP diagonalSEXP,
                                     SEXP borderTypeSEXP, SEXP bordersMatLowerSEXP,
                                     SEXP bordersMatUpperSEXP,
                                     SEXP bordersSeperateLowerSEXP,
                                     SEXP bordersSeperateUpperSEXP);
RcppExport SEXP _tavik_sumsPass(SEXP netSEXP, SEXP cluSEXP, SEXP weightsSEXP, SEXP nSEXP,
                                SEXP nCluSEXP, SEXP diagonalSEXP, SEXP blockMeansSEXP,
                                SEXP meansByCluDiagSEXP);
RcppExport SEXP _tavik_sumsClustering(SEXP netSEXP, SEXP cluSEXP, SEXP weightsSEXP,
                                      SEXP nSEXP, SEXP nCluSEXP, SEXP diagonalSEXP,
                                      SEXP borderTypeSEXP, SEXP bordersMatLowerSEXP,
                                      SEXP bordersMatUpperSEXP,
                                      SEXP bordersSeperateLowerSEXP,
                                      SEXP bordersSeperateUpperSEXP);

#endif
