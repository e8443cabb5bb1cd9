// The block-sums engine: the sums of every unit's ties by cluster, the block
// sums, means and criterion formed from them, the reassignment pass that
// costs candidates from them, the engine's call set-up, and its four
// entries. Bounds, mode checks, the empty-cluster repair and the loop of
// passes are the three routines'; the sums, means and costs are its own,
// formed in the orders below so that they do not depend on the network's
// form.
//
// Sums and their order. For unit i and cluster l, the row sum out(i, l) is
// the sum of the cells from i to the other units of l, added by ascending
// unit; in(i, l) the same for the cells to i (sqOut, sqIn: the sums of
// their squares, for the unit costs the repair reads). A missing cell of a sparse network is 0 and adds nothing,
// so the dense and the sparse form of a network give the same sums bit for
// bit. Block sums add the row sums of their units by ascending unit, with
// compensated (Neumaier) addition: a block mean then carries the rounding of
// its row sums only. The criterion is formed the same way from the cells
// that are not 0, each compared with its mean, and adds (cells - nonzero
// cells) x mean^2 per block for the rest: every term is a square, so nothing
// cancels, whereas SS - 2 mu S + n mu^2 from running sums would lose every
// digit that the block's spread is smaller than its mean.
#include "blockSums.h"
#include "bounds.h"
#include "lanes.h"
#include "modes.h"
#include "memory.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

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

// Asks for the cache line of x ahead of its read; a hint that never faults
// and changes no result, and nothing where the compiler has no such hint.
inline void prefetch(const double* x) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(x);
#else
    (void)x;
#endif
}

// Compensated sum: the rounding error of every addition is kept apart and
// added at the end. A sum that is no longer finite is returned as it is.
struct CompSum {
    double sum = 0.0, error = 0.0;
    void add(double x) {
        const double t = sum + x;
        if (std::fabs(sum) >= std::fabs(x)) error += (sum - t) + x;
        else error += (x - t) + sum;
        sum = t;
    }
    double value() const { return std::isfinite(sum) ? sum + error : sum; }
};

// The engine holds about eight K x K x R tables of doubles at once (block
// sums with their errors, nonzero counts, means, bounds); a K whose tables
// cannot fit is refused before any is allocated.
const double blockTables = 8.0;

void guardBlockMemory(int K, std::size_t R) {
    const double bytes = double(K) * double(K) * double(R) * blockTables * sizeof(double);
    guardMemory(bytes, K, R, "the block sums");
}

// The modes and clusters of a call, checked against the network, with the
// network's units and relations and the number of clusters.
struct Layout : Modes {
    std::size_t N = 0, R = 0;
    int K = 0;
};

// n: no NA or negative count, adding up to the units of the network.
void readModes(const Rcpp::IntegerVector& n, std::size_t N, Layout& layout) {
    layout.N = N;
    checkUnitsAddUp(n, N, "the network");
    static_cast<Modes&>(layout) = unitsOfModes(n);
}

// nClu: one count per mode, none negative or NA, none above its mode's
// units; each mode's counts are checked before the next mode's.
void readClusterModes(const Rcpp::IntegerVector& nClu, const Rcpp::IntegerVector& n,
                      Layout& layout) {
    layout.K = checkedModeClusters(nClu, n);
    addClustersOfModes(nClu, layout);
}

// Block means K x K x R and, under seperate, diagonal means K x R.
struct Means {
    arma::cube block;
    arma::mat diag;
};

// A numeric array of exactly the given dimensions, copied.
arma::cube readCube(const NumericArgument& x, const char* name, int K, std::size_t R) {
    const std::vector<int>& dim = x.dims();
    if (!x.numeric() || dim.size() != 3 || dim[0] != K || dim[1] != K ||
        static_cast<std::size_t>(dim[2]) != R) {
        Rcpp::stop("Invalid argument: %s must be a numeric array of %i x %i x %i "
                   "(clusters x clusters x relations)", name, K, K, R);
    }
    return arma::cube(x.begin(), K, K, R);
}

arma::mat readMat(const NumericArgument& x, const char* name, int K, std::size_t R) {
    const std::vector<int>& dim = x.dims();
    if (!x.numeric() || dim.size() != 2 || dim[0] != K ||
        static_cast<std::size_t>(dim[1]) != R) {
        Rcpp::stop("Invalid argument: %s must be a numeric matrix of %i x %i "
                   "(clusters x relations)", name, K, R);
    }
    return arma::mat(x.begin(), K, R);
}

// Block statistics of one partition, formed from the units' row sums.
struct BlockSums {
    std::vector<CompSum> cell;      // block (k, l, r) at k + K * (l + K * r)
    std::vector<double> nonzero;    // cells not 0, same layout
    std::vector<CompSum> diag;      // (k, r) at k + K * r, under seperate
    std::vector<double> diagNonzero;
    std::vector<double> sizes;      // units per cluster
    CompSum criterion;              // with prior means only
};

// The four N x K x R tables of the dense form: entry (i, l, r) at
// (r * K + l) * N + i, so that adding a column of M into one cluster's
// table is a contiguous run. out and in hold the row and column sums of
// every unit by cluster; crit serves the criterion only, with
// unitMeans(i, l, r) the mean of the block from i's cluster to l, which the
// criterion compares i's cells to l with. nonzero counts the cells of every
// block (k, l, r), at k + K * (l + K * r), that are not 0: whole numbers,
// the same in any order of addition.
struct DenseTables {
    std::size_t N = 0, K = 0, R = 0;
    std::vector<double> out, in, crit, unitMeans, nonzero;
    // The partition whose sums out, in and nonzero hold; stale once a pass
    // has moved a unit in out, or before the first build.
    std::vector<int> sumsOf;
    bool stale = true;
    // The partition and block means, bit for bit, that crit was built for:
    // a clustering run ends by costing a partition against the same means
    // twice, and the second time finds crit as it left it.
    std::vector<int> critOf;
    std::vector<double> critMeans;
    bool critBuilt = false;
    std::size_t at(std::size_t i, std::size_t l, std::size_t r) const {
        return (r * K + l) * N + i;
    }
    bool hold(const int* clu) const {
        return !stale && std::equal(sumsOf.begin(), sumsOf.end(), clu);
    }
    bool holdCrit(const int* clu, const arma::cube& means) const {
        return critBuilt && std::equal(critOf.begin(), critOf.end(), clu) &&
               critMeans.size() == means.n_elem &&
               std::memcmp(critMeans.data(), means.memptr(),
                           means.n_elem * sizeof(double)) == 0;
    }
};

