// Option words, bound validation and the set-up that every computation runs
// before its own work.
#ifndef TAVIK_OPTIONS_H
#define TAVIK_OPTIONS_H

#include <ostream>
#include <string>
#include "tavikTypes.h"

Diagonale getDiagonale(const std::string& word);
BorderType getBorderType(const std::string& word);
std::ostream& operator<<(std::ostream& stream, const Diagonale& value);

typedef Rcpp::Nullable<arma::cube> NullableCube;
typedef Rcpp::Nullable<arma::mat> NullableMat;

void checkInputBorders(const Diagonale& diagonalOption,
                       const NullableCube& bordersMatLower,
                       const NullableCube& bordersMatUpper,
                       const NullableMat& bordersSeperateLower,
                       const NullableMat& bordersSeperateUpper);

// The total number of clusters: the sum of nClu, NA when an element is NA.
int totalClusters(const Rcpp::IntegerVector& nClu);

// What the set-up hands to a computation.
struct CallSetup {
    Diagonale diagonal;
    BorderType borderType;
    Borders<arma::cube> blockBorders;
    Borders<arma::mat> diagBorders;
};

// Parses both words. Separate from the bounds, because the clustering
// routine derives K between the two steps.
void parseOptions(const std::string& diagonal, const std::string& borderType,
                  CallSetup& setup);

// Validates and converts the caller's bounds, or builds the infinite
// defaults, for K clusters and nRelations relations.
void buildBorders(int K, arma::uword nRelations,
                  const NullableCube& bordersMatLower,
                  const NullableCube& bordersMatUpper,
                  const NullableMat& bordersSeperateLower,
                  const NullableMat& bordersSeperateUpper,
                  CallSetup& setup);

#endif
