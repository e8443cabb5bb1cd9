// The descent by single-unit moves on a one-mode network: a unit moves to
// the cluster that lowers the criterion most, with the block sums and sizes
// updated for the move, while any move lowers it.
//
// With the weights the same within every relation and no bounds on the
// block means, the criterion is a constant less the explained part,
// sum over relations r of w_r times the sum over blocks (a, b) of
// S[a, b]^2 / C[a, b]: S the sum of the block's cells, C their count
// (n_a n_b off the diagonal of blocks; n_a (n_a - 1) for a diagonal block
// whose cells on the diagonal are left out, as under "ignore" and
// "seperate", n_a^2 with them under "same"), a block of no cells adding 0.
// Under "seperate" the diagonal cells of every cluster a add D[a]^2 / n_a,
// D[a] the sum of its units' cells with themselves.
//
// Moving unit i from a to b changes the blocks of a's and b's rows and
// columns only. With R_i[c] (C_i[c]) the sum of i's cells to (from) the
// other units of cluster c, the block sums after the move are
// S[a, c] - R_i[c], S[c, a] - C_i[c], S[b, c] + R_i[c], S[c, b] + C_i[c]
// for every other cluster c, and S[a, a] - R_i[a] - C_i[a],
// S[b, b] + R_i[b] + C_i[b], S[a, b] - R_i[b] + C_i[a],
// S[b, a] - C_i[b] + R_i[a] among a and b; so the gain of every move is
// exact from the block sums and i's sums per cluster.
//
// Sums and their order: R_i[c] and C_i[c] add i's cells by ascending unit;
// S[a, b] adds R_i[b] of a's units by ascending unit (cells off the
// diagonal only) and D[a] the units' diagonal cells in the same order; a
// gain adds its relations in order, each relation's change its blocks in
// the order of the code below, in double precision. A move updates the
// sums it changed by those same formulas. So the moves are the same on
// every machine, and the dense and the sparse form of a network (whose
// missing cells are 0 and add nothing) give the same moves.
#include "unitMoves.h"
#include "lanes.h"
#include "modes.h"
#include "options.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// The share of the explained sum of squares that a move must gain, as for
// the moves of two-mode networks: no rounding may pass for a gain.
const double oneModeMoveTolerance = 1e-11;

// Moves of a descent at most, per unit: every move gains more than the
// tolerance, so a descent ends on its own; the cap bounds a pathological
// run of tiny gains in native code that no interrupt reaches.
const std::int64_t oneModeMovesPerUnit = 100;

// A block's explained part: its sum squared over its cells, 0 without
// cells.
inline double term(double sum, double cells) {
    return cells > 0 ? sum * sum / cells : 0.0;
}

class OneModeMoves {
public:
    OneModeMoves(const SumsNetwork& net, std::vector<int> labels, std::size_t nClu,
                 std::vector<double> weights, Diagonale diagonal,
                 const OneModeUnitSums* given)
        : net(net), N(net.nUnits()), k(nClu), R(net.nRelations()), diag(diagonal),
          w(std::move(weights)), lab(std::move(labels)), size(k, 0),
          kp((k + vecLanes - 1) / vecLanes * vecLanes), rowSum(R * N * kp, 0.0),
          colSum(R * N * kp, 0.0), S(R * k * k, 0.0), D(R * k, 0.0), self(R * N, 0.0),
          byRowS(R * k * kp, 0.0), byRowT(R * k * kp, 0.0), byColS(R * k * kp, 0.0),
          byColT(R * k * kp, 0.0), ownBlock(R * kp, 0.0), ownDiagonal(R * kp, 0.0),
          diagSums(R * kp, 0.0), ownSums(R * kp, 0.0), joined(kp, 1.0), gain(kp, 0.0),
          change(kp, 0.0) {
        for (std::size_t i = 0; i < N; ++i) size[lab[i]] += 1;
        for (std::size_t r = 0; r < R; ++r) {
            for (std::size_t i = 0; i < N; ++i) self[r * N + i] = net.self(r, i);
            if (given) {
                for (std::size_t i = 0; i < N; ++i) {
                    double* row = rowSums(r, i);
                    double* col = colSums(r, i);
                    for (std::size_t c = 0; c < k; ++c) {
                        row[c] = given->out[(r * k + c) * N + i];
                        col[c] = given->in[(r * k + c) * N + i];
                    }
                }
            } else if (net.dense()) {
                denseUnitSums(r);
            } else {
                for (std::size_t i = 0; i < N; ++i) {
                    double* row = rowSums(r, i);
                    double* col = colSums(r, i);
                    net.rowTies(r, i, [&](std::size_t j, double x) { row[lab[j]] += x; });
                    net.colTies(r, i, [&](std::size_t j, double x) { col[lab[j]] += x; });
                }
            }
            for (std::size_t i = 0; i < N; ++i) {
                const std::size_t a = lab[i];
                const double* row = rowSums(r, i);
                for (std::size_t b = 0; b < k; ++b) block(r, a, b) += row[b];
                D[r * k + a] += self[r * N + i];
            }
        }
        double explained = 0;
        for (std::size_t r = 0; r < R; ++r) {
            double part = 0;
            for (std::size_t a = 0; a < k; ++a) {
                for (std::size_t b = 0; b < k; ++b) {
                    part = part + term(blockSum(r, a, b), cells(a, b, size[a], size[b]));
                }
            }
            if (diag == Seperate) {
                for (std::size_t a = 0; a < k; ++a) part = part + term(D[r * k + a], size[a]);
            }
            explained = explained + w[r] * part;
        }
        tolerance = oneModeMoveTolerance * explained;
    }

