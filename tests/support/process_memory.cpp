/*
 * Reads this process's resident set size from /proc/self/status.
 */
#include "process_memory.h"

#include <fstream>
#include <string>

namespace testsupport {

long residentKB() {
    const std::string field = "VmRSS:";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    return -1;
}

}  // namespace testsupport
