// Reading and checking the engine's network argument and its weights, and
// the row-compressed copy of a sparse relation.
#include "sumsNetwork.h"
#include "lanes.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// The element of a named list, or R_NilValue when it has none of that name.
SEXP listElement(SEXP list, const char* name) {
    // A list without names gives R_NilValue here, and so does a field set to NULL, so callers
    // treat both as absent. Where a name occurs twice, the first element wins. The caller must
    // have checked that it holds a list, as VECTOR_ELT needs one.
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) return R_NilValue;
    for (R_xlen_t k = 0; k < XLENGTH(list); ++k) {
        SEXP nameK = STRING_ELT(names, k);
        if (nameK != NA_STRING && std::strcmp(CHAR(nameK), name) == 0) {
            return VECTOR_ELT(list, k);
        }
    }
    return R_NilValue;
}

// Logical counts as a number, so an array holding nothing but NA passes this test; its values are
// refused later by the finite checks, once converted to double.
bool isNumber(SEXP x) {
    return TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP;
}

std::string formOf(SEXP net) {
    SEXP form = listElement(net, "form");
    // An absent field arrives as R_NilValue and fails the type test, so it gives the same error as
    // a wrong one. NA has to be caught before CHAR, which would turn it into the ordinary text
    // "NA".
    if (TYPEOF(form) != STRSXP || XLENGTH(form) != 1 || STRING_ELT(form, 0) == NA_STRING) {
        Rcpp::stop("Invalid argument: net$form must be \"dense\" or \"sparse\"");
    }
    const std::string word = CHAR(STRING_ELT(form, 0));
    if (word != "dense" && word != "sparse") {
        Rcpp::stop("Invalid argument: net$form must be \"dense\" or \"sparse\" but is \"%s\"",
                   word);
    }
    return word;
}

// A list of one vector per relation.
SEXP relationList(SEXP net, const char* name) {
    SEXP x = listElement(net, name);
    // Only the type is tested here; readSparse() compares the lengths of the three lists with each
    // other.
    if (TYPEOF(x) != VECSXP) {
        Rcpp::stop("Invalid argument: net$%s must be a list with one vector per relation",
                   name);
    }
    return x;
}

// The optional flag net$name: left as it is where the field is absent, else
// TRUE or FALSE.
void readFlag(SEXP net, const char* name, bool& flag) {
    SEXP value = listElement(net, name);
    if (value == R_NilValue) return;
    // R stores a logical NA as a nonzero int, so without this test NA would be read as TRUE.
    if (TYPEOF(value) != LGLSXP || XLENGTH(value) != 1 || LOGICAL(value)[0] == NA_LOGICAL) {
        Rcpp::stop("Invalid argument: net$%s must be TRUE or FALSE", name);
    }
    flag = LOGICAL(value)[0] != 0;
}

