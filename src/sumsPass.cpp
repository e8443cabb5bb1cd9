// The block-sums engine's reassignment pass: every unit's sums by cluster
// (from its ties, or from the dense tables), the costs of its candidates
// from them, its move to the cheapest, and the repair of the clusters the
// pass left empty, with the unit costs the repair reads.
#include "sumsEngine.h"

#include <cfloat>
#include <limits>

namespace sums {

namespace {

// How many units ahead of its reads a pass over a sparse network asks for
// the clusters of a unit's ties, which are scattered over memory.
const std::size_t prefetchUnits = 2;
// Below this many bytes of labels the pass asks for none ahead: they stay
// in the core's own cache, where asking costs more than it saves.
const std::size_t prefetchLabelBytes = std::size_t(1) << 20;

// A sparse network with at most this many positions r K + l keeps no list
// of the positions a unit's ties reached (UnitBins::everyPosition).
const std::size_t everyPositionMost = 32;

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

// to[i] += x[i] and squares[i] += x[i]^2 for i in [0, count), a pair of
// lanes at a time (each lane the scalar operations' result).
inline void addRunWithSquares(double* to, double* squares, const double* x, std::size_t count) {
    std::size_t i = 0;
    for (; i + vecLanes <= count; i += vecLanes) {
        const Vec2 v = loadPair(x + i);
        storePair(to + i, loadPair(to + i) + v);
        storePair(squares + i, loadPair(squares + i) + v * v);
    }
    for (; i < count; ++i) {
        to[i] += x[i];
        squares[i] += x[i] * x[i];
    }
}

// The cells x[i], i in [0, count), out of one cluster's sums and squares
// (from) into another's (to), in the same way.
inline void moveRunWithSquares(double* sumFrom, double* sumTo, double* squareFrom,
                               double* squareTo, const double* x, std::size_t count) {
    std::size_t i = 0;
    for (; i + vecLanes <= count; i += vecLanes) {
        const Vec2 v = loadPair(x + i), v2 = v * v;
        storePair(sumFrom + i, loadPair(sumFrom + i) - v);
        storePair(sumTo + i, loadPair(sumTo + i) + v);
        storePair(squareFrom + i, loadPair(squareFrom + i) - v2);
        storePair(squareTo + i, loadPair(squareTo + i) + v2);
    }
    for (; i < count; ++i) {
        sumFrom[i] -= x[i];
        sumTo[i] += x[i];
        squareFrom[i] -= x[i] * x[i];
        squareTo[i] += x[i] * x[i];
    }
}

// The ties of units that have moved, in the order noted, out of their old
// cluster's sums (and squares) into their new one's.
template <bool reaching = true>
inline void applyShifts(const UnitBins::Shift* shifts, std::size_t count, const double* out,
                        const double* in, UnitBins& bins) {
    for (std::size_t t = 0; t < count; ++t) {
        const UnitBins::Shift& s = shifts[t];
        s.sums[s.from] -= s.x;
        s.sums[s.to] += s.x;
        if (s.squares) {
            s.squares[s.from] -= s.x * s.x;
            s.squares[s.to] += s.x * s.x;
        }
        if (reaching) bins.reach(std::size_t(s.sums - (s.sums >= in ? in : out)) + s.to);
    }
}

// The expanded form's costs of every candidate of a unit side by side, in
// vectors of four held in registers across the positions its ties reached
// (see Engine::expandedChoice): f, at lanes entries (K and its padding),
// holds the costs at the start and receives them; spread and largestSum
// the bounds' sums over the same positions. Each lane c makes
//   t = go[c] so + gi[c] si,  f[c] = f[c] - (t + t)
// position by position, the operations and order of one candidate's own
// loop, so that every cost is the one that loop gives bit for bit,
// whichever code below runs.
struct LaneCosts {
    const std::size_t* reached;
    std::size_t nReached;
    const int* positionCluster;
    const int* sizes;
    int current;
    const double *out, *in, *wOut, *wIn, *inverse, *go, *gi;
    double* f;
    double spread, largestSum;
};

template <int blocks>
inline __attribute__((always_inline)) void laneCostsBody(LaneCosts& t) {
    const std::size_t lanes = blocks * vec4Lanes;
    Vec4 f[blocks];
    for (int b = 0; b < blocks; ++b) std::memcpy(&f[b], t.f + b * vec4Lanes, sizeof(Vec4));
    double spread = 0.0, largestSum = 0.0;
    for (std::size_t s = 0; s < t.nReached; ++s) {
        const std::size_t at = t.reached[s];
        const int l = t.positionCluster[at];
        if (t.sizes[l] == (l == t.current ? 1 : 0)) continue;
        const double so = t.out[at], si = t.in[at];
        // 2 / sizes[l] is at least 1 / n_l wherever n_l is not 0.
        spread += (t.wOut[at] * (so * so) + t.wIn[at] * (si * si)) * t.inverse[l];
        largestSum = std::max(largestSum, std::max(std::fabs(so), std::fabs(si)));
        TAVIK_SPLAT4(vo, so);
        TAVIK_SPLAT4(vi, si);
        const double* go = t.go + at * lanes;
        const double* gi = t.gi + at * lanes;
        for (int b = 0; b < blocks; ++b) {
            TAVIK_LOAD(Vec4, o, go + b * vec4Lanes);
            TAVIK_LOAD(Vec4, n, gi + b * vec4Lanes);
            const Vec4 u = o * vo + n * vi;
            f[b] = f[b] - (u + u);
        }
    }
    for (int b = 0; b < blocks; ++b) std::memcpy(t.f + b * vec4Lanes, &f[b], sizeof(Vec4));
    t.spread = spread;
    t.largestSum = largestSum;
}

#define TAVIK_LANE_COSTS_BODY                                                   \
    switch (lanes / vec4Lanes) {                                                \
    case 1: laneCostsBody<1>(t); break;                                         \
    case 2: laneCostsBody<2>(t); break;                                         \
    case 3: laneCostsBody<3>(t); break;                                         \
    default: laneCostsBody<4>(t); break;                                        \
    }

static_assert(ExpandedCosts::maxLaneClusters == 4 * vec4Lanes,
              "the lanes' costs hold at most four vectors");

void laneCostsBaseline(LaneCosts& t, std::size_t lanes) { TAVIK_LANE_COSTS_BODY }

// AVX2 brings no fused multiply-add, so nothing is contracted there either:
// the same operations on wider registers.
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) void laneCostsAvx2(LaneCosts& t, std::size_t lanes) {
    TAVIK_LANE_COSTS_BODY
}

typedef void (*LaneCostsKernel)(LaneCosts&, std::size_t);

LaneCostsKernel chooseLaneCosts() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? laneCostsAvx2 : laneCostsBaseline;
}
#else
typedef void (*LaneCostsKernel)(LaneCosts&, std::size_t);
LaneCostsKernel chooseLaneCosts() { return laneCostsBaseline; }
#endif