    // The move of largest gain above the tolerance, made; false when there
    // is none. Ties go to the lowest cluster, then to the lowest unit; a
    // unit alone in its cluster stays.
    bool moveBest() {
        prepareTerms();
        double best = tolerance;
        std::size_t unit = N, to = k;
        for (std::size_t i = 0; i < N; ++i) {
            const std::size_t a = lab[i];
            if (size[a] == 1) continue;
            const double* g = gains(i);
            for (std::size_t b = 0; b < k; ++b) {
                if (b == a) continue;
                if (g[b] > best || (g[b] == best && unit != N && b < to)) {
                    best = g[b];
                    unit = i;
                    to = b;
                }
            }
        }
        if (unit == N) return false;
        move(unit, to);
        return true;
    }

    const std::vector<int>& labels() const { return lab; }

private:
    double* rowSums(std::size_t r, std::size_t i) { return rowSum.data() + (r * N + i) * kp; }
    double* colSums(std::size_t r, std::size_t i) { return colSum.data() + (r * N + i) * kp; }
    double& block(std::size_t r, std::size_t a, std::size_t b) { return S[(r * k + a) * k + b]; }
    double blockSum(std::size_t r, std::size_t a, std::size_t b) const {
        const double s = S[(r * k + a) * k + b];
        return a == b && diag == Same ? s + D[r * k + a] : s;
    }
    // The cells of block (a, b) with clusters of na and nb units.
    double cells(std::size_t a, std::size_t b, double na, double nb) const {
        if (a != b) return na * nb;
        return diag == Same ? na * na : na * (na - 1);
    }

    // R_i[c] and C_i[c] of relation r of a dense network, read down its
    // columns, each sum still receiving its cells by ascending unit: the
    // row sums as runs of a column added into its cluster's sums of every
    // row, the column sums four columns at a time, a lane each, every cell
    // added into the bin of its row's cluster.
    void denseUnitSums(std::size_t r) {
        const double* s = net.slice(r);
        std::vector<double> byCluster(k * N, 0.0);
        for (std::size_t j = 0; j < N; ++j) {
            const double* column = s + N * j;
            double* to = byCluster.data() + lab[j] * N;
            addRun(to, column, j);
            addRun(to + j + 1, column + j + 1, N - j - 1);
        }
        for (std::size_t i = 0; i < N; ++i) {
            double* row = rowSums(r, i);
            for (std::size_t c = 0; c < k; ++c) row[c] = byCluster[c * N + i];
        }
        const std::size_t lanes = vec4Lanes;
        const std::vector<double> zeros(N, 0.0);
        std::vector<double> bins(k * lanes);
        for (std::size_t i0 = 0; i0 < N; i0 += lanes) {
            const std::size_t width = std::min(lanes, N - i0);
            const double* col[vec4Lanes];
            for (std::size_t g = 0; g < lanes; ++g) {
                col[g] = g < width ? s + N * (i0 + g) : zeros.data();
            }
            std::fill(bins.begin(), bins.end(), 0.0);
            for (std::size_t j = 0; j < N; ++j) {
                double* bin = bins.data() + lanes * lab[j];
                if (j - i0 < lanes) {
                    for (std::size_t g = 0; g < lanes; ++g) {
                        if (g != j - i0) bin[g] += col[g][j];
                    }
                    continue;
                }
                const Vec4 x = {col[0][j], col[1][j], col[2][j], col[3][j]};
                TAVIK_LOAD(Vec4, b, bin);
                b += x;
                std::memcpy(bin, &b, sizeof b);
            }
            for (std::size_t g = 0; g < width; ++g) {
                double* sums = colSums(r, i0 + g);
                for (std::size_t c = 0; c < k; ++c) sums[c] = bins[lanes * c + g];
            }
        }
    }