// Relation rel (counted from 1) of a sparse network of N units: integer row
// numbers and column pointers, numeric values, as many values as row
// numbers, N + 1 pointers from 0 to their count, never decreasing, and row
// numbers within 0 .. N - 1 increasing strictly within each column.
void checkRelation(int rel, SEXP ir, SEXP pr, SEXP xr, std::size_t N) {
    // The checks build on each other: the types before INTEGER() is used, the number of pointers
    // before ptr[N] is read, and the pointers before they bound the walk over the row numbers.
    if (TYPEOF(ir) != INTSXP || TYPEOF(pr) != INTSXP) {
        Rcpp::stop("Invalid argument: net$i[[%i]] and net$p[[%i]] must be integer "
                   "vectors", rel, rel);
    }
    if (TYPEOF(xr) != REALSXP && TYPEOF(xr) != INTSXP && TYPEOF(xr) != LGLSXP) {
        Rcpp::stop("Invalid argument: net$x[[%i]] must be a numeric vector", rel);
    }
    const R_xlen_t nStored = XLENGTH(ir);
    if (XLENGTH(xr) != nStored) {
        Rcpp::stop("Invalid argument: net$x[[%i]] has %i values for the %i row "
                   "numbers of net$i[[%i]]", rel, XLENGTH(xr), nStored, rel);
    }
    // A network of 0 units still needs one pointer; as it is both first and last, it must be 0 and
    // no cell may be stored.
    if (static_cast<std::size_t>(XLENGTH(pr)) != N + 1) {
        Rcpp::stop("Invalid argument: net$p[[%i]] must have nUnits + 1 = %i column "
                   "pointers but has %i", rel, N + 1, XLENGTH(pr));
    }
    const int* ptr = INTEGER(pr);
    // The last pointer is an int equal to the number of stored cells, so int positions are enough
    // for every later loop over them.
    if (ptr[0] != 0 || ptr[N] != nStored) {
        Rcpp::stop("Invalid argument: net$p[[%i]] must start at 0 and end at the "
                   "length of net$i[[%i]] (%i)", rel, rel, nStored);
    }
    for (std::size_t j = 0; j < N; ++j) {
        // With the first pointer 0 and the last the cell count, this puts every pointer in between
        // within range too. An NA pointer is the smallest int and fails as a decrease. Equal
        // neighbours are an empty column: 0 2 2 3 stores nothing in column 1.
        if (ptr[j + 1] < ptr[j]) {
            Rcpp::stop("Invalid argument: net$p[[%i]] decreases after column %i "
                       "(counted from 0)", rel, j);
        }
    }
    const int* rows = INTEGER(ir);
    for (std::size_t j = 0; j < N; ++j) {
        for (int at = ptr[j]; at < ptr[j + 1]; ++at) {
            // The comparison with the previous cell starts at a column's second cell: with
            // pointers 0 2 3 and rows 0 1 0, the last 0 opens column 1 and is valid. Strict
            // increase also rules out a cell stored twice, so a unit has at most one self tie per
            // relation. An NA row is negative and fails the first test.
            if (rows[at] < 0 || static_cast<std::size_t>(rows[at]) >= N ||
                (at > ptr[j] && rows[at] <= rows[at - 1])) {
                Rcpp::stop("Invalid argument: net$i[[%i]] must hold row numbers from "
                           "0 to nUnits - 1, strictly increasing within each column; "
                           "column %i (counted from 0) breaks this", rel, j);
            }
        }
    }
}

}  // namespace

SumsNetwork::SumsNetwork(SEXP net) : isDense(false), allowTables(true), N(0), R(0),
                                     cells(nullptr) {
    if (TYPEOF(net) != VECSXP) {
        Rcpp::stop("Invalid argument: net must be a list with elements form and M "
                   "(dense) or form, nUnits, i, p and x (sparse)");
    }
    isDense = formOf(net) == "dense";
    // Each form reads its own flags: one that belongs to the other form is ignored without an
    // error. The flags come after the cells, so a fault in the cells is reported first.
    if (isDense) {
        readDense(listElement(net, "M"));
        readFlag(net, "tables", allowTables);
    } else {
        readSparse(listElement(net, "nUnits"), relationList(net, "i"),
                   relationList(net, "p"), relationList(net, "x"));
        readFlag(net, "squareCosts", squareCosts);
        readFlag(net, "skipUnits", skipUnits);
        readFlag(net, "portableLanes", portableOnly);
    }
}

