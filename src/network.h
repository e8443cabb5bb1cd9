// The network cube and its weights as the kernels read them, with the copies
// transposed in every slice that serve the routines reading whole rows.
#ifndef TAVIK_NETWORK_H
#define TAVIK_NETWORK_H

#include "tavikTypes.h"

// The weights of a routine that has none (block means need none): empty.
const arma::cube& noWeights();

// The network M (units x units x relations) and its weights, both read in
// place. The clustering routine, which walks every unit's row on every pass,
// also keeps copies transposed in every slice (MT(j, i, r) = M(i, j, r)); the
// other routines read M as it is.
struct Network {
    const arma::cube& M;
    const arma::cube& weights;
    arma::cube MT;
    arma::cube WT;

    // withTransposes: make the transposed copies, where they can serve (a
    // square M, and weights of M's shape for WT). Copies that cannot be had
    // end the call with an R error that says how much memory they need.
    Network(const arma::cube& network, const arma::cube& cellWeights,
            bool withTransposes);

    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    bool square() const { return M.n_rows == M.n_cols; }
    // True when both transposed copies exist.
    bool transposed() const {
        return square() && weightsLikeM() && MT.n_elem == M.n_elem &&
               WT.n_elem == weights.n_elem;
    }
    bool weightsLikeM() const {
        return weights.n_rows == M.n_rows && weights.n_cols == M.n_cols &&
               weights.n_slices == M.n_slices;
    }
};

#endif