// The kernel for this processor, or the portable one where the network
// asks for it (the tests compare the two).
LaneCostsKernel laneCosts(bool portable) {
    static const LaneCostsKernel chosen = chooseLaneCosts();
    return portable ? laneCostsBaseline : chosen;
}

}  // namespace

// Unit i's sums by cluster into bins: out then in, each K x R with (l, r)
// at r * K + l, and with squares sqOut then sqIn after them. labels holds
// every unit j's cluster in the partition clu0 the pass began with at 2 j
// and its cluster now (clu) at 2 j + 1, side by side so that one read
// serves both. The sums are first those of clu0; then the units before i
// that have moved (clu differs from clu0) are taken out of their old
// cluster's sums and put into their new one's, by ascending unit. The
// dense tables give the same: their row sums receive the moves as they are
// made, and the column sums of clu0 receive them here, from the moves of
// the pass so far, each reading the unit's own column of M. (The unit
// costs of a dense network with tables make the same sums by
// denseCostSums.)
template <typename Label>
void Engine::unitSums(std::size_t i, const Label* labels, bool moved, bool squares,
                      UnitBins& bins, const MovesByMode* moves) const {
    const std::size_t kr = std::size_t(K) * R;
    std::vector<double>& sums = bins.sums;
    if (useTables && !squares) {
        tableSums(i, sums, moves);
        return;
    }
    // Only the positions the last unit reached hold sums that are not 0.
    const std::size_t parts = squares ? 4 : 2;
    if (bins.everyPosition) {
        std::fill(sums.begin(), sums.end(), 0.0);
        sparseSums<Label, false>(i, labels, moved, squares, bins);
        return;
    }
    if (!bins.clear) {
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(bins.isReached.begin(), bins.isReached.end(), 0);
        bins.clear = true;
    } else {
        for (std::size_t t = 0; t < bins.nReached; ++t) {
            const std::size_t at = bins.reached[t];
            for (std::size_t p = 0; p < parts; ++p) sums[p * kr + at] = 0.0;
            bins.isReached[at] = 0;
        }
    }
    bins.nReached = 0;
    if (!net.dense()) {
        sparseSums<Label, true>(i, labels, moved, squares, bins);
        return;
    }
    bins.shifts.clear();
    double* out = sums.data();
    double* in = out + kr;
    double* sqOut = in + kr;
    double* sqIn = sqOut + kr;
    std::vector<UnitBins::Shift>& shifts = bins.shifts;
    // The tie x from or to unit j into the sums (and squares) of j's
    // cluster in clu0; a unit before i that has moved is noted, so that its
    // tie moves to its cluster in clu once every tie is in. Its moves on
    // each sum come after the sum's ties and by ascending unit, as a second
    // walk over the ties would make them.
    auto collect = [&](double* sumsOf, double* squaresOf, std::size_t base) {
        return [=, &shifts, &bins](std::size_t j, double x) {
            const int from = labels[2 * j];
            sumsOf[from] += x;
            if (squaresOf) squaresOf[from] += x * x;
            bins.reach(base + from);
            if (moved && j < i) {
                const int to = labels[2 * j + 1];
                if (to != from) shifts.push_back({sumsOf, squaresOf, from, to, x});
            }
        };
    };
    for (std::size_t r = 0; r < R; ++r) {
        const std::size_t base = r * K;
        net.rowTies(r, i, collect(out + base, squares ? sqOut + base : nullptr, base));
        net.colTies(r, i, collect(in + base, squares ? sqIn + base : nullptr, base));
    }
    applyShifts(shifts.data(), shifts.size(), out, in, bins);
}

// The row sums and their squares that unitSums makes for every unit of a
// dense network in the unit costs (clu0 the partition the pass began with,
// clu the one it left): unit i's sum to cluster l in relation r at
// denseRowAt(r, 0, l, i), its sum of squares at denseRowAt(r, 1, l, i), so
// that the sums of one cluster over the units are a contiguous run. Read
// down the columns of M instead of along the rows: each sum first receives
// its cells by ascending unit j into j's cluster in clu0, then, for every
// unit j before i that the pass moved, by ascending j, the cell is taken
// out of its clu0 cluster's sums and put into its clu one's: the
// operations of unitSums, in its order.
std::vector<double> Engine::denseRowSums(const int* clu0, const int* clu) const {
    std::vector<double> sums(2 * std::size_t(K) * R * N, 0.0);
    for (std::size_t r = 0; r < R; ++r) {
        const double* s = net.slice(r);
        for (std::size_t j = 0; j < N; ++j) {
            checkInterruptAt<summedUnitsPerCheck>(j);
            const double* column = s + N * j;
            double* out = sums.data() + denseRowAt(r, 0, clu0[j], 0);
            double* sq = sums.data() + denseRowAt(r, 1, clu0[j], 0);
            addRunWithSquares(out, sq, column, j);
            addRunWithSquares(out + j + 1, sq + j + 1, column + j + 1, N - j - 1);
        }
        for (std::size_t j = 0; j < N; ++j) {
            checkInterruptAt<summedUnitsPerCheck>(j);
            const int from = clu0[j], to = clu[j];
            if (from == to) continue;
            const double* column = s + N * j;
            double* outFrom = sums.data() + denseRowAt(r, 0, from, 0);
            double* outTo = sums.data() + denseRowAt(r, 0, to, 0);
            double* sqFrom = sums.data() + denseRowAt(r, 1, from, 0);
            double* sqTo = sums.data() + denseRowAt(r, 1, to, 0);
            moveRunWithSquares(outFrom + j + 1, outTo + j + 1, sqFrom + j + 1, sqTo + j + 1,
                               column + j + 1, N - j - 1);
        }
    }
    return sums;
}