// For the cells x[i] that are not 0: crit[i] += (x[i] - mean[i])^2; a cell
// that is 0 adds +0, which changes nothing (crit is never -0). x is followed
// by left cells of M (from x on), the ones it may prefetch.
inline void addDeviations(double* crit, const double* x, const double* mean,
                          std::size_t count, std::size_t left) {
    const Vec2 zero = {0.0, 0.0};
    std::size_t i = 0;
    for (; i + vecLanes <= count; i += vecLanes) {
        if (i % lineDoubles == 0 && i + prefetchAhead < left) {
            prefetch(x + i + prefetchAhead);
        }
        const Vec2 v = loadPair(x + i), m = loadPair(mean + i);
        Vec2 c = loadPair(crit + i);
        const Vec2 d = v - m;
        c += (Vec2)((Mask2)(d * d) & (Mask2)(v != zero));
        storePair(crit + i, c);
    }
    for (; i < count; ++i) {
        if (x[i] == 0) continue;
        const double d = x[i] - mean[i];
        crit[i] += d * d;
    }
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

// A unit that a pass has moved, in the order of the moves.
struct Move {
    std::size_t unit;
    int from, to;
};

// The moves of a pass so far, by the mode of the unit moved. Modes hold
// consecutive units and a pass moves units in ascending order, so mode by
// mode the moves still come in the order they were made.
typedef std::vector<std::vector<Move>> MovesByMode;

// Units [first, end), or clusters, of one mode.
struct Span {
    std::size_t first, end;
};

// A cluster l with units other than the one costed, in one relation: where
// its blocks with a candidate sit, the weights times n_l and the means of
// the unit's cells to and from l.
struct ActiveBlock {
    std::size_t outAt, inAt;
    double wOut, xOut, wIn, xIn;
};

// What the block means of a pass say about the candidates of each mode, for
// every cluster l and relation r, at (m, l, r) = m K R + r K + l, in both
// directions (out: the blocks (c, l, r) of the candidates c of mode m; in:
// the blocks (l, c, r)): the largest absolute mean (infinite when one is not
// finite), and the mean every candidate shares (NaN when they differ). A
// part of a unit's cost that is 0 for every candidate then shows without
// costing them: its weight is 0 and no square can overflow, or the unit's
// cells to l average exactly the shared mean. Such parts add +0 to every
// candidate's cost and are left out, which changes no cost by a bit; in a
// two-mode network they are the halves of the terms that the cells within a
// mode and the empty block from columns to rows give.
struct CandidateMeans {
    std::vector<double> outScale, outShared, inScale, inShared;
    // For the diagonal cell, at m + nModes r: whether its term is +0 for
    // every candidate of mode m (a weight of 0, no square that overflows).
    std::vector<char> diagonalZero;
};

// The parts of the cost of candidates c and c + 1 in the two lanes (kind 0:
// blocks with parts of their row only, 1: of their column only, 2: both);
// each lane adds the terms in the order and with the rounding of one
// candidate's own sum.
template <int kind>
inline Vec2 pairParts(const ActiveBlock* a, std::size_t count, const double* block,
                      std::size_t c, std::size_t K) {
    Vec2 part = {0.0, 0.0};
    for (std::size_t j = 0; j < count; ++j) {
        Vec2 term = {0.0, 0.0};
        if (kind != 1) {
            const Vec2 d = loadPair(block + c + a[j].outAt) - a[j].xOut;
            term = a[j].wOut * (d * d);
        }
        if (kind != 0) {
            const Vec2 mean = {block[K * c + a[j].inAt], block[K * (c + 1) + a[j].inAt]};
            const Vec2 d = mean - a[j].xIn;
            term = kind == 1 ? a[j].wIn * (d * d) : term + a[j].wIn * (d * d);
        }
        part += term;
    }
    return part;
}

template <int kind>
inline double oneParts(const ActiveBlock* a, std::size_t count, const double* block,
                       std::size_t c, std::size_t K) {
    double part = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
        const double dOut = block[c + a[j].outAt] - a[j].xOut;
        const double dIn = block[K * c + a[j].inAt] - a[j].xIn;
        if (kind == 0) part += a[j].wOut * (dOut * dOut);
        else if (kind == 1) part += a[j].wIn * (dIn * dIn);
        else part += a[j].wOut * (dOut * dOut) + a[j].wIn * (dIn * dIn);
    }
    return part;
}

class Engine {
public:
    Engine(const SumsNetwork& net, const Layout& layout, const ModeWeights* weights,
           Diagonale diagonal)
        : net(net), layout(layout), weights(weights), diagonal(diagonal),
          K(layout.K), N(layout.N), R(layout.R) {
        const double tableBytes = denseTables * double(N) * double(K) * double(R) * sizeof(double);
        useTables = net.dense() && net.tablesAllowed() && tableBytes <= tableBudgetBytes;
        if (useTables) {
            tables.N = N;
            tables.K = K;
            tables.R = R;
            const std::size_t size = N * K * R;
            tables.out.assign(size, 0.0);
            tables.in.assign(size, 0.0);
            tables.crit.assign(size, 0.0);
            tables.unitMeans.assign(size, 0.0);
            tables.nonzero.assign(std::size_t(K) * K * R, 0.0);
        }
        findBlockCells();
        selfScale.assign(layout.nModes() * R, 0.0);
        for (std::size_t r = 0; r < R; ++r) {
            for (std::size_t i = 0; i < N; ++i) {
                double& largest = selfScale[layout.unitMode[i] + layout.nModes() * r];
                const double x = net.self(r, i);
                largest = std::isfinite(x) ? std::max(largest, std::fabs(x))
                                           : std::numeric_limits<double>::infinity();
            }
        }
    }

