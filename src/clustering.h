// The exact routines' reassignment pass over a partition: every unit to its
// cheapest cluster within its own mode, then the repair of empty clusters.
#ifndef TAVIK_CLUSTERING_H
#define TAVIK_CLUSTERING_H

#include "blockStats.h"
#include "modes.h"

// The index of the first running sum in v that exceeds x: the mode of
// cluster x when v holds the running sums of nClu. When none does, the sum
// of v (NA when an element is NA, held at the largest integer).
int belongsTo(const int& x, const Rcpp::IntegerVector& v);

// Reassigns every unit of clu, in place and in order, to its cheapest
// cluster within its own mode given the means, and refills the clusters
// left empty. Modes are given by n (units) and nClu (clusters). Reads the
// network's transposed copies where it can; the partition is the same.
void setGroups(const Network& net, Rcpp::IntegerVector& clu, const PartitionMeans& means,
               const Rcpp::IntegerVector& nClu, const Rcpp::IntegerVector& n,
               Diagonale diagonal);

#endif
