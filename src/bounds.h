// The bounds of the block means, shared by the exact routines and the
// block-sums engine: how the caller's four bound arguments become the
// bounds of a call, and how the means are held by them.
#ifndef TAVIK_BOUNDS_H
#define TAVIK_BOUNDS_H

#include "arguments.h"

// The bounds of a call with bounds.type already parsed: the caller's,
// validated and converted, or the infinite defaults when the type is none;
// K clusters and nRelations relations.
void setBounds(Diagonale diagonal, int K, arma::uword nRelations, const BoundArguments& given,
               Bounds& bounds);

// Bounds the means in place as bounds say (nothing under border type none):
// relations outer, clusters k, then under seperate k's diagonal mean before
// its block means to clusters l. A NaN mean or bound never moves a mean.
void boundMeans(const Bounds& bounds, Diagonale diagonal, arma::cube& blockMeans,
                arma::mat& diagMeans);

#endif
