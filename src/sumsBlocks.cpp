// The block-sums engine's block sums, means and criterion: the engine made
// for a call, which blocks of the network hold cells that are not 0, the
// block sums of a partition formed from its units' row sums (with its
// criterion against prior means), the relation means that stand in for
// empty diagonal blocks, and the block means.
#include "sumsEngine.h"
#include "bounds.h"

#include <cstdint>
#include <limits>

namespace sums {

Engine::Engine(const SumsNetwork& net, const Layout& layout, const ModeWeights* weights,
               Diagonale diagonal)
    : net(net), layout(layout), weights(weights), diagonal(diagonal),
      K(layout.K), N(layout.N), R(layout.R), nModes(layout.nModes()) {
    useTables = allocateTables();
    findBlockCells();
    findSelfScale();
}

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

// The largest absolute cell of every unit with itself, by mode and relation.
void Engine::findSelfScale() {
    selfScale.assign(nModes * R, 0.0);
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t i = 0; i < N; ++i) {
            double& largest = selfScale[layout.unitMode[i] + nModes * r];
            const double x = net.self(r, i);
            largest = std::isfinite(x) ? std::max(largest, std::fabs(x))
                                       : std::numeric_limits<double>::infinity();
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
        if (nModes == 0) {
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
                    out.block(k, k, r) = relationMeans()[mode + nModes * r];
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

}  // namespace sums
