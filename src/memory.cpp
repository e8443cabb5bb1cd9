// Size checks before the large working arrays of a call are allocated.
#include "memory.h"

#include <cstdint>
#include <unistd.h>

namespace {

// Armadillo's own test in Cube::init: only a cube with more rows or columns
// than 0x0FFF, or more slices than 0xFF, can have an element count past its
// words, so only such a cube has its count compared with the largest word.
const double armaLargeRows = 0x0FFF, armaLargeCols = 0x0FFF, armaLargeSlices = 0xFF;

}  // namespace

double physicalMemory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pageSize > 0) return double(pages) * double(pageSize);
#endif
    return 0;
}

bool armadilloRefusesCube(double rows, double cols, double slices) {
    const double elements = rows * cols * slices;
    const bool large = rows > armaLargeRows || cols > armaLargeCols || slices > armaLargeSlices;
    // The second test is that of Armadillo's memory::acquire: the bytes must
    // fit in size_t.
    return (large && elements > double(ARMA_MAX_UWORD)) ||
           elements > double(SIZE_MAX / sizeof(double));
}

void guardClusterMemory(int K, arma::uword nRelations, int cubes) {
    if (K < 0) return;
    const double k = K, slices = static_cast<double>(nRelations);
    if (armadilloRefusesCube(k, k, slices)) return;
    // The cubes, and five K x R matrices of diagonal means and bounds. The
    // few tables of one number per cluster exist only with relations, and
    // are small beside the cubes.
    const double bytes = (k * k * slices * cubes + 5 * k * slices) * sizeof(double);
    const double memory = physicalMemory();
    if (memory > 0 && bytes > memory) {
        Rcpp::stop("Not enough memory: %i clusters over %i relations need %.1f GB "
                   "for the block means, more than the %.1f GB of this machine",
                   K, nRelations, bytes / 1e9, memory / 1e9);
    }
}
