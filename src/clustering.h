// One reassignment pass with its empty-cluster repair, and the k-means
// iteration over blocks that drives the passes.
#ifndef TAVIK_CLUSTERING_H
#define TAVIK_CLUSTERING_H

#include "options.h"

int belongsTo(const int& x, const Rcpp::IntegerVector& v);

// Reassigns every unit of clu, in place, to its best cluster within its own
// mode and refills empty clusters. The first form reads the network's
// transposed copies where it can; both give the same partition.
void setGroups(const Network& net, Rcpp::IntegerVector& clu,
               const arma::cube& blockMeans, const Rcpp::IntegerVector& nClu,
               const Rcpp::IntegerVector& n, const arma::mat& meansByCluDiag,
               Diagonale diagonal);
void setGroups(const arma::cube& M, Rcpp::IntegerVector& clu,
               const arma::cube& weights, const arma::cube& blockMeans,
               const Rcpp::IntegerVector& nClu, const Rcpp::IntegerVector& n,
               const arma::mat& meansByCluDiag, Diagonale diagonal);

Rcpp::List tavik(const arma::cube& M, const Rcpp::IntegerVector& clu,
                 const arma::cube& weights, const Rcpp::IntegerVector& n,
                 const Rcpp::IntegerVector& nClu, const std::string& diagonal,
                 const std::string& borderType,
                 const NullableCube& bordersMatLower,
                 const NullableCube& bordersMatUpper,
                 const NullableMat& bordersSeperateLower,
                 const NullableMat& bordersSeperateUpper);

#endif
