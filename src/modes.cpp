// The checks of the units and clusters of every mode with their errors,
// where the modes' units and clusters lie, and the repair of empty clusters.
#include "modes.h"

// Turns the per-mode counts of units and clusters into running offsets and tests partitions
// against them. Units and clusters are numbered straight through the modes, so mode m owns the
// half-open range from its own offset to the next one. The offset builders add the counts
// untested, so negative and NA counts must be refused first. unitsOfModes has to run before
// addClustersOfModes, and both before checkPartitionModes or repairEmptyClusters, which read the
// offsets. A failed check ends the call with an R error at the first offender.
std::int64_t totalUnits(const Rcpp::IntegerVector& n) {
    std::int64_t units = 0;
    for (R_xlen_t m = 0; m < n.size(); ++m) {
        if (n[m] == NA_INTEGER || n[m] < 0) {
            Rcpp::stop("Invalid argument: n gives mode %i (counted from 0) a "
                       "negative or NA number of units", m);
        }
        units += n[m];
    }
    return units;
}

void checkUnitsAddUp(const Rcpp::IntegerVector& n, std::int64_t units, const char* holder) {
    // Negative and NA counts stop inside this call, so they are reported as such before any
    // mismatch of the totals.
    const std::int64_t total = totalUnits(n);
    if (total != units) {
        Rcpp::stop("Invalid argument: n adds up to %i units but %s has %i", total, holder,
                   units);
    }
}

int totalClusters(const Rcpp::IntegerVector& nClu) {
    // Added in 64 bits so that a sum past the 32-bit range is caught, never
    // wrapped.
    std::int64_t sum = 0;
    for (R_xlen_t m = 0; m < nClu.size(); ++m) {
        const int count = nClu[m];
        if (count == NA_INTEGER) return NA_INTEGER;
        sum += count;
        // The lower bound also excludes INT32_MIN itself, because R reads that integer as NA and
        // the caller could not tell such a sum from a missing count.
        if (sum > INT32_MAX || sum <= INT32_MIN) {
            Rcpp::stop("Invalid argument: the numbers of clusters in nClu add up "
                       "to more than %i", INT32_MAX);
        }
    }
    return static_cast<int>(sum);
}

void checkK(int K) {
    if (K == NA_INTEGER) Rcpp::stop("Invalid argument: the number of clusters K is NA");
    if (K < 0) {
        Rcpp::stop("Invalid argument: the number of clusters K is %i; it must be 0 or more", K);
    }
}

void checkClusterCount(const Rcpp::IntegerVector& nClu, R_xlen_t m) {
    // NA is the smallest integer, so it is negative too.
    if (nClu[m] < 0) {
        Rcpp::stop("Invalid argument: nClu gives mode %i (counted from 0) a "
                   "negative or NA number of clusters", m);
    }
}

void checkClustersFit(const Rcpp::IntegerVector& nClu, const Rcpp::IntegerVector& n,
                      R_xlen_t m) {
    // Equal numbers pass, one unit to each cluster. So does a mode with units but 0 clusters; its
    // empty cluster range then makes checkPartitionModes refuse its units.
    if (nClu[m] > n[m]) {
        Rcpp::stop("Invalid argument: mode %i (counted from 0) has %i units but "
                   "%i clusters; every cluster needs a unit", m, n[m], nClu[m]);
    }
}

int checkedModeClusters(const Rcpp::IntegerVector& nClu, const Rcpp::IntegerVector& n) {
    // Compared first because the loop below indexes both vectors with the same m.
    if (nClu.size() != n.size()) {
        Rcpp::stop("Invalid argument: nClu must give the clusters of each of the %i "
                   "modes of n, but has %i elements", n.size(), nClu.size());
    }
    for (R_xlen_t m = 0; m < nClu.size(); ++m) {
        checkClusterCount(nClu, m);
        checkClustersFit(nClu, n, m);
    }
    return totalClusters(nClu);
}

// For n = (3, 2), unitFirst becomes 0, 3, 5 and unitMode 0, 0, 0, 1, 1. The last offset is the
// total number of units.
Modes unitsOfModes(const Rcpp::IntegerVector& n) {
    Modes modes;
    modes.unitFirst.assign(1, 0);
    for (R_xlen_t m = 0; m < n.size(); ++m) {
        modes.unitFirst.push_back(modes.unitFirst.back() + n[m]);
    }
    modes.unitMode.resize(modes.unitFirst.back());
    for (std::size_t m = 0; m < modes.nModes(); ++m) {
        for (std::size_t u = modes.unitFirst[m]; u < modes.unitFirst[m + 1]; ++u) {
            modes.unitMode[u] = static_cast<int>(m);
        }
    }
    return modes;
}

