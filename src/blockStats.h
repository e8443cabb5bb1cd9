// Relation means within each mode, and the block means of a partition under
// the diagonal and bound rules.
#ifndef TAVIK_BLOCKSTATS_H
#define TAVIK_BLOCKSTATS_H

#include "network.h"

// The mean of the off-diagonal elements of A, summed rows outer and columns
// inner; NaN when there is none.
double meanMatrix(const arma::mat& A);

// Relation means of every mode (nModes x R): the mean of every relation over
// the ordered pairs of distinct units of the mode. Rows are read from the
// network's transposed copy when it has one; the sums are the same.
arma::mat relationsMeans(const Network& net, const Rcpp::IntegerVector& n);

// The relation means of a call. A block needs one only when it holds no cell
// of its own, so the means are formed on first use; the mode sizes are
// checked at once, with the error forming them would raise. Refers to net
// and n, which must outlive it.
class RelationMeans {
public:
    RelationMeans(const Network& net, const Rcpp::IntegerVector& n);
    // Element (mode, r), tested against the extent.
    double operator()(arma::uword mode, arma::uword r);

private:
    const Network* net;
    const Rcpp::IntegerVector* n;
    arma::mat values;
    bool ready;
};

// The means of a partition: blockMeans (K x K x R), element (k, l, r) the
// mean of relation r from the units of cluster k to those of cluster l; and,
// under seperate only, meansByCluDiag (K x R), the means of the diagonal
// cells of every cluster. Under same and ignore meansByCluDiag is empty.
struct PartitionMeans {
    arma::cube blockMeans;
    arma::mat meansByCluDiag;
};

// The means of clu (clusters counted from 0, K of them) in the network, the
// diagonal cells treated as the option says and the means bounded as bounds
// say. A cluster whose own block holds no cell takes the relation mean of
// its mode (n gives the units of every mode). Reads the network's transposed
// copy where it can; the results are the same to the last bit.
PartitionMeans blockMeansOf(const Network& net, const Rcpp::IntegerVector& clu, int K,
                            RelationMeans& relMeans, const Rcpp::IntegerVector& n,
                            const Bounds& bounds, Diagonale diagonal);

#endif
