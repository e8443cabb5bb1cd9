// The descent by single-unit moves: a unit moves to the cluster of its mode
// that lowers the criterion most, with the block sums and sizes updated for
// the move, while any move lowers it. The clustering loop reassigns every
// unit against block means held fixed for its pass, and its fixed points
// are often not minima under such moves.
//
// The change of the criterion is exact where the cells of a unit with the
// units of its own mode weigh nothing (a two-mode network), the weights are
// the same within every relation and pair of modes and no bounds hold the
// block means; the caller moves only such partitions. With the clusters of
// the other modes fixed, the criterion of a mode's partition is a constant
// less the sum over its clusters a and columns e of c_e T[a, e]^2 / n_a:
// T[a, e] the sum of the cells of cluster a's units with the units of the
// other cluster e, c_e that block's weight over the other cluster's size,
// n_a the size of a. A move of unit i from a to b changes only the terms of
// a and b.
//
// Sums and their order: P[i, e], the sum of unit i's cells with the units of
// column e's cluster, adds them by ascending unit; T[a, e] adds the P[i, e]
// of a's units by ascending unit; every sum over the columns adds them in
// order from 0, in double precision. So the moves are the same on every
// machine, and the dense and the sparse form of a network (whose missing
// cells are 0 and add nothing) give the same moves.
#include "unitMoves.h"
#include "modes.h"
#include "lanes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace {

// The part of the mode's explained sum of squares that a move must gain to
// be made: the gains are differences of terms of that size, whose rounding
// (about 1e-16 of it) must never pass for a gain, so that no rounding can
// make moves cycle.
const double unitMoveTolerance = 1e-11;

// Mode rounds of a descent at most: every move lowers the criterion by more
// than the tolerance, so a descent ends on its own; the cap only bounds a
// pathological run of tiny gains.
const int maxUnitMoveRounds = 1000;

// Moves of one mode's round at most, per unit of the mode, for the same
// reason: rounds of the hard planted networks make fewer moves than the
// mode has units, so the cap never binds on a real descent, and a round can
// never run without end in native code that no interrupt reaches.
const std::int64_t maxMovesPerUnit = 100;

const double minusInfinity = -std::numeric_limits<double>::infinity();

// Mode m's units with the clusters of the other modes: P, units x columns
// (column-major, one column per block and cluster of its other mode that is
// not empty), and each column's coefficient c_e. Sums over the columns run
// down the columns of P for all units at once, each unit's sum still adding
// its columns in order.
struct ModeSums {
    std::size_t units = 0, columns = 0;
    std::vector<double> P;
    std::vector<double> coef;
};

// Block k seen from mode m: whether m's units are its rows (out), its
// relation, the units of m and of the other mode, and the column of P of
// every cluster of the other mode that is not empty (size: its units).
struct BlockView {
    bool out;
    std::size_t r, first, units, otherFirst, otherEnd;
    int cluFirst;
    std::vector<int> size;
    std::vector<std::size_t> column;
    // The sum of unit i (of m, counted from its mode's first) with the
    // units of cluster c (of the other mode, counted from its first).
    double& at(ModeSums& sums, std::size_t i, std::size_t c) const {
        return sums.P[i + units * column[c]];
    }
};

// The view of block k from mode m, with the columns of its clusters and
// their coefficients added to sums (their sums 0).
BlockView blockView(const Modes& modes, const UnitMoveBlocks& blocks, std::size_t k,
                    std::size_t m, const std::vector<int>& clu, ModeSums& sums) {
    BlockView v;
    v.out = static_cast<std::size_t>(blocks.from[k]) == m;
    const std::size_t other = v.out ? blocks.to[k] : blocks.from[k];
    v.r = blocks.relation[k];
    v.first = modes.unitFirst[m];
    v.units = sums.units;
    v.otherFirst = modes.unitFirst[other];
    v.otherEnd = modes.unitFirst[other + 1];
    v.cluFirst = modes.cluFirst[other];
    const std::size_t nClu = modes.cluFirst[other + 1] - v.cluFirst;
    v.size.assign(nClu, 0);
    for (std::size_t j = v.otherFirst; j < v.otherEnd; ++j) v.size[clu[j] - v.cluFirst] += 1;
    v.column.assign(nClu, 0);
    for (std::size_t c = 0; c < nClu; ++c) {
        if (v.size[c] == 0) continue;
        v.column[c] = sums.columns++;
        sums.coef.push_back(blocks.weight[k] / v.size[c]);
    }
    sums.P.resize(v.units * sums.columns, 0.0);
    return v;
}

