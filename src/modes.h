// The units and clusters of every mode, shared by the exact routines, the
// block-sums engine and the unit moves: how a call's counts n and nClu are
// checked (each check with its own error), where each mode's units and
// clusters lie, the check that every unit sits in a cluster of its own
// mode, the repair of clusters a pass left empty, and the loop of passes.
#ifndef TAVIK_MODES_H
#define TAVIK_MODES_H

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "deadline.h"
#include "interrupts.h"
#include "tavikTypes.h"

// Where the units and clusters of every mode lie: mode m holds the units
// unitFirst[m] .. unitFirst[m + 1] - 1 and the clusters cluFirst[m] ..
// cluFirst[m + 1] - 1, each vector one element longer than there are
// modes; unitMode and cluMode give the mode of every unit and cluster. The
// clusters are left empty (cluFirst and cluMode) where a call gives them no
// modes, as the block means' entries of the engine do.
struct Modes {
    std::vector<std::size_t> unitFirst;
    std::vector<int> cluFirst;
    std::vector<int> unitMode;
    std::vector<int> cluMode;
    std::size_t nModes() const { return unitFirst.empty() ? 0 : unitFirst.size() - 1; }
    bool hasClusters() const { return cluFirst.size() == nModes() + 1; }
};

// The units of all modes, each count of n checked in turn: not NA or
// negative.
std::int64_t totalUnits(const Rcpp::IntegerVector& n);

// n checked as totalUnits() does, and adding up to the `units` that
// `holder` has ("clu", "the network"); the error names both.
void checkUnitsAddUp(const Rcpp::IntegerVector& n, std::int64_t units, const char* holder);

// The total number of clusters: the sum of nClu, NA when an element is NA;
// a sum past the 32-bit range is an error.
int totalClusters(const Rcpp::IntegerVector& nClu);

// K a number of clusters: not NA, not negative; the error says which.
void checkK(int K);

// The checks of one mode's clusters, each with its error: nClu[m] a count
// of clusters (not NA or negative), and no more clusters than units in mode
// m. Each caller runs them in its own order.
void checkClusterCount(const Rcpp::IntegerVector& nClu, R_xlen_t m);
void checkClustersFit(const Rcpp::IntegerVector& nClu, const Rcpp::IntegerVector& n,
                      R_xlen_t m);

// The clusters of the engine's routines and of the unit moves checked: nClu
// one count per mode of n, then each mode's count and its fit before the
// next mode's. Returns the total (see totalClusters()).
int checkedModeClusters(const Rcpp::IntegerVector& nClu, const Rcpp::IntegerVector& n);

// The units of the modes of n (its counts already checked): unitFirst and
// unitMode, no clusters.
Modes unitsOfModes(const Rcpp::IntegerVector& n);

// The clusters of the first modes.nModes() modes of nClu (its counts
// already checked, at least that many) into modes: cluFirst and cluMode.
void addClustersOfModes(const Rcpp::IntegerVector& nClu, Modes& modes);

// x as an error shows a count or an index: its digits, or "NA".
std::string shown(int x);

// The error of a unit whose cluster is not one of its mode's; cluster as
// the caller shows it.
[[noreturn]] void notOfItsMode(std::size_t unit, int mode, const std::string& cluster);

// clu one cluster for each of the nUnits units, each of its own mode's
// clusters (modes.hasClusters()), or each in 0 .. K - 1; clusters shown
// with NA as "NA".
void checkPartitionLength(const Rcpp::IntegerVector& clu, std::size_t nUnits);
void checkPartitionModes(const Rcpp::IntegerVector& clu, const Modes& modes);
void checkPartitionRange(const Rcpp::IntegerVector& clu, std::size_t nUnits, int K);

// Every empty cluster of a mode receives the worst-fitting unit of that mode
// (the largest unitCf) whose cluster can spare it, and that unit's cost
// becomes 0; cluSizes follows the moves. An empty cluster that no unit can
// fill is an error. Reads modes' unitFirst and cluFirst only.
void repairEmptyClusters(int* clu, std::vector<double>& unitCf, std::vector<int>& cluSizes,
                         const Modes& modes);

// The loop of k-means over blocks from a partition whose criterion is
// current: while a pass lowers the criterion strictly (an equal or NaN
// criterion ends it), working is recorded in bestClu, and pass() reassigns
// working and returns its new criterion. Returns the best criterion;
// bestClu stays as given when no pass ran.
//
// With a deadline, checked after each record: once it has passed, no
// further pass is made and `cut` is set; the record is then the partition
// of the last pass made. Until then the passes are those of the loop
// without one.
template <class Pass>
double bestOfPasses(Rcpp::IntegerVector& working, double current,
                    Rcpp::IntegerVector& bestClu, Pass pass, const Deadline& deadline,
                    bool& cut) {
    double bestCf = DBL_MAX;
    cut = false;
    while (bestCf > current) {
        checkInterrupt();
        // A copy, so that the record is not overwritten by the next pass.
        bestClu = Rcpp::clone(working);
        bestCf = current;
        if (deadline.passed()) {
            cut = true;
            break;
        }
        current = pass();
    }
    return bestCf;
}

template <class Pass>
double bestOfPasses(Rcpp::IntegerVector& working, double current,
                    Rcpp::IntegerVector& bestClu, Pass pass) {
    bool cut = false;
    return bestOfPasses(working, current, bestClu, pass, Deadline(), cut);
}

#endif
