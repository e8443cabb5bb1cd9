// The transposed copies of the network and its weights, and the advice that
// backs them with huge pages.
#include "network.h"

#include <algorithm>
#include <cstdint>
#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#endif

namespace {

// Asks the kernel to back a large fresh allocation with huge pages, which
// makes its first filling several times cheaper. Only advice: where it is
// not supported nothing changes.
void adviseHugePages(double* p, arma::uword count) {
#if defined(MADV_HUGEPAGE)
    const std::uintptr_t pageSize = 4096;
    std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t end = begin + count * sizeof(double);
    begin = (begin + pageSize - 1) & ~(pageSize - 1);
    if (end > begin + (std::uintptr_t(1) << 21)) {
        madvise(reinterpret_cast<void*>(begin), (end - begin) & ~(pageSize - 1), MADV_HUGEPAGE);
    }
#else
    (void)p;
    (void)count;
#endif
}

// Every slice of a square cube transposed: T(j, i, r) = A(i, j, r). In
// strips of 64 rows, eight columns at a time, so that the reads run down
// eight columns of A and every row of T receives a whole cache line at once.
arma::cube transposedSlices(const arma::cube& A) {
    const arma::uword N = A.n_rows, nn = N * N, stripRows = 64, tileCols = 8;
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
    MT = transposedSlices(M);
    if (weightsLikeM()) WT = transposedSlices(weights);
}
