// The block-sums engine's working parts, shared by its stages: the engine
// (its block sums, means and criterion in sumsBlocks.cpp, its dense tables in
// sumsTables.cpp, its pass and costs in sumsPass.cpp) and the records they
// hand each other. Its entries, which set a call up and run it, are in
// sumsEntries.cpp; the network it reads in sumsNetwork.h.
//
// Sums and their order. For unit i and cluster l, the row sum out(i, l) is
// the sum of the cells from i to the other units of l, added by ascending
// unit; in(i, l) the same for the cells to i (sqOut, sqIn: the sums of their
// squares, for the unit costs the repair reads). A missing cell of a sparse
// network is 0 and adds nothing, so the dense and the sparse form of a
// network give the same sums bit for bit. Block sums add the row sums of
// their units by ascending unit, with compensated (Neumaier) addition: a
// block mean then carries the rounding of its row sums only. The criterion
// is formed the same way from the cells that are not 0, each compared with
// its mean, and adds (cells - nonzero cells) x mean^2 per block for the
// rest: every term is a square, so nothing cancels, whereas SS - 2 mu S + n
// mu^2 from running sums would lose every digit that the block's spread is
// smaller than its mean.
#ifndef TAVIK_SUMSENGINE_H
#define TAVIK_SUMSENGINE_H

#include "lanes.h"
#include "modes.h"
#include "sumsNetwork.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// A step of the engine that its callers have inlined into them.
#define TAVIK_STEP inline __attribute__((always_inline))

// Hidden from outside the library where the platform has such symbols:
// calls between its files go straight to the engine's functions, never
// through the symbol table.
#if defined(__GNUC__) && !defined(_WIN32)
#define TAVIK_HIDDEN __attribute__((visibility("hidden")))
#else
#define TAVIK_HIDDEN
#endif

namespace TAVIK_HIDDEN sums {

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

// The modes and clusters of a call, checked against the network, with the
// network's units and relations and the number of clusters.
struct Layout : Modes {
    std::size_t N = 0, R = 0;
    int K = 0;
};

// Block means K x K x R and, under seperate, diagonal means K x R.
struct Means {
    arma::cube block;
    arma::mat diag;
};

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
    // After a build: the sums of clu when built too, and its criterion
    // terms against means when given.
    void recordBuilt(const int* clu, bool sumsToo, const arma::cube* means) {
        if (sumsToo) {
            sumsOf.assign(clu, clu + N);
            stale = false;
        }
        if (means) {
            critOf.assign(clu, clu + N);
            critMeans.assign(means->begin(), means->end());
            critBuilt = true;
        }
    }
};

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

// A unit's sums by cluster (see Engine::unitSums) with the positions
// r K + l that its ties reached in either direction, the only ones not 0
// and so the only ones cleared for the next unit; and the ties of units
// that the pass has moved, which are moved in the sums once all are in.
struct UnitBins {
    struct Shift {
        double* sums;
        double* squares;
        int from, to;
        double x;
    };
    std::vector<double> sums;
    // The first nReached entries of reached are the positions reached.
    std::vector<std::size_t> reached;
    std::size_t nReached = 0;
    std::vector<char> isReached;
    std::vector<Shift> shifts;
    bool clear = false;
    // With everyPosition (a sparse network with few positions), every
    // position counts as reached, whatever the ties: reached lists them all
    // and nothing notes them; a position no tie reached holds sums of +0,
    // which add and subtract nothing where they are read.
    bool everyPosition = false;
    UnitBins(std::size_t positions, bool squares, bool every = false)
        : sums((squares ? 4 : 2) * positions, 0.0), reached(positions + 1, 0),
          isReached(positions, 0), everyPosition(every) {
        if (every) {
            for (std::size_t at = 0; at < positions; ++at) reached[at] = at;
            nReached = positions;
        }
    }
    // Notes position at as reached, without a branch on whether it was.
    void reach(std::size_t at) {
        reached[nReached] = at;
        nReached += !isReached[at];
        isReached[at] = 1;
    }
};

