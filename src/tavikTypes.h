// Types shared by every area of the library: the option enumerations and the
// container of lower and upper bounds.
#ifndef TAVIK_TYPES_H
#define TAVIK_TYPES_H

// Without NDEBUG, Rcpp's conversions end the whole process with abort() on an
// argument of the wrong type instead of throwing an error that reaches R.
// R defines NDEBUG for every package it builds; builds for debugging undefine
// it, so it is defined again here, before Rcpp is first seen.
#ifndef NDEBUG
#define NDEBUG
#endif
#include <RcppArmadillo.h>
#include <vector>

// How the cells of a unit with itself are treated. The values are fixed:
// kernels compare against them.
enum Diagonale { Same = 0, Ignore = 1, Seperate = 2 };

// Whether block means are held inside, or pushed outside, their bounds.
enum BorderType { None = 0, Inside = 1, Outside = 2 };

// A lower and an upper bound for every position of a table of means, both of
// type T (a matrix K x R for diagonal means, a cube K x K x R for block
// means). The container enforces nothing about shapes or values; readers
// check the shapes they need before reading.
template <typename T>
class Borders {
public:
    T lower;
    T upper;

    Borders() {}

    // Widest bounds: -Inf below, +Inf above. Over matrices the slice count is
    // accepted and not used.
    Borders(unsigned int nRows, unsigned int nCols, unsigned int nSlices);

    // Copies of the given bounds, each with its own shape.
    Borders(const T& lowerValue, const T& upperValue)
        : lower(lowerValue), upper(upperValue) {}

    // Element accessors of the cube instantiation; positions are counted from
    // 0 and tested against the member's extent.
    double getLowerAt(unsigned int row, unsigned int col, unsigned int slice) const {
        return lower(row, col, slice);
    }
    double getUpperAt(unsigned int row, unsigned int col, unsigned int slice) const {
        return upper(row, col, slice);
    }
};

template <>
inline Borders<arma::cube>::Borders(unsigned int nRows, unsigned int nCols,
                                    unsigned int nSlices)
    : lower(nRows, nCols, nSlices), upper(nRows, nCols, nSlices) {
    lower.fill(R_NegInf);
    upper.fill(R_PosInf);
}

template <>
inline Borders<arma::mat>::Borders(unsigned int nRows, unsigned int nCols,
                                   unsigned int /* nSlices */)
    : lower(nRows, nCols), upper(nRows, nCols) {
    lower.fill(R_NegInf);
    upper.fill(R_PosInf);
}

// The network cube and its weights. The clustering routine, which walks
// every unit's row on every pass, also keeps copies transposed in every
// slice (MT(j, i, r) = M(i, j, r)); the other routines read M as it is.
struct Network {
    static const arma::cube& noWeights() {
        static const arma::cube empty;
        return empty;
    }

    const arma::cube& M;
    const arma::cube& weights;
    arma::cube MT;
    arma::cube WT;

    // withTransposes: make the transposed copies, where they can serve (a
    // square M, and weights of M's shape for WT).
    Network(const arma::cube& network, const arma::cube& cellWeights,
            bool withTransposes);
    // A network without weights (block means need none).
    explicit Network(const arma::cube& network) : Network(network, noWeights(), false) {}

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