// unitSums of a dense network in the unit costs, its row sums given (see
// denseRowSums) and `moved` every unit the pass moved, by ascending unit:
// the column sums and their squares receive the cells from every other
// unit j by ascending j into j's cluster in the partition the pass began
// with, then the moves of the units before i, by ascending unit, as the
// walk and the shifts of unitSums make them, in the same order.
void Engine::denseCostSums(std::size_t i, const int* labels, const std::vector<Move>& moved,
                           const double* rowSums, UnitBins& bins) const {
    const std::size_t kr = std::size_t(K) * R;
    std::vector<double>& sums = bins.sums;
    std::fill(sums.begin(), sums.end(), 0.0);
    // The next unitSums clears every position, not only those reached.
    bins.clear = false;
    double* out = sums.data();
    double* in = out + kr;
    double* sqOut = in + kr;
    double* sqIn = sqOut + kr;
    for (std::size_t r = 0; r < R; ++r) {
        const std::size_t base = r * K;
        for (int l = 0; l < K; ++l) {
            out[base + l] = rowSums[denseRowAt(r, 0, l, i)];
            sqOut[base + l] = rowSums[denseRowAt(r, 1, l, i)];
        }
        const double* column = net.slice(r) + N * i;
        double* inR = in + base;
        double* sqR = sqIn + base;
        for (std::size_t j = 0; j < N; ++j) {
            if (j == i) continue;
            const double x = column[j];
            const int from = labels[2 * j];
            inR[from] += x;
            sqR[from] += x * x;
        }
        for (const Move& m : moved) {
            if (m.unit >= i) break;
            const double x = column[m.unit];
            inR[m.from] -= x;
            inR[m.to] += x;
            sqR[m.from] -= x * x;
            sqR[m.to] += x * x;
        }
    }
}

// unitSums of a sparse network, from its stored ties, with no branch on
// the values read: a tie of a unit that has moved is written to the next
// free entry of the shifts each time and kept where it is to be moved.
template <typename Label, bool reaching>
void Engine::sparseSums(std::size_t i, const Label* labels, bool moved, bool squares,
                        UnitBins& bins) const {
    const std::size_t kr = std::size_t(K) * R;
    double* out = bins.sums.data();
    double* in = out + kr;
    double* sqOut = in + kr;
    double* sqIn = sqOut + kr;
    std::size_t degree = 0;
    for (std::size_t r = 0; r < R; ++r) {
        const SparseRelation& rel = net.relation(r);
        degree += (rel.rowPtr[i + 1] - rel.rowPtr[i]) + (rel.colPtr[i + 1] - rel.colPtr[i]);
    }
    if (bins.shifts.size() < degree + 1) bins.shifts.resize(degree + 1);
    UnitBins::Shift* shifts = bins.shifts.data();
    std::size_t nShifts = 0;
    auto run = [&](const int* unit, const double* value, int count, double* sumsOf,
                   double* squaresOf, std::size_t base) {
        for (int t = 0; t < count; ++t) {
            const std::size_t j = unit[t];
            if (j == i) continue;
            const int from = labels[2 * j];
            const double x = value[t];
            sumsOf[from] += x;
            if (squares) squaresOf[from] += x * x;
            if (reaching) bins.reach(base + from);
            if (moved) {
                const int to = labels[2 * j + 1];
                shifts[nShifts] = {sumsOf, squaresOf, from, to, x};
                nShifts += (j < i) & (to != from);
            }
        }
    };
    for (std::size_t r = 0; r < R; ++r) {
        const SparseRelation& rel = net.relation(r);
        const std::size_t base = r * K;
        const int rowAt = rel.rowPtr[i], colAt = rel.colPtr[i];
        run(rel.colIdx.data() + rowAt, rel.rowVal.data() + rowAt, rel.rowPtr[i + 1] - rowAt,
            out + base, squares ? sqOut + base : nullptr, base);
        run(rel.rowIdx + colAt, rel.colVal + colAt, rel.colPtr[i + 1] - colAt, in + base,
            squares ? sqIn + base : nullptr, base);
    }
    applyShifts<reaching>(shifts, nShifts, out, in, bins);
}

