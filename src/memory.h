// Memory for the large working arrays of a call: the checks made before they
// are allocated, and the R error that says how much memory an allocation
// asked for when it could not be had.
#ifndef TAVIK_MEMORY_H
#define TAVIK_MEMORY_H

#include <initializer_list>
#include <new>
#include <string>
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

// Refuses a call whose tables for the clusters, `bytes` in all, cannot fit
// in the machine's memory: "Not enough memory: <K> clusters over <R>
// relations need <x> GB for <what>, more than ...". Nothing where the
// memory cannot be told.
void guardMemory(double bytes, int K, arma::uword nRelations, const char* what);

// One large array of doubles a call asks for: what it holds and its extents,
// whose product is its number of doubles (a leading count for several arrays
// of one shape).
class ArrayRequest {
public:
    ArrayRequest(const char* what, std::initializer_list<double> extents);

    double bytes() const;

    // The R error for a request that could not be served: "tavik: could not
    // allocate 7.2 GB for <what> (30000 x 30000 x 1 doubles)".
    [[noreturn]] void refuse() const;
    // The same, for a request larger than the machine's memory.
    [[noreturn]] void refuse(double available) const;

private:
    std::string shape() const;

    static const int maxExtents = 4;
    const char* what;
    double extents[maxExtents];
    int nExtents;
};

// Returns allocate(), which makes the array of `request`; when the memory
// cannot be had (std::bad_alloc, which Armadillo also throws when it gets no
// memory), the call ends with the R error of the request. Armadillo's size
// errors are not allocation failures and pass unchanged.
template <typename Allocate>
auto allocating(const ArrayRequest& request, Allocate allocate) -> decltype(allocate()) {
    try {
        return allocate();
    } catch (const std::bad_alloc&) {
        request.refuse();
    }
}

#endif
