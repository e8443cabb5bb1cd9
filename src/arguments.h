// R arguments in the library's types, as the binding and the call set-up
// convert them: a 3-d numeric array seen as a cube, a numeric array whose
// shape is checked later, and the option words and optional bounds that
// every routine takes.
#ifndef TAVIK_ARGUMENTS_H
#define TAVIK_ARGUMENTS_H

#include <string>
#include <vector>
#include "tavikTypes.h"

// A 3-d numeric R array seen as an Armadillo cube without copying. A double
// array is read in place; a logical, integer, complex or raw one is coerced
// to a new double array, which this object keeps protected for as long as
// the cube is in use.
class CubeArgument {
public:
    explicit CubeArgument(SEXP x);
    operator const arma::cube&() const { return cube; }

private:
    Rcpp::NumericVector values;
    arma::cube cube;
};

// Any R value, converted without an error: a logical, integer or double
// vector (an array or not) as doubles, read in place when double, with its
// dimensions; any other value is marked as not numeric. Whoever reads it
// checks its shape, and raises the error, at its own step of the call.
class NumericArgument {
public:
    explicit NumericArgument(SEXP x);

    bool numeric() const { return isNumeric; }
    // The "dim" attribute, empty when there is none.
    const std::vector<int>& dims() const { return dimensions; }
    // The values, column-major; none unless numeric.
    const double* begin() const { return values.begin(); }
    const double* end() const { return values.end(); }

private:
    bool isNumeric;
    std::vector<int> dimensions;
    Rcpp::NumericVector values;
};

typedef Rcpp::Nullable<arma::cube> NullableCube;
typedef Rcpp::Nullable<arma::mat> NullableMat;

// The four optional bound arguments of a routine as R passed them, each
// possibly NULL: lower and upper bounds of the block means (3-d arrays) and
// of the diagonal means (matrices). Only the call set-up looks into them,
// and only when the border type needs them.
struct BoundArguments {
    NullableCube bordersMatLower;
    NullableCube bordersMatUpper;
    NullableMat bordersSeperateLower;
    NullableMat bordersSeperateUpper;
};

// The arguments that close every routine's list, in this order: the two
// option words, then the four optional bounds.
struct OptionArguments {
    std::string diagonal;
    std::string borderType;
    BoundArguments bounds;
};

#endif
