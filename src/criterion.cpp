// The criterion: the weighted sum of the squared deviations of the cells from
// the means the partition assigns to them.
#include "criterion.h"
#include "blockStats.h"

double criterialFunction(const arma::cube& M, const Rcpp::IntegerVector& clu,
                         const arma::cube& weights, const arma::cube& blockMeans,
                         const arma::mat& meansByCluDiag, Diagonale diagonal) {
    double sum = 0.0;
    // Row unit, then column unit, then relation innermost: the terms are
    // added one by one in this order, which fixes the rounding.
    for (arma::uword i = 0; i < M.n_rows; ++i) {
        for (arma::uword j = 0; j < M.n_cols; ++j) {
            for (arma::uword r = 0; r < M.n_slices; ++r) {
                if (i == j && diagonal == Ignore) continue;
                double mean;
                if (i == j && diagonal == Seperate) {
                    mean = meansByCluDiag(clu(i), r);
                } else {
                    // The column unit's entry is read before the row unit's.
                    const int cj = clu(j);
                    const int ci = clu(i);
                    mean = blockMeans(ci, cj, r);
                }
                const double weight = weights(i, j, r);
                const double deviation = M(i, j, r) - mean;
                sum += weight * (deviation * deviation);
            }
        }
    }
    return sum;
}

double critFunction(const arma::cube& M, const Rcpp::IntegerVector& clu,
                    const arma::cube& weights, int K,
                    const Rcpp::IntegerVector& n, const std::string& diagonal,
                    const std::string& borderType,
                    const NullableCube& bordersMatLower,
                    const NullableCube& bordersMatUpper,
                    const NullableMat& bordersSeperateLower,
                    const NullableMat& bordersSeperateUpper) {
    CallSetup setup;
    parseOptions(diagonal, borderType, setup);
    buildBorders(K, M.n_slices, bordersMatLower, bordersMatUpper,
                 bordersSeperateLower, bordersSeperateUpper, setup);

    const arma::mat relMeans = relationsMeans(M, n);
    arma::cube blockMeans;
    arma::mat meansByCluDiag;
    meansByBlocks(M, blockMeans, clu, K, meansByCluDiag, relMeans, n,
                  setup.borderType, setup.blockBorders, setup.diagBorders,
                  setup.diagonal);
    return criterialFunction(M, clu, weights, blockMeans, meansByCluDiag,
                             setup.diagonal);
}
