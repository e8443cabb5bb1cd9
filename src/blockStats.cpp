// Relation means within each mode, and the block means of a partition under
// the diagonal and bound rules.
#include "blockStats.h"
#include "bounds.h"
#include "memory.h"
#include "modes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <memory>
#include <vector>

double meanMatrix(const arma::mat& A) {
    if (A.n_rows == 0) return R_NaN;
    double sum = 0.0;
    std::uint64_t count = 0;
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

namespace {

// Mode boundaries: the running sums of n with 0 in front. An NA element makes
// its own boundary and every later one unknown. Summed in 64 bits so that no
// boundary wraps.
const std::int64_t unknownBound = INT64_MIN;

std::vector<std::int64_t> modeBounds(const Rcpp::IntegerVector& n) {
    std::vector<std::int64_t> bounds(n.size() + 1, 0);
    for (R_xlen_t m = 0; m < n.size(); ++m) {
        bounds[m + 1] = (bounds[m] == unknownBound || n[m] == NA_INTEGER)
                            ? unknownBound : bounds[m] + n[m];
    }
    return bounds;
}

// With at least one relation, the square piece of every mode must be
// non-empty and inside M: the test Armadillo applies to a sub-cube, with its
// message. Modes are tested in order.
void checkModePieces(const arma::cube& M, const std::vector<std::int64_t>& bounds) {
    if (M.n_slices == 0) return;
    for (std::size_t m = 0; m + 1 < bounds.size(); ++m) {
        const std::int64_t first = bounds[m], end = bounds[m + 1];
        if (first == unknownBound || end == unknownBound || first < 0 || end <= first ||
            end > static_cast<std::int64_t>(M.n_rows) ||
            end > static_cast<std::int64_t>(M.n_cols)) {
            throw std::out_of_range(
                "Cube::subcube(): indices out of bounds or incorrectly used");
        }
    }
}

}  // namespace

arma::mat relationsMeans(const Network& net, const Rcpp::IntegerVector& n) {
    const arma::cube& M = net.M;
    const R_xlen_t nModes = n.size();
    const arma::uword nRelations = M.n_slices;
    arma::mat relMeans(nModes, nRelations, arma::fill::zeros);
    const std::vector<std::int64_t> bounds = modeBounds(n);
    checkModePieces(M, bounds);
    if (nRelations == 0) return relMeans;

    if (net.MT.n_elem != M.n_elem) {
        for (R_xlen_t m = 0; m < nModes; ++m) {
            for (arma::uword r = 0; r < nRelations; ++r) {
                const arma::uword first = bounds[m], last = bounds[m + 1] - 1;
                const arma::cube piece = M.subcube(first, first, r, last, last, r);
                relMeans(m, r) = meanMatrix(piece.slice(0));
            }
        }
        return relMeans;
    }

    // With the transposed copy, the same sums read as contiguous rows: rows
    // outer and columns inner, as in meanMatrix. The relations' sums are
    // separate, so taking them side by side changes no sum's order.
    const arma::uword N = M.n_rows, nn = N * N;
    std::vector<double> sums(nRelations);
    for (R_xlen_t m = 0; m < nModes; ++m) {
        std::fill(sums.begin(), sums.end(), 0.0);
        for (std::int64_t i = bounds[m]; i < bounds[m + 1]; ++i) {
            const double* row = net.MT.memptr() + N * i;
            for (std::int64_t j = bounds[m]; j < bounds[m + 1]; ++j) {
                if (i == j) continue;
                for (arma::uword r = 0; r < nRelations; ++r) sums[r] += row[j + nn * r];
            }
        }
        // The number of ordered pairs of distinct units, as meanMatrix counts.
        const std::uint64_t size = n[m], count = size * (size - 1);
        for (arma::uword r = 0; r < nRelations; ++r) relMeans(m, r) = sums[r] / count;
    }
    return relMeans;
}

RelationMeans::RelationMeans(const Network& net, const Rcpp::IntegerVector& n)
    : net(&net), n(&n), ready(false) {
    checkModePieces(net.M, modeBounds(n));
}

double RelationMeans::operator()(arma::uword mode, arma::uword r) {
    if (!ready) {
        values = relationsMeans(*net, *n);
        ready = true;
    }
    return values(mode, r);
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

// Sums and counts of every block, and of the diagonal cells under seperate,
// with every element read tested against its extent: the path for inputs
// that may be malformed, whose errors come from the first failing read.
void accumulateChecked(const arma::cube& M, const Rcpp::IntegerVector& clu,
                       Diagonale diagonal, arma::cube& blockSums,
                       arma::cube& blockCounts, arma::mat& diagSums,
                       arma::mat& diagCounts) {
    const bool seperate = diagonal == Seperate;
    // Relations outer, then row unit, then column unit: within one block the
    // additions run by increasing row, then column, which fixes the rounding.
    for (arma::uword r = 0; r < M.n_slices; ++r) {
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
}

// True when the fast accumulation applies: a square network with its
// transposed copy, a cluster in 0 .. K-1 for every unit, and sums of
// K x K x R. Any other input takes the checked path.
bool accumulatesFast(const Network& net, const Rcpp::IntegerVector& clu, int K,
                     const arma::cube& blockSums) {
    const arma::uword N = net.M.n_rows;
    if (!net.square() || static_cast<arma::uword>(clu.size()) < N) return false;
    if (K < 0 || blockSums.n_rows != static_cast<arma::uword>(K) ||
        blockSums.n_cols != static_cast<arma::uword>(K) ||
        blockSums.n_slices != net.M.n_slices) {
        return false;
    }
    for (arma::uword u = 0; u < N; ++u) {
        if (clu[u] < 0 || clu[u] >= K) return false;
    }
    return true;
}

// Counts follow from the cluster sizes: a block from cluster k to cluster l
// holds size(k) * size(l) cells, less the diagonal cells of k when they are
// left out or kept apart; under seperate, k has size(k) diagonal cells.
void countCells(const int* cluster, arma::uword N, arma::uword K, Diagonale diagonal,
                arma::cube& blockCounts, arma::mat& diagCounts) {
    // Without relations there is nothing to count (and K may be large).
    if (blockCounts.n_slices == 0) return;
    std::vector<double> sizes(K, 0.0);
    for (arma::uword u = 0; u < N; ++u) sizes[cluster[u]] += 1;
    const bool same = diagonal == Same;
    for (arma::uword r = 0; r < blockCounts.n_slices; ++r) {
        for (arma::uword l = 0; l < K; ++l) {
            for (arma::uword c = 0; c < K; ++c) {
                blockCounts(c, l, r) = sizes[c] * sizes[l] - (c == l && !same ? sizes[c] : 0);
            }
        }
        if (diagonal == Seperate) {
            for (arma::uword c = 0; c < K; ++c) diagCounts(c, r) = sizes[c];
        }
    }
}

// Adds row u (cluster cu) of one relation to the sums of its blocks, the
// columns in ascending order; sums[k * cv] is the sum of the block from cu
// to cv.
inline void addRow(const double* row, arma::uword u, const int* cluster,
                   arma::uword N, arma::uword k, double* sums, Diagonale diagonal,
                   double& diagSum) {
    for (arma::uword v = 0; v < u; ++v) sums[k * cluster[v]] += row[v];
    if (diagonal == Same) sums[k * cluster[u]] += row[u];
    else if (diagonal == Seperate) diagSum += row[u];
    for (arma::uword v = u + 1; v < N; ++v) sums[k * cluster[v]] += row[v];
}

// Adds the cells of C rows of one window, rows[t] of them, in the columns
// cols[0 .. nCols - 1] (ascending, all of one cluster) to the running sums
// *sums[t]; the rows are of C different clusters, so their sums are
// separate, and each is held in a register for the whole run of columns.
// The diagonal cell of a row counts as the option says: in its block under
// same, left out under ignore, and added to *diag[t] under seperate.
// A column's cells are fetched this many columns ahead of their use: a run
// does only C additions per column, so the fetch must start several columns
// early to hide a trip to memory, while sixteen columns of a window of eight
// rows are only sixteen or so cache lines, still cached when they are used.
const arma::uword runPrefetchColumns = 16;

template <int C>
void addColumnRun(const double* slice, arma::uword N, const arma::uword* cols,
                  arma::uword nCols, const arma::uword* rows, double* const* sums,
                  double* const* diag, arma::uword u0, arma::uword window,
                  Diagonale diagonal) {
    const arma::uword prefetchDistance = runPrefetchColumns;
    double acc[C];
    for (int t = 0; t < C; ++t) acc[t] = *sums[t];
    for (arma::uword at = 0; at < nCols; ++at) {
        const arma::uword v = cols[at];
        // Columns lie far apart in M: fetch a later column's cells ahead of
        // their use, since the hardware does not follow such strides.
        if (at + prefetchDistance < nCols) {
            __builtin_prefetch(slice + N * cols[at + prefetchDistance] + u0);
        }
        const double* column = slice + N * v;
        if (diagonal != Same && v - u0 < window) {
            for (int t = 0; t < C; ++t) {
                if (rows[t] != v) acc[t] += column[rows[t]];
                else if (diagonal == Seperate) *diag[t] += column[v];
            }
        } else {
            for (int t = 0; t < C; ++t) acc[t] += column[rows[t]];
        }
    }
    for (int t = 0; t < C; ++t) *sums[t] = acc[t];
}

typedef void (*ColumnRun)(const double*, arma::uword, const arma::uword*, arma::uword,
                          const arma::uword*, double* const*, double* const*,
                          arma::uword, arma::uword, Diagonale);

// Eight rows a window: one 64-byte cache line of a column holds eight
// consecutive rows, and a run keeps up to eight sums in registers.
const arma::uword accumulateWindow = 8;

// The columns of every cluster, ascending: cols[first[c] .. first[c + 1]).
void columnsByCluster(const int* cluster, arma::uword N, arma::uword k,
                      std::vector<arma::uword>& first, std::vector<arma::uword>& cols) {
    first.assign(k + 1, 0);
    cols.resize(N);
    for (arma::uword v = 0; v < N; ++v) first[cluster[v] + 1] += 1;
    for (arma::uword c = 0; c < k; ++c) first[c + 1] += first[c];
    std::vector<arma::uword> next(first.begin(), first.end() - 1);
    for (arma::uword v = 0; v < N; ++v) cols[next[cluster[v]]++] = v;
}

// The sums of the checked path in the same order, without a test per
// element. Rows are read whole from the transposed copy when the network
// has one. Otherwise M is read in windows of eight rows, column by column:
// a column holds the window's rows side by side. The columns are taken
// cluster by cluster, each cluster's in ascending order, so that a row's
// additions to one block follow each other and its sum stays in a
// register; the blocks' sums are separate, so the order of the clusters
// changes nothing. Rows of one cluster must add to the same sums one after
// the other: the window's rows are split into layers, the first row of each
// cluster in the first layer, the second in the next, and so on, and each
// cluster's columns are taken once per layer, in layer order.
void accumulateFast(const Network& net, const Rcpp::IntegerVector& clu, int K,
                    Diagonale diagonal, arma::cube& blockSums,
                    arma::cube& blockCounts, arma::mat& diagSums,
                    arma::mat& diagCounts) {
    const arma::uword N = net.M.n_rows, nn = N * N, k = K, kk = k * k;
    const int* cluster = clu.begin();
    const arma::uword window = accumulateWindow;
    double unusedDiag = 0;
    // Without relations nothing is summed (and K may be large).
    std::vector<arma::uword> first, cols;
    if (net.M.n_slices > 0 && net.MT.n_elem != net.M.n_elem) {
        columnsByCluster(cluster, N, k, first, cols);
    }
    static_assert(window == 8, "one column run for every number of rows of a window");
    static const ColumnRun runs[window] = {
        addColumnRun<1>, addColumnRun<2>, addColumnRun<3>, addColumnRun<4>,
        addColumnRun<5>, addColumnRun<6>, addColumnRun<7>, addColumnRun<8>};
    for (arma::uword r = 0; r < net.M.n_slices; ++r) {
        double* slice = blockSums.memptr() + kk * r;
        auto diagSum = [&](arma::uword u) -> double& {
            return diagonal == Seperate ? diagSums(cluster[u], r) : unusedDiag;
        };
        if (net.MT.n_elem == net.M.n_elem) {
            for (arma::uword u = 0; u < N; ++u) {
                addRow(net.MT.memptr() + nn * r + N * u, u, cluster, N, k,
                       slice + cluster[u], diagonal, diagSum(u));
            }
            continue;
        }
        const double* a = net.M.memptr() + nn * r;
        for (arma::uword u0 = 0; u0 < N; u0 += window) {
            const arma::uword u1 = std::min(N, u0 + window);
            // layerRows[L * window + t]: the t-th row of layer L.
            arma::uword layerRows[window * window], layerSize[window] = {0};
            arma::uword nLayers = 0;
            for (arma::uword u = u0; u < u1; ++u) {
                arma::uword layer = 0;
                for (arma::uword w = u0; w < u; ++w) layer += cluster[w] == cluster[u];
                layerRows[layer * window + layerSize[layer]++] = u;
                nLayers = std::max(nLayers, layer + 1);
            }
            double* sums[window];
            double* diag[window];
            for (arma::uword cv = 0; cv < k; ++cv) {
                const arma::uword nCols = first[cv + 1] - first[cv];
                if (nCols == 0) continue;
                for (arma::uword layer = 0; layer < nLayers; ++layer) {
                    const arma::uword* rows = layerRows + layer * window;
                    const arma::uword size = layerSize[layer];
                    for (arma::uword t = 0; t < size; ++t) {
                        sums[t] = slice + cluster[rows[t]] + k * cv;
                        diag[t] = &diagSum(rows[t]);
                    }
                    runs[size - 1](a, N, cols.data() + first[cv], nCols, rows, sums, diag,
                                   u0, window, diagonal);
                }
            }
        }
    }
    countCells(cluster, N, k, diagonal, blockCounts, diagCounts);
}

// The means from the sums and counts: under ignore and seperate, a cluster
// whose own block holds no cell takes the relation mean of its mode.
void meansFromSums(const arma::cube& blockSums, const arma::cube& blockCounts,
                   const arma::mat& diagSums, const arma::mat& diagCounts,
                   const Rcpp::IntegerVector& clu, arma::uword nUnits, int K,
                   const Rcpp::IntegerVector& n, RelationMeans& relMeans, Diagonale diagonal,
                   arma::cube& blockMeans, arma::mat& diagMeans) {
    const bool seperate = diagonal == Seperate;
    const bool standIn = diagonal == Ignore || seperate;
    std::unique_ptr<StandInModes> standInModes;
    for (arma::uword r = 0; r < blockMeans.n_slices; ++r) {
        for (arma::uword k = 0; k < blockMeans.n_rows; ++k) {
            if (seperate) diagMeans(k, r) = diagSums(k, r) / diagCounts(k, r);
            for (arma::uword l = 0; l < blockMeans.n_cols; ++l) {
                if (l == k && standIn && blockCounts(k, k, r) == 0) {
                    if (!standInModes) {
                        standInModes.reset(new StandInModes(clu, nUnits, K, n));
                    }
                    blockMeans(k, k, r) = relMeans(standInModes->modeOf(k), r);
                } else {
                    // A block without cells gives 0/0, that is NaN.
                    blockMeans(k, l, r) = blockSums(k, l, r) / blockCounts(k, l, r);
                }
            }
        }
    }
}

}  // namespace

PartitionMeans blockMeansOf(const Network& net, const Rcpp::IntegerVector& clu, int K,
                            RelationMeans& relMeans, const Rcpp::IntegerVector& n,
                            const Bounds& bounds, Diagonale diagonal) {
    const arma::cube& M = net.M;
    const arma::uword nRelations = M.n_slices;
    // With relations, Armadillo refuses a negative K (taken as a huge
    // unsigned size) before allocating; without, nothing would stop it.
    if (K < 0 && nRelations == 0) checkK(K);
    const double clusters = K, relations = static_cast<double>(nRelations);
    auto zeroCube = [&](const char* what) {
        return allocating(ArrayRequest(what, {clusters, clusters, relations}), [&] {
            arma::cube cube;
            cube.zeros(K, K, nRelations);
            return cube;
        });
    };
    auto zeroMatrix = [&](const char* what) {
        return allocating(ArrayRequest(what, {clusters, relations}), [&] {
            arma::mat matrix;
            matrix.zeros(K, nRelations);
            return matrix;
        });
    };
    PartitionMeans means;
    arma::cube& blockMeans = means.blockMeans;
    blockMeans = zeroCube("the block means");
    arma::cube blockSums = zeroCube("the sums of the blocks");
    arma::cube blockCounts = zeroCube("the cell counts of the blocks");
    const bool seperate = diagonal == Seperate;
    arma::mat diagMeans, diagSums, diagCounts;
    if (seperate) {
        diagMeans = zeroMatrix("the diagonal means");
        diagSums = zeroMatrix("the sums of the diagonal cells");
        diagCounts = zeroMatrix("the counts of the diagonal cells");
    }
    if (accumulatesFast(net, clu, K, blockSums)) {
        accumulateFast(net, clu, K, diagonal, blockSums, blockCounts, diagSums, diagCounts);
    } else {
        accumulateChecked(M, clu, diagonal, blockSums, blockCounts, diagSums, diagCounts);
    }

    meansFromSums(blockSums, blockCounts, diagSums, diagCounts, clu, M.n_rows, K, n, relMeans,
                  diagonal, blockMeans, diagMeans);
    boundMeans(bounds, diagonal, blockMeans, diagMeans);
    if (seperate) means.meansByCluDiag = std::move(diagMeans);
    return means;
}