    void sweep(const int* clu, const Means* prior, BlockSums& sums);
    // The means of clu from its block sums, bounded as bounds say.
    void means(const int* clu, const BlockSums& sums, const Bounds& bounds, Means& out);
    double criterion(const int* clu, const Means& prior);
    // Passes clu in place.
    void pass(int* clu, const Means& mu);

private:
    double weight(int a, int b, std::size_t r) const { return (*weights)(a, b, r); }
    void findBlockCells();
    bool holdsCells(std::size_t a, std::size_t b, std::size_t r) const {
        return blockCells[a + layout.nModes() * (b + layout.nModes() * r)] != 0;
    }
    // Units of the modes whose cells to mode b's units are not all 0, and
    // clusters of the modes that mode a's units have such cells to, in
    // relation r.
    const std::vector<Span>& rowsInto(std::size_t b, std::size_t r) const {
        return rowSpans[b + layout.nModes() * r];
    }
    const std::vector<Span>& clustersFrom(std::size_t a, std::size_t r) const {
        return clusterSpans[a + layout.nModes() * r];
    }
    CandidateMeans candidateMeans(const Means& mu) const;
    void startSums(const int* clu, bool withCriterion, BlockSums& sums) const;
    void addUnitRow(std::size_t i, int k, std::size_t r, const double* out,
                    const double* nonzero, const double* crit, const Means* prior,
                    BlockSums& sums) const;
    void addZeroCells(const Means& prior, BlockSums& sums) const;
    void buildTables(const int* clu, const Means* prior);
    void clearTables(const int* clu, bool sumsToo, const Means* prior);
    void storeColumnSums(const int* clu, std::size_t r, std::size_t j0, std::size_t width,
                         const Vec2* binSum, const Vec2* binCount);
    void addColumnRuns(const double* const* column, const int* clu, std::size_t r,
                       std::size_t first, std::size_t end, std::size_t j0, std::size_t width,
                       bool sumsToo, const Means* prior, const double* cellsEnd);
    void scatterRows(const double* const* column, const std::size_t* left, const int* clu,
                     std::size_t first, std::size_t end, std::size_t j0, Vec2* binSum,
                     Vec2* binCount) const;
    const std::vector<double>& relationMeans();
    int standInMode(const int* clu, int k, std::vector<int>& firstUnit) const;
    void unitSums(std::size_t i, const int* clu0, const int* clu, bool moved,
                  bool squares, std::vector<double>& bins,
                  const MovesByMode* moves = nullptr) const;
    void tableSums(std::size_t i, std::vector<double>& bins, const MovesByMode* moves) const;
    void moveInTables(std::size_t u, int from, int to);
    int chooseCluster(std::size_t i, int current, const double* bins,
                      const std::vector<int>& sizes, const Means& mu,
                      const CandidateMeans& shared, double& bestPart,
                      std::vector<ActiveBlock>& active) const;
    double sharedCost(std::size_t i, int current, const double* bins,
                      const std::vector<int>& sizes) const;
    std::vector<double> unitCosts(const int* clu0, const int* clu,
                                  const std::vector<double>& parts,
                                  const std::vector<bool>& modeNeeds) const;

    const SumsNetwork& net;
    const Layout& layout;
    const ModeWeights* weights;
    Diagonale diagonal;
    int K;
    std::size_t N, R;
    bool useTables = false;
    DenseTables tables;
    // Whether the block of M from mode a's units to mode b's holds a cell
    // that is not 0 in relation r, at a + nModes (b + nModes r); with the
    // spans read from it. Known for the dense tables only; otherwise every
    // block is taken to hold such cells.
    std::vector<char> blockCells;
    std::vector<std::vector<Span>> rowSpans, clusterSpans;
    // The largest absolute cell of a unit with itself, by mode and
    // relation at m + nModes r (infinite where one is not finite).
    std::vector<double> selfScale;
    std::vector<double> relMeans;
    bool relMeansReady = false;
};

// The blocks between modes that hold only zeros, for the dense tables: in
// a two-mode network three of the four (the cells within each mode and
// those from the columns to the rows). A block is taken to hold cells that
// are not 0 where the span of such cells of one of its columns (found as
// the network was read) meets its rows, which never misses one. The tables
// leave the other blocks' cells unread and their entries 0, which is what
// adding them gives bit for bit: adding +0 or -0 changes no sum, and no
// such cell counts as not 0. A diagonal cell of M counts as a cell of its
// mode's block.
void Engine::findBlockCells() {
    const std::size_t nModes = layout.nModes();
    const std::vector<std::size_t>& first = layout.unitFirst;
    blockCells.assign(nModes * nModes * R, useTables ? 0 : 1);
    if (useTables) {
        for (std::size_t r = 0; r < R; ++r) {
            for (std::size_t b = 0; b < nModes; ++b) {
                for (std::size_t j = first[b]; j < first[b + 1]; ++j) {
                    const std::size_t from = net.nonzeroFirst(r, j), to = net.nonzeroEnd(r, j);
                    for (std::size_t a = 0; a < nModes; ++a) {
                        if (from < first[a + 1] && first[a] < to) {
                            blockCells[a + nModes * (b + nModes * r)] = 1;
                        }
                    }
                }
            }
        }
    }
    // The block means' entry gives clusters no modes: a unit's sums to any
    // cluster may then be other than 0.
    const std::vector<int>& cluFirst = layout.cluFirst;
    const bool cluModes = layout.hasClusters();
    rowSpans.assign(nModes * R, std::vector<Span>());
    clusterSpans.assign(nModes * R, std::vector<Span>());
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t a = 0; a < nModes; ++a) {
            std::vector<Span>& clusters = clusterSpans[a + nModes * r];
            if (!cluModes) clusters.push_back({0, std::size_t(K)});
            for (std::size_t b = 0; b < nModes; ++b) {
                if (holdsCells(b, a, r) && first[b] < first[b + 1]) {
                    rowSpans[a + nModes * r].push_back({first[b], first[b + 1]});
                }
                if (cluModes && holdsCells(a, b, r) && cluFirst[b] < cluFirst[b + 1]) {
                    clusters.push_back({std::size_t(cluFirst[b]), std::size_t(cluFirst[b + 1])});
                }
            }
        }
    }
}

void Engine::startSums(const int* clu, bool withCriterion, BlockSums& sums) const {
    const std::size_t kk = std::size_t(K) * K;
    sums.cell.assign(kk * R, CompSum());
    sums.nonzero.assign(withCriterion ? kk * R : 0, 0.0);
    const bool seperate = diagonal == Seperate;
    sums.diag.assign(seperate ? std::size_t(K) * R : 0, CompSum());
    sums.diagNonzero.assign(seperate && withCriterion ? std::size_t(K) * R : 0, 0.0);
    sums.sizes.assign(K, 0.0);
    for (std::size_t u = 0; u < N; ++u) sums.sizes[clu[u]] += 1;
    sums.criterion = CompSum();
}

// Adds unit i's row sums (cluster k, relation r) to its blocks, then its
// diagonal cell as the option says; with prior means, the criterion terms
// of its cells that are not 0.
void Engine::addUnitRow(std::size_t i, int k, std::size_t r, const double* out,
                        const double* nonzero, const double* crit, const Means* prior,
                        BlockSums& sums) const {
    const std::size_t base = std::size_t(K) * K * r + k;
    // The clusters outside these spans have sums, counts and terms of 0.
    const std::vector<Span>& clusters = clustersFrom(layout.unitMode[i], r);
    for (const Span& span : clusters) {
        for (std::size_t l = span.first; l < span.end; ++l) {
            sums.cell[base + std::size_t(K) * l].add(out[l]);
        }
    }
    if (prior) {
        const int mk = layout.cluMode[k];
        for (const Span& span : clusters) {
            for (std::size_t l = span.first; l < span.end; ++l) {
                sums.nonzero[base + std::size_t(K) * l] += nonzero[l];
                sums.criterion.add(weight(mk, layout.cluMode[l], r) * crit[l]);
            }
        }
    }
    if (diagonal == Ignore) return;
    const double x = net.self(r, i);
    const std::size_t own = base + std::size_t(K) * k;
    if (diagonal == Same) {
        sums.cell[own].add(x);
    } else {
        sums.diag[k + std::size_t(K) * r].add(x);
    }
    if (!prior || x == 0) return;
    const int mk = layout.cluMode[k];
    const double mean = diagonal == Same ? prior->block.memptr()[own]
                                         : prior->diag(k, r);
    const double d = x - mean;
    sums.criterion.add(weight(mk, mk, r) * (d * d));
    if (diagonal == Same) sums.nonzero[own] += 1;
    else sums.diagNonzero[k + std::size_t(K) * r] += 1;
}

