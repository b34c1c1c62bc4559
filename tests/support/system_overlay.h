// Shell commands run as root in a mount namespace of their own, where /usr, /etc and /var
// are overlays on the machine's own and /tmp is a directory of the test's: a command
// followed as a user types it (an install into /usr, a package through apt) changes
// nothing outside, and what it wrote lies in the overlays' upper layers for the test to
// read. Commands run one at a time: an upper layer serves one mount at once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

class SystemOverlay {
public:
    // `root`: an empty directory of the test's, outside /usr, /etc, /var and /tmp.
    explicit SystemOverlay(std::string root);

    // What the commands wrote under the machine's directory `dir` ("usr", "etc" or "var").
    std::string upper(const std::string& dir) const { return root_ + "/" + dir + "/upper"; }
    // The directory the commands see as /tmp.
    std::string tmp() const { return root_ + "/tmp"; }
    // The paths, as the commands saw them, of everything but directories that the commands
    // wrote under /usr and /etc.
    std::vector<std::string> filesWritten() const;
    // Forgets what the commands wrote so far.
    void reset();

    // Runs `command` with bash in directory `dir`, with only the environment `env`.
    ProcessResult run(const std::string& dir, const std::string& command, std::chrono::milliseconds limit,
                      const std::vector<std::string>& env, const std::string& input = "") const;

private:
    std::string root_;
};

// `text` quoted for a POSIX shell.
std::string shellQuoted(const std::string& text);

}  // namespace testsupport
