// The exact routines' reassignment of every unit to its best cluster within
// its own mode: the checks of the modes it relies on, the checked and the
// fast sweep of a unit's candidates, and the pass with its repair.
#include "clustering.h"
#include "lanes.h"
#include "memory.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <cstdint>
#include <vector>

int belongsTo(const int& x, const Rcpp::IntegerVector& v) {
    for (R_xlen_t i = 0; i < v.size(); ++i) {
        if (v[i] > x) return static_cast<int>(i);
    }
    // No running sum exceeds x: the sum of all of them, NA when one is NA,
    // held at the largest integer rather than wrapped.
    std::int64_t sum = 0;
    for (R_xlen_t i = 0; i < v.size(); ++i) {
        if (v[i] == NA_INTEGER) return NA_INTEGER;
        sum += v[i];
        if (sum > INT32_MAX) return INT32_MAX;
    }
    return static_cast<int>(sum);
}

namespace {

// The requirements on n and nClu that the pass and the repair rely on:
// no negative or NA counts, n adding up to the units of clu, and a number of
// clusters for every mode.
void checkModes(const Rcpp::IntegerVector& clu, const Rcpp::IntegerVector& nClu,
                const Rcpp::IntegerVector& n) {
    checkUnitsAddUp(n, clu.size(), "clu");
    if (nClu.size() < n.size()) {
        // The repair would meet this first, looking up the clusters of the
        // first mode that nClu leaves out.
        throw Rcpp::index_out_of_bounds("Index out of bounds: [index=%i; extent=%i].",
                                        nClu.size(), nClu.size());
    }
    for (R_xlen_t m = 0; m < nClu.size(); ++m) checkClusterCount(nClu, m);
    // Every cluster of a mode must receive a unit of that mode.
    for (R_xlen_t m = 0; m < n.size(); ++m) checkClustersFit(nClu, n, m);
}

// Unit i's share of the criterion if it were in cluster c, every other unit j
// in its current cluster: units ascending, relations ascending within a
// unit, the outgoing cell before the incoming one, the diagonal cell once.
double unitCost(const arma::cube& M, const Rcpp::IntegerVector& clu,
                const arma::cube& weights, const arma::cube& blockMeans,
                const arma::mat& meansByCluDiag, Diagonale diagonal,
                arma::uword i, int c) {
    double sum = 0.0;
    const arma::uword nUnits = clu.size();
    for (arma::uword j = 0; j < nUnits; ++j) {
        if (j != i) {
            const int cj = clu(j);
            for (arma::uword r = 0; r < M.n_slices; ++r) {
                const double out = M(i, j, r) - blockMeans(c, cj, r);
                sum += weights(i, j, r) * (out * out);
                const double in = M(j, i, r) - blockMeans(cj, c, r);
                sum += weights(j, i, r) * (in * in);
            }
        } else if (diagonal == Same || diagonal == Seperate) {
            for (arma::uword r = 0; r < M.n_slices; ++r) {
                const double mean = diagonal == Same ? blockMeans(c, c, r)
                                                     : meansByCluDiag(c, r);
                const double d = M(i, i, r) - mean;
                sum += weights(i, i, r) * (d * d);
            }
        }
    }
    return sum;
}

// Chooses among the candidates' costs: strictly smaller wins, so among equal
// costs the lowest-numbered candidate, and a NaN cost never. A unit with no
// cost below the largest finite double keeps the cluster it has.
inline void choose(const double* costs, int first, int end, int current,
                   int& chosen, double& best) {
    best = DBL_MAX;
    chosen = current;
    for (int c = first; c < end; ++c) {
        if (costs[c - first] < best) {
            best = costs[c - first];
            chosen = c;
        }
    }
}

// The reassignment pass with every element read tested against its extent:
// the path for inputs that may be malformed, whose errors come from the
// first failing read.
void reassignChecked(const arma::cube& M, Rcpp::IntegerVector& clu,
                     const arma::cube& weights, const arma::cube& blockMeans,
                     const Rcpp::IntegerVector& cumNClu, const std::vector<int>& modes,
                     const arma::mat& meansByCluDiag, Diagonale diagonal,
                     std::vector<double>& unitCf, std::vector<int>& cluSizes) {
    const R_xlen_t nUnits = clu.size();
    std::vector<double> costs;
    for (R_xlen_t i = 0; i < nUnits; ++i) {
        checkInterruptAt<sweptUnitsPerCheck>(i);
        const int current = clu(i);
        const int m = belongsTo(current, cumNClu);
        const int first = m > 0 ? cumNClu(m - 1) : 0;
        const int end = cumNClu(m);
        if (m != modes[i] || current < first || current >= end) {
            notOfItsMode(i, modes[i], std::to_string(current));
        }
        costs.assign(end - first, 0.0);
        for (int c = first; c < end; ++c) {
            costs[c - first] = unitCost(M, clu, weights, blockMeans,
                                        meansByCluDiag, diagonal, i, c);
        }
        int chosen;
        double best;
        choose(costs.data(), first, end, current, chosen, best);
        clu(i) = chosen;
        unitCf[i] = best;
        cluSizes[chosen] += 1;
    }
}

// Tables of the block means that the candidates of one mode are costed
// against, laid out so that every candidate's mean sits next to the next
// candidate's: out[(cj * R + r) * P + c] is the mean of the block from
// candidate c to cluster cj, in[...] that of the block from cj to c, and
// diag[r * P + c] the mean a candidate's diagonal cell is compared with. P
// is the number of candidates rounded up to whole vectors; the padding lanes
// hold 0 and their costs are never looked at.
struct ModeTables {
    int first, count, padded;
    std::vector<double> out, in, diag;
};

// A sweep costs up to four vectors of candidates at once: four running sums
// and the loads for them fit in the sixteen vector registers of x86-64, and
// each cell read serves sixteen candidates.
const int maxVectorsPerSweep = 4;

// What a unit's sweep reads: the network and its weights, each as the cube
// and its transposed copy (N x N x R, column-major), and the partition.
struct Sweep {
    const double *M, *MT, *W, *WT;
    arma::uword N, nn, R;
    const int* clu;
    bool diagonalCounts;
};

// Costs unit i in Q * vec4Lanes candidates of a mode at once, each candidate in
// its own vector lane with its own running sum, so that every candidate's
// terms are added in the order of the checked path: units j ascending,
// relations ascending within a unit, the outgoing cell before the incoming
// one, and the diagonal cell once.
template <int Q>
inline __attribute__((always_inline)) void sweepUnit(const Sweep& s,
                                                     const ModeTables& t,
                                                     int offset, arma::uword i,
                                                     double* costs) {
    Vec4 acc[Q];
    for (int q = 0; q < Q; ++q) {
        TAVIK_SPLAT4(zero, 0.0);
        acc[q] = zero;
    }
    const arma::uword base = s.N * i;
    const int P = t.padded;
    for (arma::uword j = 0; j < s.N; ++j) {
        if (j == i) {
            if (!s.diagonalCounts) continue;
            for (arma::uword r = 0; r < s.R; ++r) {
                const arma::uword at = base + i + s.nn * r;
                TAVIK_SPLAT4(x, s.M[at]);
                TAVIK_SPLAT4(w, s.W[at]);
                const double* dm = t.diag.data() + r * P + offset;
                for (int q = 0; q < Q; ++q) {
                    TAVIK_LOAD(Vec4, mean, dm + vec4Lanes * q);
                    const Vec4 d = x - mean;
                    acc[q] += w * (d * d);
                }
            }
            continue;
        }
        const arma::uword cj = s.clu[j];
        for (arma::uword r = 0; r < s.R; ++r) {
            const arma::uword at = base + j + s.nn * r;
            TAVIK_SPLAT4(x, s.MT[at]);
            TAVIK_SPLAT4(wx, s.WT[at]);
            TAVIK_SPLAT4(y, s.M[at]);
            TAVIK_SPLAT4(wy, s.W[at]);
            const double* a = t.out.data() + (cj * s.R + r) * P + offset;
            const double* b = t.in.data() + (cj * s.R + r) * P + offset;
            for (int q = 0; q < Q; ++q) {
                TAVIK_LOAD(Vec4, outMean, a + vec4Lanes * q);
                const Vec4 d = x - outMean;
                acc[q] += wx * (d * d);
                TAVIK_LOAD(Vec4, inMean, b + vec4Lanes * q);
                const Vec4 e = y - inMean;
                acc[q] += wy * (e * e);
            }
        }
    }
    std::memcpy(costs, acc, sizeof acc);
}

// All candidates of unit i's mode, in groups of maxVectorsPerSweep vectors:
// the body of both compiled variants below. A macro rather than an inlined
// function, with which the compiler lays the loop out differently.
#define TAVIK_COST_UNIT_BODY                                                    \
    for (int offset = 0; offset < t.padded; offset += maxVectorsPerSweep * vec4Lanes) { \
        switch (std::min(maxVectorsPerSweep, (t.padded - offset) / vec4Lanes)) {    \
        case 1: sweepUnit<1>(s, t, offset, i, costs + offset); break;           \
        case 2: sweepUnit<2>(s, t, offset, i, costs + offset); break;           \
        case 3: sweepUnit<3>(s, t, offset, i, costs + offset); break;           \
        default: sweepUnit<4>(s, t, offset, i, costs + offset); break;          \
        }                                                                       \
    }

typedef void (*CostUnit)(const Sweep&, const ModeTables&, arma::uword, double*);

void costUnitBaseline(const Sweep& s, const ModeTables& t, arma::uword i,
                      double* costs) {
    TAVIK_COST_UNIT_BODY
}

// On x86-64 the same code compiled for AVX2 too, used when the processor
// has it. AVX2 brings no fused multiply-add, so no sum is contracted there
// either.
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2")))
void costUnitAvx2(const Sweep& s, const ModeTables& t, arma::uword i, double* costs) {
    TAVIK_COST_UNIT_BODY
}

CostUnit chooseCostUnit() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? costUnitAvx2 : costUnitBaseline;
}
#else
CostUnit chooseCostUnit() { return costUnitBaseline; }
#endif

