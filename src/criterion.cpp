// The criterion: the weighted sum of the squared deviations of the cells from
// the means the partition assigns to them.
#include "criterion.h"

#include <algorithm>
#include <vector>

namespace {

// Every element read tested against its extent: the path for inputs that may
// be malformed, whose errors come from the first failing read.
double criterionChecked(const arma::cube& M, const Rcpp::IntegerVector& clu,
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

// True when no read of the criterion can fail: a square network with its
// transposed copies, weights of its shape, and every unit's cluster inside
// the block means (and the diagonal means under seperate).
bool scoresFast(const Network& net, const Rcpp::IntegerVector& clu,
                const arma::cube& blockMeans, const arma::mat& meansByCluDiag,
                Diagonale diagonal) {
    const arma::uword N = net.M.n_rows, R = net.M.n_slices;
    if (!net.square() || !net.weightsLikeM() || static_cast<arma::uword>(clu.size()) < N) {
        return false;
    }
    if (R > 0 && blockMeans.n_slices < R) return false;
    const bool seperate = diagonal == Seperate;
    if (seperate && R > 0 && meansByCluDiag.n_cols < R) return false;
    const arma::uword limit = std::min(blockMeans.n_rows, blockMeans.n_cols);
    for (arma::uword u = 0; u < N; ++u) {
        if (clu[u] < 0) return false;
        const arma::uword c = clu[u];
        if (c >= limit || (seperate && c >= meansByCluDiag.n_rows)) return false;
    }
    return true;
}

// The same terms added in the same order, from the transposed copies: every
// row of M and of the weights is contiguous in them, so the cells are read
// in the order their terms are added.
double criterionByRows(const Network& net, const int* cluster,
                       const arma::cube& blockMeans, const arma::mat& meansByCluDiag,
                       Diagonale diagonal) {
    const arma::uword N = net.M.n_rows, nn = N * N, R = net.M.n_slices;
    const arma::uword K = blockMeans.n_rows, L = blockMeans.n_cols, kk = K * L;
    // rowMeans[cj * R + r]: the mean of the block from the row's cluster to cj.
    std::vector<double> rowMeans(L * R), diagMeans(R);
    double sum = 0.0;
    for (arma::uword i = 0; i < N; ++i) {
        const arma::uword ci = cluster[i];
        for (arma::uword cj = 0; cj < L; ++cj) {
            for (arma::uword r = 0; r < R; ++r) {
                rowMeans[cj * R + r] = blockMeans.memptr()[ci + K * cj + kk * r];
            }
        }
        for (arma::uword r = 0; r < R; ++r) {
            diagMeans[r] = diagonal == Seperate ? meansByCluDiag(ci, r) : rowMeans[ci * R + r];
        }
        const double* x = net.MT.memptr() + N * i;
        const double* w = net.WT.memptr() + N * i;
        for (arma::uword j = 0; j < N; ++j) {
            const double* means = rowMeans.data() + cluster[j] * R;
            if (j == i) {
                if (diagonal == Ignore) continue;
                means = diagMeans.data();
            }
            for (arma::uword r = 0; r < R; ++r) {
                const double d = x[j + nn * r] - means[r];
                sum += w[j + nn * r] * (d * d);
            }
        }
    }
    return sum;
}

// The same terms added in the same order, reading M and the weights as they
// are stored. A column holds consecutive rows side by side, so the terms of
// a window of rows are formed column by column, each column's rows at once,
// and kept; the window's rows are then added to the single running sum one
// after the other, each in column-then-relation order. The running sum is a
// chain of dependent additions, while forming terms is independent work, so
// the two are interleaved: while one window's terms are added, the next
// window's are formed, a column at a time.
class ColumnTerms {
public:
    // Rows a window: a column's cells in 32 rows are four whole cache lines
    // (eight doubles a line), a run of independent terms long enough to go
    // on beside the summing chain, while the two buffers of terms,
    // 2 x 32 x N x R doubles, stay a small fraction of M.
    static const arma::uword window = 32;
    // Columns lie far apart in M, and the hardware does not follow such
    // strides: a column's cells are fetched this many columns ahead. Forming
    // one column's terms is short work, so the fetch starts far ahead; what
    // is in flight for 32 columns, 2 x 32 x 256 bytes a relation, stays well
    // within the second-level cache.
    static const arma::uword prefetchColumns = 32;
    static const arma::uword doublesPerLine = 8;

    ColumnTerms(const Network& net, const int* cluster, const arma::cube& blockMeans,
                const arma::mat& meansByCluDiag, Diagonale diagonal)
        : cells(net.M.memptr()), weights(net.weights.memptr()), cluster(cluster),
          blockMeans(blockMeans), meansByCluDiag(meansByCluDiag), diagonal(diagonal),
          N(net.M.n_rows), nn(N * N), R(net.M.n_slices), L(blockMeans.n_cols),
          means(window * L * R) {}

    // Starts the window of rows i0 .. i0 + rows - 1, whose terms go to terms:
    // terms[t * N * R + j * R + r] is the term of cell (i0 + t, j, r), so
    // that each row's terms lie in the order they are added.
    void start(arma::uword first, arma::uword count, double* out) {
        i0 = first;
        rows = count;
        terms = out;
        const arma::uword K = blockMeans.n_rows, kk = K * L;
        // means[(cj * R + r) * window + t]: the mean that row i0 + t's cells
        // in columns of cluster cj are compared with.
        for (arma::uword t = 0; t < rows; ++t) {
            const arma::uword ci = cluster[i0 + t];
            for (arma::uword cj = 0; cj < L; ++cj) {
                for (arma::uword r = 0; r < R; ++r) {
                    means[(cj * R + r) * window + t] = blockMeans.memptr()[ci + K * cj + kk * r];
                }
            }
        }
    }

    // The terms of column j for the window's rows.
    void form(arma::uword j) {
        const arma::uword prefetchDistance = prefetchColumns;
        // A later column's cells, one prefetch a cache line.
        if (j + prefetchDistance < N) {
            for (arma::uword r = 0; r < R; ++r) {
                const arma::uword ahead = i0 + N * (j + prefetchDistance) + nn * r;
                for (arma::uword t = 0; t < rows; t += doublesPerLine) {
                    __builtin_prefetch(cells + ahead + t);
                    __builtin_prefetch(weights + ahead + t);
                }
            }
        }
        const arma::uword cj = cluster[j];
        for (arma::uword r = 0; r < R; ++r) {
            const double* x = cells + i0 + N * j + nn * r;
            const double* w = weights + i0 + N * j + nn * r;
            const double* m = means.data() + (cj * R + r) * window;
            double* out = terms + j * R + r;
            for (arma::uword t = 0; t < rows; ++t) {
                const double d = x[t] - m[t];
                out[t * N * R] = w[t] * (d * d);
            }
            // A diagonal cell under seperate has a mean of its own; under
            // same its block mean is the one taken above.
            if (diagonal == Seperate && j >= i0 && j < i0 + rows) {
                const arma::uword t = j - i0;
                const double d = x[t] - meansByCluDiag(cj, r);
                out[t * N * R] = w[t] * (d * d);
            }
        }
    }

private:
    const double *cells, *weights;
    const int* cluster;
    const arma::cube& blockMeans;
    const arma::mat& meansByCluDiag;
    const Diagonale diagonal;
    const arma::uword N, nn, R, L;
    std::vector<double> means;
    arma::uword i0 = 0, rows = 0;
    double* terms = nullptr;
};

// Adds the terms of a window, in order, a stretch at a time: row t's terms
// are at terms[t * N * R + at] for at = j * R + r, and under ignore the
// diagonal cell's are left out.
class WindowSum {
public:
    WindowSum(arma::uword N, arma::uword R, bool ignore)
        : R(R), NR(N * R), ignore(ignore) {}

    void start(arma::uword first, arma::uword count, const double* windowTerms) {
        i0 = first;
        rows = count;
        terms = windowTerms;
        t = 0;
        at = 0;
    }

    // Adds the next count terms of the window (fewer at its end).
    void add(arma::uword count, double& sum) {
        while (count > 0 && t < rows) {
            const arma::uword stop = std::min(NR, at + count);
            count -= stop - at;
            const double* row = terms + t * NR;
            const arma::uword i = i0 + t;
            const arma::uword skipFirst = i * R, skipEnd = ignore ? (i + 1) * R : i * R;
            for (; at < stop && at < skipFirst; ++at) sum += row[at];
            if (at < skipEnd) at = std::min(stop, skipEnd);
            for (; at < stop; ++at) sum += row[at];
            if (at == NR) {
                ++t;
                at = 0;
            }
        }
    }

private:
    const arma::uword R, NR;
    const bool ignore;
    arma::uword i0 = 0, rows = 0, t = 0, at = 0;
    const double* terms = nullptr;
};

double criterionByColumns(const Network& net, const int* cluster,
                          const arma::cube& blockMeans,
                          const arma::mat& meansByCluDiag, Diagonale diagonal) {
    const arma::uword N = net.M.n_rows, R = net.M.n_slices;
    const arma::uword window = ColumnTerms::window;
    std::vector<double> buffers[2] = {std::vector<double>(window * N * R),
                                      std::vector<double>(window * N * R)};
    ColumnTerms columns(net, cluster, blockMeans, meansByCluDiag, diagonal);
    WindowSum adder(N, R, diagonal == Ignore);
    double sum = 0.0;
    if (N == 0) return sum;
    columns.start(0, std::min(N, window), buffers[0].data());
    for (arma::uword j = 0; j < N; ++j) columns.form(j);
    for (arma::uword i0 = 0, w = 0; i0 < N; i0 += window, ++w) {
        const arma::uword rows = std::min(N, i0 + window) - i0;
        adder.start(i0, rows, buffers[w % 2].data());
        const arma::uword next = i0 + window;
        if (next < N) {
            columns.start(next, std::min(N, next + window) - next, buffers[(w + 1) % 2].data());
            for (arma::uword j = 0; j < N; ++j) {
                columns.form(j);
                adder.add(rows * R, sum);
            }
        }
        // The last window's terms, added whole; of an earlier window none
        // are left by now.
        adder.add(rows * N * R, sum);
    }
    return sum;
}

}  // namespace

double criterionOf(const Network& net, const Rcpp::IntegerVector& clu,
                   const PartitionMeans& means, Diagonale diagonal) {
    const arma::cube& blockMeans = means.blockMeans;
    const arma::mat& meansByCluDiag = means.meansByCluDiag;
    if (scoresFast(net, clu, blockMeans, meansByCluDiag, diagonal)) {
        if (net.transposed()) {
            return criterionByRows(net, clu.begin(), blockMeans, meansByCluDiag, diagonal);
        }
        return criterionByColumns(net, clu.begin(), blockMeans, meansByCluDiag, diagonal);
    }
    return criterionChecked(net.M, clu, net.weights, blockMeans, meansByCluDiag,
                            diagonal);
}
