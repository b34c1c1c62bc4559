// A host of the test namespace that answers module discovery as a hostile peer would
// (tests/peers/discovery_answers.py): answers naming ports that accept and stay silent,
// or a flood of distinct answers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

// A second loopback address of the namespace, apart from the simulated modules' own.
inline const char kHostileAddress[] = "127.0.0.5";

class HostileAnswerer {
public:
    // `mode`, `amount` and `options` as discovery_answers.py takes them ("silent", "20",
    // {"--refused", "2"} or "flood", "10"); the answers come from kHostileAddress.
    HostileAnswerer(const std::string& mode, const std::string& amount, const std::vector<std::string>& options = {})
        : process_(std::make_unique<BackgroundProcess>(arguments(mode, amount, options))) {
        std::string line;
        ready_ = process_->readLine(line, std::chrono::seconds(20)) && line == "ready";
    }

    bool ready() const { return ready_; }

    // The next line the peer prints that begins with `prefix` (as "answered "), or ""
    // when none comes within `limit`.
    std::string awaitLine(const std::string& prefix, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string line;
        while (std::chrono::steady_clock::now() < end) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (!process_->readLine(line, left)) return "";
            if (line.rfind(prefix, 0) == 0) return line;
        }
        return "";
    }

private:
    static std::vector<std::string> arguments(const std::string& mode, const std::string& amount,
                                              const std::vector<std::string>& options) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         requiredEnv("SOURCE_DIR") + "/tests/peers/discovery_answers.py", mode,
                                         kHostileAddress, amount};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }

    std::unique_ptr<BackgroundProcess> process_;
    bool ready_ = false;
};

}  // namespace testsupport
