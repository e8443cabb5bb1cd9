// The library's one lane abstraction: doubles side by side in a vector,
// two (Vec2, the width every x86-64 and arm64 processor has) or four (Vec4,
// one 256-bit AVX2 register, which the baseline build splits in two 128-bit
// halves), their loads, stores and broadcasts, and the runs of additions
// written with them. Every lane is added and multiplied alone, so each
// result is the one the scalar operation gives: the loops that use them
// keep their sums' order and rounding (and the build forbids contracting a
// multiply and an add into one FMA, see Makevars.in).
#ifndef TAVIK_LANES_H
#define TAVIK_LANES_H

#include <cstddef>
#include <cstring>

typedef double Vec2 __attribute__((vector_size(2 * sizeof(double))));
typedef long long Mask2 __attribute__((vector_size(2 * sizeof(long long))));
const std::size_t vecLanes = 2;

typedef double Vec4 __attribute__((vector_size(4 * sizeof(double))));
const int vec4Lanes = 4;

// A load of a vector of type V from x, and a broadcast of x into every lane
// of a Vec4, each declaring v. Written as macros: a function passing a
// 32-byte vector by value would change the calling convention between the
// baseline and the AVX2 variants of the code that uses Vec4, and helpers
// taking the vector by reference make the compiler schedule those loops
// differently (the 2-lane helpers below wrap the same load).
#define TAVIK_LOAD(V, v, x) V v; std::memcpy(&v, (x), sizeof v)
#define TAVIK_SPLAT4(v, x) const Vec4 v = {(x), (x), (x), (x)}

inline Vec2 loadPair(const double* x) {
    TAVIK_LOAD(Vec2, v, x);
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
