// Option words, bound validation and the set-up shared by the three
// computations.
#include "options.h"
#include "binding.h"


#include <algorithm>
#include <cstdint>
#include <unistd.h>
#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#endif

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

// Armadillo refuses, with its own message and without allocating, a cube
// whose element count overflows its words or whose bytes overflow size_t.
bool armadilloRefusesCube(double rows, double cols, double slices) {
    const double elements = rows * cols * slices;
    const bool large = rows > 0x0FFF || cols > 0x0FFF || slices > 0xFF;
    return (large && elements > double(ARMA_MAX_UWORD)) ||
           elements > double(SIZE_MAX / sizeof(double));
}

double physicalMemory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pageSize > 0) return double(pages) * double(pageSize);
#endif
    return 0;
}

// A call holds a few K x K x R cubes at once (block means with their sums
// and counts, and the default bounds); refuse a K whose cubes cannot fit in
// the machine's memory before any of them is allocated, so that the session
// is not killed for lack of memory.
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
        guardClusterMemory(K, nRelations, 3);
        return;
    }
    guardClusterMemory(K, nRelations, 5);
    // The counts are unsigned, so a negative or NA K arrives as 2^31 or more.
    // When Armadillo's size checks refuse the cube (always so for such a K
    // with relations: 2^62 elements or more), they do so without allocating;
    // built first, it stops the call before diagonal bounds of as many rows
    // would be allocated.
    const unsigned int k = static_cast<unsigned int>(K);
    const bool cubeFirst = armadilloRefusesCube(k, k, static_cast<double>(nRelations));
    if (cubeFirst) setup.blockBorders = Borders<arma::cube>(k, k, nRelations);
    if (seperate) setup.diagBorders = Borders<arma::mat>(k, nRelations, 0);
    if (!cubeFirst) setup.blockBorders = Borders<arma::cube>(k, k, nRelations);
}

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
    const arma::uword N = A.n_rows, nn = N * N, strip = 64, width = 8;
    arma::cube T(N, N, A.n_slices, arma::fill::none);
    adviseHugePages(T.memptr(), T.n_elem);
    for (arma::uword r = 0; r < A.n_slices; ++r) {
        const double* a = A.memptr() + nn * r;
        double* t = T.memptr() + nn * r;
        for (arma::uword i0 = 0; i0 < N; i0 += strip) {
            const arma::uword i1 = std::min(N, i0 + strip);
            for (arma::uword j0 = 0; j0 < N; j0 += width) {
                const arma::uword j1 = std::min(N, j0 + width);
                for (arma::uword i = i0; i < i1; ++i) {
                    for (arma::uword j = j0; j < j1; ++j) t[j + N * i] = a[i + N * j];
                }
            }
        }
    }
    return T;
}

}  // namespace

Network::Network(const arma::cube& network, const arma::cube& cellWeights,
                 bool withTransposes)
    : M(network), weights(cellWeights) {
    if (!withTransposes || !square()) return;
    MT = transposedSlices(M);
    if (weightsLikeM()) WT = transposedSlices(weights);
}

