// The block-sums engine's dense tables: for a dense network, every unit's
// row and column sums by cluster and its criterion terms, built in one read
// of the network column group by column group, and the row sums kept up to
// date as a pass moves units.
#include "sumsEngine.h"

namespace sums {

namespace {

// The dense form keeps four tables of N x K x R doubles; past 1 GiB of them
// it walks the cells unit by unit instead, which needs no table and gives
// the same sums: the tables buy speed, and should never be what makes a
// call run out of memory.
const double tableBudgetBytes = 1024.0 * 1024.0 * 1024.0;
const double denseTables = 4.0;
// Columns of M that the table build reads side by side: a unit's cells from
// eight columns are added into its cluster's bins in four two-lane
// additions, which also spaces out two additions into the same bin when
// consecutive units share a cluster; eight streams through memory are well
// within what the hardware prefetchers follow.
const std::size_t groupColumns = 8;
// Rows handled at once within a group: its eight column runs (16 KB) stay in
// the first-level cache while they are added into every table.
const std::size_t chunkRows = 256;
// How far ahead of its reads a stream through M asks for its cells, in
// doubles (8 KB): with the work done per cell, the hardware prefetchers
// alone fall behind, and the reads wait on memory (timed: 3 times slower).
const std::size_t prefetchAhead = 1024;
const std::size_t lineDoubles = 64 / sizeof(double);
// Column groups between checks for a user interrupt in the table build.
const std::size_t groupsPerCheck = summedUnitsPerCheck / groupColumns;
typedef long long Mask4 __attribute__((vector_size(4 * sizeof(long long))));

// The build's three loops over runs of cells, written four lanes wide and
// compiled twice (below): for the baseline, which splits each vector in two
// 128-bit halves, and for AVX2 where the processor has it. Every lane is
// added alone, so both give the sums of a cell-by-cell loop in the same
// order.
//
// to[i] += from[i] for i in [0, count).
#define TAVIK_ADD_RUN_BODY                                                      \
    std::size_t i = 0;                                                          \
    for (; i + vec4Lanes <= count; i += vec4Lanes) {                            \
        TAVIK_LOAD(Vec4, a, to + i);                                            \
        TAVIK_LOAD(Vec4, b, from + i);                                          \
        a += b;                                                                 \
        std::memcpy(to + i, &a, sizeof a);                                      \
    }                                                                           \
    for (; i < count; ++i) to[i] += from[i];

// For the cells x[i] that are not 0: crit[i] += (x[i] - mean[i])^2; a cell
// that is 0 adds +0, which changes nothing (crit is never -0). x is followed
// by left cells of M (from x on), the ones it may prefetch.
#define TAVIK_DEVIATIONS_BODY                                                   \
    TAVIK_SPLAT4(zero, 0.0);                                                    \
    std::size_t i = 0;                                                          \
    for (; i + vec4Lanes <= count; i += vec4Lanes) {                            \
        if (i % lineDoubles == 0 && i + prefetchAhead < left) {                 \
            prefetch(x + i + prefetchAhead);                                    \
        }                                                                       \
        TAVIK_LOAD(Vec4, v, x + i);                                             \
        TAVIK_LOAD(Vec4, m, mean + i);                                          \
        TAVIK_LOAD(Vec4, c, crit + i);                                          \
        const Vec4 d = v - m;                                                   \
        c += (Vec4)((Mask4)(d * d) & (Mask4)(v != zero));                       \
        std::memcpy(crit + i, &c, sizeof c);                                    \
    }                                                                           \
    for (; i < count; ++i) {                                                    \
        if (x[i] == 0) continue;                                                \
        const double d = x[i] - mean[i];                                        \
        crit[i] += d * d;                                                       \
    }

// Adds the cells of rows [first, end) of a group's eight columns (column g
// in lane g) into the bins of their rows' clusters, eight doubles a
// cluster: binSum the cells, binCount those that are not 0. The column of
// unit j0 + g leaves out its own row. left[g]: the cells that follow the
// start of column g, the ones it may prefetch.
#define TAVIK_SCATTER_BODY                                                      \
    TAVIK_SPLAT4(zero, 0.0);                                                    \
    TAVIK_SPLAT4(one, 1.0);                                                     \
    const double *c0 = column[0], *c1 = column[1], *c2 = column[2], *c3 = column[3], \
                 *c4 = column[4], *c5 = column[5], *c6 = column[6], *c7 = column[7]; \
    for (std::size_t i = first; i < end; ++i) {                                 \
        if (i % lineDoubles == 0) {                                             \
            for (std::size_t g = 0; g < groupColumns; ++g) {                    \
                if (i + prefetchAhead < left[g]) prefetch(column[g] + i + prefetchAhead); \
            }                                                                   \
        }                                                                       \
        double* sum = binSum + groupColumns * clu[i];                           \
        double* count = binCount + groupColumns * clu[i];                       \
        if (i - j0 < groupColumns) {                                            \
            for (std::size_t g = 0; g < groupColumns; ++g) {                    \
                if (g == i - j0) continue;                                      \
                const double x = column[g][i];                                  \
                sum[g] += x;                                                    \
                if (x != 0) count[g] += 1;                                      \
            }                                                                   \
            continue;                                                           \
        }                                                                       \
        const Vec4 v0 = {c0[i], c1[i], c2[i], c3[i]}, v1 = {c4[i], c5[i], c6[i], c7[i]}; \
        TAVIK_LOAD(Vec4, s0, sum);                                              \
        TAVIK_LOAD(Vec4, s1, sum + vec4Lanes);                                  \
        TAVIK_LOAD(Vec4, n0, count);                                            \
        TAVIK_LOAD(Vec4, n1, count + vec4Lanes);                                \
        s0 += v0;                                                               \
        s1 += v1;                                                               \
        n0 += (Vec4)((Mask4)one & (Mask4)(v0 != zero));                         \
        n1 += (Vec4)((Mask4)one & (Mask4)(v1 != zero));                         \
        std::memcpy(sum, &s0, sizeof s0);                                       \
        std::memcpy(sum + vec4Lanes, &s1, sizeof s1);                           \
        std::memcpy(count, &n0, sizeof n0);                                     \
        std::memcpy(count + vec4Lanes, &n1, sizeof n1);                         \
    }

static_assert(groupColumns == 2 * vec4Lanes, "the scatter reads eight columns, two vectors");

#define TAVIK_ADD_RUN_ARGS double* to, const double* from, std::size_t count
#define TAVIK_DEVIATIONS_ARGS                                                   \
    double* crit, const double* x, const double* mean, std::size_t count, std::size_t left
#define TAVIK_SCATTER_ARGS                                                      \
    const double* const* column, const std::size_t* left, const int* clu,      \
        std::size_t first, std::size_t end, std::size_t j0, double* binSum, double* binCount

void addRunBaseline(TAVIK_ADD_RUN_ARGS) { TAVIK_ADD_RUN_BODY }
void deviationsBaseline(TAVIK_DEVIATIONS_ARGS) { TAVIK_DEVIATIONS_BODY }
void scatterBaseline(TAVIK_SCATTER_ARGS) { TAVIK_SCATTER_BODY }

// The build's loops, as compiled for this processor.
struct BuildKernels {
    void (*addRun)(TAVIK_ADD_RUN_ARGS);
    void (*deviations)(TAVIK_DEVIATIONS_ARGS);
    void (*scatter)(TAVIK_SCATTER_ARGS);
};

// AVX2 brings no fused multiply-add, so no sum is contracted there either.
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) void addRunAvx2(TAVIK_ADD_RUN_ARGS) { TAVIK_ADD_RUN_BODY }
__attribute__((target("avx2"))) void deviationsAvx2(TAVIK_DEVIATIONS_ARGS) {
    TAVIK_DEVIATIONS_BODY
}
__attribute__((target("avx2"))) void scatterAvx2(TAVIK_SCATTER_ARGS) { TAVIK_SCATTER_BODY }

BuildKernels chooseKernels() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return {addRunAvx2, deviationsAvx2, scatterAvx2};
    return {addRunBaseline, deviationsBaseline, scatterBaseline};
}
#else
BuildKernels chooseKernels() { return {addRunBaseline, deviationsBaseline, scatterBaseline}; }
#endif

