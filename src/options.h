// The two option words of every routine, and the check that the bound
// arguments the options need were given.
#ifndef TAVIK_OPTIONS_H
#define TAVIK_OPTIONS_H

#include <string>
#include "arguments.h"

// Both parsers match the word in any letter case, without trimming.
Diagonale getDiagonale(const std::string& word);
BorderType getBorderType(const std::string& word);

// With a border type other than none: both bound cubes must be non-NULL, and
// under seperate both bound matrices as well; the first NULL one, in the
// order of the arguments, is named in the error. Nothing else is examined.
void checkInputBorders(Diagonale diagonalOption, const BoundArguments& bounds);

#endif
