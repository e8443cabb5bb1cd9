// The routines that R calls through .Call, the three first and the
// block-sums engine's after them, and the library's init function, which
// registers them.
#ifndef TAVIK_BINDING_H
#define TAVIK_BINDING_H

#include "tavikTypes.h"
#include <R_ext/Rdynload.h>

// K is one integer for the whole partition. There is no weights argument, so the wrapper fills
// that place with noWeights(). The ten arguments here must match the count in the registration
// table.
RcppExport SEXP _tavik_meanByBlocks(SEXP MSEXP, SEXP cluSEXP, SEXP KSEXP, SEXP nSEXP,
                                    SEXP diagonalSEXP, SEXP borderTypeSEXP,
                                    SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                                    SEXP bordersSeperateLowerSEXP,
                                    SEXP bordersSeperateUpperSEXP);
// Takes nClu as an integer vector, after n, where the block means take a single K. Its conversions
// are shared with _tavik_exactStep, so a change to the argument order affects both. M and weights
// must each have exactly three dimensions, or the call stops before computing.
RcppExport SEXP _tavik_tavik(SEXP MSEXP, SEXP cluSEXP, SEXP weightsSEXP, SEXP nSEXP,
                             SEXP nCluSEXP, SEXP diagonalSEXP, SEXP borderTypeSEXP,
                             SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                             SEXP bordersSeperateLowerSEXP,
                             SEXP bordersSeperateUpperSEXP);
// K stands before n here, while nClu follows n in _tavik_tavik; .Call matches by position only, so
// the R caller must keep this order.
RcppExport SEXP _tavik_critFunction(SEXP MSEXP, SEXP cluSEXP, SEXP weightsSEXP, SEXP KSEXP,
                                    SEXP nSEXP, SEXP diagonalSEXP, SEXP borderTypeSEXP,
                                    SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                                    SEXP bordersSeperateLowerSEXP,
                                    SEXP bordersSeperateUpperSEXP);
// R finds this function by its name when it loads the library. It also turns off dynamic symbol
// lookup, so a new routine needs a table entry with its argument count before R can call it by
// name.
RcppExport void R_init_tavik(DllInfo* dll);

// The block-sums engine's routines, registered after the three above.
RcppExport SEXP _tavik_sumsMeans(SEXP netSEXP, SEXP cluSEXP, SEXP KSEXP, SEXP nSEXP,
                                 SEXP diagonalSEXP, SEXP borderTypeSEXP,
                                 SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                                 SEXP bordersSeperateLowerSEXP,
                                 SEXP bordersSeperateUpperSEXP);
// Weights that are not numeric pass the conversion, marked as such, and are left to the
// computation to check.
RcppExport SEXP _tavik_sumsCriterion(SEXP netSEXP, SEXP cluSEXP, SEXP weightsSEXP,
                                     SEXP nSEXP, SEXP nCluSEXP, SEXP diagonalSEXP,
                                     SEXP borderTypeSEXP, SEXP bordersMatLowerSEXP,
                                     SEXP bordersMatUpperSEXP,
                                     SEXP bordersSeperateLowerSEXP,
                                     SEXP bordersSeperateUpperSEXP);
// Takes the means as input, so it has no bound arguments and the wrapper sets the border type to
// "none".
RcppExport SEXP _tavik_sumsPass(SEXP netSEXP, SEXP cluSEXP, SEXP weightsSEXP, SEXP nSEXP,
                                SEXP nCluSEXP, SEXP diagonalSEXP, SEXP blockMeansSEXP,
                                SEXP meansByCluDiagSEXP);
// The clock is read on entry, so time spent converting arguments counts against secondsLeft. That
// argument and moveWeights reach the computation unconverted.
RcppExport SEXP _tavik_sumsClustering(SEXP netSEXP, SEXP cluSEXP, SEXP weightsSEXP,
                                      SEXP nSEXP, SEXP nCluSEXP, SEXP diagonalSEXP,
                                      SEXP borderTypeSEXP, SEXP bordersMatLowerSEXP,
                                      SEXP bordersMatUpperSEXP,
                                      SEXP bordersSeperateLowerSEXP,
                                      SEXP bordersSeperateUpperSEXP, SEXP secondsLeftSEXP,
                                      SEXP moveWeightsSEXP);

// The descents by single-unit moves, two-mode and one-mode, registered next.
RcppExport SEXP _tavik_unitMoves(SEXP netSEXP, SEXP cluSEXP, SEXP nSEXP, SEXP nCluSEXP,
                                 SEXP fromSEXP, SEXP toSEXP, SEXP relationSEXP,
                                 SEXP weightSEXP);
// Has no block vectors, unlike _tavik_unitMoves; the diagonal word comes last and is converted
// after the weights.
RcppExport SEXP _tavik_oneModeMoves(SEXP netSEXP, SEXP cluSEXP, SEXP nSEXP, SEXP nCluSEXP,
                                    SEXP weightSEXP, SEXP diagonalSEXP);

// The exact clustering's first step, for the polish; registered last.
RcppExport SEXP _tavik_exactStep(SEXP MSEXP, SEXP cluSEXP, SEXP weightsSEXP, SEXP nSEXP,
                                 SEXP nCluSEXP, SEXP diagonalSEXP, SEXP borderTypeSEXP,
                                 SEXP bordersMatLowerSEXP, SEXP bordersMatUpperSEXP,
                                 SEXP bordersSeperateLowerSEXP,
                                 SEXP bordersSeperateUpperSEXP);

#endif
