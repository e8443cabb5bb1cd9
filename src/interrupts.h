// The checks for a user interrupt that the long loops of the library make:
// each check calls into R, which may end the call there with R's interrupt
// condition. Loops check every so many steps, at a cadence chosen for the
// cost of their steps.
#ifndef TAVIK_INTERRUPTS_H
#define TAVIK_INTERRUPTS_H

#include <cstddef>
#include "tavikTypes.h"

// A step of the exact routines' reassignment sweeps a unit's whole row and
// column for every candidate: a check every 256 units spreads the check's
// cost over 256 such sweeps, and a pass long enough to want interrupting
// (thousands of units) is still checked many times.
const std::size_t sweptUnitsPerCheck = 256;

// A step of the block-sums engine reads one unit's ties and costs its
// candidates from its sums, a few microseconds at most: checked every 4096
// units, a few milliseconds of work, so that the check (a call into R that
// costs about as much as a small unit) stays out of the timings.
const std::size_t summedUnitsPerCheck = 4096;

inline void checkInterrupt() { Rcpp::checkUserInterrupt(); }

// The check of step `step` (counted from 0) of a loop that checks every
// `every` steps: after steps every - 1, 2 every - 1, ...; a power of two
// makes the test a mask.
template <std::size_t every>
inline void checkInterruptAt(std::size_t step) {
    if (step % every == every - 1) checkInterrupt();
}

#endif