// The expanded form of the candidates' costs in a pass over a sparse
// network (sumsPass.cpp): for relation r, cluster l and candidate c at
// (r K + l) K + c, the weight of the candidate's mode to l's times the mean
// of the block (c, l, r) (out), and of l's mode to the candidate's times
// the mean of (l, c, r) (in); at l K + c, the sum over relations of each
// weight times its mean squared; per candidate, total: the sum over the
// clusters l of n_l times that, as the pass's cluster sizes stand, with
// drift, a bound of the rounding that its updates have added since it was
// last summed whole. Under a diagonal option, the diagonal cell's mean and
// weight of every candidate and relation at r K + c (weight 0 where the
// term is +0 for every candidate), and the sum of weight x mean^2 by
// candidate. usable: every product finite, so that a unit may be decided
// here; otherwise the whole pass costs in the square form.
struct ExpandedCosts {
    bool usable = false;
    std::vector<double> out, in, square, total, drift, bound, diagMean, diagWeight,
        diagSquare;
    // For the bounds: 2 / n_l by cluster (infinite for an empty one), the
    // cluster of every position r K + l, and the weights of the cells from
    // and to the units of mode m at m K R + r K + l.
    std::vector<double> inverse, weightOut, weightIn;
    std::vector<int> positionCluster;
    // Where K is at most maxLaneClusters: lanes, K rounded up to whole
    // vectors of four, and out and in again with that stride (position at
    // at lanes, 0 in the padding), for the candidates' costs side by side.
    static const std::size_t maxLaneClusters = 16;
    std::size_t lanes = 0;
    std::vector<double> outLanes, inLanes;
    // Rounding bounds: kappa times the size of a candidate's terms, plus
    // tiny times the largest factor a unit's sums bring (underflow); bound
    // is the part of a candidate's bound that no unit changes.
    double kappa = 0.0, tiny = 0.0, largestFactor = 0.0;
};

// What a clustering run's passes over a sparse network keep of each other,
// so that a pass can keep a unit in its cluster without costing it where
// its choice cannot have changed. For every unit: whether a unit it has a
// tie to or from has moved since it was last costed (its sums by cluster
// are then others), a lower bound of the exact lead of its cluster over
// every other candidate at that time (-infinity where none is known), and
// the count of moves made until then (the cluster sizes changed at most
// that often since). With the last pass's expanded tables (how far the
// block means moved since) and the partition it left, which the next pass
// must start from; the sum of the absolute values of every unit's ties
// other than with itself bounds its sums by cluster. Units are visited in
// blocks of blockUnits: at the start of each block of the last pass, the
// candidates' totals of the expanded form and their largest rounding bound,
// and the moves that pass made within the block.
struct SkipRecords {
    static const std::size_t blockUnits = 256;
    bool ready = false;
    std::vector<int> after;
    std::vector<char> dirty;
    std::vector<double> lead, mass;
    std::vector<double> out, in, square, diagMean, diagWeight;
    std::vector<double> blockTotals, blockBound;
    std::vector<std::size_t> blockMoves;
};

class Engine {
public:
    // The engine of one call: the network, modes and weights (NULL for the
    // block means, which read none) stay the caller's and must outlive it.
    // Keeps the dense tables when the network is dense, allows them and
    // they fit their budget.
    Engine(const SumsNetwork& net, const Layout& layout, const ModeWeights* weights,
           Diagonale diagonal);

    // Block sums of clu and, with prior means, its criterion against them.
    void sweep(const int* clu, const Means* prior, BlockSums& sums);
    // The means of clu from its block sums, bounded as bounds say.
    void means(const int* clu, const BlockSums& sums, const Bounds& bounds, Means& out);
    double criterion(const int* clu, const Means& prior);
    // Passes clu in place.
    void pass(int* clu, const Means& mu);
    // From now on each pass over a sparse network keeps what the next one
    // needs to skip the units whose choice cannot change (unless the
    // network says not to); the choices stay the same.
    void skipSettledUnits() { skipping = !net.dense() && net.skipsUnits(); }
    // The dense tables where they hold the sums of clu (out and in, at
    // DenseTables::at), else NULL.
    const DenseTables* tablesOf(const int* clu) const {
        return useTables && tables.hold(clu) ? &tables : nullptr;
    }

private:
    double weight(int a, int b, std::size_t r) const { return (*weights)(a, b, r); }
    bool holdsCells(std::size_t a, std::size_t b, std::size_t r) const {
        return blockCells[a + nModes * (b + nModes * r)] != 0;
    }
    // Units of the modes whose cells to mode b's units are not all 0, and
    // clusters of the modes that mode a's units have such cells to, in
    // relation r.
    const std::vector<Span>& rowsInto(std::size_t b, std::size_t r) const {
        return rowSpans[b + nModes * r];
    }
    const std::vector<Span>& clustersFrom(std::size_t a, std::size_t r) const {
        return clusterSpans[a + nModes * r];
    }

    // The stages' own steps, each defined and used in its stage's file only
    // (named below) and folded into its callers there (TAVIK_STEP), as the
    // compiler did while the engine was one file: several are the inner
    // steps of a pass, called once a unit.

    // Block sums, means and criterion (sumsBlocks.cpp).
    TAVIK_STEP void findBlockCells();
    TAVIK_STEP void findSelfScale();
    TAVIK_STEP void startSums(const int* clu, bool withCriterion, BlockSums& sums) const;
    TAVIK_STEP void addUnitRow(std::size_t i, int k, std::size_t r, const double* out,
                               const double* nonzero, const double* crit,
                               const Means* prior, BlockSums& sums) const;
    TAVIK_STEP void addZeroCells(const Means& prior, BlockSums& sums) const;
    TAVIK_STEP const std::vector<double>& relationMeans();
    TAVIK_STEP int standInMode(const int* clu, int k, std::vector<int>& firstUnit) const;