// Needs one count in nClu for each mode already in modes. For nClu = (2, 1), cluFirst becomes 0,
// 2, 3 and cluMode 0, 0, 1.
void addClustersOfModes(const Rcpp::IntegerVector& nClu, Modes& modes) {
    modes.cluFirst.assign(1, 0);
    for (std::size_t m = 0; m < modes.nModes(); ++m) {
        modes.cluFirst.push_back(modes.cluFirst.back() + nClu[m]);
    }
    modes.cluMode.resize(modes.cluFirst.back());
    for (std::size_t m = 0; m < modes.nModes(); ++m) {
        for (int c = modes.cluFirst[m]; c < modes.cluFirst[m + 1]; ++c) {
            modes.cluMode[c] = static_cast<int>(m);
        }
    }
}

std::string shown(int x) { return x == NA_INTEGER ? "NA" : std::to_string(x); }

void notOfItsMode(std::size_t unit, int mode, const std::string& cluster) {
    Rcpp::stop("Invalid argument: unit %i of mode %i is in cluster %s, which is not "
               "a cluster of that mode (units, modes and clusters counted from 0)",
               unit, mode, cluster);
}

void checkPartitionLength(const Rcpp::IntegerVector& clu, std::size_t nUnits) {
    if (static_cast<std::size_t>(clu.size()) != nUnits) {
        Rcpp::stop("Invalid argument: clu has %i units but the network has %i",
                   clu.size(), nUnits);
    }
}

void checkPartitionModes(const Rcpp::IntegerVector& clu, const Modes& modes) {
    const std::size_t N = modes.unitFirst.back();
    checkPartitionLength(clu, N);
    for (std::size_t u = 0; u < N; ++u) {
        const int m = modes.unitMode[u], c = clu[u];
        // With cluFirst 0, 2, 3, a unit of mode 1 in cluster 1 is refused since 1 < 2. NA, the
        // smallest integer, fails the same lower bound.
        if (c < modes.cluFirst[m] || c >= modes.cluFirst[m + 1]) notOfItsMode(u, m, shown(c));
    }
}

// Tests only the range, not whether the cluster belongs to the unit's mode. With K = 0 every unit
// is refused.
void checkPartitionRange(const Rcpp::IntegerVector& clu, std::size_t nUnits, int K) {
    checkPartitionLength(clu, nUnits);
    for (std::size_t u = 0; u < nUnits; ++u) {
        if (clu[u] < 0 || clu[u] >= K) {
            Rcpp::stop("Invalid argument: clu gives unit %i (counted from 0) cluster %s, "
                       "outside 0 .. K - 1 = %i", u, shown(clu[u]), K - 1);
        }
    }
}

// A unit that cannot be spared is passed over and never picked again. After
// each move the scan starts again at the mode's first cluster.
void repairEmptyClusters(int* clu, std::vector<double>& unitCf, std::vector<int>& cluSizes,
                         const Modes& modes) {
    // Passing over for good is sound because a cluster of one unit never grows here: only empty
    // clusters receive units.
    std::vector<bool> passedOver(unitCf.size(), false);
    for (std::size_t m = 0; m < modes.nModes(); ++m) {
        const std::size_t unitFirst = modes.unitFirst[m], unitEnd = modes.unitFirst[m + 1];
        const int cluFirst = modes.cluFirst[m], cluEnd = modes.cluFirst[m + 1];
        int c = cluFirst;
        while (c < cluEnd) {
            // Every unit in cluster c belongs to this mode, so its size tells
            // whether some unit of the mode is in it.
            if (cluSizes[c] > 0) {
                ++c;
                continue;
            }
            // Largest cost first; a later unit replaces the pick only when
            // strictly greater, so ties go to the lowest-numbered unit.
            std::size_t pick = unitEnd;
            for (std::size_t u = unitFirst; u < unitEnd; ++u) {
                if (passedOver[u]) continue;
                if (pick == unitEnd || unitCf[u] > unitCf[pick]) pick = u;
            }
            // With cluSizes matching clu, this happens only when the mode has more clusters than
            // units; otherwise some cluster still holds two.
            if (pick == unitEnd) {
                Rcpp::stop("Cannot fill empty cluster %i of mode %i: no unit of "
                           "the mode can be moved without emptying its own "
                           "cluster (clusters and modes counted from 0)", c, m);
            }
            // A donor keeps at least one unit, so no move empties a cluster. With costs 5, 2, 9,
            // clusters 0, 0, 1 and cluster 2 empty, unit 2 is picked first but is alone, so unit 0
            // moves and the sizes become 1, 1, 1.
            if (cluSizes[clu[pick]] < 2) {
                passedOver[pick] = true;
                continue;
            }
            cluSizes[clu[pick]] -= 1;
            cluSizes[c] += 1;
            clu[pick] = c;
            // Ranks the moved unit behind every unit with a positive cost in later picks; the
            // caller's vector changes too.
            unitCf[pick] = 0.0;
            c = cluFirst;
        }
    }
}