void SumsNetwork::readDense(SEXP M) {
    SEXP dim = Rf_getAttrib(M, R_DimSymbol);
    // The first two dimensions must agree, as rows and columns are the same units; the number of
    // relations may be 0.
    if (!isNumber(M) || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 3 ||
        INTEGER(dim)[0] != INTEGER(dim)[1]) {
        Rcpp::stop("Invalid argument: net$M must be a numeric array of units x units "
                   "x relations");
    }
    // A double array is read in place; any other numeric type is converted
    // into a new double array, held for the call.
    denseValues = Rcpp::NumericVector(M);
    N = INTEGER(dim)[0];
    R = INTEGER(dim)[2];
    cells = denseValues.begin();
    // Column by column: every cell finite (x - x is 0 for a finite x and
    // NaN for any other), then the span of its cells that are not 0.
    nonzeroRows.assign(2 * N * R, 0);
    const Vec2 zero = {0.0, 0.0};
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t j = 0; j < N; ++j) {
            const double* x = slice(r) + N * j;
            // Faults are gathered over the whole column instead of leaving at the first one; the
            // position is looked up only when there is something to report.
            Mask2 bad = {0, 0};
            std::size_t i = 0;
            for (; i + vecLanes <= N; i += vecLanes) {
                const Vec2 v = loadPair(x + i);
                // NaN compares unequal to 0, which is what sets the mask. Compiler options that
                // assume finite arithmetic would remove this test.
                bad |= (Mask2)((v - v) != zero);
            }
            bool finite = bad[0] == 0 && bad[1] == 0;
            for (; i < N; ++i) finite = finite && std::isfinite(x[i]);
            if (!finite) {
                // This needs no bound on i: it runs only when the column is known to hold a value
                // that stops it.
                for (i = 0; std::isfinite(x[i]); ++i) {
                }
                // The position counts from 1 through the whole array, as R indexes it: for N = 3,
                // the third cell of the first column of the second relation is (1 * 3 + 0) * 3 + 2
                // + 1 = 12.
                Rcpp::stop("Invalid argument: net$M holds a value that is not finite "
                           "(NA, NaN or infinite) at position %i", (r * N + j) * N + i + 1);
            }
            // Two cells at a time from each end; a pair that holds a cell
            // not 0 is then looked into cell by cell.
            std::size_t first = 0, end = N;
            while (first + vecLanes <= N) {
                const Mask2 cell = (Mask2)(loadPair(x + first) != zero);
                if (cell[0] | cell[1]) break;
                first += vecLanes;
            }
            while (first < N && x[first] == 0) ++first;
            // A column of zeros gets the empty span 0 to 0, and both loops below then stop at
            // once.
            if (first == N) end = first = 0;
            // The bound keeps the pair inside the span, so the unsigned end - vecLanes cannot wrap
            // below 0.
            while (end >= first + vecLanes) {
                const Mask2 cell = (Mask2)(loadPair(x + end - vecLanes) != zero);
                if (cell[0] | cell[1]) break;
                end -= vecLanes;
            }
            while (end > first && x[end - 1] == 0) --end;
            // The span is half open, and zeros inside it stay: the column 0 0 5 0 7 0 gives first
            // = 2 and end = 5.
            nonzeroRows[2 * (r * N + j)] = first;
            nonzeroRows[2 * (r * N + j) + 1] = end;
        }
    }
    // The diagonal is kept apart as one value per unit and relation, unit i of relation r at r * N
    // + i; readSparse() fills the same layout.
    selfTies.assign(N * R, 0.0);
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t i = 0; i < N; ++i) selfTies[r * N + i] = slice(r)[i + N * i];
    }
}

void SumsNetwork::readSparse(SEXP nUnits, SEXP i, SEXP p, SEXP x) {
    if (!isNumber(nUnits) || XLENGTH(nUnits) != 1) {
        Rcpp::stop("Invalid argument: net$nUnits must be a single number of units");
    }
    const double units = Rf_asReal(nUnits);
    // The range is tested before the cast, since converting a double that does not fit is
    // undefined. The upper limit leaves room for N + 1, the number of column pointers, in an int.
    // An integer NA became NA_REAL above and fails as not finite.
    if (!std::isfinite(units) || units < 0 || units != std::floor(units) ||
        units > INT_MAX - 1) {
        Rcpp::stop("Invalid argument: net$nUnits must be a whole number from 0 to %i",
                   INT_MAX - 1);
    }
    N = static_cast<std::size_t>(units);
    R = XLENGTH(i);
    if (static_cast<std::size_t>(XLENGTH(p)) != R ||
        static_cast<std::size_t>(XLENGTH(x)) != R) {
        Rcpp::stop("Invalid argument: net$i, net$p and net$x must have one element per "
                   "relation each, but have %i, %i and %i",
                   XLENGTH(i), XLENGTH(p), XLENGTH(x));
    }
    sparse.resize(R);
    // Unlike in the dense form, a diagonal cell may not be stored; its self tie then stays 0.
    selfTies.assign(N * R, 0.0);
    for (std::size_t r = 0; r < R; ++r) {
        SEXP ir = VECTOR_ELT(i, r), pr = VECTOR_ELT(p, r), xr = VECTOR_ELT(x, r);
        const int rel = static_cast<int>(r) + 1;
        checkRelation(rel, ir, pr, xr, N);
        const R_xlen_t nStored = XLENGTH(ir);
        const int* ptr = INTEGER(pr);
        const int* rows = INTEGER(ir);
        // These vectors keep the R objects alive while the relation holds bare pointers into them.
        // Integer or logical values are converted into a new double vector that nothing else would
        // protect.
        sparseRows.push_back(Rcpp::IntegerVector(ir));
        sparsePointers.push_back(Rcpp::IntegerVector(pr));
        sparseValues.push_back(Rcpp::NumericVector(xr));
        const double* values = sparseValues.back().begin();
        for (R_xlen_t at = 0; at < nStored; ++at) {
            if (!std::isfinite(values[at])) {
                Rcpp::stop("Invalid argument: net$x[[%i]] holds a value that is not "
                           "finite (NA, NaN or infinite) at position %i", rel, at + 1);
            }
        }
        SparseRelation& s = sparse[r];
        s.colPtr = sparsePointers.back().begin();
        s.rowIdx = sparseRows.back().begin();
        s.colVal = values;
        // This must follow checkRelation(): buildRows() uses the row numbers as indices without
        // testing them.
        buildRows(s);
        for (std::size_t j = 0; j < N; ++j) {
            for (int at = ptr[j]; at < ptr[j + 1]; ++at) {
                if (static_cast<std::size_t>(rows[at]) == j) selfTies[r * N + j] = values[at];
            }
        }
    }
}

