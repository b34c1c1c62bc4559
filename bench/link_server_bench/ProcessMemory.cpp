/*
 * Reads this process's resident and peak resident memory from /proc/self/status, turning kilobytes
 * into megabytes, and restarts the peak through /proc/self/clear_refs.
 */
#include "ProcessMemory.h"

#include <fstream>
#include <sstream>
#include <string>

namespace {

// The value of a "Name:   1234 kB" line of /proc/self/status, in megabytes.
double statusMegabytes(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The colon must follow the name at the line's start, so a longer name sharing the prefix
        // never matches.
        if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
        std::istringstream value(line.substr(name.size() + 1));
        double kilobytes = -1;
        value >> kilobytes;
        // A value that does not parse leaves -1 and gives -1; 2048 kB gives 2.0.
        return kilobytes < 0 ? -1 : kilobytes / 1024;
    }
    return -1;
}

}  // namespace

double residentMegabytes() {
    return statusMegabytes("VmRSS");
}

double peakResidentMegabytes() {
    return statusMegabytes("VmHWM");
}

bool resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5\n";
    clear.flush();
    // The stream's state after the flush tells whether the kernel accepted the write.
    return static_cast<bool>(clear);
}