// The cells that are 0 each add mean^2: (cells - nonzero cells) x mean^2 per
// block, after the cells that are not. A block without cells adds nothing.
void Engine::addZeroCells(const Means& prior, BlockSums& sums) const {
    const bool same = diagonal == Same;
    for (std::size_t r = 0; r < R; ++r) {
        for (int k = 0; k < K; ++k) {
            const int mk = layout.cluMode[k];
            if (diagonal == Seperate) {
                const double zeros = sums.sizes[k] - sums.diagNonzero[k + std::size_t(K) * r];
                const double mean = prior.diag(k, r);
                if (zeros > 0) sums.criterion.add(weight(mk, mk, r) * (zeros * (mean * mean)));
            }
            for (int l = 0; l < K; ++l) {
                const std::size_t at = k + std::size_t(K) * (l + std::size_t(K) * r);
                const double cells = sums.sizes[k] * sums.sizes[l] -
                                     (k == l && !same ? sums.sizes[k] : 0);
                const double zeros = cells - sums.nonzero[at];
                const double mean = prior.block.memptr()[at];
                if (zeros > 0) {
                    sums.criterion.add(weight(mk, layout.cluMode[l], r) * (zeros * (mean * mean)));
                }
            }
        }
    }
}

// Adds the cells of rows [first, end) of the group's columns j0, j0 + 1,
// ... into the bins of their rows' clusters, column g of the group in lane
// g: binSum the cells, binCount those that are not 0. A column's own unit
// is left out; a column past the network's last reads zeros. left: the
// cells that follow the start of each column, the ones it may prefetch.
void Engine::scatterRows(const double* const* column, const std::size_t* left,
                         const int* clu, std::size_t first, std::size_t end, std::size_t j0,
                         Vec2* binSum, Vec2* binCount) const {
    const std::size_t pairs = groupColumns / vecLanes;
    const Vec2 zero = {0.0, 0.0}, one = {1.0, 1.0};
    static_assert(groupColumns == 8, "scatterRows reads eight columns");
    const double *c0 = column[0], *c1 = column[1], *c2 = column[2], *c3 = column[3],
                 *c4 = column[4], *c5 = column[5], *c6 = column[6], *c7 = column[7];
    for (std::size_t i = first; i < end; ++i) {
        if (i % lineDoubles == 0) {
            for (std::size_t g = 0; g < groupColumns; ++g) {
                if (i + prefetchAhead < left[g]) prefetch(column[g] + i + prefetchAhead);
            }
        }
        Vec2* sum = binSum + pairs * clu[i];
        Vec2* count = binCount + pairs * clu[i];
        if (i - j0 < groupColumns) {
            for (std::size_t g = 0; g < groupColumns; ++g) {
                if (g == i - j0) continue;
                const double x = column[g][i];
                sum[g / vecLanes][g % vecLanes] += x;
                if (x != 0) count[g / vecLanes][g % vecLanes] += 1;
            }
            continue;
        }
        const Vec2 v0 = {c0[i], c1[i]}, v1 = {c2[i], c3[i]}, v2 = {c4[i], c5[i]},
                   v3 = {c6[i], c7[i]};
        sum[0] += v0;
        sum[1] += v1;
        sum[2] += v2;
        sum[3] += v3;
        count[0] += (Vec2)((Mask2)one & (Mask2)(v0 != zero));
        count[1] += (Vec2)((Mask2)one & (Mask2)(v1 != zero));
        count[2] += (Vec2)((Mask2)one & (Mask2)(v2 != zero));
        count[3] += (Vec2)((Mask2)one & (Mask2)(v3 != zero));
    }
}

// Before a build: zeros in the sum tables when they are to be built, and
// with prior means zeros in crit and every unit's means to the clusters.
// Only the entries of units and clusters that a block of cells not all 0
// joins are ever written; the others keep the 0 they were made with.
void Engine::clearTables(const int* clu, bool sumsToo, const Means* prior) {
    if (sumsToo) std::fill(tables.nonzero.begin(), tables.nonzero.end(), 0.0);
    const std::vector<std::size_t>& unitFirst = layout.unitFirst;
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t a = 0; a < layout.nModes(); ++a) {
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
                             const Vec2* binSum, const Vec2* binCount) {
    const std::size_t pairs = groupColumns / vecLanes, k = K;
    for (std::size_t g = 0; g < width; ++g) {
        const std::size_t j = j0 + g;
        double* nonzero = tables.nonzero.data() + k * (clu[j] + k * r);
        for (std::size_t c = 0; c < k; ++c) {
            tables.in[tables.at(j, c, r)] = binSum[pairs * c + g / vecLanes][g % vecLanes];
            nonzero[c] += binCount[pairs * c + g / vecLanes][g % vecLanes];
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
                addRun(out + from, x + from, count);
            });
        }
        if (prior) {
            double* crit = tables.crit.data() + at;
            const double* means = tables.unitMeans.data() + at;
            runsWithout(first, end, j, [&](std::size_t from, std::size_t count) {
                addDeviations(crit + from, x + from, means + from, count,
                              std::size_t(cellsEnd - (x + from)));
            });
        }
    }
}

// The dense tables of clu: its sums (out, in, nonzero) and, with prior
// means, its criterion terms against them (crit), each unless the tables
// already hold it. One
// read of M serves all: column by column in groups, row chunk by row
// chunk, each chunk of a column added into its cluster's out and crit
// tables and scattered by cluster into the column sums of its own unit.
// Every table entry receives its cells by ascending unit, as a
// unit-by-unit walk adds them.
void Engine::buildTables(const int* clu, const Means* priorMeans) {
    const bool sumsToo = !tables.hold(clu);
    const Means* prior =
        priorMeans && !tables.holdCrit(clu, priorMeans->block) ? priorMeans : nullptr;
    if (!sumsToo && !prior) return;
    clearTables(clu, sumsToo, prior);
    const std::size_t pairs = groupColumns / vecLanes;
    std::vector<Vec2> binSum(std::size_t(K) * pairs), binCount(std::size_t(K) * pairs);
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
        for (std::size_t b = 0; b < layout.nModes(); ++b) {
            const std::size_t modeEnd = unitFirst[b + 1];
            for (std::size_t j0 = unitFirst[b]; j0 < modeEnd; j0 += groupColumns) {
                checkInterruptAt<groupsPerCheck>(groups++);
                const std::size_t width = std::min(groupColumns, modeEnd - j0);
                for (std::size_t g = 0; g < groupColumns; ++g) {
                    column[g] = g < width ? s + N * (j0 + g) : zeros.data();
                    left[g] = g < width ? cellsEnd - column[g] : zeros.size();
                }
                std::fill(binSum.begin(), binSum.end(), Vec2{0.0, 0.0});
                std::fill(binCount.begin(), binCount.end(), Vec2{0.0, 0.0});
                for (const Span& rows : rowsInto(b, r)) {
                    // Without the scatter, each column is read through at
                    // once: one stream at a time, which the prefetchers
                    // follow best.
                    const std::size_t chunk = sumsToo ? chunkRows : rows.end - rows.first;
                    for (std::size_t first = rows.first; first < rows.end; first += chunk) {
                        const std::size_t end = std::min(rows.end, first + chunk);
                        if (sumsToo) {
                            scatterRows(column, left, clu, first, end, j0, binSum.data(),
                                        binCount.data());
                        }
                        addColumnRuns(column, clu, r, first, end, j0, width, sumsToo, prior,
                                      cellsEnd);
                    }
                }
                if (sumsToo) storeColumnSums(clu, r, j0, width, binSum.data(), binCount.data());
            }
        }
    }
    if (sumsToo) {
        tables.sumsOf.assign(clu, clu + N);
        tables.stale = false;
    }
    if (prior) {
        tables.critOf.assign(clu, clu + N);
        tables.critMeans.assign(prior->block.begin(), prior->block.end());
        tables.critBuilt = true;
    }
}

