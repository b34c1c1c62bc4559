// Stress tests whose work runs in fresh processes, children of the test program, so
// that the test outlives every way a child ends (exit on any thread, a return from
// main): the children run one after the other until the run's time is up, each with a
// seed of its own drawn from the run's seed and a temporary directory of its own.
#pragma once

#include <functional>
#include <string>

#include "stress_settings.h"

namespace testsupport {

struct StressChild {
    int index = 0;
    std::string seed;  // decimal, for the child's command line
    std::string dir;   // removed once the child has ended
};

// Prints the run's settings, runs children through `run` until the run's duration has
// passed (at least `least`, at most `most` of them) or `run` answers false (a child
// failed), prints how many ended, and answers that number.
int runStressChildren(const StressSettings& settings, int least, int most,
                      const std::function<bool(const StressChild&)>& run);

// The run's operations as one argument for a child: "a,b,c".
std::string opsArgument(const StressSettings& settings);

// Whether a child's error output tells of a sanitizer report, a failed assertion or a
// stall its watchdog found.
bool reportsAFault(const std::string& err);

// Removes the test bed that a child named on a "bed DIR" line of its output (a child
// that ends by exit leaves its bed behind).
void removeNamedBed(const std::string& out);

}  // namespace testsupport