// The cells of a dense network's block into sums, by ascending unit.
void addDenseCells(const SumsNetwork& net, const BlockView& v, const std::vector<int>& clu,
                   ModeSums& sums) {
    const std::size_t N = net.nUnits(), units = v.units, first = v.first;
    const double* s = net.slice(v.r);
    if (v.out) {
        // Column j of M into the sums of j's cluster, for all units at once.
        for (std::size_t j = v.otherFirst; j < v.otherEnd; ++j) {
            addRun(sums.P.data() + units * v.column[clu[j] - v.cluFirst], s + N * j + first,
                   units);
        }
        return;
    }
    // The columns of two units side by side, one lane each, into sums by
    // cluster; each lane still adds its unit's cells by ascending unit.
    std::vector<Vec2> pair(sums.columns);
    std::size_t i = 0;
    for (; i + vecLanes <= units; i += vecLanes) {
        const double* a = s + N * (first + i);
        const double* b = a + N;
        std::fill(pair.begin(), pair.end(), Vec2{0.0, 0.0});
        for (std::size_t j = v.otherFirst; j < v.otherEnd; ++j) {
            pair[v.column[clu[j] - v.cluFirst]] += Vec2{a[j], b[j]};
        }
        for (std::size_t c = 0; c < v.size.size(); ++c) {
            if (v.size[c] == 0) continue;
            v.at(sums, i, c) += pair[v.column[c]][0];
            v.at(sums, i + 1, c) += pair[v.column[c]][1];
        }
    }
    for (; i < units; ++i) {
        const double* cells = s + N * (first + i);
        for (std::size_t j = v.otherFirst; j < v.otherEnd; ++j) {
            v.at(sums, i, clu[j] - v.cluFirst) += cells[j];
        }
    }
}

// Adds the columns of block k, seen from mode m, to sums: for every unit i
// of m and cluster e of the other mode, the sum of i's cells with e's units,
// by ascending unit.
void addBlockColumns(const SumsNetwork& net, const Modes& modes,
                     const UnitMoveBlocks& blocks, std::size_t k, std::size_t m,
                     const std::vector<int>& clu, ModeSums& sums) {
    const BlockView v = blockView(modes, blocks, k, m, clu, sums);
    if (net.dense()) {
        addDenseCells(net, v, clu, sums);
        return;
    }
    for (std::size_t i = 0; i < v.units; ++i) {
        auto add = [&](std::size_t j, double x) {
            if (j >= v.otherFirst && j < v.otherEnd) v.at(sums, i, clu[j] - v.cluFirst) += x;
        };
        if (v.out) net.rowTies(v.r, v.first + i, add);
        else net.colTies(v.r, v.first + i, add);
    }
}

ModeSums modeSums(const SumsNetwork& net, const Modes& modes,
                  const UnitMoveBlocks& blocks, std::size_t m, const std::vector<int>& clu) {
    ModeSums sums;
    sums.units = modes.unitFirst[m + 1] - modes.unitFirst[m];
    for (std::size_t k = 0; k < blocks.from.size(); ++k) {
        if (static_cast<std::size_t>(blocks.from[k]) != m &&
            static_cast<std::size_t>(blocks.to[k]) != m) continue;
        addBlockColumns(net, modes, blocks, k, m, clu, sums);
    }
    return sums;
}

