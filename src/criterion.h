// The weighted squared-deviation criterion of a partition.
#ifndef TAVIK_CRITERION_H
#define TAVIK_CRITERION_H

#include "blockStats.h"

// The weighted sum of the squared deviations of the cells of the network
// from the means that clu assigns to them (the diagonal cells as the option
// says), with the terms added in a fixed order. Reads the network's
// transposed copies where it can; the value is the same to the last bit.
double criterionOf(const Network& net, const Rcpp::IntegerVector& clu,
                   const PartitionMeans& means, Diagonale diagonal);

#endif
