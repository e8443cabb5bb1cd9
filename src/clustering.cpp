// Reassignment of every unit to its best cluster within its own mode, the
// repair of empty clusters, and the clustering loop.
#include "clustering.h"
#include "blockStats.h"
#include "criterion.h"

#include <cfloat>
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
    std::int64_t units = 0;
    for (R_xlen_t m = 0; m < n.size(); ++m) {
        if (n[m] == NA_INTEGER || n[m] < 0) {
            Rcpp::stop("Invalid argument: n gives mode %i (counted from 0) a "
                       "negative or NA number of units", m);
        }
        units += n[m];
    }
    if (units != clu.size()) {
        Rcpp::stop("Invalid argument: n adds up to %i units but clu has %i",
                   units, clu.size());
    }
    if (nClu.size() < n.size()) {
        // The repair would meet this first, looking up the clusters of the
        // first mode that nClu leaves out.
        throw Rcpp::index_out_of_bounds("Index out of bounds: [index=%i; extent=%i].",
                                        nClu.size(), nClu.size());
    }
    for (R_xlen_t m = 0; m < nClu.size(); ++m) {
        if (nClu[m] < 0) {
            Rcpp::stop("Invalid argument: nClu gives mode %i (counted from 0) a "
                       "negative or NA number of clusters", m);
        }
    }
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

}  // namespace

void setGroups(const arma::cube& M, Rcpp::IntegerVector& clu,
               const arma::cube& weights, const arma::cube& blockMeans,
               const Rcpp::IntegerVector& nClu, const Rcpp::IntegerVector& n,
               const arma::mat& meansByCluDiag, Diagonale diagonal) {
    checkModes(clu, nClu, n);
    const int K = totalClusters(nClu);
    const Rcpp::IntegerVector cumNClu = Rcpp::cumsum(nClu);
    const R_xlen_t nUnits = clu.size();
    Rcpp::NumericVector unitCf(nUnits);
    Rcpp::IntegerVector cluSizes(K);
    const Rcpp::IntegerVector cumN = Rcpp::cumsum(n);

    // Sequential reassignment: clu is written at once, so every later unit
    // is costed with the new clusters of the units before it.
    R_xlen_t unitMode = 0;
    for (R_xlen_t i = 0; i < nUnits; ++i) {
        while (i >= cumN(unitMode)) ++unitMode;
        const int current = clu(i);
        const int m = belongsTo(current, cumNClu);
        const int first = m > 0 ? cumNClu(m - 1) : 0;
        const int end = cumNClu(m);
        if (m != unitMode || current < first || current >= end) {
            Rcpp::stop("Invalid argument: unit %i of mode %i is in cluster %i, "
                       "which is not a cluster of that mode (units, modes and "
                       "clusters counted from 0)", i, unitMode, current);
        }
        // Strictly smaller wins: among equal costs the lowest-numbered
        // candidate, and a NaN cost never. A unit with no cost below the
        // largest finite double keeps its cluster.
        double best = DBL_MAX;
        int chosen = current;
        for (int c = first; c < end; ++c) {
            const double cost = unitCost(M, clu, weights, blockMeans,
                                         meansByCluDiag, diagonal, i, c);
            if (cost < best) {
                best = cost;
                chosen = c;
            }
        }
        clu(i) = chosen;
        unitCf(i) = best;
        cluSizes(chosen) += 1;
    }

    // Every empty cluster of a mode receives the worst-fitting unit of that
    // mode whose cluster can spare it; a unit that cannot be spared is passed
    // over and never picked again.
    std::vector<bool> passedOver(nUnits, false);
    for (R_xlen_t m = 0; m < n.size(); ++m) {
        const int unitFirst = m > 0 ? cumN(m - 1) : 0, unitEnd = cumN(m);
        const int cluFirst = m > 0 ? cumNClu(m - 1) : 0, cluEnd = cumNClu(m);
        int c = cluFirst;
        while (c < cluEnd) {
            bool empty = true;
            for (int u = unitFirst; u < unitEnd && empty; ++u) {
                if (clu(u) == c) empty = false;
            }
            if (!empty) {
                ++c;
                continue;
            }
            // Largest cost first; a later unit replaces the pick only when
            // strictly greater, so ties go to the lowest-numbered unit.
            int pick = -1;
            for (int u = unitFirst; u < unitEnd; ++u) {
                if (passedOver[u]) continue;
                if (pick < 0 || unitCf(u) > unitCf(pick)) pick = u;
            }
            if (pick < 0) {
                Rcpp::stop("Cannot fill empty cluster %i of mode %i: no unit of "
                           "the mode can be moved without emptying its own "
                           "cluster (clusters and modes counted from 0)", c, m);
            }
            if (cluSizes(clu(pick)) < 2) {
                passedOver[pick] = true;
                continue;
            }
            cluSizes(clu(pick)) -= 1;
            cluSizes(c) += 1;
            clu(pick) = c;
            unitCf(pick) = 0.0;
            c = cluFirst;
        }
    }
}

Rcpp::List tavik(const arma::cube& M, const Rcpp::IntegerVector& clu,
                 const arma::cube& weights, const Rcpp::IntegerVector& n,
                 const Rcpp::IntegerVector& nClu, const std::string& diagonal,
                 const std::string& borderType,
                 const NullableCube& bordersMatLower,
                 const NullableCube& bordersMatUpper,
                 const NullableMat& bordersSeperateLower,
                 const NullableMat& bordersSeperateUpper) {
    CallSetup setup;
    parseOptions(diagonal, borderType, setup);
    const int K = totalClusters(nClu);
    buildBorders(K, M.n_slices, bordersMatLower, bordersMatUpper,
                 bordersSeperateLower, bordersSeperateUpper, setup);

    const arma::mat relMeans = relationsMeans(M, n);
    arma::cube blockMeans;
    arma::mat meansByCluDiag;
    meansByBlocks(M, blockMeans, clu, K, meansByCluDiag, relMeans, n,
                  setup.borderType, setup.blockBorders, setup.diagBorders,
                  setup.diagonal);

    Rcpp::IntegerVector working = Rcpp::clone(clu);
    setGroups(M, working, weights, blockMeans, nClu, n, meansByCluDiag,
              setup.diagonal);
    Rcpp::IntegerVector bestClu(0);
    // The first criterion is that of the caller's partition at its own block
    // means, not of the partition just reassigned.
    double current = criterialFunction(M, clu, weights, blockMeans,
                                       meansByCluDiag, setup.diagonal);
    double bestCf = DBL_MAX;

    // Each pass must lower the criterion strictly; an equal or NaN criterion
    // ends the loop.
    while (bestCf > current) {
        Rcpp::checkUserInterrupt();
        // A copy, so that the record is not overwritten by the next
        // reassignment.
        bestClu = Rcpp::clone(working);
        bestCf = current;
        meansByBlocks(M, blockMeans, working, K, meansByCluDiag, relMeans, n,
                      setup.borderType, setup.blockBorders, setup.diagBorders,
                      setup.diagonal);
        setGroups(M, working, weights, blockMeans, nClu, n, meansByCluDiag,
                  setup.diagonal);
        current = criterialFunction(M, working, weights, blockMeans,
                                    meansByCluDiag, setup.diagonal);
    }

    return Rcpp::List::create(Rcpp::Named("bestCf") = bestCf,
                              Rcpp::Named("bestClu") = bestClu,
                              Rcpp::Named("IM") = blockMeans);
}
