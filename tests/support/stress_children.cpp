/*
 * Runs stress children one at a time, each with a fresh temporary directory and a seed drawn from
 * the run's generator. It also turns a child's output into verdicts: whether its stderr shows a
 * fault, and which bed directory it left behind for removal.
 */
#include "stress_children.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "tempdir.h"

namespace testsupport {

int runStressChildren(const StressSettings& settings, int least, int most,
                      const std::function<bool(const StressChild&)>& run) {
    std::cout << "[ stress   ] " << settings.describe() << std::endl;
    std::mt19937_64 seeds = settings.generator(0);
    const auto end = std::chrono::steady_clock::now() + settings.duration();
    int children = 0;
    // With least 3 and most 10, three children run even after the duration ends, and no more than
    // ten ever run.
    while (children < most && (children < least || std::chrono::steady_clock::now() < end)) {
        const TempDir dir;
        // The modulo keeps a seed to at most nine decimal digits.
        const StressChild child{children, std::to_string(seeds() % 1000000000ull), dir.path()};
        // Counted before the run, so a child that fails is included in the number returned.
        ++children;
        if (!run(child)) break;
    }
    std::cout << "[ stress   ] " << children << " children ended" << std::endl;
    return children;
}

std::string opsArgument(const StressSettings& settings) {
    std::string ops;
    for (const auto& op : settings.ops()) ops += (ops.empty() ? "" : ",") + op;
    return ops;
}

bool reportsAFault(const std::string& err) {
    for (const char* mark : {"Sanitizer", "runtime error", "Assertion", "assertion", "STALL"})
        if (err.find(mark) != std::string::npos) return true;
    return false;
}

void removeNamedBed(const std::string& out) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("bed /", 0) == 0) {
            std::error_code ignored;
            // "bed /x/y" yields "/x/y". Removal errors are ignored.
            std::filesystem::remove_all(line.substr(4), ignored);
        }
}

}  // namespace testsupport
