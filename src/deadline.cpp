// The deadline of a run of passes and its routine argument.
#include "deadline.h"
#include <cmath>

namespace {
// About 30 years: longer than any run, short enough for every clock.
const double unboundedSeconds = 1e9;
}  // namespace

Deadline::Deadline(Clock::time_point entered, double secondsLeft)
    : bounded(false), end(entered) {
    if (std::isnan(secondsLeft) || secondsLeft >= unboundedSeconds) return;
    bounded = true;
    if (secondsLeft <= 0) return;
    end = entered + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(secondsLeft));
}

Deadline DeadlineArgument::read() const {
    // A logical is taken only as NA, the missing number.
    const bool number = (TYPEOF(secondsLeft) == REALSXP || TYPEOF(secondsLeft) == INTSXP ||
                         (TYPEOF(secondsLeft) == LGLSXP && Rf_xlength(secondsLeft) == 1 &&
                          LOGICAL(secondsLeft)[0] == NA_LOGICAL)) &&
                        !Rf_isObject(secondsLeft) && Rf_xlength(secondsLeft) == 1;
    if (!number) {
        Rcpp::stop("Invalid argument: secondsLeft must be a single number of seconds "
                   "(NA or Inf for no deadline)");
    }
    double seconds;
    if (TYPEOF(secondsLeft) == REALSXP) {
        seconds = REAL(secondsLeft)[0];
    } else {
        const int value = TYPEOF(secondsLeft) == INTSXP ? INTEGER(secondsLeft)[0]
                                                        : LOGICAL(secondsLeft)[0];
        seconds = value == NA_INTEGER ? NA_REAL : static_cast<double>(value);
    }
    return Deadline(entered, seconds);
}