// Asks for the clusters of unit u's ties ahead of their reads.
template <typename Label>
void Engine::prefetchTies(std::size_t u, const Label* labels) const {
    for (std::size_t r = 0; r < R; ++r) {
        const SparseRelation& rel = net.relation(r);
        for (int at = rel.rowPtr[u]; at < rel.rowPtr[u + 1]; ++at) {
            __builtin_prefetch(labels + 2 * std::size_t(rel.colIdx[at]));
        }
        for (int at = rel.colPtr[u]; at < rel.colPtr[u + 1]; ++at) {
            __builtin_prefetch(labels + 2 * std::size_t(rel.rowIdx[at]));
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
    const std::size_t mode = layout.unitMode[i];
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

CandidateMeans Engine::candidateMeans(const Means& mu) const {
    const std::size_t k = K, kr = k * R;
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

// The clusters l with units other than i whose blocks with a candidate may
// add to its cost, into active (count of them): for each relation r, the
// weights times n_l and the means of i's cells to and from l. Returns which
// parts the blocks kept have (0: parts of their row only, that is cells to
// l; 1: of their column only; 2: both).
int Engine::activeBlocks(std::size_t i, int current, const double* bins,
                         const std::vector<int>& sizes, const CandidateMeans& shared,
                         std::vector<ActiveBlock>& active, std::size_t& count) const {
    const std::size_t kr = std::size_t(K) * R, k = K, kk = k * k;
    const double* out = bins;
    const double* in = out + kr;
    const int m = layout.unitMode[i];
    const std::size_t modeAt = m * kr;
    active.resize(kr);
    count = 0;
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
    return rowsOnly ? 0 : columnsOnly ? 1 : 2;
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
    const std::size_t k = K;
    const int m = layout.unitMode[i];
    std::size_t count;
    const int kind = activeBlocks(i, current, bins, sizes, shared, active, count);
    // A part left out of a block is +0 for every candidate, so adding the
    // other part alone gives its sum with it bit for bit.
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
            const double part = diagonalPart(i, candidate, parts[q], mu, shared);
            if (part < DBL_MAX && (chosen < 0 || part < bestPart)) {
                chosen = candidate;
                bestPart = part;
            }
        }
    }
    return chosen < 0 ? current : chosen;
}

// part plus the diagonal cell's term of unit i in candidate's cluster, as
// chooseCluster adds it.
double Engine::diagonalPart(std::size_t i, int candidate, double part, const Means& mu,
                            const CandidateMeans& shared) const {
    if (diagonal == Ignore) return part;
    const int m = layout.unitMode[i];
    for (std::size_t r = 0; r < R; ++r) {
        if (shared.diagonalZero[m + nModes * r]) continue;
        const double mean =
            diagonal == Same ? mu.block(candidate, candidate, r) : mu.diag(candidate, r);
        const double d = net.self(r, i) - mean;
        part += weight(m, m, r) * (d * d);
    }
    return part;
}

// The part chooseCluster finds for one candidate, bit for bit: its lane of
// a pair adds the terms as one candidate's own sum does.
double Engine::candidatePart(std::size_t i, int current, int candidate, const double* bins,
                             const std::vector<int>& sizes, const Means& mu,
                             const CandidateMeans& shared,
                             std::vector<ActiveBlock>& active) const {
    std::size_t count;
    const int kind = activeBlocks(i, current, bins, sizes, shared, active, count);
    const double* block = mu.block.memptr();
    const std::size_t k = K;
    const double part = kind == 0   ? oneParts<0>(active.data(), count, block, candidate, k)
                        : kind == 1 ? oneParts<1>(active.data(), count, block, candidate, k)
                                    : oneParts<2>(active.data(), count, block, candidate, k);
    return diagonalPart(i, candidate, part, mu, shared);
}

// The expanded form. With n_l the units of cluster l other than i and S
// the sum of i's cells to l, the square-form term of a candidate c is
//   w n_l (mu(c, l) - S / n_l)^2 = w n_l mu(c, l)^2 - 2 w mu(c, l) S + w S^2 / n_l;
// the last term is the same for every candidate and is left out, the first
// adds up to the candidate's total less the one unit of i's own cluster,
// and the middle one is 0 but for the clusters that i's ties reach. A unit
// then costs O(K x clusters reached) instead of O(K x K). The expanded
// form subtracts large terms where the square form adds small ones, so it
// decides a unit only where no rounding of either form can change the
// decision: every term of both is at most w n_l (|mu| + |S / n_l|)^2, which
// adds up to at most 2 (total + sum of w S^2 / n_l) with the diagonal's
// likewise, and each form rounds a known number of times per term. Where
// the best candidate's lead over another is within the sum of their bounds,
// the square form decides (chooseCluster).
ExpandedCosts Engine::expandedCosts(const Means& mu, const CandidateMeans& shared,
                                    const std::vector<int>& sizes) const {
    ExpandedCosts e;
    if (net.dense() || net.squareCostsOnly() || K == 0 || !layout.hasClusters()) return e;
    const std::size_t k = K, kr = k * R;
    e.out.assign(kr * k, 0.0);
    e.in.assign(kr * k, 0.0);
    e.square.assign(k * k, 0.0);
    e.diagMean.assign(kr, 0.0);
    e.diagWeight.assign(kr, 0.0);
    e.diagSquare.assign(k, 0.0);
    double largestWeight = 0.0, largestMean = 0.0;
    bool finite = true;
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t l = 0; l < k; ++l) {
            const int ml = layout.cluMode[l];
            for (std::size_t c = 0; c < k; ++c) {
                const int mc = layout.cluMode[c];
                const double o = mu.block(c, l, r), n = mu.block(l, c, r);
                const double wo = weight(mc, ml, r), wi = weight(ml, mc, r);
                const double go = wo * o, gi = wi * n;
                e.out[(r * k + l) * k + c] = go;
                e.in[(r * k + l) * k + c] = gi;
                e.square[l * k + c] += go * o + gi * n;
                largestWeight = std::max(largestWeight, std::max(wo, wi));
                largestMean = std::max(largestMean, std::fabs(o));
                finite = finite && std::isfinite(go) && std::isfinite(gi) &&
                         std::isfinite(o) && std::isfinite(n);
            }
        }
        if (diagonal == Ignore) continue;
        for (std::size_t c = 0; c < k; ++c) {
            const int mc = layout.cluMode[c];
            if (shared.diagonalZero[mc + nModes * r]) continue;
            const double mean = diagonal == Same ? mu.block(c, c, r) : mu.diag(c, r);
            const double w = weight(mc, mc, r);
            e.diagMean[r * k + c] = mean;
            e.diagWeight[r * k + c] = w;
            e.diagSquare[c] += w * (mean * mean);
            largestMean = std::max(largestMean, std::fabs(mean));
            finite = finite && std::isfinite(mean) && std::isfinite(e.diagSquare[c]);
        }
    }
    for (double q : e.square) finite = finite && std::isfinite(q);
    if (k <= ExpandedCosts::maxLaneClusters) {
        e.lanes = (k + vec4Lanes - 1) / vec4Lanes * vec4Lanes;
        e.outLanes.assign(kr * e.lanes, 0.0);
        e.inLanes.assign(kr * e.lanes, 0.0);
        for (std::size_t at = 0; at < kr; ++at) {
            std::copy_n(e.out.data() + at * k, k, e.outLanes.data() + at * e.lanes);
            std::copy_n(e.in.data() + at * k, k, e.inLanes.data() + at * e.lanes);
        }
    }
    e.positionCluster.resize(kr);
    e.weightOut.resize(nModes * kr);
    e.weightIn.resize(nModes * kr);
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t l = 0; l < k; ++l) {
            e.positionCluster[r * k + l] = int(l);
            for (std::size_t m = 0; m < nModes; ++m) {
                e.weightOut[m * kr + r * k + l] = weight(m, layout.cluMode[l], r);
                e.weightIn[m * kr + r * k + l] = weight(layout.cluMode[l], m, r);
            }
        }
    }
    double largestSelf = 0.0;
    for (std::size_t r = 0; r < R && diagonal != Ignore; ++r) {
        for (std::size_t i = 0; i < N; ++i) {
            largestSelf = std::max(largestSelf, std::fabs(net.self(r, i)));
        }
    }
    if (!finite) return e;
    const double u = DBL_EPSILON / 2;
    // Roundings per term and candidate in the two forms together, doubled
    // for the products of their (1 + u) factors.
    const double roundings = 5.0 * double(kr) + 5.0 * double(R) + 32.0;
    e.kappa = 2.0 * roundings * u;
    // An underflow errs by at most half the smallest subnormal, which the
    // later products of its term multiply by at most the weight times n_l,
    // twice a mean or a sum, or a cell with itself.
    e.tiny = 8.0 * std::numeric_limits<double>::denorm_min() * roundings *
             (1.0 + largestWeight * double(N));
    e.largestFactor = 1.0 + 2.0 * (largestMean + largestSelf);
    e.usable = std::isfinite(e.tiny * e.largestFactor) && std::isfinite(e.kappa);
    sumExpanded(e, sizes);
    return e;
}