// The moves of one mode against the fixed clusters of the other modes. With
// pp[i] = sum_e c_e P[i, e]^2 and cross[a][i] = sum_e c_e P[i, e] T[a, e],
// unit i joining b gains (pp + 2 cross[b] + q[b]) / (n_b + 1) - q[b] / n_b
// on the terms of b, and leaving a gains (pp - 2 cross[a] + q[a]) /
// (n_a - 1) - q[a] / n_a on those of a (q[a] = sum_e c_e T[a, e]^2); a move
// changes only the terms of its two clusters.
class ModeMoves {
public:
    ModeMoves(ModeSums&& sums, std::vector<int>&& lab, std::size_t nClu)
        : s(std::move(sums)), N(s.units), E(s.columns), k(nClu), lab(std::move(lab)),
          size(k, 0), T(k * E, 0.0), q(k), pp(N, 0.0), cross(k * N), gainIn(k * N),
          gainOut(N), weightedT(E) {
        for (std::size_t i = 0; i < N; ++i) {
            size[this->lab[i]] += 1;
            double* row = T.data() + this->lab[i] * E;
            for (std::size_t e = 0; e < E; ++e) row[e] += s.P[i + N * e];
        }
        for (std::size_t a = 0; a < k; ++a) q[a] = weighted(T.data() + a * E);
        for (std::size_t e = 0; e < E; ++e) {
            const double* column = s.P.data() + N * e;
            const double c = s.coef[e];
            const Vec2 c2 = {c, c};
            std::size_t i = 0;
            for (; i + vecLanes <= N; i += vecLanes) {
                const Vec2 x = loadPair(column + i);
                storePair(pp.data() + i, loadPair(pp.data() + i) + x * x * c2);
            }
            for (; i < N; ++i) pp[i] = pp[i] + column[i] * column[i] * c;
        }
        for (std::size_t a = 0; a < k; ++a) updateCluster(a);
        for (std::size_t i = 0; i < N; ++i) gainOut[i] = leaveGain(i);
        double explained = 0;
        for (std::size_t a = 0; a < k; ++a) explained = explained + q[a] / size[a];
        tolerance = unitMoveTolerance * explained;
    }

    // The best move gaining more than the tolerance, made; false when there
    // is none. Ties go to the lowest cluster, then to the lowest unit: the
    // largest gain is found first, then the first move that makes it. A
    // unit's gain on joining its own cluster is -infinity (see
    // updateCluster), so that move is never made.
    bool moveBest() {
        // Four running maxima of two lanes each, so that no comparison
        // waits on the one before; a NaN gain is never above.
        double best = tolerance;
        const std::size_t runs = 4, step = runs * vecLanes;
        Vec2 lanes[runs];
        for (Vec2& v : lanes) v = Vec2{tolerance, tolerance};
        const double* out = gainOut.data();
        for (std::size_t c = 0; c < k; ++c) {
            const double* in = gainIn.data() + c * N;
            std::size_t i = 0;
            for (; i + step <= N; i += step) {
                for (std::size_t run = 0; run < runs; ++run) {
                    const std::size_t at = i + run * vecLanes;
                    const Vec2 gain = loadPair(in + at) + loadPair(out + at);
                    lanes[run] = gain > lanes[run] ? gain : lanes[run];
                }
            }
            for (; i < N; ++i) {
                const double gain = in[i] + out[i];
                if (gain > best) best = gain;
            }
        }
        for (const Vec2& v : lanes) {
            for (std::size_t lane = 0; lane < vecLanes; ++lane) {
                if (v[lane] > best) best = v[lane];
            }
        }
        if (!(best > tolerance)) return false;
        std::size_t unit = N, to = k;
        for (std::size_t c = 0; c < k && unit == N; ++c) {
            const double* in = gainIn.data() + c * N;
            for (std::size_t i = 0; i < N; ++i) {
                if (in[i] + gainOut[i] == best) {
                    unit = i;
                    to = c;
                    break;
                }
            }
        }
        const std::size_t from = lab[unit];
        double* rowFrom = T.data() + from * E;
        double* rowTo = T.data() + to * E;
        for (std::size_t e = 0; e < E; ++e) {
            const double p = s.P[unit + N * e];
            rowFrom[e] = rowFrom[e] - p;
            rowTo[e] = rowTo[e] + p;
        }
        size[from] -= 1;
        size[to] += 1;
        q[from] = weighted(rowFrom);
        q[to] = weighted(rowTo);
        lab[unit] = static_cast<int>(to);
        updateCluster(from);
        updateCluster(to);
        // Units of the two clusters leave with other gains.
        for (std::size_t i = 0; i < N; ++i) {
            const std::size_t a = lab[i];
            if (a == from || a == to) gainOut[i] = leaveGain(i);
        }
        return true;
    }