// Block sums of clu (and, with prior means, its criterion against them):
// units ascending within each relation, relations ascending.
void Engine::sweep(const int* clu, const Means* prior, BlockSums& sums) {
    startSums(clu, prior != nullptr, sums);
    std::vector<double> out(K, 0.0), nonzero(K, 0.0), crit(K, 0.0);
    if (useTables) buildTables(clu, prior);
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t i = 0; i < N; ++i) {
            checkInterruptAt<summedUnitsPerCheck>(i);
            const int k = clu[i];
            if (useTables) {
                // The cells that are not 0 are counted by block below.
                for (const Span& span : clustersFrom(layout.unitMode[i], r)) {
                    for (std::size_t l = span.first; l < span.end; ++l) {
                        out[l] = tables.out[tables.at(i, l, r)];
                        if (prior) crit[l] = tables.crit[tables.at(i, l, r)];
                    }
                }
            } else {
                const double* block = prior ? prior->block.memptr() : nullptr;
                const std::size_t base = std::size_t(K) * K * r + k;
                net.rowTies(r, i, [&](std::size_t j, double x) {
                    const int l = clu[j];
                    out[l] += x;
                    if (prior && x != 0) {
                        nonzero[l] += 1;
                        const double d = x - block[base + std::size_t(K) * l];
                        crit[l] += d * d;
                    }
                });
            }
            addUnitRow(i, k, r, out.data(), nonzero.data(), crit.data(), prior, sums);
            std::fill(out.begin(), out.end(), 0.0);
            std::fill(nonzero.begin(), nonzero.end(), 0.0);
            std::fill(crit.begin(), crit.end(), 0.0);
        }
    }
    if (prior && useTables) {
        for (std::size_t b = 0; b < sums.nonzero.size(); ++b) sums.nonzero[b] += tables.nonzero[b];
    }
    if (prior) addZeroCells(*prior, sums);
}

// Mean of every relation over the ordered pairs of distinct units of each
// mode, (m, r) at m + nModes * r: per unit the sum of its row within the
// mode, by ascending unit, then these added by ascending unit, compensated.
const std::vector<double>& Engine::relationMeans() {
    if (relMeansReady) return relMeans;
    const std::size_t nModes = layout.nModes();
    relMeans.assign(nModes * R, 0.0);
    std::vector<double> rowSums;
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t m = 0; m < nModes; ++m) {
            const std::size_t first = layout.unitFirst[m];
            const std::size_t end = layout.unitFirst[m + 1];
            rowSums.assign(end - first, 0.0);
            if (!holdsCells(m, m, r)) {
                // Only zeros: every row sums to 0.
            } else if (net.dense()) {
                // Column by column: each row's sum still receives its cells
                // by ascending column.
                const double* s = net.slice(r);
                for (std::size_t j = first; j < end; ++j) {
                    for (std::size_t i = first; i < end; ++i) {
                        if (i != j) rowSums[i - first] += s[i + N * j];
                    }
                }
            } else {
                for (std::size_t i = first; i < end; ++i) {
                    net.rowTies(r, i, [&](std::size_t j, double x) {
                        if (j >= first && j < end) rowSums[i - first] += x;
                    });
                }
            }
            CompSum total;
            for (double s : rowSums) total.add(s);
            const std::uint64_t size = end - first;
            const double pairs = static_cast<double>(size * (size > 0 ? size - 1 : 0));
            relMeans[m + nModes * r] = total.value() / pairs;
        }
    }
    relMeansReady = true;
    return relMeans;
}

// The mode from which cluster k takes its stand-in relation mean: that of
// its lowest-numbered unit; a cluster without units takes the mode of the
// nearest lower-numbered cluster that has one, and mode 0 when none has.
int Engine::standInMode(const int* clu, int k, std::vector<int>& firstUnit) const {
    if (firstUnit.empty()) {
        firstUnit.assign(K, -1);
        for (std::size_t u = N; u-- > 0;) firstUnit[clu[u]] = static_cast<int>(u);
    }
    int c = k;
    while (c >= 0 && firstUnit[c] < 0) --c;
    if (c < 0) {
        if (layout.nModes() == 0) {
            Rcpp::stop("Invalid argument: n is empty, so cluster %i belongs to no mode", k);
        }
        return 0;
    }
    return layout.unitMode[firstUnit[c]];
}

void Engine::means(const int* clu, const BlockSums& sums, const Bounds& bounds, Means& out) {
    const bool seperate = diagonal == Seperate, same = diagonal == Same;
    out.block.set_size(K, K, R);
    if (seperate) out.diag.set_size(K, R);
    std::vector<int> firstUnit;
    for (std::size_t r = 0; r < R; ++r) {
        for (int k = 0; k < K; ++k) {
            if (seperate) out.diag(k, r) = sums.diag[k + std::size_t(K) * r].value() / sums.sizes[k];
            for (int l = 0; l < K; ++l) {
                const double cells = sums.sizes[k] * sums.sizes[l] -
                                     (k == l && !same ? sums.sizes[k] : 0);
                const std::size_t at = k + std::size_t(K) * (l + std::size_t(K) * r);
                if (l == k && !same && cells == 0) {
                    const int mode = standInMode(clu, k, firstUnit);
                    out.block(k, k, r) = relationMeans()[mode + layout.nModes() * r];
                } else {
                    // A block without cells gives 0/0, that is NaN.
                    out.block(k, l, r) = sums.cell[at].value() / cells;
                }
            }
        }
    }
    boundMeans(bounds, diagonal, out.block, out.diag);
}