// The part of candidate c's rounding bound that is its own: kappa times
// twice its total and diagonal squares, and the drift of its total.
inline double candidateBound(const ExpandedCosts& e, std::size_t c) {
    return e.kappa * 2.0 * (std::fabs(e.total[c]) + e.diagSquare[c]) + e.drift[c];
}

// Every candidate's total summed whole from the sizes.
void Engine::sumExpanded(ExpandedCosts& e, const std::vector<int>& sizes) const {
    const std::size_t k = K;
    e.total.assign(k, 0.0);
    e.drift.assign(k, 0.0);
    e.bound.assign(k, 0.0);
    e.inverse.assign(k, 0.0);
    for (std::size_t l = 0; l < k; ++l) e.inverse[l] = 2.0 / sizes[l];
    for (std::size_t l = 0; l < k; ++l) {
        if (sizes[l] == 0) continue;
        const double n = sizes[l];
        const double* q = e.square.data() + l * k;
        for (std::size_t c = 0; c < k; ++c) e.total[c] += n * q[c];
    }
    for (std::size_t c = 0; c < k; ++c) e.bound[c] = candidateBound(e, c);
}

// A unit has moved from cluster from to to: one term of every total moves,
// with the rounding of the update added to its drift; a total whose drift
// grows past a share of the bound its sum whole has is summed whole again.
void Engine::moveExpanded(ExpandedCosts& e, int from, int to,
                          const std::vector<int>& sizes) const {
    const std::size_t k = K;
    const double u = DBL_EPSILON / 2;
    const double* qFrom = e.square.data() + std::size_t(from) * k;
    const double* qTo = e.square.data() + std::size_t(to) * k;
    bool resum = false;
    e.inverse[from] = 2.0 / sizes[from];
    e.inverse[to] = 2.0 / sizes[to];
    for (std::size_t c = 0; c < k; ++c) {
        e.total[c] += qTo[c] - qFrom[c];
        e.drift[c] += 2.0 * u * (qTo[c] + qFrom[c] + std::fabs(e.total[c]));
        resum = resum || e.drift[c] > 16.0 * double(k) * u * std::fabs(e.total[c]);
        e.bound[c] = candidateBound(e, c);
    }
    if (resum) sumExpanded(e, sizes);
}

