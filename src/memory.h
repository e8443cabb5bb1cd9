// Memory for the large working arrays of a call: the checks made before they
// are allocated.
#ifndef TAVIK_MEMORY_H
#define TAVIK_MEMORY_H

#include "tavikTypes.h"

// The machine's physical memory in bytes, 0 where it cannot be told.
double physicalMemory();

// True when Armadillo refuses a cube of these extents with its own message
// ("requested size is too large"), before allocating anything.
bool armadilloRefusesCube(double rows, double cols, double slices);

// Refuses, before any of them is allocated, a K whose `cubes` working cubes
// of K x K x R (and a few K x R matrices) cannot fit in the machine's memory,
// so that the session is not killed for lack of memory. Leaves a K that
// Armadillo refuses, or a negative one, to Armadillo's own size checks.
void guardClusterMemory(int K, arma::uword nRelations, int cubes);

#endif
