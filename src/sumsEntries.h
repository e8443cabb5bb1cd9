// The block-sums engine's four entries, behind its registered routines:
// block means, criterion, one reassignment pass and the clustering loop, for
// networks whose weights are the same within each relation and ordered pair
// of modes. The costs of a unit come from the sums of its ties by cluster,
// so a unit costs O(its ties + K x clusters of its mode x R) instead of a
// sweep over its whole row and column (the engine itself: sumsEngine.h).
#ifndef TAVIK_SUMSENTRIES_H
#define TAVIK_SUMSENTRIES_H

#include "deadline.h"
#include "options.h"
#include "sumsNetwork.h"

// An engine routine's arguments as the binding converted them. The network
// is left to the set-up, which reads it after the option words; weights are
// read by every entry but the block means'.
struct SumsInput {
    SEXP net;
    const Rcpp::IntegerVector& clu;
    const NumericArgument& weights;
    const Rcpp::IntegerVector& n;
    const OptionArguments& options;
};

// Block means of clu (K clusters): list "meansByBlocs" and, under seperate
// (with at least one cluster and one relation), "meansByCluDiag", as the
// block-means routine returns them.
Rcpp::List sumsMeans(const SumsInput& input, int K);

// The criterion of clu at its own block means, nClu the clusters of every
// mode.
double sumsCriterion(const SumsInput& input, const Rcpp::IntegerVector& nClu);

// One reassignment pass, with its empty-cluster repair, of clu against the
// given block means (and diagonal means under seperate): the new partition.
// The options' border type is none and their bounds are not read.
Rcpp::IntegerVector sumsPass(const SumsInput& input, const Rcpp::IntegerVector& nClu,
                             const NumericArgument& blockMeans,
                             const NumericArgument& meansByCluDiag);

// The clustering loop from clu: list "bestCf", "bestClu", "IM", under
// seperate "meansByCluDiag", "nPasses", the reassignment passes made, and
// "startCf", the criterion of clu at its own block means (as the criterion
// entry gives it), and "cut", whether the deadline ended the loop (see
// bestOfPasses()): the best partition is then that of the last pass made;
// "bestOwnCf", the criterion of the best partition at its own block means
// (as the criterion entry gives it; NA when no pass ran). With moveWeights
// (one per relation; a network of one mode, no bounds), the descent by unit
// moves from the best partition too, unless the loop was cut, its criterion
// is above the start's or the deadline has passed: "moves" (NA where it did
// not run), "movedClu" (the partition it left; none where it did not run)
// and "movedCf", the criterion entry's value of that partition (NA unless a
// unit moved).
Rcpp::List sumsClustering(const SumsInput& input, const Rcpp::IntegerVector& nClu,
                          const DeadlineArgument& secondsLeft, SEXP moveWeights);

#endif
