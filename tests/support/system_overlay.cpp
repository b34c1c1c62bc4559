/*
 * Gives a command its own writable view of /usr, /etc and /var through overlay mounts, plus a
 * private /tmp, all backed by directories under the root. The command runs inside a new mount
 * namespace created by unshare. The constructor rejects unusable roots and calls reset(), which
 * clears every upper and work directory. After a run, filesWritten() lists what reached the upper
 * layers of /usr and /etc. shellQuoted() prepares text for the command string, which bash runs
 * with eval.
 */
#include "system_overlay.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace testsupport {
namespace {

const char* const kOverlaid[] = {"usr", "etc", "var"};

// Mounts the overlays and the private /tmp, then runs the command as the user typed it.
// Exit code 125 tells that the mounts failed, before the command ran.
const char* const kEnterAndRun = R"(
root=$1 dir=$2 command=$3
for system in usr etc var; do
  mount -t overlay overlay -o "lowerdir=/$system,upperdir=$root/$system/upper,workdir=$root/$system/work" "/$system" ||
    exit 125
done
mount --bind "$root/tmp" /tmp || exit 125
cd "$dir" || exit 125
eval "$command"
)";

}  // namespace

SystemOverlay::SystemOverlay(std::string root) : root_(std::move(root)) {
    // overlayfs takes its directories in one comma- and colon-separated option.
    if (root_.find_first_of(",:") != std::string::npos) throw std::runtime_error("unusable overlay root " + root_);
    reset();
}

void SystemOverlay::reset() {
    for (const char* system : kOverlaid) {
        const std::string base = root_ + "/" + system;
        // Clearing the upper layer discards earlier writes, so each run starts from the real
        // system.
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base + "/upper");
        std::filesystem::create_directories(base + "/work");
    }
    std::filesystem::remove_all(tmp());
    std::filesystem::create_directories(tmp());
    // Sets mode 1777, sticky and world-writable as /tmp is, independent of the umask that
    // create_directories applies.
    chmod(tmp().c_str(), 01777);
}

std::vector<std::string> SystemOverlay::filesWritten() const {
    std::vector<std::string> files;
    for (const char* system : {"usr", "etc"}) {
        const std::filesystem::path top = upper(system);
        // is_directory follows symlinks, so symlinks to directories are listed rather than
        // skipped. /var is not examined.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
            if (entry.is_directory() && !entry.is_symlink()) continue;
            // For example, upper/foo/bar under etc becomes "/etc/foo/bar".
            files.push_back("/" + std::string(system) + "/" + entry.path().lexically_relative(top).string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

ProcessResult SystemOverlay::run(const std::string& dir, const std::string& command, std::chrono::milliseconds limit,
                                 const std::vector<std::string>& env, const std::string& input) const {
    // env -i clears the environment, so only the given entries reach unshare and the command.
    std::vector<std::string> argv{"/usr/bin/env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    // "enter" becomes the script's $0, and root, dir and command become $1 to $3. Exit code 125
    // means the mounts or the cd failed.
    argv.insert(argv.end(), {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/bash", "-c", kEnterAndRun,
                             "enter", root_, dir, command});
    return runProcess(argv, limit, {}, input);
}

// Each ' becomes '\'' (close, escaped quote, reopen), so "it's" becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace testsupport
