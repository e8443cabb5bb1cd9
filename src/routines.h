// The computations behind the three registered routines, and one step of the
// clustering for the polish: each runs the call set-up, its kernels, and
// packs its result for R.
#ifndef TAVIK_ROUTINES_H
#define TAVIK_ROUTINES_H

#include "setup.h"

// The block means of the caller's partition: a list with "meansByBlocs" and,
// when there are diagonal means (seperate, with clusters and relations),
// "meansByCluDiag".
Rcpp::List meanByBlocks(const CallInput& input, int K);

// The criterion of the caller's partition at its own block means.
double critFunction(const CallInput& input, int K);

// k-means over blocks from the caller's partition, which is never modified:
// a list with "bestCf", "bestClu" and "IM".
Rcpp::List tavik(const CallInput& input, const Rcpp::IntegerVector& nClu);

// The first step of tavik() alone: the criterion of the caller's partition
// at its own block means ("cf", critFunction()'s value to the last bit) and
// the partition one reassignment pass makes of it ("clu", the one the
// clustering's first pass makes). When "clu" is the caller's partition, so
// is every pass of the clustering from it: the partition is a fixed point.
Rcpp::List exactStep(const CallInput& input, const Rcpp::IntegerVector& nClu);

#endif
