// What a seeded stress run came to: how often each operation ended each way, and the
// promises it saw broken (the first 20 texts kept, all of them counted), reported as
// failures of the running test at the end. Safe to use from every thread of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class StressTally {
public:
    void violation(const std::string& text);
    void count(const std::string& op, const std::string& outcome);
    std::size_t violations() const;
    // One line for each operation that ran: "\n    op: outcome=N ...".
    std::string counts() const;
    // Each kept violation, and the number of them all, as a failure of the running
    // test, with `context` (what replays the run).
    void fail(const std::string& context) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::map<std::string, uint64_t>> counters_;
    std::vector<std::string> texts_;
    std::size_t violations_ = 0;
};

}  // namespace testsupport