    // Before the gains of a move: for every relation, the blocks' sums and
    // explained parts as they stand, T[a, b] = term(S[a, b], n_a n_b), laid
    // out for runs over the cluster b joined: by row (S[c, b], T[c, b] at
    // c kp + b) and by column (S[b, c], T[b, c] at c kp + b); and for each
    // b the parts of its own block and diagonal cells before the move.
    // These are the very values gain terms would compute from the sums.
    void prepareTerms() {
        for (std::size_t b = 0; b < k; ++b) joined[b] = size[b] + 1.0;
        for (std::size_t r = 0; r < R; ++r) {
            double* sRow = byRowS.data() + r * k * kp;
            double* tRow = byRowT.data() + r * k * kp;
            double* sCol = byColS.data() + r * k * kp;
            double* tCol = byColT.data() + r * k * kp;
            for (std::size_t a = 0; a < k; ++a) {
                const double na = size[a];
                for (std::size_t b = 0; b < k; ++b) {
                    const double s = block(r, a, b), t = term(s, na * double(size[b]));
                    sRow[a * kp + b] = s;
                    tRow[a * kp + b] = t;
                    sCol[b * kp + a] = s;
                    tCol[b * kp + a] = t;
                }
            }
            for (std::size_t b = 0; b < k; ++b) {
                const double nb = size[b], sbb = block(r, b, b), Db = D[r * k + b];
                ownBlock[r * kp + b] =
                    diag == Same ? term(sbb + Db, nb * nb) : term(sbb, nb * (nb - 1));
                ownDiagonal[r * kp + b] = term(Db, nb);
                diagSums[r * kp + b] = Db;
                ownSums[r * kp + b] = sbb;
            }
        }
    }

