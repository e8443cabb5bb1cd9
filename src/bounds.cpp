// The bounds of the block means, shared by the exact routines and the
// block-sums engine: the caller's bounds checked and converted, or the
// infinite defaults, and the means held inside or pushed outside them.
#include "bounds.h"
#include "memory.h"
#include "options.h"

#include <cmath>

namespace {

// A supplied bound must cover every position the block-means step reads.
void checkCubeBound(const char* name, const arma::cube& bound, int K,
                    arma::uword nRelations) {
    const arma::uword k = static_cast<arma::uword>(K);
    if (bound.n_rows < k || bound.n_cols < k || bound.n_slices < nRelations) {
        Rcpp::stop("Invalid argument: %s must be at least %i x %i x %i "
                   "(clusters x clusters x relations) but is %i x %i x %i",
                   name, K, K, nRelations, bound.n_rows, bound.n_cols,
                   bound.n_slices);
    }
}

void checkMatBound(const char* name, const arma::mat& bound, int K,
                   arma::uword nRelations) {
    const arma::uword k = static_cast<arma::uword>(K);
    if (bound.n_rows < k || bound.n_cols < nRelations) {
        Rcpp::stop("Invalid argument: %s must be at least %i x %i "
                   "(clusters x relations) but is %i x %i",
                   name, K, nRelations, bound.n_rows, bound.n_cols);
    }
}

// The caller's bounds, validated and converted: upper before lower,
// matrices before cubes. A negative K is left to the first allocation it
// sizes.
void convertBounds(Diagonale diagonal, int K, arma::uword nRelations,
                   const BoundArguments& given, Bounds& bounds) {
    checkInputBorders(diagonal, given);
    if (diagonal == Seperate) {
        const arma::mat upper = Rcpp::as<arma::mat>(given.bordersSeperateUpper.get());
        if (K >= 0) checkMatBound("bordersSeperateUpper", upper, K, nRelations);
        const arma::mat lower = Rcpp::as<arma::mat>(given.bordersSeperateLower.get());
        if (K >= 0) checkMatBound("bordersSeperateLower", lower, K, nRelations);
        bounds.diagBorders = allocating(
            ArrayRequest("the copies of the diagonal means' bounds",
                         {double(lower.n_elem + upper.n_elem)}),
            [&] { return Borders<arma::mat>(lower, upper); });
    }
    const CubeArgument upperArgument(given.bordersMatUpper.get());
    const arma::cube& upper = upperArgument;
    if (K >= 0) checkCubeBound("bordersMatUpper", upper, K, nRelations);
    const CubeArgument lowerArgument(given.bordersMatLower.get());
    const arma::cube& lower = lowerArgument;
    if (K >= 0) checkCubeBound("bordersMatLower", lower, K, nRelations);
    bounds.blockBorders = allocating(
        ArrayRequest("the copies of the block means' bounds",
                     {double(lower.n_elem + upper.n_elem)}),
        [&] { return Borders<arma::cube>(lower, upper); });
}

// The infinite default bounds, K x K x R and, under seperate, K x R. The
// counts are unsigned, so a negative or NA K arrives as 2^31 or more. When
// Armadillo's size checks refuse the cube (always so for such a K with
// relations: 2^62 elements or more), they do so without allocating; built
// first, it stops the call before diagonal bounds of as many rows would be
// allocated.
void defaultBounds(Diagonale diagonal, int K, arma::uword nRelations, Bounds& bounds) {
    const unsigned int k = static_cast<unsigned int>(K);
    const double R = static_cast<double>(nRelations);
    auto blockBorders = [&] {
        return allocating(ArrayRequest("the default bounds of the block means",
                                       {2, double(k), double(k), R}),
                          [&] { return Borders<arma::cube>(k, k, nRelations); });
    };
    const bool cubeFirst = armadilloRefusesCube(k, k, R);
    if (cubeFirst) bounds.blockBorders = blockBorders();
    if (diagonal == Seperate) {
        bounds.diagBorders =
            allocating(ArrayRequest("the default bounds of the diagonal means",
                                    {2, double(k), R}),
                       [&] { return Borders<arma::mat>(k, nRelations, 0); });
    }
    if (!cubeFirst) bounds.blockBorders = blockBorders();
}

// Holds x inside [lo, hi]; the lower test comes first. Comparisons with NaN
// are false, so a NaN mean or bound never moves a mean.
double boundedInside(double x, double lo, double hi) {
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
}

// Pushes x, when strictly between lo and hi, to the nearer bound; at equal
// distance (and between two infinite bounds, where the difference is NaN) it
// goes to hi.
double boundedOutside(double x, double lo, double hi) {
    if (lo < x && x < hi) {
        const double difference = std::fabs(lo - x) - std::fabs(hi - x);
        return difference < 0 ? lo : hi;
    }
    return x;
}

double bounded(BorderType borderType, double x, double lo, double hi) {
    return borderType == Inside ? boundedInside(x, lo, hi) : boundedOutside(x, lo, hi);
}

}  // namespace

void setBounds(Diagonale diagonal, int K, arma::uword nRelations, const BoundArguments& given,
               Bounds& bounds) {
    if (bounds.type != None) {
        convertBounds(diagonal, K, nRelations, given, bounds);
        guardClusterMemory(K, nRelations, 3);
    } else {
        // Block means with their sums and counts, and the default bounds.
        guardClusterMemory(K, nRelations, 5);
        defaultBounds(diagonal, K, nRelations, bounds);
    }
}

void boundMeans(const Bounds& bounds, Diagonale diagonal, arma::cube& blockMeans,
                arma::mat& diagMeans) {
    const BorderType borderType = bounds.type;
    if (borderType == None) return;
    const Borders<arma::cube>& blockBorders = bounds.blockBorders;
    const Borders<arma::mat>& diagBorders = bounds.diagBorders;
    const bool seperate = diagonal == Seperate;
    for (arma::uword r = 0; r < blockMeans.n_slices; ++r) {
        for (arma::uword k = 0; k < blockMeans.n_rows; ++k) {
            if (seperate) {
                diagMeans(k, r) = bounded(borderType, diagMeans(k, r),
                                          diagBorders.lower(k, r), diagBorders.upper(k, r));
            }
            for (arma::uword l = 0; l < blockMeans.n_cols; ++l) {
                blockMeans(k, l, r) = bounded(borderType, blockMeans(k, l, r),
                                              blockBorders.getLowerAt(k, l, r),
                                              blockBorders.getUpperAt(k, l, r));
            }
        }
    }
}