// The tables of the modes that hold units (the first nModes).
std::vector<ModeTables> modeTables(const arma::cube& blockMeans,
                                   const arma::mat& meansByCluDiag,
                                   Diagonale diagonal,
                                   const Rcpp::IntegerVector& cumNClu,
                                   R_xlen_t nModes, arma::uword R) {
    const arma::uword K = blockMeans.n_rows;
    std::vector<ModeTables> tables(nModes);
    for (R_xlen_t m = 0; m < nModes; ++m) {
        ModeTables& t = tables[m];
        t.first = m > 0 ? cumNClu[m - 1] : 0;
        t.count = cumNClu[m] - t.first;
        t.padded = (t.count + vec4Lanes - 1) / vec4Lanes * vec4Lanes;
        // Two tables of K x R x candidates: as large as the block means
        // when the mode holds most clusters.
        const ArrayRequest request("the block means laid out by candidate cluster",
                                   {2, double(K), double(R), double(t.padded)});
        allocating(request, [&] {
            t.out.assign(K * R * t.padded, 0.0);
            t.in.assign(K * R * t.padded, 0.0);
            t.diag.assign(R * t.padded, 0.0);
        });
        for (arma::uword cj = 0; cj < K; ++cj) {
            for (arma::uword r = 0; r < R; ++r) {
                for (int c = 0; c < t.count; ++c) {
                    t.out[(cj * R + r) * t.padded + c] = blockMeans(t.first + c, cj, r);
                    t.in[(cj * R + r) * t.padded + c] = blockMeans(cj, t.first + c, r);
                }
            }
        }
        for (arma::uword r = 0; r < R; ++r) {
            for (int c = 0; c < t.count; ++c) {
                const arma::uword cand = t.first + c;
                t.diag[r * t.padded + c] = diagonal == Seperate ? meansByCluDiag(cand, r)
                                         : diagonal == Same ? blockMeans(cand, cand, r) : 0.0;
            }
        }
    }
    return tables;
}