    const std::vector<int>& labels() const { return lab; }

private:
    double weighted(const double* row) const {
        double sum = 0;
        for (std::size_t e = 0; e < E; ++e) sum = sum + row[e] * row[e] * s.coef[e];
        return sum;
    }

    // cross[a] and every unit's gain on joining a; -infinity for a's own
    // units.
    void updateCluster(std::size_t a) {
        double* crossA = cross.data() + a * N;
        for (std::size_t e = 0; e < E; ++e) weightedT[e] = s.coef[e] * T[a * E + e];
        // Two pairs of units at a time, each sum over the columns in a
        // register and in the columns' order.
        const double* P = s.P.data();
        std::size_t i = 0;
        for (; i + 2 * vecLanes <= N; i += 2 * vecLanes) {
            Vec2 sum0 = {0.0, 0.0}, sum1 = {0.0, 0.0};
            for (std::size_t e = 0; e < E; ++e) {
                const Vec2 w2 = {weightedT[e], weightedT[e]};
                sum0 = sum0 + loadPair(P + N * e + i) * w2;
                sum1 = sum1 + loadPair(P + N * e + i + vecLanes) * w2;
            }
            storePair(crossA + i, sum0);
            storePair(crossA + i + vecLanes, sum1);
        }
        for (; i < N; ++i) {
            double sum = 0.0;
            for (std::size_t e = 0; e < E; ++e) sum = sum + P[N * e + i] * weightedT[e];
            crossA[i] = sum;
        }
        double* in = gainIn.data() + a * N;
        const double joined = size[a] + 1.0, qa = q[a], stay = qa / size[a];
        const Vec2 two = {2.0, 2.0}, q2 = {qa, qa}, joined2 = {joined, joined},
                   stay2 = {stay, stay};
        for (i = 0; i + vecLanes <= N; i += vecLanes) {
            const Vec2 x = (loadPair(pp.data() + i) + two * loadPair(crossA + i) + q2) / joined2;
            storePair(in + i, x - stay2);
        }
        for (; i < N; ++i) in[i] = (pp[i] + 2 * crossA[i] + qa) / joined - stay;
        for (i = 0; i < N; ++i) {
            if (static_cast<std::size_t>(lab[i]) == a) in[i] = minusInfinity;
        }
    }

    // A unit alone in its cluster stays: moving it would empty the cluster.
    double leaveGain(std::size_t i) const {
        const std::size_t a = lab[i];
        if (size[a] == 1) return minusInfinity;
        return (pp[i] - 2 * cross[a * N + i] + q[a]) / (size[a] - 1) - q[a] / size[a];
    }

    ModeSums s;
    const std::size_t N, E, k;
    std::vector<int> lab, size;
    std::vector<double> T, q, pp, cross, gainIn, gainOut;
    std::vector<double> weightedT;   // c_e T[a, e] of the cluster updated
    double tolerance;
};

std::int64_t moveUnitsOfMode(const SumsNetwork& net, const Modes& modes,
                             const UnitMoveBlocks& blocks, std::size_t m,
                             std::vector<int>& clu) {
    const int cluFirst = modes.cluFirst[m];
    const std::size_t nClu = modes.cluFirst[m + 1] - cluFirst;
    if (nClu < 2) return 0;
    const std::size_t first = modes.unitFirst[m], units = modes.unitFirst[m + 1] - first;
    std::vector<int> lab(units), size(nClu, 0);
    for (std::size_t i = 0; i < units; ++i) {
        lab[i] = clu[first + i] - cluFirst;
        size[lab[i]] += 1;
    }
    for (int count : size) {
        if (count == 0) return 0;
    }
    ModeMoves moves(modeSums(net, modes, blocks, m, clu), std::move(lab), nClu);
    const std::int64_t cap = maxMovesPerUnit * static_cast<std::int64_t>(units);
    std::int64_t made = 0;
    while (made < cap && moves.moveBest()) ++made;
    for (std::size_t i = 0; i < units; ++i) clu[first + i] = moves.labels()[i] + cluFirst;
    return made;
}

// The checks of the arguments, in the order of the routine's arguments.
Modes checkedModes(const Rcpp::IntegerVector& n, const Rcpp::IntegerVector& nClu,
                   std::size_t N) {
    checkUnitsAddUp(n, N, "the network");
    checkedModeClusters(nClu, n);
    Modes modes = unitsOfModes(n);
    addClustersOfModes(nClu, modes);
    return modes;
}