double Engine::criterion(const int* clu, const Means& prior) {
    BlockSums sums;
    sweep(clu, &prior, sums);
    return sums.criterion.value();
}

// Unit i's sums by cluster into bins: out then in, each K x R with (l, r)
// at r * K + l, and with squares sqOut then sqIn after them. The sums are
// first those of the partition clu0 the pass began with; then the units
// before i that have moved (clu differs from clu0) are taken out of their
// old cluster's sums and put into their new one's, by ascending unit. The
// dense tables give the same: their row sums receive the moves as they are
// made, and the column sums of clu0 receive them here, from the moves of
// the pass so far, each reading the unit's own column of M.
void Engine::unitSums(std::size_t i, const int* clu0, const int* clu, bool moved,
                      bool squares, std::vector<double>& bins,
                      const MovesByMode* moves) const {
    if (useTables && !squares) {
        tableSums(i, bins, moves);
        return;
    }
    const std::size_t kr = std::size_t(K) * R;
    std::fill(bins.begin(), bins.end(), 0.0);
    double* out = bins.data();
    double* in = out + kr;
    double* sqOut = in + kr;
    double* sqIn = sqOut + kr;
    // The tie x from or to unit j into the sums (and squares) of j's cluster
    // in clu0.
    auto collect = [&](double* sums, double* squaresOf) {
        return [=](std::size_t j, double x) {
            sums[clu0[j]] += x;
            if (squaresOf) squaresOf[clu0[j]] += x * x;
        };
    };
    // The same tie moved from j's cluster in clu0 to its cluster in clu, for
    // the units j before i that have moved.
    auto move = [&](double* sums, double* squaresOf) {
        return [=](std::size_t j, double x) {
            if (j >= i || clu[j] == clu0[j]) return;
            sums[clu0[j]] -= x;
            sums[clu[j]] += x;
            if (squaresOf) {
                squaresOf[clu0[j]] -= x * x;
                squaresOf[clu[j]] += x * x;
            }
        };
    };
    for (int step = 0; step < (moved ? 2 : 1); ++step) {
        for (std::size_t r = 0; r < R; ++r) {
            double* o = out + r * K;
            double* p = in + r * K;
            double* q = squares ? sqOut + r * K : nullptr;
            double* t = squares ? sqIn + r * K : nullptr;
            if (step == 0) {
                net.rowTies(r, i, collect(o, q));
                net.colTies(r, i, collect(p, t));
            } else {
                net.rowTies(r, i, move(o, q));
                net.colTies(r, i, move(p, t));
            }
        }
    }
}

// unitSums from the dense tables: the row sums as the moves left them, the
// column sums of clu0 with the moves of the pass so far applied.
void Engine::tableSums(std::size_t i, std::vector<double>& bins,
                       const MovesByMode* moves) const {
    const std::size_t kr = std::size_t(K) * R;
    double* out = bins.data();
    double* in = out + kr;
    for (std::size_t r = 0; r < R; ++r) {
        for (int l = 0; l < K; ++l) {
            const std::size_t at = tables.at(i, l, r), to = r * K + l;
            out[to] = tables.out[at];
            in[to] = tables.in[at];
        }
    }
    if (!moves) return;
    const std::size_t nModes = layout.nModes(), mode = layout.unitMode[i];
    for (std::size_t r = 0; r < R; ++r) {
        const double* column = net.slice(r) + N * i;
        double* p = in + r * K;
        // The next unit reads the same rows of its own column: ask for
        // them now, so that they come from memory while this one works.
        const double* next = i + 1 < N ? column + N : nullptr;
        // The moves of the modes whose cells to i's mode are all 0 would
        // add and take away 0.
        for (std::size_t a = 0; a < nModes; ++a) {
            if (!holdsCells(a, mode, r)) continue;
            for (const Move& m : (*moves)[a]) {
                if (next) prefetch(next + m.unit);
                const double x = column[m.unit];
                p[m.from] -= x;
                p[m.to] += x;
            }
        }
    }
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

// Whether w (mean - x)^2 is +0 for every candidate's mean, w finite and 0
// or more: x is the mean they share, or w is 0 and no difference of a
// mean (at most scale in size) and x can square to more than the largest
// double.
inline bool zeroForAll(double w, double x, double scale, double sharedMean) {
    if (!std::isfinite(w)) return false;
    if (x == sharedMean) return true;
    if (w != 0) return false;
    const double bound = scale + std::fabs(x);
    return std::isfinite(bound * bound);
}

CandidateMeans Engine::candidateMeans(const Means& mu) const {
    const std::size_t k = K, kr = k * R, nModes = layout.nModes();
    const double infinity = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    CandidateMeans shared;
    shared.outScale.assign(nModes * kr, 0.0);
    shared.inScale.assign(nModes * kr, 0.0);
    shared.outShared.assign(nModes * kr, nan);
    shared.inShared.assign(nModes * kr, nan);
    // The largest absolute mean so far, infinite from the first that is
    // not finite; the shared mean so far, NaN from the first that differs.
    auto scale = [&](double& largest, double x) {
        largest = std::isfinite(x) ? std::max(largest, std::fabs(x)) : infinity;
    };
    auto share = [&](double& sharedMean, double x, bool first) {
        if (first) sharedMean = x;
        else if (!(x == sharedMean)) sharedMean = nan;
    };
    shared.diagonalZero.assign(nModes * R, 0);
    for (std::size_t m = 0; m < nModes; ++m) {
        const int first = layout.cluFirst[m], end = layout.cluFirst[m + 1];
        for (std::size_t r = 0; r < R; ++r) {
            if (diagonal != Ignore && weight(m, m, r) == 0) {
                double largest = 0.0;
                for (int c = first; c < end; ++c) {
                    scale(largest, diagonal == Same ? mu.block(c, c, r) : mu.diag(c, r));
                }
                const double bound = selfScale[m + nModes * r] + largest;
                shared.diagonalZero[m + nModes * r] = std::isfinite(bound * bound);
            }
            for (std::size_t l = 0; l < k; ++l) {
                const std::size_t at = m * kr + r * k + l;
                for (int c = first; c < end; ++c) {
                    const double o = mu.block(c, l, r), n = mu.block(l, c, r);
                    scale(shared.outScale[at], o);
                    scale(shared.inScale[at], n);
                    share(shared.outShared[at], o, c == first);
                    share(shared.inShared[at], n, c == first);
                }
            }
        }
    }
    return shared;
}

// The cluster of unit i's mode where its cost is lowest. With n_l the units
// of cluster l other than i, the cells of i's row to l cost
//   w * (sum of (x - xbar)^2 + n_l * (mu(c, l) - xbar)^2),  xbar = out / n_l,
// and its column likewise. The first part is the same for every candidate;
// candidates are compared on the second, which has no cancellation, plus
// the diagonal cell's term (part). A candidate whose part is not below the
// largest double (NaN, infinite) is never chosen, the lowest-numbered
// candidate wins ties, and a unit with no such candidate keeps its cluster
// (part is then the largest double).
int Engine::chooseCluster(std::size_t i, int current, const double* bins,
                          const std::vector<int>& sizes, const Means& mu,
                          const CandidateMeans& shared, double& bestPart,
                          std::vector<ActiveBlock>& active) const {
    const std::size_t kr = std::size_t(K) * R, k = K, kk = k * k;
    const double* out = bins;
    const double* in = out + kr;
    const int m = layout.unitMode[i];
    const std::size_t modeAt = m * kr;
    active.resize(kr);
    std::size_t count = 0;
    // Whether every block kept has parts of its row (cells to l) only, or
    // of its column only.
    bool rowsOnly = true, columnsOnly = true;
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t l = 0; l < k; ++l) {
            const double nl = sizes[l] - (int(l) == current ? 1 : 0);
            if (nl == 0) continue;
            const std::size_t at = r * k + l;
            const double wOut = weight(m, layout.cluMode[l], r) * nl;
            const double wIn = weight(layout.cluMode[l], m, r) * nl;
            const double xOut = out[at] / nl, xIn = in[at] / nl;
            const bool row = !zeroForAll(wOut, xOut, shared.outScale[modeAt + at],
                                         shared.outShared[modeAt + at]);
            const bool col = !zeroForAll(wIn, xIn, shared.inScale[modeAt + at],
                                         shared.inShared[modeAt + at]);
            if (!row && !col) continue;
            rowsOnly = rowsOnly && !col;
            columnsOnly = columnsOnly && !row;
            // The block (c, l, r) sits at c + K l + K K r, the block
            // (l, c, r) at K c + l + K K r.
            active[count++] = {k * l + kk * r, l + kk * r, wOut, xOut, wIn, xIn};
        }
    }
    // A part left out of a block is +0 for every candidate, so adding the
    // other part alone gives its sum with it bit for bit.
    const int kind = rowsOnly ? 0 : columnsOnly ? 1 : 2;
    const double* block = mu.block.memptr();
    const ActiveBlock* a = active.data();
    int chosen = -1;
    bestPart = DBL_MAX;
    const int first = layout.cluFirst[m], end = layout.cluFirst[m + 1];
    for (int c = first; c < end; c += 2) {
        double parts[2];
        const int pair = c + 1 < end ? 2 : 1;
        if (pair == 2) {
            const Vec2 p = kind == 0   ? pairParts<0>(a, count, block, c, k)
                           : kind == 1 ? pairParts<1>(a, count, block, c, k)
                                       : pairParts<2>(a, count, block, c, k);
            parts[0] = p[0];
            parts[1] = p[1];
        } else {
            parts[0] = kind == 0   ? oneParts<0>(a, count, block, c, k)
                       : kind == 1 ? oneParts<1>(a, count, block, c, k)
                                   : oneParts<2>(a, count, block, c, k);
        }
        for (int q = 0; q < pair; ++q) {
            const int candidate = c + q;
            double part = parts[q];
            if (diagonal != Ignore) {
                for (std::size_t r = 0; r < R; ++r) {
                    if (shared.diagonalZero[m + layout.nModes() * r]) continue;
                    const double mean = diagonal == Same ? mu.block(candidate, candidate, r)
                                                         : mu.diag(candidate, r);
                    const double d = net.self(r, i) - mean;
                    part += weight(m, m, r) * (d * d);
                }
            }
            if (part < DBL_MAX && (chosen < 0 || part < bestPart)) {
                chosen = candidate;
                bestPart = part;
            }
        }
    }
    return chosen < 0 ? current : chosen;
}

