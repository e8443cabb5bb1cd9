// Size checks before the large working arrays of a call are allocated, and
// the R errors that say how much memory was asked for.
#include "memory.h"

#include <cstdint>
#include <string>
#include <unistd.h>

namespace {

// Armadillo's own test in Cube::init: only a cube with more rows or columns
// than 0x0FFF, or more slices than 0xFF, can have an element count past its
// words, so only such a cube has its count compared with the largest word.
const double armaLargeRows = 0x0FFF, armaLargeCols = 0x0FFF, armaLargeSlices = 0xFF;

std::string describeBytes(double bytes) {
    // Decimal units, as memory sizes are usually quoted.
    const char* units[] = {"bytes", "kB", "MB", "GB", "TB"};
    const int nUnits = sizeof units / sizeof units[0];
    int unit = 0;
    double size = bytes;
    while (size >= 1000 && unit + 1 < nUnits) {
        size /= 1000;
        ++unit;
    }
    return tfm::format(unit == 0 ? "%.0f %s" : "%.1f %s", size, units[unit]);
}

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
    guardMemory(bytes, K, nRelations, "the block means");
}

void guardMemory(double bytes, int K, arma::uword nRelations, const char* what) {
    const double memory = physicalMemory();
    if (memory > 0 && bytes > memory) {
        Rcpp::stop("Not enough memory: %i clusters over %i relations need %.1f GB "
                   "for %s, more than the %.1f GB of this machine",
                   K, nRelations, bytes / 1e9, what, memory / 1e9);
    }
}

ArrayRequest::ArrayRequest(const char* what, std::initializer_list<double> extents)
    : what(what), extents(), nExtents(0) {
    for (double extent : extents) {
        if (nExtents < maxExtents) this->extents[nExtents++] = extent;
    }
}

double ArrayRequest::bytes() const {
    double count = 1;
    for (int e = 0; e < nExtents; ++e) count *= extents[e];
    return count * sizeof(double);
}

std::string ArrayRequest::shape() const {
    std::string text;
    for (int e = 0; e < nExtents; ++e) {
        text += (e > 0 ? " x " : "") + tfm::format("%.0f", extents[e]);
    }
    return text;
}

void ArrayRequest::refuse() const {
    Rcpp::stop("tavik: could not allocate %s for %s (%s doubles)",
               describeBytes(bytes()), what, shape());
}

void ArrayRequest::refuse(double available) const {
    Rcpp::stop("tavik: could not allocate %s for %s (%s doubles), more than the %s "
               "of this machine", describeBytes(bytes()), what, shape(),
               describeBytes(available));
}
