// The descent by single-unit moves that ends the runs of fits on the
// block-sums engine, of two-mode networks (unitMoves.cpp) and of one-mode
// ones (oneModeMoves.cpp): their arguments, checked, and the descents.
#ifndef TAVIK_UNITMOVES_H
#define TAVIK_UNITMOVES_H

#include "modes.h"
#include "sumsNetwork.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The blocks of cells that the moves weigh: block k holds the cells from
// the units of mode from[k] to those of mode to[k] (two different modes) in
// relation relation[k], each of weight weight[k]; modes and relations
// counted from 0.
struct UnitMoveBlocks {
    std::vector<int> from, to, relation;
    std::vector<double> weight;
};

// A descent's result: the partition (clusters counted from 0) and the
// moves made.
struct UnitMoveResult {
    std::vector<int> clu;
    std::int64_t moves;
};

// The descent from clu, every unit in a cluster of its own mode: the modes
// in turn, each until no move of one of its units lowers the criterion by
// more than the tolerance, until no mode has such a move left. A mode with
// an empty cluster or fewer than two clusters makes no move.
UnitMoveResult descendByUnitMoves(const SumsNetwork& net, const Modes& modes,
                                  const UnitMoveBlocks& blocks, const std::vector<int>& clu);

// The routine's entry: the network (the engine's network argument), the
// partition, the units and clusters of each mode and the blocks as four
// vectors, checked in that order; list "clu", "moves".
Rcpp::List unitMoves(SEXP net, const Rcpp::IntegerVector& clu, const Rcpp::IntegerVector& n,
                     const Rcpp::IntegerVector& nClu, const Rcpp::IntegerVector& from,
                     const Rcpp::IntegerVector& to, const Rcpp::IntegerVector& relation,
                     const NumericArgument& weight);

// The descent on a one-mode network from clu (clusters 0 .. nClu - 1, each
// unit's cluster checked): one weight per relation, the diagonal option of
// the fit; until no move of a unit lowers the criterion by more than the
// tolerance. A partition with an empty cluster or fewer than two clusters
// makes no move.
// Where the caller already holds every unit's sums by cluster of clu, as
// the descent forms them (the block-sums engine's dense tables: unit i's
// cells to (out) and from (in) the other units of cluster c in relation r,
// added by ascending unit, at (r nClu + c) N + i), they are read instead of
// the network's cells.
struct OneModeUnitSums {
    const double* out;
    const double* in;
};
UnitMoveResult descendOneMode(const SumsNetwork& net, std::size_t nClu,
                              const std::vector<double>& weights, Diagonale diagonal,
                              const std::vector<int>& clu,
                              const OneModeUnitSums* given = nullptr);

// The one weight per relation of the one-mode descent, checked: finite,
// 0 or more.
std::vector<double> oneModeMoveWeights(const NumericArgument& weight, std::size_t R);

// The routine's entry: the network (the engine's network argument), the
// partition, the units and clusters of the one mode, the weights and the
// diagonal word, checked in that order; list "clu", "moves".
Rcpp::List oneModeMoves(SEXP net, const Rcpp::IntegerVector& clu, const Rcpp::IntegerVector& n,
                        const Rcpp::IntegerVector& nClu, const NumericArgument& weight,
                        const std::string& diagonal);

#endif