// The first part of unit i's cost: for every cluster l with units other
// than i, w * (sqOut - out^2 / n_l) of its row and the same of its column.
double Engine::sharedCost(std::size_t i, int current, const double* bins,
                          const std::vector<int>& sizes) const {
    const std::size_t kr = std::size_t(K) * R;
    const double* out = bins;
    const double* in = out + kr;
    const double* sqOut = in + kr;
    const double* sqIn = sqOut + kr;
    const int m = layout.unitMode[i];
    double shared = 0.0;
    for (std::size_t r = 0; r < R; ++r) {
        for (int l = 0; l < K; ++l) {
            const double nl = sizes[l] - (l == current ? 1 : 0);
            if (nl == 0) continue;
            const std::size_t at = r * K + l;
            shared += weight(m, layout.cluMode[l], r) * (sqOut[at] - out[at] * (out[at] / nl)) +
                      weight(layout.cluMode[l], m, r) * (sqIn[at] - in[at] * (in[at] / nl));
        }
    }
    return shared;
}

// The unit costs the repair reads, for the units of the modes that need it:
// the pass is replayed in unit order, each unit's sums and the cluster
// sizes taken as they were when it was costed.
std::vector<double> Engine::unitCosts(const int* clu0, const int* clu,
                                      const std::vector<double>& parts,
                                      const std::vector<bool>& modeNeeds) const {
    std::vector<double> unitCf(N, 0.0), bins(4 * std::size_t(K) * R, 0.0);
    std::vector<int> sizes(K, 0);
    for (std::size_t u = 0; u < N; ++u) sizes[clu0[u]] += 1;
    for (std::size_t i = 0; i < N; ++i) {
        if (modeNeeds[layout.unitMode[i]]) {
            checkInterruptAt<summedUnitsPerCheck>(i);
            unitSums(i, clu0, clu, true, true, bins);
            unitCf[i] = parts[i] < DBL_MAX
                            ? sharedCost(i, clu0[i], bins.data(), sizes) + parts[i]
                            : DBL_MAX;
        }
        sizes[clu0[i]] -= 1;
        sizes[clu[i]] += 1;
    }
    return unitCf;
}

// Units in order, each written at once so that later units see it, the
// block means held fixed; then the repair of empty clusters.
void Engine::pass(int* clu, const Means& mu) {
    if (useTables) buildTables(clu, nullptr);
    const std::vector<int> clu0(clu, clu + N);
    std::vector<int> sizes(K, 0);
    for (std::size_t u = 0; u < N; ++u) sizes[clu[u]] += 1;
    std::vector<double> parts(N, 0.0), bins(2 * std::size_t(K) * R, 0.0);
    std::vector<ActiveBlock> active;
    MovesByMode moves(layout.nModes());
    const CandidateMeans shared = candidateMeans(mu);
    bool moved = false;
    for (std::size_t i = 0; i < N; ++i) {
        checkInterruptAt<summedUnitsPerCheck>(i);
        const int current = clu[i];
        unitSums(i, clu0.data(), clu, moved, false, bins, &moves);
        const int chosen =
            chooseCluster(i, current, bins.data(), sizes, mu, shared, parts[i], active);
        if (chosen == current) continue;
        sizes[current] -= 1;
        sizes[chosen] += 1;
        clu[i] = chosen;
        moved = true;
        if (useTables) {
            moveInTables(i, current, chosen);
            moves[layout.unitMode[i]].push_back({i, current, chosen});
        }
    }
    // The unit costs are needed only where a cluster was left empty.
    std::vector<bool> modeNeeds(layout.nModes(), false);
    bool anyNeeds = false;
    for (std::size_t m = 0; m < layout.nModes(); ++m) {
        for (int c = layout.cluFirst[m]; c < layout.cluFirst[m + 1]; ++c) {
            if (sizes[c] == 0) modeNeeds[m] = anyNeeds = true;
        }
    }
    if (!anyNeeds) return;
    std::vector<double> unitCf = unitCosts(clu0.data(), clu, parts, modeNeeds);
    repairEmptyClusters(clu, unitCf, sizes, layout);
}