const BuildKernels& kernels() {
    static const BuildKernels chosen = chooseKernels();
    return chosen;
}

// The rows [first, end) of a column, except row skip: f(offset, count) on
// the runs before and after it.
template <class F>
inline void runsWithout(std::size_t first, std::size_t end, std::size_t skip, F f) {
    if (skip < first || skip >= end) {
        f(first, end - first);
        return;
    }
    f(first, skip - first);
    f(skip + 1, end - skip - 1);
}

}  // namespace

// Whether the tables are kept, and if so they are made: the network is
// dense, allows them, and they fit their budget.
bool Engine::allocateTables() {
    const double tableBytes = denseTables * double(N) * double(K) * double(R) * sizeof(double);
    if (!(net.dense() && net.tablesAllowed() && tableBytes <= tableBudgetBytes)) return false;
    tables.N = N;
    tables.K = K;
    tables.R = R;
    const std::size_t size = N * K * R;
    tables.out.assign(size, 0.0);
    tables.in.assign(size, 0.0);
    tables.crit.assign(size, 0.0);
    tables.unitMeans.assign(size, 0.0);
    tables.nonzero.assign(std::size_t(K) * K * R, 0.0);
    return true;
}

// Before a build: zeros in the sum tables when they are to be built, and
// with prior means zeros in crit and every unit's means to the clusters.
// Only the entries of units and clusters that a block of cells not all 0
// joins are ever written; the others keep the 0 they were made with.
void Engine::clearTables(const int* clu, bool sumsToo, const Means* prior) {
    if (sumsToo) std::fill(tables.nonzero.begin(), tables.nonzero.end(), 0.0);
    const std::vector<std::size_t>& unitFirst = layout.unitFirst;
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t a = 0; a < nModes; ++a) {
            const std::size_t first = unitFirst[a], count = unitFirst[a + 1] - first;
            for (const Span& span : clustersFrom(a, r)) {
                for (std::size_t l = span.first; l < span.end; ++l) {
                    const std::size_t at = tables.at(first, l, r);
                    if (sumsToo) std::fill_n(tables.out.data() + at, count, 0.0);
                    if (!prior) continue;
                    std::fill_n(tables.crit.data() + at, count, 0.0);
                    double* means = tables.unitMeans.data() + at;
                    for (std::size_t i = 0; i < count; ++i) {
                        means[i] = prior->block(clu[first + i], l, r);
                    }
                }
            }
        }
    }
}

