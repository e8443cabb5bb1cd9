// Relation means within each mode, block means of a partition under the
// diagonal and bound rules, and the block-means routine.
#include "blockStats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <memory>
#include <vector>

double meanMatrix(const arma::mat& A) {
    if (A.n_rows == 0) return R_NaN;
    double sum = 0.0;
    unsigned int count = 0;
    // Rows outer, columns inner: this order fixes the rounding of the sum.
    for (arma::uword i = 0; i < A.n_rows; ++i) {
        for (arma::uword j = 0; j < A.n_cols; ++j) {
            if (i == j) continue;
            sum += A(i, j);
            ++count;
        }
    }
    return sum / count;
}

arma::mat relationsMeans(const arma::cube& M, const Rcpp::IntegerVector& n) {
    const R_xlen_t nModes = n.size();
    const arma::uword nRelations = M.n_slices;
    arma::mat relMeans(nModes, nRelations, arma::fill::zeros);

    // Mode boundaries: the running sums of n with 0 in front. An NA element
    // makes its own boundary and every later one unknown. Summed in 64 bits
    // so that no boundary wraps.
    const std::int64_t unknown = INT64_MIN;
    std::vector<std::int64_t> bounds(nModes + 1, 0);
    for (R_xlen_t m = 0; m < nModes; ++m) {
        bounds[m + 1] = (bounds[m] == unknown || n[m] == NA_INTEGER)
                            ? unknown : bounds[m] + n[m];
    }

    for (R_xlen_t m = 0; m < nModes; ++m) {
        for (arma::uword r = 0; r < nRelations; ++r) {
            const std::int64_t first = bounds[m], last = bounds[m + 1] - 1;
            // The square piece of mode m must be non-empty and inside M; this
            // is the test Armadillo applies to a sub-cube, with its message.
            if (first == unknown || bounds[m + 1] == unknown || first < 0 ||
                last < first || last >= static_cast<std::int64_t>(M.n_rows) ||
                last >= static_cast<std::int64_t>(M.n_cols)) {
                throw std::out_of_range(
                    "Cube::subcube(): indices out of bounds or incorrectly used");
            }
            const arma::cube piece = M.subcube(first, first, r, last, last, r);
            relMeans(m, r) = meanMatrix(piece.slice(0));
        }
    }
    return relMeans;
}

namespace {

// The mode from which a cluster whose own block holds no cell takes its
// relation mean: the mode of the cluster's lowest-numbered unit; a cluster
// with no unit takes the mode of the nearest lower-numbered cluster that has
// one, and mode 0 when none has. Units are assigned to modes by position.
class StandInModes {
public:
    StandInModes(const Rcpp::IntegerVector& clu, arma::uword nUnits, int K,
                 const Rcpp::IntegerVector& n)
        : firstUnit(K, -1), n(n) {
        const arma::uword units =
            std::min<arma::uword>(nUnits, static_cast<arma::uword>(clu.size()));
        for (arma::uword u = 0; u < units; ++u) {
            const int c = clu[u];
            if (c >= 0 && c < K && firstUnit[c] < 0) firstUnit[c] = static_cast<int>(u);
        }
    }

    int modeOf(int cluster) const {
        int c = cluster;
        while (c >= 0 && firstUnit[c] < 0) --c;
        if (c < 0) {
            if (n.size() == 0) {
                Rcpp::stop("Invalid argument: n is empty, so cluster %i belongs to no mode",
                           cluster);
            }
            return 0;
        }
        const int unit = firstUnit[c];
        std::int64_t end = 0;
        for (R_xlen_t m = 0; m < n.size(); ++m) {
            end += n[m];
            if (unit < end) return static_cast<int>(m);
        }
        Rcpp::stop("Invalid argument: n accounts for %i units, so unit %i "
                   "(counted from 0) of cluster %i belongs to no mode",
                   end, unit, c);
    }

private:
    std::vector<int> firstUnit;
    const Rcpp::IntegerVector& n;
};

// Holds x inside [lo, hi]; the lower test comes first. Comparisons with NaN
// are false, so a NaN mean or bound never moves a mean.
double boundedInside(double x, double lo, double hi) {
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
}

// Pushes x, when strictly between lo and hi, to the nearer bound; at equal
// distance (and between two infinite bounds, where the difference is NaN) it
// goes to hi.
double boundedOutside(double x, double lo, double hi) {
    if (lo < x && x < hi) {
        const double difference = std::fabs(lo - x) - std::fabs(hi - x);
        return difference < 0 ? lo : hi;
    }
    return x;
}

double bounded(BorderType borderType, double x, double lo, double hi) {
    return borderType == Inside ? boundedInside(x, lo, hi) : boundedOutside(x, lo, hi);
}

}  // namespace