// True when no read of the pass can fail, so that the sweep may read
// without tests: a square network of the partition's units with its
// transposed copies and weights of its shape, means of K x K x R (and
// K x R under seperate), and every unit in a cluster of its own mode.
bool reassignsFast(const Network& net, const Rcpp::IntegerVector& clu,
                   const arma::cube& blockMeans, const arma::mat& meansByCluDiag,
                   Diagonale diagonal, int K, const Rcpp::IntegerVector& cumNClu,
                   const std::vector<int>& modes) {
    const arma::uword N = clu.size(), R = net.M.n_slices, k = K;
    if (!net.transposed() || net.M.n_rows != N) return false;
    if (blockMeans.n_rows != k || blockMeans.n_cols != k || blockMeans.n_slices != R) {
        return false;
    }
    if (diagonal == Seperate && (meansByCluDiag.n_rows != k || meansByCluDiag.n_cols != R)) {
        return false;
    }
    for (arma::uword u = 0; u < N; ++u) {
        const int c = clu[u], m = modes[u];
        if (m >= cumNClu.size()) return false;
        const int first = m > 0 ? cumNClu[m - 1] : 0;
        if (c < first || c >= cumNClu[m]) return false;
    }
    return true;
}

void reassignFast(const Network& net, Rcpp::IntegerVector& clu,
                  const arma::cube& blockMeans, const arma::mat& meansByCluDiag,
                  Diagonale diagonal, const Rcpp::IntegerVector& cumNClu,
                  R_xlen_t nModes, const std::vector<int>& modes,
                  std::vector<double>& unitCf, std::vector<int>& cluSizes) {
    const arma::uword N = clu.size(), R = net.M.n_slices;
    const std::vector<ModeTables> tables =
        modeTables(blockMeans, meansByCluDiag, diagonal, cumNClu, nModes, R);
    int* cluster = clu.begin();
    const Sweep sweep = {net.M.memptr(), net.MT.memptr(), net.weights.memptr(),
                         net.WT.memptr(), N, N * N, R, cluster,
                         diagonal == Same || diagonal == Seperate};
    static const CostUnit costUnit = chooseCostUnit();
    std::vector<double> costs;
    for (arma::uword i = 0; i < N; ++i) {
        checkInterruptAt<sweptUnitsPerCheck>(i);
        const ModeTables& t = tables[modes[i]];
        costs.resize(t.padded);
        costUnit(sweep, t, i, costs.data());
        int chosen;
        double best;
        choose(costs.data(), t.first, t.first + t.count, cluster[i], chosen, best);
        cluster[i] = chosen;
        unitCf[i] = best;
        cluSizes[chosen] += 1;
    }
}

}  // namespace