    // The dense tables (sumsTables.cpp).
    bool allocateTables();
    void buildTables(const int* clu, const Means* prior);
    TAVIK_STEP void clearTables(const int* clu, bool sumsToo, const Means* prior);
    TAVIK_STEP void storeColumnSums(const int* clu, std::size_t r, std::size_t j0,
                                    std::size_t width, const double* binSum,
                                    const double* binCount);
    TAVIK_STEP void addColumnRuns(const double* const* column, const int* clu,
                                  std::size_t r, std::size_t first, std::size_t end,
                                  std::size_t j0, std::size_t width, bool sumsToo,
                                  const Means* prior, const double* cellsEnd);
    void moveInTables(std::size_t u, int from, int to);

    // The pass and the costs of its candidates (sumsPass.cpp).
    // labels: int, or std::uint8_t over a sparse network of at most 256
    // clusters (a quarter of the memory its scattered reads touch).
    template <typename Label>
    inline void unitSums(std::size_t i, const Label* labels, bool moved, bool squares,
                         UnitBins& bins, const MovesByMode* moves = nullptr) const;
    // Dense only: every unit's row sums and their squares as unitSums makes
    // them for the unit costs, all units at once (see sumsPass.cpp).
    TAVIK_STEP std::vector<double> denseRowSums(const int* clu0, const int* clu) const;
    std::size_t denseRowAt(std::size_t r, std::size_t part, std::size_t l, std::size_t i) const {
        return ((2 * r + part) * K + l) * N + i;
    }
    TAVIK_STEP void denseCostSums(std::size_t i, const int* labels, const std::vector<Move>& moved,
                                  const double* rowSums, UnitBins& bins) const;
    template <typename Label, bool reaching>
    TAVIK_STEP void sparseSums(std::size_t i, const Label* labels, bool moved, bool squares,
                               UnitBins& bins) const;
    template <typename Label>
    TAVIK_STEP void prefetchTies(std::size_t u, const Label* labels) const;
    TAVIK_STEP void tableSums(std::size_t i, std::vector<double>& bins,
                              const MovesByMode* moves) const;
    TAVIK_STEP CandidateMeans candidateMeans(const Means& mu) const;
    TAVIK_STEP int activeBlocks(std::size_t i, int current, const double* bins,
                                const std::vector<int>& sizes, const CandidateMeans& shared,
                                std::vector<ActiveBlock>& active, std::size_t& count) const;
    TAVIK_STEP int chooseCluster(std::size_t i, int current, const double* bins,
                                 const std::vector<int>& sizes, const Means& mu,
                                 const CandidateMeans& shared, double& bestPart,
                                 std::vector<ActiveBlock>& active) const;
    TAVIK_STEP double sharedCost(std::size_t i, int current, const double* bins,
                                 const std::vector<int>& sizes) const;
    TAVIK_STEP double diagonalPart(std::size_t i, int candidate, double part, const Means& mu,
                                   const CandidateMeans& shared) const;
    TAVIK_STEP double candidatePart(std::size_t i, int current, int candidate,
                                    const double* bins, const std::vector<int>& sizes,
                                    const Means& mu, const CandidateMeans& shared,
                                    std::vector<ActiveBlock>& active) const;
    TAVIK_STEP ExpandedCosts expandedCosts(const Means& mu, const CandidateMeans& shared,
                                           const std::vector<int>& sizes) const;
    TAVIK_STEP void sumExpanded(ExpandedCosts& e, const std::vector<int>& sizes) const;
    TAVIK_STEP void moveExpanded(ExpandedCosts& e, int from, int to,
                                 const std::vector<int>& sizes) const;
    TAVIK_STEP int expandedChoice(std::size_t i, int current, const UnitBins& bins,
                                  const std::vector<int>& sizes, const ExpandedCosts& e,
                                  std::vector<double>& cost, double* lead) const;
    struct SkipBounds;
    TAVIK_STEP bool prepareSkip(const int* clu, const ExpandedCosts& e, SkipBounds& b);
    TAVIK_STEP void keepSkipRecords(const int* clu, const ExpandedCosts& e,
                                    SkipRecords& blocks);
    TAVIK_STEP void markNeighbours(std::size_t u);
    TAVIK_STEP std::vector<double> unitCosts(const int* clu0, const int* clu,
                                             const std::vector<double>& parts,
                                             const std::vector<char>& decided,
                                             const std::vector<bool>& modeNeeds,
                                             const Means& mu,
                                             const CandidateMeans& shared) const;

    const SumsNetwork& net;
    const Layout& layout;
    const ModeWeights* weights;
    Diagonale diagonal;
    int K;
    std::size_t N, R, nModes;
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
    bool skipping = false;
    SkipRecords skip;
};

}  // namespace sums

#endif