void meansByBlocks(const arma::cube& M, arma::cube& blockMeans,
                   const Rcpp::IntegerVector& clu, int K,
                   arma::mat& meansByCluDiag, const arma::mat& relMeans,
                   const Rcpp::IntegerVector& n, BorderType borderType,
                   const Borders<arma::cube>& blockBorders,
                   const Borders<arma::mat>& diagBorders, Diagonale diagonal) {
    const arma::uword nRelations = M.n_slices;
    if (blockMeans.n_elem > 0) {
        blockMeans.zeros();
    } else {
        // With relations, Armadillo refuses a negative K (taken as a huge
        // unsigned size) before allocating; without, nothing would stop it.
        if (K < 0 && nRelations == 0) {
            if (K == NA_INTEGER) Rcpp::stop("Invalid argument: the number of clusters K is NA");
            Rcpp::stop("Invalid argument: the number of clusters K is %i; it must be 0 or more", K);
        }
        blockMeans.zeros(K, K, nRelations);
    }

    arma::cube blockSums(blockMeans), blockCounts(blockMeans);
    const bool seperate = diagonal == Seperate;
    arma::mat diagMeans, diagSums, diagCounts;
    if (seperate) {
        diagMeans.zeros(K, nRelations);
        diagSums.zeros(K, nRelations);
        diagCounts.zeros(K, nRelations);
    }

    // Relations outer, then row unit, then column unit: within one block the
    // additions run by increasing row, then column, which fixes the rounding.
    for (arma::uword r = 0; r < nRelations; ++r) {
        for (arma::uword u = 0; u < M.n_rows; ++u) {
            for (arma::uword v = 0; v < M.n_cols; ++v) {
                if (u == v && diagonal == Ignore) continue;
                if (u == v && seperate) {
                    const int cu = clu(u);
                    diagSums(cu, r) += M(u, u, r);
                    diagCounts(cu, r) += 1;
                    continue;
                }
                const int cu = clu(u);
                const int cv = clu(v);
                blockSums(cu, cv, r) += M(u, v, r);
                blockCounts(cu, cv, r) += 1;
            }
        }
    }

    const bool standIn = diagonal == Ignore || seperate;
    std::unique_ptr<StandInModes> standInModes;
    for (arma::uword r = 0; r < blockMeans.n_slices; ++r) {
        for (arma::uword k = 0; k < blockMeans.n_rows; ++k) {
            if (seperate) diagMeans(k, r) = diagSums(k, r) / diagCounts(k, r);
            for (arma::uword l = 0; l < blockMeans.n_cols; ++l) {
                if (l == k && standIn && blockCounts(k, k, r) == 0) {
                    if (!standInModes) {
                        standInModes.reset(new StandInModes(clu, M.n_rows, K, n));
                    }
                    blockMeans(k, k, r) = relMeans(standInModes->modeOf(k), r);
                } else {
                    // A block without cells gives 0/0, that is NaN.
                    blockMeans(k, l, r) = blockSums(k, l, r) / blockCounts(k, l, r);
                }
            }
        }
    }

    if (borderType != None && blockMeans.n_slices > 0) {
        for (arma::uword r = 0; r < blockMeans.n_slices; ++r) {
            for (arma::uword k = 0; k < blockMeans.n_rows; ++k) {
                if (seperate) {
                    diagMeans(k, r) = bounded(borderType, diagMeans(k, r),
                                              diagBorders.lower(k, r),
                                              diagBorders.upper(k, r));
                }
                for (arma::uword l = 0; l < blockMeans.n_cols; ++l) {
                    blockMeans(k, l, r) = bounded(borderType, blockMeans(k, l, r),
                                                  blockBorders.getLowerAt(k, l, r),
                                                  blockBorders.getUpperAt(k, l, r));
                }
            }
        }
    }

    if (seperate) meansByCluDiag = std::move(diagMeans);
}

Rcpp::List meanByBlocks(const arma::cube& M, const Rcpp::IntegerVector& clu,
                        int K, const Rcpp::IntegerVector& n,
                        std::string diagonal, const std::string& borderType,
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

    if (meansByCluDiag.n_elem > 0) {
        return Rcpp::List::create(Rcpp::Named("meansByBlocs") = blockMeans,
                                  Rcpp::Named("meansByCluDiag") = meansByCluDiag);
    }
    return Rcpp::List::create(Rcpp::Named("meansByBlocs") = blockMeans);
}
