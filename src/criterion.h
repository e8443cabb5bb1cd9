// The weighted squared-deviation criterion of a partition, and the routine
// that returns it to R.
#ifndef TAVIK_CRITERION_H
#define TAVIK_CRITERION_H

#include "options.h"

// The criterion of clu against the given means. The first form reads the
// network's transposed copies where it can; both give the same value.
double criterialFunction(const Network& net, const Rcpp::IntegerVector& clu,
                         const arma::cube& blockMeans,
                         const arma::mat& meansByCluDiag, Diagonale diagonal);
double criterialFunction(const arma::cube& M, const Rcpp::IntegerVector& clu,
                         const arma::cube& weights, const arma::cube& blockMeans,
                         const arma::mat& meansByCluDiag, Diagonale diagonal);

double critFunction(const arma::cube& M, const Rcpp::IntegerVector& clu,
                    const arma::cube& weights, int K,
                    const Rcpp::IntegerVector& n, const std::string& diagonal,
                    const std::string& borderType,
                    const NullableCube& bordersMatLower,
                    const NullableCube& bordersMatUpper,
                    const NullableMat& bordersSeperateLower,
                    const NullableMat& bordersSeperateUpper);

#endif
