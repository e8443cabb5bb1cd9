// The deadline of a run of passes: the seconds it may take, counted on the
// steady clock from the moment its routine was entered, so that neither a
// change of the system's clock nor the clock of another machine moves it.
#ifndef TAVIK_DEADLINE_H
#define TAVIK_DEADLINE_H

#include <chrono>
#include "tavikTypes.h"

class Deadline {
public:
    typedef std::chrono::steady_clock Clock;

    // No deadline: the run ends as it would without one.
    Deadline() : bounded(false) {}

    // secondsLeft seconds after `entered`: NA, NaN and +Inf mean none; 0 or
    // less, a deadline already passed. Seconds beyond any run's length
    // (about 30 years) count as none too, so that the time point cannot
    // overflow the clock's range.
    Deadline(Clock::time_point entered, double secondsLeft);

    bool none() const { return !bounded; }
    // Whether the deadline has passed (never, without one).
    bool passed() const { return bounded && Clock::now() >= end; }

private:
    bool bounded;
    Clock::time_point end;
};

// The routine argument secondsLeft as given, with the time the routine was
// entered; read() makes the deadline once the arguments before it are
// checked: one number (NA or Inf for none), anything else an error that
// says what it must be.
struct DeadlineArgument {
    SEXP secondsLeft;
    Deadline::Clock::time_point entered;
    Deadline read() const;
};

#endif