    // The change of the explained part when unit i moves to each cluster b,
    // at b (the entry of i's own cluster is not a gain). Each gain adds, per
    // relation in order, the changes of the blocks of every other cluster c
    // by ascending c (i's row and column leaving a, joining b), then of the
    // blocks among a and b, in double precision from 0, then the relation's
    // weight times that to the gain: the gains of all b are made side by
    // side, each in that order.
    const double* gains(std::size_t i) {
        const std::size_t a = lab[i];
        const double na = size[a];
        const Vec2 zero = {0.0, 0.0};
        const Vec2 naLess = {na - 1, na - 1};
        auto terms = [&](Vec2 s, Vec2 cells) {
            const Vec2 q = s * s / cells;
            return (Vec2)((Mask2)q & (Mask2)(cells > zero));
        };
        std::fill(gain.begin(), gain.end(), 0.0);
        for (std::size_t r = 0; r < R; ++r) {
            const double* Ri = rowSums(r, i);
            const double* Ci = colSums(r, i);
            const double x = self[r * N + i];
            const double* sRow = byRowS.data() + r * k * kp;
            const double* tRow = byRowT.data() + r * k * kp;
            const double* sCol = byColS.data() + r * k * kp;
            const double* tCol = byColT.data() + r * k * kp;
            std::fill(change.begin(), change.end(), 0.0);
            for (std::size_t c = 0; c < k; ++c) {
                if (c == a) continue;
                const double nc = size[c];
                // i's row and column leaving a: the same for every b.
                const double leaveRow =
                    term(sRow[a * kp + c] - Ri[c], (na - 1) * nc) - tRow[a * kp + c];
                const double leaveCol =
                    term(sRow[c * kp + a] - Ci[c], nc * (na - 1)) - tRow[c * kp + a];
                const Vec2 lr = {leaveRow, leaveRow}, lc = {leaveCol, leaveCol};
                const Vec2 ri = {Ri[c], Ri[c]}, ci = {Ci[c], Ci[c]}, ncv = {nc, nc};
                const Mask2 cv = {(long long)c, (long long)c};
                for (std::size_t b = 0; b < kp; b += vecLanes) {
                    const Vec2 nb1 = loadPair(joined.data() + b);
                    const Vec2 joinRow = terms(loadPair(sCol + c * kp + b) + ri, nb1 * ncv) -
                                         loadPair(tCol + c * kp + b);
                    const Vec2 joinCol = terms(loadPair(sRow + c * kp + b) + ci, ncv * nb1) -
                                         loadPair(tRow + c * kp + b);
                    const Vec2 d = loadPair(change.data() + b);
                    Vec2 e = d + lr;
                    e = e + lc;
                    e = e + joinRow;
                    e = e + joinCol;
                    const Mask2 bv = {(long long)b, (long long)b + 1};
                    const Mask2 other = bv != cv;
                    storePair(change.data() + b, (Vec2)(((Mask2)e & other) | ((Mask2)d & ~other)));
                }
            }
            const double saa = block(r, a, a), Da = D[r * k + a];
            const double newAA = saa - Ri[a] - Ci[a];
            const double ownA = diag == Same
                ? term(newAA + (Da - x), (na - 1) * (na - 1)) - term(saa + Da, na * na)
                : term(newAA, (na - 1) * (na - 2)) - term(saa, na * (na - 1));
            const double diagA = term(Da - x, na - 1) - term(Da, na);
            const Vec2 oa = {ownA, ownA}, da = {diagA, diagA}, xv = {x, x};
            const Vec2 ria = {Ri[a], Ri[a]}, cia = {Ci[a], Ci[a]};
            const Vec2 wr = {w[r], w[r]};
            for (std::size_t b = 0; b < kp; b += vecLanes) {
                const Vec2 nb1 = loadPair(joined.data() + b);
                const Vec2 rib = loadPair(Ri + b), cib = loadPair(Ci + b);
                const Vec2 newBB = loadPair(ownSums.data() + r * kp + b) + rib + cib;
                Vec2 ownB;
                if (diag == Same) {
                    const Vec2 Db = loadPair(diagSums.data() + r * kp + b);
                    ownB = terms(newBB + (Db + xv), nb1 * nb1);
                } else {
                    ownB = terms(newBB, nb1 * (nb1 - Vec2{1.0, 1.0}));
                }
                ownB = ownB - loadPair(ownBlock.data() + r * kp + b);
                const Vec2 ab = terms(loadPair(sRow + a * kp + b) - rib + cia, naLess * nb1) -
                                loadPair(tRow + a * kp + b);
                const Vec2 ba = terms(loadPair(sCol + a * kp + b) - cib + ria, nb1 * naLess) -
                                loadPair(tCol + a * kp + b);
                Vec2 d = loadPair(change.data() + b);
                d = d + oa;
                d = d + ownB;
                d = d + ab;
                d = d + ba;
                if (diag == Seperate) {
                    const Vec2 Db = loadPair(diagSums.data() + r * kp + b);
                    d = d + da;
                    d = d + (terms(Db + xv, nb1) - loadPair(ownDiagonal.data() + r * kp + b));
                }
                storePair(gain.data() + b, loadPair(gain.data() + b) + wr * d);
            }
        }
        return gain.data();
    }

    // Unit i to b: the block sums by the formulas of gain(), then the sums
    // of the other units with a and b.
    void move(std::size_t i, std::size_t b) {
        const std::size_t a = lab[i];
        for (std::size_t r = 0; r < R; ++r) {
            const double* Ri = rowSums(r, i);
            const double* Ci = colSums(r, i);
            const double x = self[r * N + i];
            for (std::size_t c = 0; c < k; ++c) {
                if (c == a || c == b) continue;
                block(r, a, c) = block(r, a, c) - Ri[c];
                block(r, c, a) = block(r, c, a) - Ci[c];
                block(r, b, c) = block(r, b, c) + Ri[c];
                block(r, c, b) = block(r, c, b) + Ci[c];
            }
            const double newAA = block(r, a, a) - Ri[a] - Ci[a];
            const double newBB = block(r, b, b) + Ri[b] + Ci[b];
            const double newAB = block(r, a, b) - Ri[b] + Ci[a];
            const double newBA = block(r, b, a) - Ci[b] + Ri[a];
            block(r, a, a) = newAA;
            block(r, b, b) = newBB;
            block(r, a, b) = newAB;
            block(r, b, a) = newBA;
            D[r * k + a] = D[r * k + a] - x;
            D[r * k + b] = D[r * k + b] + x;
            // Cells from j to i count in j's row sums, cells from i to j in
            // j's column sums.
            net.colTies(r, i, [&](std::size_t j, double y) {
                double* row = rowSums(r, j);
                row[a] = row[a] - y;
                row[b] = row[b] + y;
            });
            net.rowTies(r, i, [&](std::size_t j, double y) {
                double* col = colSums(r, j);
                col[a] = col[a] - y;
                col[b] = col[b] + y;
            });
        }
        size[a] -= 1;
        size[b] += 1;
        lab[i] = static_cast<int>(b);
    }