// The bins of a group of columns j0 .. j0 + width - 1 in relation r, lane g
// for column g: the column sums of each column's unit by cluster into in,
// and the cells not 0 into the nonzero counts of the column's blocks.
void Engine::storeColumnSums(const int* clu, std::size_t r, std::size_t j0, std::size_t width,
                             const double* binSum, const double* binCount) {
    const std::size_t k = K;
    for (std::size_t g = 0; g < width; ++g) {
        const std::size_t j = j0 + g;
        double* nonzero = tables.nonzero.data() + k * (clu[j] + k * r);
        for (std::size_t c = 0; c < k; ++c) {
            tables.in[tables.at(j, c, r)] = binSum[groupColumns * c + g];
            nonzero[c] += binCount[groupColumns * c + g];
        }
    }
}

// Rows [first, end) of the group's columns into the tables of their own
// units' clusters: each column's cells into out when building the sums,
// and their deviations from the units' means into crit with prior means.
void Engine::addColumnRuns(const double* const* column, const int* clu, std::size_t r,
                           std::size_t first, std::size_t end, std::size_t j0,
                           std::size_t width, bool sumsToo, const Means* prior,
                           const double* cellsEnd) {
    for (std::size_t g = 0; g < width; ++g) {
        const std::size_t j = j0 + g, at = tables.at(0, clu[j], r);
        const double* x = column[g];
        if (sumsToo) {
            double* out = tables.out.data() + at;
            runsWithout(first, end, j, [&](std::size_t from, std::size_t count) {
                kernels().addRun(out + from, x + from, count);
            });
        }
        if (prior) {
            double* crit = tables.crit.data() + at;
            const double* means = tables.unitMeans.data() + at;
            runsWithout(first, end, j, [&](std::size_t from, std::size_t count) {
                kernels().deviations(crit + from, x + from, means + from, count,
                                     std::size_t(cellsEnd - (x + from)));
            });
        }
    }
}

