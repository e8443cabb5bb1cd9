// The block-sums engine: block means, criterion, one reassignment pass and
// the clustering loop, for networks whose weights are the same within each
// relation and ordered pair of modes. The costs of a unit come from the sums
// of its ties by cluster, so a unit costs O(its ties + K x clusters of its
// mode x R) instead of a sweep over its whole row and column.
#ifndef TAVIK_BLOCKSUMS_H
#define TAVIK_BLOCKSUMS_H

#include <string>
#include "options.h"
#include "sumsNetwork.h"

// Block means of clu: list "meansByBlocs" and, under seperate (with at least
// one cluster and one relation), "meansByCluDiag", as the block-means
// routine returns them.
Rcpp::List sumsMeans(SEXP net, const Rcpp::IntegerVector& clu, int K,
                     const Rcpp::IntegerVector& n, const std::string& diagonal,
                     const std::string& borderType, const NullableCube& bordersMatLower,
                     const NullableCube& bordersMatUpper,
                     const NullableMat& bordersSeperateLower,
                     const NullableMat& bordersSeperateUpper);

// The criterion of clu at its own block means.
double sumsCriterion(SEXP net, const Rcpp::IntegerVector& clu, SEXP weights,
                     const Rcpp::IntegerVector& n, const Rcpp::IntegerVector& nClu,
                     const std::string& diagonal, const std::string& borderType,
                     const NullableCube& bordersMatLower,
                     const NullableCube& bordersMatUpper,
                     const NullableMat& bordersSeperateLower,
                     const NullableMat& bordersSeperateUpper);

// One reassignment pass, with its empty-cluster repair, of clu against the
// given block means (and diagonal means under seperate): the new partition.
Rcpp::IntegerVector sumsPass(SEXP net, const Rcpp::IntegerVector& clu, SEXP weights,
                             const Rcpp::IntegerVector& n,
                             const Rcpp::IntegerVector& nClu,
                             const std::string& diagonal, SEXP blockMeans,
                             SEXP meansByCluDiag);

// The clustering loop from clu: list "bestCf", "bestClu", "IM", under
// seperate "meansByCluDiag", and "nPasses", the reassignment passes made.
Rcpp::List sumsClustering(SEXP net, const Rcpp::IntegerVector& clu, SEXP weights,
                          const Rcpp::IntegerVector& n, const Rcpp::IntegerVector& nClu,
                          const std::string& diagonal, const std::string& borderType,
                          const NullableCube& bordersMatLower,
                          const NullableCube& bordersMatUpper,
                          const NullableMat& bordersSeperateLower,
                          const NullableMat& bordersSeperateUpper);

#endif