UnitMoveBlocks checkedBlocks(const Rcpp::IntegerVector& from, const Rcpp::IntegerVector& to,
                             const Rcpp::IntegerVector& relation,
                             const NumericArgument& weight, std::size_t nModes,
                             std::size_t nRelations) {
    if (!weight.numeric()) {
        Rcpp::stop("Invalid argument: weight must be a numeric vector of one weight per "
                   "block");
    }
    const R_xlen_t nBlocks = from.size();
    const R_xlen_t nWeights = weight.end() - weight.begin();
    if (to.size() != nBlocks || relation.size() != nBlocks || nWeights != nBlocks) {
        Rcpp::stop("Invalid argument: from, to, relation and weight must have one element "
                   "per block, but have %i, %i, %i and %i elements", nBlocks, to.size(),
                   relation.size(), nWeights);
    }
    UnitMoveBlocks blocks;
    blocks.from.assign(from.begin(), from.end());
    blocks.to.assign(to.begin(), to.end());
    blocks.relation.assign(relation.begin(), relation.end());
    blocks.weight.assign(weight.begin(), weight.end());
    const auto isMode = [&](int x) {
        return x != NA_INTEGER && x >= 0 && static_cast<std::size_t>(x) < nModes;
    };
    for (R_xlen_t k = 0; k < nBlocks; ++k) {
        const int a = blocks.from[k], b = blocks.to[k], r = blocks.relation[k];
        if (!isMode(a) || !isMode(b) || a == b) {
            Rcpp::stop("Invalid argument: block %i joins modes %s and %s, but a block must "
                       "join two different modes of 0 .. %i (blocks and modes counted "
                       "from 0)", k, shown(a), shown(b), static_cast<int>(nModes) - 1);
        }
        if (r == NA_INTEGER || r < 0 || static_cast<std::size_t>(r) >= nRelations) {
            Rcpp::stop("Invalid argument: block %i is in relation %s, but the network has "
                       "relations 0 .. %i (blocks and relations counted from 0)", k,
                       shown(r), static_cast<int>(nRelations) - 1);
        }
        if (!std::isfinite(blocks.weight[k]) || blocks.weight[k] < 0) {
            Rcpp::stop("Invalid argument: weights must be finite and 0 or more, but the "
                       "weight of block %i (counted from 0) is %f", k, blocks.weight[k]);
        }
    }
    return blocks;
}

}  // namespace

UnitMoveResult descendByUnitMoves(const SumsNetwork& net, const Modes& modes,
                                  const UnitMoveBlocks& blocks, const std::vector<int>& clu) {
    UnitMoveResult result = {clu, 0};
    const std::size_t nModes = modes.nModes();
    std::size_t still = 0, m = nModes - 1;
    for (int round = 0; round < maxUnitMoveRounds && still < nModes; ++round) {
        m = (m + 1) % nModes;
        const std::int64_t made = moveUnitsOfMode(net, modes, blocks, m, result.clu);
        result.moves += made;
        still = made > 0 ? 1 : still + 1;
    }
    return result;
}

Rcpp::List unitMoves(SEXP net, const Rcpp::IntegerVector& clu, const Rcpp::IntegerVector& n,
                     const Rcpp::IntegerVector& nClu, const Rcpp::IntegerVector& from,
                     const Rcpp::IntegerVector& to, const Rcpp::IntegerVector& relation,
                     const NumericArgument& weight) {
    const SumsNetwork network(net);
    const Modes modes = checkedModes(n, nClu, network.nUnits());
    checkPartitionModes(clu, modes);
    const std::vector<int> partition(clu.begin(), clu.end());
    const UnitMoveBlocks blocks =
        checkedBlocks(from, to, relation, weight, modes.nModes(), network.nRelations());
    const UnitMoveResult result = descendByUnitMoves(network, modes, blocks, partition);
    return Rcpp::List::create(
        Rcpp::Named("clu") = Rcpp::IntegerVector(result.clu.begin(), result.clu.end()),
        Rcpp::Named("moves") = static_cast<double>(result.moves));
}
