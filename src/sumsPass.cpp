// The block-sums engine's reassignment pass: every unit's sums by cluster
// (from its ties, or from the dense tables), the costs of its candidates
// from them, its move to the cheapest, and the repair of the clusters the
// pass left empty, with the unit costs the repair reads.
#include "sumsEngine.h"

#include <cfloat>
#include <limits>

namespace sums {

namespace {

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

}  // namespace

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
            double part = parts[q];
            if (diagonal != Ignore) {
                for (std::size_t r = 0; r < R; ++r) {
                    if (shared.diagonalZero[m + nModes * r]) continue;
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
    MovesByMode moves(nModes);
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
    std::vector<bool> modeNeeds(nModes, false);
    bool anyNeeds = false;
    for (std::size_t m = 0; m < nModes; ++m) {
        for (int c = layout.cluFirst[m]; c < layout.cluFirst[m + 1]; ++c) {
            if (sizes[c] == 0) modeNeeds[m] = anyNeeds = true;
        }
    }
    if (!anyNeeds) return;
    std::vector<double> unitCf = unitCosts(clu0.data(), clu, parts, modeNeeds);
    repairEmptyClusters(clu, unitCf, sizes, layout);
}

}  // namespace sums