// The candidate of unit i's mode with the lowest cost in the expanded form
// when its lead is beyond every rounding bound, else -1 (the square form is
// to decide). cost: room for K costs. With lead, and a candidate chosen: a
// lower bound of the exact lead of its cost over every other candidate's
// (their costs in exact arithmetic from the same sums and means), its
// rounding bounds and that of the subtraction taken off.
int Engine::expandedChoice(std::size_t i, int current, const UnitBins& bins,
                           const std::vector<int>& sizes, const ExpandedCosts& e,
                           std::vector<double>& cost, double* lead) const {
    const std::size_t k = K, kr = k * R;
    const double* out = bins.sums.data();
    const double* in = out + kr;
    const int m = layout.unitMode[i];
    const int first = layout.cluFirst[m], end = layout.cluFirst[m + 1];
    if (first >= end) return -1;
    double* f = cost.data();
    const double* own = e.square.data() + std::size_t(current) * k;
    // The shared term w S^2 / n_l, and the largest sum, for the bounds.
    double spread = 0.0, largestSum = 0.0;
    const double* wOut = e.weightOut.data() + std::size_t(m) * kr;
    const double* wIn = e.weightIn.data() + std::size_t(m) * kr;
    if (e.lanes) {
        // Every cluster side by side (those of other modes and the padding
        // too, which nothing below reads).
        for (std::size_t c = 0; c < k; ++c) f[c] = e.total[c] - own[c];
        std::fill(f + k, f + e.lanes, 0.0);
        LaneCosts t = {bins.reached.data(), bins.nReached, e.positionCluster.data(),
                       sizes.data(), current, out, in, wOut, wIn, e.inverse.data(),
                       e.outLanes.data(), e.inLanes.data(), f, 0.0, 0.0};
        laneCosts(net.portableLanes())(t, e.lanes);
        spread = t.spread;
        largestSum = t.largestSum;
    } else {
        for (int c = first; c < end; ++c) f[c] = e.total[c] - own[c];
        for (std::size_t t = 0; t < bins.nReached; ++t) {
            const std::size_t at = bins.reached[t];
            const int l = e.positionCluster[at];
            if (sizes[l] == (l == current ? 1 : 0)) continue;
            const double so = out[at], si = in[at];
            // 2 / sizes[l] is at least 1 / n_l wherever n_l is not 0.
            spread += (wOut[at] * (so * so) + wIn[at] * (si * si)) * e.inverse[l];
            largestSum = std::max(largestSum, std::max(std::fabs(so), std::fabs(si)));
            const double* go = e.out.data() + at * k;
            const double* gi = e.in.data() + at * k;
            int c = first;
            for (; c + 1 < end; c += 2) {
                const Vec2 t = loadPair(go + c) * so + loadPair(gi + c) * si;
                storePair(f + c, loadPair(f + c) - (t + t));
            }
            for (; c < end; ++c) {
                const double t = go[c] * so + gi[c] * si;
                f[c] -= t + t;
            }
        }
    }
    double selfSquare = 0.0;
    if (diagonal != Ignore) {
        for (std::size_t r = 0; r < R; ++r) {
            const double x = net.self(r, i);
            const double* mean = e.diagMean.data() + r * k;
            const double* w = e.diagWeight.data() + r * k;
            double wx = 0.0;
            for (int c = first; c < end; ++c) {
                const double d = x - mean[c];
                f[c] += w[c] * (d * d);
                wx = std::max(wx, w[c]);
            }
            selfSquare += wx * (x * x);
        }
    }
    // The lowest cost, the first of equal ones (a NaN is never below).
    int best = first;
    double lowest = f[first];
    for (int c = first + 1; c < end; ++c) {
        const bool below = f[c] < lowest;
        lowest = below ? f[c] : lowest;
        best = below ? c : best;
    }
    // Each candidate's bound: its own part (e.bound) and one all share.
    const double common = e.kappa * 2.0 * (spread + selfSquare) +
                          e.tiny * (e.largestFactor + 2.0 * largestSum);
    const double top = lowest + e.bound[best] + 2.0 * common;
    if (!(top < 1e300)) return -1;
    // Every other candidate above it by more than both bounds (not so
    // where a cost is NaN).
    bool clear = true;
    for (int c = first; c < end; ++c) clear &= (c == best) | (f[c] - e.bound[c] > top);
    if (clear && lead) {
        const double infinity = std::numeric_limits<double>::infinity();
        double second = infinity, largestBound = 0.0;
        for (int c = first; c < end; ++c) {
            if (c == best) continue;
            second = std::min(second, f[c] - e.bound[c]);
            largestBound = std::max(largestBound, e.bound[c]);
        }
        const double u = DBL_EPSILON / 2;
        *lead = second < infinity
                    ? (second - top) - 8.0 * u * (std::fabs(second) + std::fabs(top) + largestBound)
                    : infinity;
    }
    return clear ? best : -1;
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
// The units the expanded form decided have their part found here, in the
// square form, as chooseCluster would have found it.
std::vector<double> Engine::unitCosts(const int* clu0, const int* clu,
                                      const std::vector<double>& parts,
                                      const std::vector<char>& decided,
                                      const std::vector<bool>& modeNeeds, const Means& mu,
                                      const CandidateMeans& shared) const {
    std::vector<double> unitCf(N, 0.0);
    UnitBins bins(std::size_t(K) * R, true,
                  !net.dense() && std::size_t(K) * R <= everyPositionMost);
    std::vector<int> sizes(K, 0), labels(2 * N);
    std::vector<ActiveBlock> active;
    for (std::size_t u = 0; u < N; ++u) {
        sizes[clu0[u]] += 1;
        labels[2 * u] = clu0[u];
        labels[2 * u + 1] = clu[u];
    }
    // A walk along every unit's row of a dense network reads its cells N
    // apart: where the tables fit (so do these sums, half their size), the
    // row sums are made down the columns for all units at once.
    const std::vector<double> rows =
        useTables ? denseRowSums(clu0, clu) : std::vector<double>();
    // With them, the units the pass moved, in one list by ascending unit.
    MovesByMode moved(1);
    if (useTables) {
        for (std::size_t u = 0; u < N; ++u) {
            if (clu0[u] != clu[u]) moved[0].push_back({u, clu0[u], clu[u]});
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (modeNeeds[layout.unitMode[i]]) {
            checkInterruptAt<summedUnitsPerCheck>(i);
            if (useTables) denseCostSums(i, labels.data(), moved[0], rows.data(), bins);
            else unitSums(i, labels.data(), true, true, bins);
            const double* sums = bins.sums.data();
            double part = parts[i];
            if (!decided.empty() && decided[i]) {
                part = candidatePart(i, clu0[i], clu[i], sums, sizes, mu, shared, active);
            }
            unitCf[i] = part < DBL_MAX ? sharedCost(i, clu0[i], sums, sizes) + part : DBL_MAX;
        }
        sizes[clu0[i]] -= 1;
        sizes[clu[i]] += 1;
    }
    return unitCf;
}

// How far the costs of a unit whose sums have not changed can have moved
// since its last costing (at the same place of the last pass), from the
// change of the block means between the last pass and this one and of the
// cluster sizes by the moves made since, and what its lead must still
// exceed for the square form to keep it. With T_c the sum over the clusters
// l of n_l q(l, c) (the units of l other than the one costed), g the
// weights times the means and S the unit's sums, a candidate's exact cost
// less what all share is
//   T_c - 2 sum_l g(c, l) S_l + its diagonal term.
// T_c is the total of the expanded form less one q: it moves by at most
// the change of the totals between the starts of the unit's block in the
// two passes, one largest q for every move made in the block before the
// unit in either pass and one for the unit's own term, and their rounding
// bounds; the middle part by at most 2 max |dg| sum |S|, sum |S| at most
// the unit's mass; the diagonal term by w |d1 - d0| (2 |x| + |d0| + |d1|).
// A unit keeps its cluster where its lead less twice that exceeds the
// rounding bounds of the pass's forms for its sums (their common part
// taken at its largest for that mass), with a cost far below overflow.
struct Engine::SkipBounds {
    double perMass = 0.0, diagFixed = 0.0, largestQ = 0.0;
    std::vector<double> perSelf;
    double largestWeight = 0.0, largestCost = 0.0;
};

// Whether this pass may skip units, with its bounds: the last pass kept its
// records for the partition this one starts from, and both passes' tables
// are finite.
bool Engine::prepareSkip(const int* clu, const ExpandedCosts& e, SkipBounds& b) {
    if (!skip.ready || !e.usable || !std::equal(skip.after.begin(), skip.after.end(), clu)) {
        return false;
    }
    const std::size_t k = K;
    const double u = DBL_EPSILON / 2;
    double largestG = 0.0, changeG = 0.0;
    for (std::size_t t = 0; t < e.out.size(); ++t) {
        changeG = std::max(changeG, std::max(std::fabs(e.out[t] - skip.out[t]),
                                             std::fabs(e.in[t] - skip.in[t])));
        largestG = std::max(largestG, std::max(std::max(std::fabs(e.out[t]), std::fabs(e.in[t])),
                                               std::max(std::fabs(skip.out[t]),
                                                        std::fabs(skip.in[t]))));
    }
    b.largestQ = 0.0;
    for (std::size_t t = 0; t < k * k; ++t) {
        b.largestQ = std::max(b.largestQ, std::max(e.square[t], skip.square[t]));
    }
    // The diagonal term's change.
    b.perSelf.assign(R, 0.0);
    b.diagFixed = 0.0;
    if (diagonal != Ignore) {
        for (std::size_t c = 0; c < k; ++c) {
            double part = 0.0;
            for (std::size_t r = 0; r < R; ++r) {
                const std::size_t at = r * k + c;
                const double w = e.diagWeight[at];
                if (w != skip.diagWeight[at]) return false;
                const double d1 = e.diagMean[at], d0 = skip.diagMean[at];
                const double a = w * std::fabs(d1 - d0);
                b.perSelf[r] = std::max(b.perSelf[r], 2.0 * a);
                part += a * (std::fabs(d0) + std::fabs(d1));
            }
            b.diagFixed = std::max(b.diagFixed, part);
        }
    }
    // g rounds once from the weight and mean it is made of.
    b.perMass = 2.0 * (changeG + 4.0 * u * largestG);
    b.largestWeight = 0.0;
    for (double w : e.weightOut) b.largestWeight = std::max(b.largestWeight, w);
    for (double w : e.weightIn) b.largestWeight = std::max(b.largestWeight, w);
    b.largestCost = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
        b.largestCost = std::max(b.largestCost, std::fabs(e.total[c]) + e.diagSquare[c]);
    }
    return std::isfinite(b.perMass) && std::isfinite(b.diagFixed) && std::isfinite(b.largestQ) &&
           std::isfinite(b.largestCost);
}

// Unit u has moved: the sums by cluster of every unit it has a tie to or
// from are others now.
void Engine::markNeighbours(std::size_t u) {
    char* dirty = skip.dirty.data();
    for (std::size_t r = 0; r < R; ++r) {
        const SparseRelation& rel = net.relation(r);
        for (int at = rel.rowPtr[u]; at < rel.rowPtr[u + 1]; ++at) dirty[rel.colIdx[at]] = 1;
        for (int at = rel.colPtr[u]; at < rel.colPtr[u + 1]; ++at) dirty[rel.rowIdx[at]] = 1;
    }
}

// After a pass with its records kept: the partition it leaves, its tables
// and its blocks' records, for the next pass.
void Engine::keepSkipRecords(const int* clu, const ExpandedCosts& e, SkipRecords& blocks) {
    skip.after.assign(clu, clu + N);
    skip.out = e.out;
    skip.in = e.in;
    skip.square = e.square;
    skip.diagMean = e.diagMean;
    skip.diagWeight = e.diagWeight;
    skip.blockTotals.swap(blocks.blockTotals);
    skip.blockBound.swap(blocks.blockBound);
    skip.blockMoves.swap(blocks.blockMoves);
    skip.ready = true;
}

// Units in order, each written at once so that later units see it, the
// block means held fixed; then the repair of empty clusters. Over a sparse
// network the expanded form decides the units whose decision its rounding
// cannot change, the square form the others. In a run that keeps its
// records (skipSettledUnits()), a unit none of whose ties' other ends has
// moved since its last costing, and whose lead then exceeds how far the
// means and sizes can have moved its costs (SkipBounds), keeps its cluster
// without being costed: the square form would keep it there too.
void Engine::pass(int* clu, const Means& mu) {
    if (useTables) buildTables(clu, nullptr);
    const std::vector<int> clu0(clu, clu + N);
    std::vector<int> sizes(K, 0);
    for (std::size_t u = 0; u < N; ++u) sizes[clu[u]] += 1;
    std::vector<double> parts(N, 0.0), cost(K + ExpandedCosts::maxLaneClusters, 0.0);
    UnitBins bins(std::size_t(K) * R, false,
                  !net.dense() && std::size_t(K) * R <= everyPositionMost);
    // The labels as one byte each where every cluster fits in one.
    const bool narrow = !net.dense() && K <= 256;
    std::vector<int> labels(narrow ? 0 : 2 * N);
    std::vector<std::uint8_t> bytes(narrow ? 2 * N : 0);
    for (std::size_t u = 0; u < N; ++u) {
        if (narrow) bytes[2 * u] = bytes[2 * u + 1] = std::uint8_t(clu[u]);
        else labels[2 * u] = labels[2 * u + 1] = clu[u];
    }
    const bool prefetching =
        !net.dense() && 2 * N * (narrow ? sizeof(std::uint8_t) : sizeof(int)) > prefetchLabelBytes;
    std::vector<ActiveBlock> active;
    MovesByMode moves(nModes);
    const CandidateMeans shared = candidateMeans(mu);
    ExpandedCosts expanded = expandedCosts(mu, shared, sizes);
    std::vector<char> decided(expanded.usable ? N : 0, 0);
    // The records: kept where the expanded form is usable; read where the
    // last pass kept them for this partition.
    const bool tracking = skipping && expanded.usable;
    const double infinity = std::numeric_limits<double>::infinity();
    const std::size_t blockUnits = SkipRecords::blockUnits, k = K;
    SkipRecords blocks;
    if (tracking) {
        if (skip.dirty.size() != N) {
            skip.dirty.assign(N, 1);
            skip.lead.assign(N, -infinity);
            skip.mass.assign(N, 0.0);
            for (std::size_t r = 0; r < R; ++r) {
                for (std::size_t u = 0; u < N; ++u) {
                    double& m = skip.mass[u];
                    net.rowTies(r, u, [&](std::size_t, double x) { m += std::fabs(x); });
                    net.colTies(r, u, [&](std::size_t, double x) { m += std::fabs(x); });
                }
            }
        }
        const std::size_t nBlocks = (N + blockUnits - 1) / blockUnits;
        blocks.blockTotals.assign(nBlocks * k, 0.0);
        blocks.blockBound.assign(nBlocks, 0.0);
        blocks.blockMoves.assign(nBlocks, 0);
    }
    SkipBounds sb;
    const bool skipUnits = tracking && prepareSkip(clu, expanded, sb);
    if (!tracking) skip.ready = false;
    auto largestBound = [&] {
        double b = 0.0;
        for (double x : expanded.bound) b = std::max(b, x);
        return b;
    };
    double boundNow = 0.0, blockDrift = infinity;
    std::size_t blockAt = 0;
    const double u = DBL_EPSILON / 2;
    // Whether unit v is to be costed (for the prefetch only).
    auto costed = [&](std::size_t v) {
        return !skipUnits || skip.dirty[v] || !(skip.lead[v] > 0);
    };
    bool moved = false;
    for (std::size_t i = 0; i < N; ++i) {
        checkInterruptAt<summedUnitsPerCheck>(i);
        const int current = clu[i];
        if (tracking && i % blockUnits == 0) {
            // The block's records, and how far the totals have moved since
            // the block's start in the last pass.
            blockAt = i / blockUnits;
            boundNow = largestBound();
            std::copy(expanded.total.begin(), expanded.total.end(),
                      blocks.blockTotals.begin() + blockAt * k);
            blocks.blockBound[blockAt] = boundNow;
            if (skipUnits) {
                const double* last = skip.blockTotals.data() + blockAt * k;
                double change = 0.0;
                for (std::size_t c = 0; c < k; ++c) {
                    change = std::max(change, std::fabs(expanded.total[c] - last[c]));
                }
                blockDrift = change + 2.0 * std::max(boundNow, skip.blockBound[blockAt]) +
                             sb.largestQ * double(skip.blockMoves[blockAt] + 1) + sb.diagFixed;
            }
        }
        if (skipUnits && !skip.dirty[i]) {
            const double mass = skip.mass[i];
            double drift = blockDrift + sb.largestQ * double(blocks.blockMoves[blockAt]) +
                           sb.perMass * mass;
            double selfSquare = 0.0;
            if (diagonal != Ignore) {
                for (std::size_t r = 0; r < R; ++r) {
                    const double x = net.self(r, i);
                    drift += sb.perSelf[r] * std::fabs(x);
                    selfSquare += x * x;
                }
            }
            const double change = 2.0 * drift * (1.0 + 1e-6);
            const double spread = 2.0 * sb.largestWeight * (mass * mass) +
                                  sb.largestWeight * selfSquare;
            const double common = expanded.kappa * 2.0 * spread +
                                  expanded.tiny * (expanded.largestFactor + 2.0 * mass);
            const double need = 2.0 * boundNow + 2.0 * common;
            const double lead = skip.lead[i] - change;
            const double kept = lead - 4.0 * u * (std::fabs(lead) + change);
            if (kept > need && sb.largestCost + spread < 1e290) {
                decided[i] = 1;
                skip.lead[i] = kept;
                continue;
            }
        }
        if (prefetching && i + prefetchUnits < N && costed(i + prefetchUnits)) {
            if (narrow) prefetchTies(i + prefetchUnits, bytes.data());
            else prefetchTies(i + prefetchUnits, labels.data());
        }
        if (narrow) unitSums(i, bytes.data(), moved, false, bins, &moves);
        else unitSums(i, labels.data(), moved, false, bins, &moves);
        int chosen = -1;
        double lead = -infinity;
        if (expanded.usable) {
            chosen = expandedChoice(i, current, bins, sizes, expanded, cost,
                                    tracking ? &lead : nullptr);
            decided[i] = chosen >= 0;
        }
        if (chosen < 0) {
            chosen = chooseCluster(i, current, bins.sums.data(), sizes, mu, shared, parts[i],
                                   active);
            lead = -infinity;
        }
        if (tracking) {
            skip.dirty[i] = 0;
            skip.lead[i] = lead;
        }
        if (chosen == current) continue;
        sizes[current] -= 1;
        sizes[chosen] += 1;
        clu[i] = chosen;
        if (narrow) bytes[2 * i + 1] = std::uint8_t(chosen);
        else labels[2 * i + 1] = chosen;
        moved = true;
        if (expanded.usable) moveExpanded(expanded, current, chosen, sizes);
        if (tracking) {
            blocks.blockMoves[blockAt] += 1;
            markNeighbours(i);
            if (skipUnits) boundNow = std::max(boundNow, largestBound());
        }
        if (useTables) {
            moveInTables(i, current, chosen);
            moves[layout.unitMode[i]].push_back({i, current, chosen});
        }
    }
    if (tracking) keepSkipRecords(clu, expanded, blocks);
    // The unit costs are needed only where a cluster was left empty.
    std::vector<bool> modeNeeds(nModes, false);
    bool anyNeeds = false;
    for (std::size_t m = 0; m < nModes; ++m) {
        for (int c = layout.cluFirst[m]; c < layout.cluFirst[m + 1]; ++c) {
            if (sizes[c] == 0) modeNeeds[m] = anyNeeds = true;
        }
    }
    if (!anyNeeds) return;
    // The repair moves units that no record follows: the next pass costs
    // every unit.
    skip.ready = false;
    std::vector<double> unitCf =
        unitCosts(clu0.data(), clu, parts, decided, modeNeeds, mu, shared);
    repairEmptyClusters(clu, unitCf, sizes, layout);
}

}  // namespace sums
