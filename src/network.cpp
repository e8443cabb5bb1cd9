// The transposed copies of the network and its weights, and the advice that
// backs them with huge pages.
#include "network.h"
#include "memory.h"

#include <algorithm>
#include <cstdint>
#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#endif

namespace {

// madvise takes a range that starts on a page boundary; 4096 bytes is the
// smallest page of the platforms the package runs on, and on one with larger
// pages a misaligned range only makes the advice fail, which changes nothing.
const std::uintptr_t pageSize = 4096;
// A huge page is 2 MiB on x86-64 and on arm64 with 4 kB pages: an array no
// larger than that cannot hold a whole one, so it is not advised.
const std::uintptr_t hugePageSize = std::uintptr_t(1) << 21;

// Asks the kernel to back a large fresh allocation with huge pages, which
// makes its first filling several times cheaper. Only advice: where it is
// not supported nothing changes.
void adviseHugePages(double* p, arma::uword count) {
#if defined(MADV_HUGEPAGE)
    std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t end = begin + count * sizeof(double);
    begin = (begin + pageSize - 1) & ~(pageSize - 1);
    if (end > begin + hugePageSize) {
        madvise(reinterpret_cast<void*>(begin), (end - begin) & ~(pageSize - 1), MADV_HUGEPAGE);
    }
#else
    (void)p;
    (void)count;
#endif
}

// The transpose goes in tiles of stripRows rows by tileCols columns of A.
// Eight doubles are one 64-byte cache line, so every row of T receives a
// whole line from the eight columns; 64 rows of eight columns are 4 kB of A
// and 64 lines of T, which stay in the first-level cache while the tile is
// written.
const arma::uword stripRows = 64, tileCols = 8;

// Every slice of a square cube transposed: T(j, i, r) = A(i, j, r). In
// strips of rows, a tile of columns at a time, so that the reads run down
// the tile's columns of A and the writes fill whole cache lines of T.
arma::cube transposedSlices(const arma::cube& A) {
    const arma::uword N = A.n_rows, nn = N * N;
    arma::cube T(N, N, A.n_slices, arma::fill::none);
    adviseHugePages(T.memptr(), T.n_elem);
    for (arma::uword r = 0; r < A.n_slices; ++r) {
        const double* a = A.memptr() + nn * r;
        double* t = T.memptr() + nn * r;
        for (arma::uword i0 = 0; i0 < N; i0 += stripRows) {
            const arma::uword i1 = std::min(N, i0 + stripRows);
            for (arma::uword j0 = 0; j0 < N; j0 += tileCols) {
                const arma::uword j1 = std::min(N, j0 + tileCols);
                for (arma::uword i = i0; i < i1; ++i) {
                    for (arma::uword j = j0; j < j1; ++j) t[j + N * i] = a[i + N * j];
                }
            }
        }
    }
    return T;
}

}  // namespace

const arma::cube& noWeights() {
    static const arma::cube empty;
    return empty;
}

Network::Network(const arma::cube& network, const arma::cube& cellWeights,
                 bool withTransposes)
    : M(network), weights(cellWeights) {
    if (!withTransposes || !square()) return;
    const double N = M.n_rows, R = M.n_slices;
    const bool withWeights = weightsLikeM();
    // Copies that cannot fit in the machine's memory are refused before
    // either is made, rather than left to the system to kill the session.
    const ArrayRequest copies =
        withWeights ? ArrayRequest("the transposed copies of M and the weights", {2, N, N, R})
                    : ArrayRequest("the transposed copy of M", {N, N, R});
    const double memory = physicalMemory();
    if (memory > 0 && copies.bytes() > memory) copies.refuse(memory);
    MT = allocating(ArrayRequest("the transposed copy of M", {N, N, R}),
                    [&] { return transposedSlices(M); });
    if (withWeights) {
        WT = allocating(ArrayRequest("the transposed copy of the weights", {N, N, R}),
                        [&] { return transposedSlices(weights); });
    }
}
