// Option words, bound validation and the set-up shared by the three
// computations.
#include "options.h"
#include "binding.h"

#include <cstdint>

namespace {

// Plain single-character lower-casing: A-Z become a-z, nothing is trimmed.
std::string lowerCased(const std::string& word) {
    std::string copy(word);
    for (std::string::size_type i = 0; i < copy.size(); ++i) {
        if (copy[i] >= 'A' && copy[i] <= 'Z') copy[i] = copy[i] - 'A' + 'a';
    }
    return copy;
}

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

}  // namespace

Diagonale getDiagonale(const std::string& word) {
    const std::string w = lowerCased(word);
    if (w == "ignore") return Ignore;
    if (w == "same") return Same;
    if (w == "seperate") return Seperate;
    Rcpp::stop("Unknow diagonal parameter\nOptions are: [ same, ignore, seperate ]\n");
}

BorderType getBorderType(const std::string& word) {
    const std::string w = lowerCased(word);
    if (w == "none") return None;
    if (w == "inside") return Inside;
    if (w == "outside") return Outside;
    Rcpp::stop("Unknown border type parameter\nOptions are: [ none, inside, outside ]\n");
}

std::ostream& operator<<(std::ostream& stream, const Diagonale& value) {
    switch (value) {
    case Same: stream << "Same"; break;
    case Ignore: stream << "Ignore"; break;
    case Seperate: stream << "Seperate"; break;
    default: break;
    }
    return stream;
}

void checkInputBorders(const Diagonale& diagonalOption,
                       const NullableCube& bordersMatLower,
                       const NullableCube& bordersMatUpper,
                       const NullableMat& bordersSeperateLower,
                       const NullableMat& bordersSeperateUpper) {
    if (bordersMatLower.isNull()) Rcpp::stop("Invalid argument: bordersMatLower is null");
    if (bordersMatUpper.isNull()) Rcpp::stop("Invalid argument: bordersMatUpper is null");
    if (diagonalOption != Seperate) return;
    if (bordersSeperateLower.isNull()) Rcpp::stop("Invalid argument: bordersSeperateLower is null");
    if (bordersSeperateUpper.isNull()) Rcpp::stop("Invalid argument: bordersSeperateUpper is null");
}

int totalClusters(const Rcpp::IntegerVector& nClu) {
    // Added in 64 bits so that a sum past the 32-bit range is caught, never
    // wrapped.
    std::int64_t sum = 0;
    for (R_xlen_t m = 0; m < nClu.size(); ++m) {
        const int count = nClu[m];
        if (count == NA_INTEGER) return NA_INTEGER;
        sum += count;
        if (sum > INT32_MAX || sum <= INT32_MIN) {
            Rcpp::stop("Invalid argument: the numbers of clusters in nClu add up "
                       "to more than %i", INT32_MAX);
        }
    }
    return static_cast<int>(sum);
}

void parseOptions(const std::string& diagonal, const std::string& borderType,
                  CallSetup& setup) {
    setup.diagonal = getDiagonale(diagonal);
    setup.borderType = getBorderType(borderType);
}

void buildBorders(int K, arma::uword nRelations,
                  const NullableCube& bordersMatLower,
                  const NullableCube& bordersMatUpper,
                  const NullableMat& bordersSeperateLower,
                  const NullableMat& bordersSeperateUpper,
                  CallSetup& setup) {
    const bool seperate = setup.diagonal == Seperate;
    if (setup.borderType != None) {
        checkInputBorders(setup.diagonal, bordersMatLower, bordersMatUpper,
                          bordersSeperateLower, bordersSeperateUpper);
        // Conversion order: upper before lower, matrices before cubes. A
        // negative K is left to the first allocation it sizes.
        if (seperate) {
            const arma::mat upper = Rcpp::as<arma::mat>(bordersSeperateUpper.get());
            if (K >= 0) checkMatBound("bordersSeperateUpper", upper, K, nRelations);
            const arma::mat lower = Rcpp::as<arma::mat>(bordersSeperateLower.get());
            if (K >= 0) checkMatBound("bordersSeperateLower", lower, K, nRelations);
            setup.diagBorders = Borders<arma::mat>(lower, upper);
        }
        const CubeArgument upper(bordersMatUpper.get());
        if (K >= 0) checkCubeBound("bordersMatUpper", upper, K, nRelations);
        const CubeArgument lower(bordersMatLower.get());
        if (K >= 0) checkCubeBound("bordersMatLower", lower, K, nRelations);
        setup.blockBorders = Borders<arma::cube>(lower, upper);
        return;
    }
    // The counts are unsigned, so a negative or NA K arrives as 2^31 or more.
    // The cube of at least 2^62 elements is then refused by Armadillo's size
    // checks without allocating; built first, it stops the call before the
    // diagonal bounds of 2^31 or more rows would be allocated.
    const unsigned int k = static_cast<unsigned int>(K);
    const bool cubeFirst = K < 0;
    if (cubeFirst) setup.blockBorders = Borders<arma::cube>(k, k, nRelations);
    if (seperate) setup.diagBorders = Borders<arma::mat>(k, nRelations, 0);
    if (!cubeFirst) setup.blockBorders = Borders<arma::cube>(k, k, nRelations);
}