// Counting sort of the stored cells by row: columns are visited in
// ascending order, so every row's cells come out by ascending column.
void SumsNetwork::buildRows(SparseRelation& rel) {
    const int nStored = rel.colPtr[N];
    rel.rowPtr.assign(N + 1, 0);
    // Counts go one place up, so that the running sum turns them into row starts. For N = 3,
    // pointers 0 2 3 3 and rows 0 2 0, the counts 0 2 0 1 become the starts 0 2 2 3.
    for (int at = 0; at < nStored; ++at) rel.rowPtr[rel.rowIdx[at] + 1] += 1;
    for (std::size_t u = 0; u < N; ++u) rel.rowPtr[u + 1] += rel.rowPtr[u];
    rel.colIdx.resize(nStored);
    rel.rowVal.resize(nStored);
    // The next free place of each row is advanced in a copy, so rowPtr keeps the starts. In the
    // example above, the cells go to places 0, 2 and 1, and row 0 holds columns 0 and 1.
    std::vector<int> next(rel.rowPtr.begin(), rel.rowPtr.end() - 1);
    for (std::size_t j = 0; j < N; ++j) {
        for (int at = rel.colPtr[j]; at < rel.colPtr[j + 1]; ++at) {
            const int to = next[rel.rowIdx[at]]++;
            rel.colIdx[to] = static_cast<int>(j);
            rel.rowVal[to] = rel.colVal[at];
        }
    }
}

double SumsNetwork::ties() const {
    // A dense network counts all its cells, zeros included, while a sparse one counts its stored
    // cells. The cast comes first so that the whole product is formed in double and cannot
    // overflow an integer.
    if (isDense) return static_cast<double>(N) * N * R;
    double total = 0;
    for (const SparseRelation& rel : sparse) total += rel.colPtr[N];
    return total;
}

ModeWeights::ModeWeights(const NumericArgument& weights, std::size_t nModes,
                         std::size_t nRelations)
    : nModes(nModes) {
    const std::vector<int>& dim = weights.dims();
    // The number of dimensions is tested before any of them is read.
    if (!weights.numeric() || dim.size() != 3 || static_cast<std::size_t>(dim[0]) != nModes ||
        static_cast<std::size_t>(dim[1]) != nModes ||
        static_cast<std::size_t>(dim[2]) != nRelations) {
        Rcpp::stop("Invalid argument: weights must be a numeric array of modes x modes x "
                   "relations (%i x %i x %i): one weight per relation and ordered pair "
                   "of modes", nModes, nModes, nRelations);
    }
    values.assign(weights.begin(), weights.end());
    for (std::size_t k = 0; k < values.size(); ++k) {
        // NaN needs the finite test, since NaN < 0 is false. A weight of 0 is accepted.
        if (!std::isfinite(values[k]) || values[k] < 0) {
            Rcpp::stop("Invalid argument: weights must be finite and 0 or more, but "
                       "element %i is %f", k + 1, values[k]);
        }
    }
}
