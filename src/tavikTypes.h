// Types shared by every area of the library: the option enumerations, the
// container of lower and upper bounds, and the bounds of one call.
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

// How the cells of a unit with itself are treated. The values are fixed:
// kernels compare against them.
enum Diagonale { Same = 0, Ignore = 1, Seperate = 2 };

// Whether block means are held inside, or pushed outside, their bounds.
enum BorderType { None = 0, Inside = 1, Outside = 2 };

// A lower and an upper bound for every position of a table of means, both of
// type T (a matrix K x R for diagonal means, a cube K x K x R for block
// means). The container enforces nothing about shapes or values; the call
// set-up checks the shapes the block means read.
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

// How the block means of a call are bounded: the border type, the bounds of
// the block means (K x K x R) and, under seperate, of the diagonal means
// (K x R). Under border type none the bounds are the infinite defaults and
// are never read; a table the options do not need stays empty.
struct Bounds {
    BorderType type = None;
    Borders<arma::cube> blockBorders;
    Borders<arma::mat> diagBorders;
};

#endif