// The dense tables of clu: its sums (out, in, nonzero) and, with prior
// means, its criterion terms against them (crit), each unless the tables
// already hold it. One read of M serves all: column by column in groups,
// row chunk by row chunk, each chunk of a column added into its cluster's
// out and crit tables and scattered by cluster into the column sums of its
// own unit. Every table entry receives its cells by ascending unit, as a
// unit-by-unit walk adds them.
void Engine::buildTables(const int* clu, const Means* priorMeans) {
    const bool sumsToo = !tables.hold(clu);
    const Means* prior =
        priorMeans && !tables.holdCrit(clu, priorMeans->block) ? priorMeans : nullptr;
    if (!sumsToo && !prior) return;
    clearTables(clu, sumsToo, prior);
    std::vector<double> binSum(std::size_t(K) * groupColumns), binCount(std::size_t(K) * groupColumns);
    const std::vector<double> zeros(sumsToo ? N : 0, 0.0);
    const double* column[groupColumns];
    std::size_t left[groupColumns];
    const double* cellsEnd = net.slice(0) + N * N * R;
    std::size_t groups = 0;
    const std::vector<std::size_t>& unitFirst = layout.unitFirst;
    for (std::size_t r = 0; r < R; ++r) {
        const double* s = net.slice(r);
        // Column groups within one mode, so that each reads the rows of the
        // modes whose cells to it are not all 0.
        for (std::size_t b = 0; b < nModes; ++b) {
            const std::size_t modeEnd = unitFirst[b + 1];
            for (std::size_t j0 = unitFirst[b]; j0 < modeEnd; j0 += groupColumns) {
                checkInterruptAt<groupsPerCheck>(groups++);
                const std::size_t width = std::min(groupColumns, modeEnd - j0);
                for (std::size_t g = 0; g < groupColumns; ++g) {
                    column[g] = g < width ? s + N * (j0 + g) : zeros.data();
                    left[g] = g < width ? cellsEnd - column[g] : zeros.size();
                }
                std::fill(binSum.begin(), binSum.end(), 0.0);
                std::fill(binCount.begin(), binCount.end(), 0.0);
                for (const Span& rows : rowsInto(b, r)) {
                    // Without the scatter, each column is read through at
                    // once: one stream at a time, which the prefetchers
                    // follow best.
                    const std::size_t chunk = sumsToo ? chunkRows : rows.end - rows.first;
                    for (std::size_t first = rows.first; first < rows.end; first += chunk) {
                        const std::size_t end = std::min(rows.end, first + chunk);
                        if (sumsToo) {
                            kernels().scatter(column, left, clu, first, end, j0,
                                              binSum.data(), binCount.data());
                        }
                        addColumnRuns(column, clu, r, first, end, j0, width, sumsToo, prior,
                                      cellsEnd);
                    }
                }
                if (sumsToo) storeColumnSums(clu, r, j0, width, binSum.data(), binCount.data());
            }
        }
    }
    tables.recordBuilt(clu, sumsToo, prior ? &prior->block : nullptr);
}

// Unit u moves from cluster a to b: its column of M leaves a's row-sum
// table for b's, for the units after u, the ones the pass has yet to cost.
// The column-sum tables keep the sums the pass began with (see unitSums).
void Engine::moveInTables(std::size_t u, int a, int b) {
    tables.stale = true;
    for (std::size_t r = 0; r < R; ++r) {
        const double* column = net.slice(r) + N * u;
        double* outA = tables.out.data() + tables.at(0, a, r);
        double* outB = tables.out.data() + tables.at(0, b, r);
        // The rows of the modes whose cells to u's mode are all 0 stay.
        for (const Span& rows : rowsInto(layout.unitMode[u], r)) {
            const std::size_t first = std::max(rows.first, u + 1);
            if (first >= rows.end) continue;
            subtractRun(outA + first, column + first, rows.end - first);
            addRun(outB + first, column + first, rows.end - first);
        }
    }
}

}  // namespace sums
