// Two doubles side by side, the width every x86-64 and arm64 processor
// has, and the runs of additions written with them. Every lane is added and
// multiplied alone, so each result is the one the scalar operation gives:
// the loops that use them keep their sums' order and rounding.
#ifndef TAVIK_LANES_H
#define TAVIK_LANES_H

#include <cstddef>
#include <cstring>

typedef double Vec2 __attribute__((vector_size(2 * sizeof(double))));
typedef long long Mask2 __attribute__((vector_size(2 * sizeof(long long))));
const std::size_t vecLanes = 2;

inline Vec2 loadPair(const double* x) {
    Vec2 v;
    std::memcpy(&v, x, sizeof v);
    return v;
}

inline void storePair(double* x, Vec2 v) { std::memcpy(x, &v, sizeof v); }

// to[i] += from[i], or to[i] -= from[i] when subtracting, for i in
// [0, count).
template <bool subtract>
inline void combineRun(double* to, const double* from, std::size_t count) {
    std::size_t i = 0;
    for (; i + vecLanes <= count; i += vecLanes) {
        Vec2 a = loadPair(to + i);
        const Vec2 b = loadPair(from + i);
        if (subtract) a -= b;
        else a += b;
        storePair(to + i, a);
    }
    for (; i < count; ++i) {
        if (subtract) to[i] -= from[i];
        else to[i] += from[i];
    }
}

inline void addRun(double* to, const double* from, std::size_t count) {
    combineRun<false>(to, from, count);
}

inline void subtractRun(double* to, const double* from, std::size_t count) {
    combineRun<true>(to, from, count);
}

#endif
