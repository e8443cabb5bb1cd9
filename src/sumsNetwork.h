// The network as the block-sums engine reads it: the dense cube read in
// place, or one column-compressed sparse matrix per relation with a
// row-compressed copy, and one weight per relation and ordered pair of modes.
#ifndef TAVIK_SUMSNETWORK_H
#define TAVIK_SUMSNETWORK_H

#include "arguments.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// One relation of a sparse network: the column-compressed matrix as R holds
// it (rows counted from 0, column pointers, values) and the row-compressed
// copy built from it, so that a unit's ties to and from others are both
// contiguous.
struct SparseRelation {
    const int* colPtr;
    const int* rowIdx;
    const double* colVal;
    std::vector<int> rowPtr;
    std::vector<int> colIdx;
    std::vector<double> rowVal;
};

// Validated on construction: every check runs before anything is read
// unchecked, and each failure is an R error naming the element at fault.
class SumsNetwork {
public:
    // net: list(form = "dense", M = units x units x relations array) or
    // list(form = "sparse", nUnits = N, i = list, p = list, x = list), one
    // element of i, p and x per relation. A dense network may carry
    // tables = FALSE, which makes the engine walk its cells unit by unit
    // instead of keeping the per-unit sum tables; a sparse one
    // squareCosts = TRUE, which makes a pass cost every candidate in the
    // square form (the reference of the expanded form, same results), and
    // skipUnits = FALSE, which makes every pass of a clustering run cost
    // every unit, also those whose choice its last pass shows cannot
    // change (the reference of the skipping, same results), and
    // portableLanes = TRUE, which makes a pass cost its candidates side by
    // side with the code every processor runs instead of the code for this
    // one (the reference of the latter, same results).
    explicit SumsNetwork(SEXP net);

    std::size_t nUnits() const { return N; }
    std::size_t nRelations() const { return R; }
    bool dense() const { return isDense; }
    bool tablesAllowed() const { return allowTables; }
    bool squareCostsOnly() const { return squareCosts; }
    bool skipsUnits() const { return skipUnits; }
    bool portableLanes() const { return portableOnly; }
    // The stored cells of the network, every cell when dense.
    double ties() const;

    // Dense only: slice r, column-major N x N.
    const double* slice(std::size_t r) const { return cells + N * N * r; }
    // The cell of unit i with itself in relation r (0 when not stored).
    double self(std::size_t r, std::size_t i) const { return selfTies[r * N + i]; }
    // Dense only: the rows [first, end) of column j of slice r outside
    // which its cells are all 0 (first == end when all are).
    std::size_t nonzeroFirst(std::size_t r, std::size_t j) const {
        return nonzeroRows[2 * (r * N + j)];
    }
    std::size_t nonzeroEnd(std::size_t r, std::size_t j) const {
        return nonzeroRows[2 * (r * N + j) + 1];
    }

    // f(j, x) for the cells from unit i to the other units j (j != i), j
    // ascending; the sparse form visits its stored cells only, whose
    // missing ones are 0 and would add nothing to any sum.
    template <class F>
    void rowTies(std::size_t r, std::size_t i, F f) const {
        if (isDense) {
            const double* s = slice(r);
            for (std::size_t j = 0; j < N; ++j) {
                if (j != i) f(j, s[i + N * j]);
            }
            return;
        }
        const SparseRelation& rel = sparse[r];
        for (int at = rel.rowPtr[i]; at < rel.rowPtr[i + 1]; ++at) {
            const std::size_t j = rel.colIdx[at];
            if (j != i) f(j, rel.rowVal[at]);
        }
    }

    // f(j, x) for the cells from the other units j to unit i, j ascending.
    template <class F>
    void colTies(std::size_t r, std::size_t i, F f) const {
        if (isDense) {
            const double* column = slice(r) + N * i;
            for (std::size_t j = 0; j < N; ++j) {
                if (j != i) f(j, column[j]);
            }
            return;
        }
        const SparseRelation& rel = sparse[r];
        for (int at = rel.colPtr[i]; at < rel.colPtr[i + 1]; ++at) {
            const std::size_t j = rel.rowIdx[at];
            if (j != i) f(j, rel.colVal[at]);
        }
    }

    // Sparse only: relation r, whose row-compressed copy holds unit i's
    // ties to others at [rowPtr[i], rowPtr[i + 1]) and whose columns hold
    // the ties to i at [colPtr[i], colPtr[i + 1]), each by ascending unit
    // and with i's own cell among them where it is stored.
    const SparseRelation& relation(std::size_t r) const { return sparse[r]; }

private:
    void readDense(SEXP M);
    void readSparse(SEXP nUnits, SEXP i, SEXP p, SEXP x);
    void buildRows(SparseRelation& rel);

    bool isDense;
    bool allowTables;
    bool squareCosts = false;
    bool skipUnits = true;
    bool portableOnly = false;
    std::size_t N, R;
    Rcpp::NumericVector denseValues;
    const double* cells;
    // The R vectors of the sparse form, kept so that their storage stays
    // protected while the call runs.
    std::vector<Rcpp::IntegerVector> sparseRows, sparsePointers;
    std::vector<Rcpp::NumericVector> sparseValues;
    std::vector<SparseRelation> sparse;
    std::vector<double> selfTies;
    std::vector<std::size_t> nonzeroRows;
};

// One weight per relation and ordered pair of modes: the weight of every
// cell from a unit of mode a to a unit of mode b in relation r.
class ModeWeights {
public:
    ModeWeights() : nModes(0) {}
    // weights: a numeric array of exactly nModes x nModes x nRelations,
    // each element finite and 0 or more.
    ModeWeights(const NumericArgument& weights, std::size_t nModes, std::size_t nRelations);
    double operator()(std::size_t a, std::size_t b, std::size_t r) const {
        return values[a + nModes * (b + nModes * r)];
    }

private:
    std::size_t nModes;
    std::vector<double> values;
};

#endif