// What every entry sets up, in the order of its checks: the two words
// (the diagonal first, as the three routines parse them), the network, then
// the clusters, modes and bounds in the entry's own order (see the
// constructors), the weights and the partition.
class SumsSetup {
public:
    // The block means: K as given, the bounds, then the modes; every unit in
    // one of the K clusters.
    SumsSetup(const SumsInput& input, int K) : SumsSetup(input) {
        checkK(K);
        layout.K = K;
        applyBounds(input.options.bounds);
        readModes(input.n, net.nUnits(), layout);
        checkPartitionRange(input.clu, layout.N, layout.K);
    }

    // The other entries: the modes, the clusters of each mode, the bounds
    // (for a pass, whose means are given, only the memory guard), the
    // weights; every unit in a cluster of its own mode.
    SumsSetup(const SumsInput& input, const Rcpp::IntegerVector& nClu, bool withBounds)
        : SumsSetup(input) {
        readModes(input.n, net.nUnits(), layout);
        readClusterModes(nClu, input.n, layout);
        if (withBounds) applyBounds(input.options.bounds);
        else guardBlockMemory(layout.K, layout.R);
        weights = ModeWeights(input.weights, layout.nModes(), layout.R);
        checkPartitionModes(input.clu, layout);
    }

    SumsSetup(const SumsSetup&) = delete;
    SumsSetup& operator=(const SumsSetup&) = delete;

    const Diagonale diagonal;
    Bounds bounds;
    const SumsNetwork net;
    Layout layout;
    ModeWeights weights;

private:
    explicit SumsSetup(const SumsInput& input)
        : diagonal(getDiagonale(input.options.diagonal)), net(netAfterWords(input, bounds)) {
        layout.R = net.nRelations();
    }

    // The border type is parsed after the diagonal and before the network.
    static SEXP netAfterWords(const SumsInput& input, Bounds& bounds) {
        bounds.type = getBorderType(input.options.borderType);
        return input.net;
    }

    void applyBounds(const BoundArguments& given) {
        setBounds(diagonal, layout.K, layout.R, given, bounds);
        guardBlockMemory(layout.K, layout.R);
    }
};

// The block means and, under seperate, the diagonal means of the caller's
// partition.
Means meansOfPartition(SumsSetup& setup, Engine& engine, const int* clu) {
    BlockSums sums;
    engine.sweep(clu, nullptr, sums);
    Means mu;
    engine.means(clu, sums, setup.bounds, mu);
    return mu;
}

Rcpp::List meansList(const Means& mu, Diagonale diagonal) {
    if (diagonal == Seperate && mu.diag.n_elem > 0) {
        return Rcpp::List::create(Rcpp::Named("meansByBlocs") = mu.block,
                                  Rcpp::Named("meansByCluDiag") = mu.diag);
    }
    return Rcpp::List::create(Rcpp::Named("meansByBlocs") = mu.block);
}

}  // namespace

Rcpp::List sumsMeans(const SumsInput& input, int K) {
    SumsSetup setup(input, K);
    Engine engine(setup.net, setup.layout, nullptr, setup.diagonal);
    return meansList(meansOfPartition(setup, engine, input.clu.begin()), setup.diagonal);
}

double sumsCriterion(const SumsInput& input, const Rcpp::IntegerVector& nClu) {
    SumsSetup setup(input, nClu, true);
    Engine engine(setup.net, setup.layout, &setup.weights, setup.diagonal);
    const Means mu = meansOfPartition(setup, engine, input.clu.begin());
    return engine.criterion(input.clu.begin(), mu);
}

Rcpp::IntegerVector sumsPass(const SumsInput& input, const Rcpp::IntegerVector& nClu,
                             const NumericArgument& blockMeans,
                             const NumericArgument& meansByCluDiag) {
    SumsSetup setup(input, nClu, false);
    const Layout& layout = setup.layout;
    Means mu;
    mu.block = readCube(blockMeans, "blockMeans", layout.K, layout.R);
    if (setup.diagonal == Seperate) {
        mu.diag = readMat(meansByCluDiag, "meansByCluDiag", layout.K, layout.R);
    }
    Rcpp::IntegerVector working = Rcpp::clone(input.clu);
    Engine engine(setup.net, layout, &setup.weights, setup.diagonal);
    engine.pass(working.begin(), mu);
    return working;
}

Rcpp::List sumsClustering(const SumsInput& input, const Rcpp::IntegerVector& nClu) {
    SumsSetup setup(input, nClu, true);
    Engine engine(setup.net, setup.layout, &setup.weights, setup.diagonal);
    const Rcpp::IntegerVector& clu = input.clu;

    // The block means and criterion of the caller's partition; the first
    // reassignment starts from it.
    Means mu = meansOfPartition(setup, engine, clu.begin());
    double current = engine.criterion(clu.begin(), mu);
    const double startCf = current;
    Rcpp::IntegerVector working = Rcpp::clone(clu);
    engine.pass(working.begin(), mu);
    int nPasses = 1;
    // Whether sums (and the dense tables) hold the working partition's.
    bool sumsOfWorking = false;
    BlockSums sums;
    Rcpp::IntegerVector bestClu(0);
    const double bestCf = bestOfPasses(working, current, bestClu, [&] {
        if (!sumsOfWorking) engine.sweep(working.begin(), nullptr, sums);
        engine.means(working.begin(), sums, setup.bounds, mu);
        engine.pass(working.begin(), mu);
        ++nPasses;
        // One sweep gives the criterion of the new partition against the
        // means it was assigned by, and the block sums (and dense tables)
        // of that partition for the next pass.
        engine.sweep(working.begin(), &mu, sums);
        sumsOfWorking = true;
        return sums.criterion.value();
    });

    Rcpp::List result = Rcpp::List::create(Rcpp::Named("bestCf") = bestCf,
                                           Rcpp::Named("bestClu") = bestClu,
                                           Rcpp::Named("IM") = mu.block);
    if (setup.diagonal == Seperate) result["meansByCluDiag"] = mu.diag;
    result["nPasses"] = nPasses;
    result["startCf"] = startCf;
    return result;
}
