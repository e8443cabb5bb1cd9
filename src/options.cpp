// The option words and the check for the bound arguments they need.
#include "options.h"

namespace {

// Plain single-character lower-casing: A-Z become a-z, nothing is trimmed.
std::string lowerCased(const std::string& word) {
    std::string copy(word);
    for (std::string::size_type i = 0; i < copy.size(); ++i) {
        // The offset from 'A' is carried over to 'a': 'C' is 67, 67 - 65 + 97 = 99, which is 'c'.
        // Other characters, spaces included, stay as they are.
        if (copy[i] >= 'A' && copy[i] <= 'Z') copy[i] = copy[i] - 'A' + 'a';
    }
    return copy;
}

}  // namespace

// Case is folded before matching, so "SAME" gives Same, while an empty or padded word matches
// nothing and reaches the stop, which throws.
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

// Only nullness is tested, not shape; when several bounds are null, the error names the first in
// the order tested.
void checkInputBorders(Diagonale diagonalOption, const BoundArguments& bounds) {
    if (bounds.bordersMatLower.isNull()) Rcpp::stop("Invalid argument: bordersMatLower is null");
    if (bounds.bordersMatUpper.isNull()) Rcpp::stop("Invalid argument: bordersMatUpper is null");
    // Under ignore and same, null diagonal bounds are accepted.
    if (diagonalOption != Seperate) return;
    if (bounds.bordersSeperateLower.isNull()) {
        Rcpp::stop("Invalid argument: bordersSeperateLower is null");
    }
    if (bounds.bordersSeperateUpper.isNull()) {
        Rcpp::stop("Invalid argument: bordersSeperateUpper is null");
    }
}
