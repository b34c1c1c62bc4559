/*
 * Takes snapshots of the descriptors and threads this process holds, compares a snapshot with a
 * baseline, and polls until a condition holds. take() lists /proc/self/fd, resolves each link to
 * "fd -> target" text, and counts the entries of /proc/self/task. beyond() compares descriptors by
 * number only and threads by count. The three waiting functions take a new census every 20 ms
 * until their own condition holds or the deadline passes, and return the last census taken.
 */
#include "process_census.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>

namespace testsupport {

namespace {

// Skips dot entries and, under /proc/self/fd, the descriptor opendir itself holds, which would
// otherwise appear in every census. The sort is numeric, so "10" follows "9" instead of "1".
std::vector<std::string> entries(const char* path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path);
    if (!dir) return names;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (atoi(entry->d_name) == own && std::string(path) == "/proc/self/fd") continue;
        names.push_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return atoi(a.c_str()) < atoi(b.c_str()); });
    return names;
}

// A descriptor closed while the census read it is not held.
const char* const VANISHED = "?";

// readlink writes no terminator, so the string is built from the returned length. A failure, such
// as a descriptor closed between readdir and readlink, gives VANISHED.
std::string target(const std::string& fd) {
    char buffer[512];
    const ssize_t length = readlink(("/proc/self/fd/" + fd).c_str(), buffer, sizeof buffer - 1);
    return length < 0 ? VANISHED : std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

Census Census::take() {
    Census census;
    for (const auto& fd : entries("/proc/self/fd")) {
        const std::string what = target(fd);
        if (what != VANISHED) census.descriptors.push_back(fd + " -> " + what);
    }
    // One task entry per thread, so the count includes the calling thread.
    census.threads = entries("/proc/self/task").size();
    return census;
}

std::string Census::beyond(const Census& baseline) const {
    std::string text;
    // By number: a number open at the start may since refer to another socket of the same owner.
    auto number = [](const std::string& descriptor) { return descriptor.substr(0, descriptor.find(' ')); };
    // Only numbers are kept, so "7 -> /a" at the start and "7 -> /b" now are not reported.
    std::set<std::string> before;
    for (const auto& descriptor : baseline.descriptors) before.insert(number(descriptor));
    for (const auto& descriptor : descriptors)
        if (!before.count(number(descriptor))) text += "  descriptor " + descriptor + "\n";
    // Only growth is reported. A baseline of 3 threads and 5 now gives "2 thread(s) more than the
    // 3 at the start".
    if (threads > baseline.threads)
        text += "  " + std::to_string(threads - baseline.threads) + " thread(s) more than the " +
                std::to_string(baseline.threads) + " at the start\n";
    return text;
}

// Compares counts only, so one new descriptor balanced by one closed descriptor passes.
Census awaitCensusAtMost(const Census& baseline, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Census census = Census::take();
    // With a limit of zero or less the loop never runs, and the first census is returned
    // unchecked.
    while (std::chrono::steady_clock::now() < deadline) {
        if (census.descriptors.size() <= baseline.descriptors.size() && census.threads <= baseline.threads)
            return census;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        census = Census::take();
    }
    return census;
}

Census awaitNothingBeyond(const Census& baseline, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Census census = Census::take();
    while (!census.beyond(baseline).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        census = Census::take();
    }
    return census;
}

// Restarts the quiet timer whenever a census differs in any descriptor line or in thread count.
// With quiet 100 ms, a census that stays unchanged for about five 20 ms polls is returned. Changes
// that never stop end the wait at `limit`.
Census settledCensus(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Census census = Census::take();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < quiet && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Census next = Census::take();
        if (next.descriptors != census.descriptors || next.threads != census.threads) {
            census = std::move(next);
            since = std::chrono::steady_clock::now();
        }
    }
    return census;
}

}  // namespace testsupport
