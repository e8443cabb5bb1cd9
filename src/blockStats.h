// Relation means within each mode, block means of a partition, and the
// routine that returns the block means to R.
#ifndef TAVIK_BLOCKSTATS_H
#define TAVIK_BLOCKSTATS_H

#include <string>
#include "options.h"

double meanMatrix(const arma::mat& A);

arma::mat relationsMeans(const arma::cube& M, const Rcpp::IntegerVector& n);

void meansByBlocks(const arma::cube& M, arma::cube& blockMeans,
                   const Rcpp::IntegerVector& clu, int K,
                   arma::mat& meansByCluDiag, const arma::mat& relMeans,
                   const Rcpp::IntegerVector& n, BorderType borderType,
                   const Borders<arma::cube>& blockBorders,
                   const Borders<arma::mat>& diagBorders, Diagonale diagonal);

Rcpp::List meanByBlocks(const arma::cube& M, const Rcpp::IntegerVector& clu,
                        int K, const Rcpp::IntegerVector& n,
                        std::string diagonal, const std::string& borderType,
                        const NullableCube& bordersMatLower,
                        const NullableCube& bordersMatUpper,
                        const NullableMat& bordersSeperateLower,
                        const NullableMat& bordersSeperateUpper);

#endif
