// Relation means within each mode, block means of a partition, and the
// routine that returns the block means to R.
#ifndef TAVIK_BLOCKSTATS_H
#define TAVIK_BLOCKSTATS_H

#include <string>
#include "options.h"

double meanMatrix(const arma::mat& A);

// Relation means of every mode (nModes x R). The first form reads rows from
// the network's transposed copy when it has one.
arma::mat relationsMeans(const Network& net, const Rcpp::IntegerVector& n);
arma::mat relationsMeans(const arma::cube& M, const Rcpp::IntegerVector& n);

// The relation means of a call. A block needs one only when it holds no cell
// of its own, so the means are formed on first use; the mode sizes are
// checked at once, with the error forming them would raise.
class RelationMeans {
public:
    RelationMeans(const Network& net, const Rcpp::IntegerVector& n);
    explicit RelationMeans(const arma::mat& given);
    // Element (mode, r), tested against the extent.
    double operator()(arma::uword mode, arma::uword r);

private:
    const Network* net;
    const Rcpp::IntegerVector* n;
    arma::mat values;
    bool ready;
};

// Block means of clu into blockMeans (K x K x R) and, under seperate, the
// diagonal means into meansByCluDiag (K x R). The first form reads the
// network's transposed copy where it can; both give the same results.
void meansByBlocks(const Network& net, arma::cube& blockMeans,
                   const Rcpp::IntegerVector& clu, int K,
                   arma::mat& meansByCluDiag, RelationMeans& relMeans,
                   const Rcpp::IntegerVector& n, BorderType borderType,
                   const Borders<arma::cube>& blockBorders,
                   const Borders<arma::mat>& diagBorders, Diagonale diagonal);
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