void setGroups(const Network& net, Rcpp::IntegerVector& clu, const PartitionMeans& means,
               const Rcpp::IntegerVector& nClu, const Rcpp::IntegerVector& n,
               Diagonale diagonal) {
    const arma::cube& blockMeans = means.blockMeans;
    const arma::mat& meansByCluDiag = means.meansByCluDiag;
    checkModes(clu, nClu, n);
    const int K = totalClusters(nClu);
    const Rcpp::IntegerVector cumNClu = Rcpp::cumsum(nClu);
    Modes spans = unitsOfModes(n);
    addClustersOfModes(nClu, spans);
    const std::vector<int>& modes = spans.unitMode;
    std::vector<double> unitCf(clu.size(), 0.0);
    // Units sit only in the clusters of the modes that n gives, which come
    // first; clusters of further modes in nClu never hold one.
    std::vector<int> cluSizes(spans.cluFirst.back(), 0);

    // Sequential reassignment: clu is written at once, so every later unit
    // is costed with the new clusters of the units before it.
    if (reassignsFast(net, clu, blockMeans, meansByCluDiag, diagonal, K, cumNClu, modes)) {
        reassignFast(net, clu, blockMeans, meansByCluDiag, diagonal, cumNClu, n.size(),
                     modes, unitCf, cluSizes);
    } else {
        reassignChecked(net.M, clu, net.weights, blockMeans, cumNClu, modes,
                        meansByCluDiag, diagonal, unitCf, cluSizes);
    }
    repairEmptyClusters(clu.begin(), unitCf, cluSizes, spans);
}