    const SumsNetwork& net;
    const std::size_t N, k, R;
    const Diagonale diag;
    const std::vector<double> w;
    std::vector<int> lab, size;
    // The clusters rounded up to whole pairs of lanes.
    const std::size_t kp;
    // R_i[c] and C_i[c] at (r N + i) kp + c (0 past k); S[a, b] at
    // (r k + a) k + b, off the diagonal; D[a] at r k + a; unit i's cell with
    // itself at r N + i.
    std::vector<double> rowSum, colSum, S, D, self;
    // What prepareTerms() lays out for a move's gains, and the gains.
    std::vector<double> byRowS, byRowT, byColS, byColT, ownBlock, ownDiagonal, diagSums,
        ownSums, joined, gain, change;
    double tolerance;
};

std::vector<double> checkedRelationWeights(const NumericArgument& weight, std::size_t R) {
    if (!weight.numeric()) {
        Rcpp::stop("Invalid argument: weight must be a numeric vector of one weight per "
                   "relation");
    }
    const std::vector<double> w(weight.begin(), weight.end());
    if (w.size() != R) {
        Rcpp::stop("Invalid argument: weight must have one element per relation (%i), but "
                   "has %i", static_cast<int>(R), static_cast<int>(w.size()));
    }
    for (std::size_t r = 0; r < R; ++r) {
        if (!std::isfinite(w[r]) || w[r] < 0) {
            Rcpp::stop("Invalid argument: weights must be finite and 0 or more, but the "
                       "weight of relation %i (counted from 0) is %f", static_cast<int>(r),
                       w[r]);
        }
    }
    return w;
}

}  // namespace

std::vector<double> oneModeMoveWeights(const NumericArgument& weight, std::size_t R) {
    return checkedRelationWeights(weight, R);
}

UnitMoveResult descendOneMode(const SumsNetwork& net, std::size_t nClu,
                              const std::vector<double>& weights, Diagonale diagonal,
                              const std::vector<int>& clu, const OneModeUnitSums* given) {
    UnitMoveResult result = {clu, 0};
    const std::size_t N = net.nUnits();
    if (nClu < 2) return result;
    std::vector<int> size(nClu, 0);
    for (int c : clu) size[c] += 1;
    for (int count : size) {
        if (count == 0) return result;
    }
    OneModeMoves moves(net, clu, nClu, weights, diagonal, given);
    const std::int64_t cap = oneModeMovesPerUnit * static_cast<std::int64_t>(N);
    while (result.moves < cap && moves.moveBest()) ++result.moves;
    result.clu = moves.labels();
    return result;
}

Rcpp::List oneModeMoves(SEXP net, const Rcpp::IntegerVector& clu, const Rcpp::IntegerVector& n,
                        const Rcpp::IntegerVector& nClu, const NumericArgument& weight,
                        const std::string& diagonal) {
    const SumsNetwork network(net);
    checkUnitsAddUp(n, network.nUnits(), "the network");
    if (n.size() != 1) {
        Rcpp::stop("Invalid argument: n must give the units of one mode, but gives %i modes",
                   static_cast<int>(n.size()));
    }
    checkedModeClusters(nClu, n);
    Modes modes = unitsOfModes(n);
    addClustersOfModes(nClu, modes);
    checkPartitionModes(clu, modes);
    const std::vector<double> w = checkedRelationWeights(weight, network.nRelations());
    const Diagonale diag = getDiagonale(diagonal);
    const std::vector<int> partition(clu.begin(), clu.end());
    const UnitMoveResult result =
        descendOneMode(network, static_cast<std::size_t>(nClu[0]), w, diag, partition);
    return Rcpp::List::create(
        Rcpp::Named("clu") = Rcpp::IntegerVector(result.clu.begin(), result.clu.end()),
        Rcpp::Named("moves") = static_cast<double>(result.moves));
}
