// One reassignment pass over a partition, with its empty-cluster repair, the
// checks of the mode counts that every pass relies on, and the loop of
// passes; the repair, the checks and the loop serve the block-sums engine
// too.
#ifndef TAVIK_CLUSTERING_H
#define TAVIK_CLUSTERING_H

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <vector>
#include "blockStats.h"

// The index of the first running sum in v that exceeds x: the mode of
// cluster x when v holds the running sums of nClu. When none does, the sum
// of v (NA when an element is NA, held at the largest integer).
int belongsTo(const int& x, const Rcpp::IntegerVector& v);

// The total number of clusters: the sum of nClu, NA when an element is NA;
// a sum past the 32-bit range is an error.
int totalClusters(const Rcpp::IntegerVector& nClu);

// Reassigns every unit of clu, in place and in order, to its cheapest
// cluster within its own mode given the means, and refills the clusters
// left empty. Modes are given by n (units) and nClu (clusters). Reads the
// network's transposed copies where it can; the partition is the same.
void setGroups(const Network& net, Rcpp::IntegerVector& clu, const PartitionMeans& means,
               const Rcpp::IntegerVector& nClu, const Rcpp::IntegerVector& n,
               Diagonale diagonal);

// The units of all modes, each count of n checked in turn: not NA or
// negative.
std::int64_t totalUnits(const Rcpp::IntegerVector& n);

// The checks of one mode's clusters, each with its error: nClu[m] a count
// of clusters (not NA or negative), and no more clusters than units in mode
// m. Each pass runs them in its own order.
void checkClusterCount(const Rcpp::IntegerVector& nClu, R_xlen_t m);
void checkClustersFit(const Rcpp::IntegerVector& nClu, const Rcpp::IntegerVector& n,
                      R_xlen_t m);

// The clusters of the engine's routines checked: nClu one count per mode of
// n, then each mode's count and its fit before the next mode's. Returns the
// total (see totalClusters()).
int checkedModeClusters(const Rcpp::IntegerVector& nClu, const Rcpp::IntegerVector& n);

// The loop of k-means over blocks from a partition whose criterion is
// current: while a pass lowers the criterion strictly (an equal or NaN
// criterion ends it), working is recorded in bestClu, and pass() reassigns
// working and returns its new criterion. Returns the best criterion;
// bestClu stays as given when no pass ran.
template <class Pass>
double bestOfPasses(Rcpp::IntegerVector& working, double current,
                    Rcpp::IntegerVector& bestClu, Pass pass) {
    double bestCf = DBL_MAX;
    while (bestCf > current) {
        Rcpp::checkUserInterrupt();
        // A copy, so that the record is not overwritten by the next pass.
        bestClu = Rcpp::clone(working);
        bestCf = current;
        current = pass();
    }
    return bestCf;
}

// Where the units and clusters of every mode begin: mode m holds the units
// unitFirst[m] .. unitFirst[m + 1] - 1 and the clusters cluFirst[m] ..
// cluFirst[m + 1] - 1; each vector has one element more than there are
// modes.
struct ModeSpans {
    std::vector<std::size_t> unitFirst;
    std::vector<int> cluFirst;
    std::size_t nModes() const { return unitFirst.empty() ? 0 : unitFirst.size() - 1; }
};

// Every empty cluster of a mode receives the worst-fitting unit of that mode
// (the largest unitCf) whose cluster can spare it, and that unit's cost
// becomes 0; cluSizes follows the moves. An empty cluster that no unit can
// fill is an error.
void repairEmptyClusters(int* clu, std::vector<double>& unitCf, std::vector<int>& cluSizes,
                         const ModeSpans& modes);

#endif
