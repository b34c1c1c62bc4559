/*
 * Runs the updater on an emulated USB bus whose devices bridge to simulated modules over Unix
 * sockets. After "--", the bed command names this same program in its --time-child mode wrapping
 * the updater. runTimed's own figure here therefore covers the bed, and the updater's times come
 * back through a file, with its start and end on the steady clock. updateUsb adds a thread that
 * follows the module's log and plugs, unplugs or restarts the device through the bed's control
 * socket, keeping the intervals the device was away. idleUsbLink runs idleUsbChild the same way to
 * read an idle link's CPU share.
 */
#include "UsbRuns.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "Module.h"
#include "Simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
// How long the device stays off the bus while the module restarts into its loader.
const int RESTART_MS = 200;

// Seconds since the steady clock's epoch, written by one process and turned back into a time point
// by fromSeconds.
double monotonicSeconds(Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

Clock::time_point fromSeconds(double s) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)));
}

struct Timed {
    ChildTimes times;
    Clock::time_point start, end;
};

// Reads the six fields timeChild writes. If any is missing, the times fall back to the defaults
// (exit code -1), and start and end stay at the clock's epoch.
Timed readTimes(const std::string& file) {
    Timed timed;
    std::ifstream in(file);
    double start = 0, end = 0;
    if (in >> timed.times.exitCode >> timed.times.wallSeconds >> timed.times.userSeconds >> timed.times.systemSeconds >>
        start >> end) {
        timed.start = fromSeconds(start);
        timed.end = fromSeconds(end);
    } else {
        timed.times = ChildTimes{};
    }
    return timed;
}

// For example, bed arguments of "--device" and one spec give usbbed, those two, "--", this
// program, "--time-child", the times file, the updater and then the updater's arguments.
std::vector<std::string> bedCommand(const BenchPaths& paths, const std::vector<std::string>& bedArgs,
                                    const std::string& timesFile, const std::vector<std::string>& updaterArgs) {
    std::vector<std::string> argv{paths.usbbed()};
    argv.insert(argv.end(), bedArgs.begin(), bedArgs.end());
    argv.insert(argv.end(), {"--", paths.self, "--time-child", timesFile, paths.updater()});
    argv.insert(argv.end(), updaterArgs.begin(), updaterArgs.end());
    return argv;
}

// Sends one command line and needs an answer starting with "ok"; a failed socket or connect, a
// short write, an empty read or any other answer gives false. The answer is read once, at most 63
// bytes, and stays zero-terminated.
bool bedControl(const std::string& path, const std::string& command) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string line = command + "\n";
    ok = ok && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    char answer[64] = {};
    ok = ok && read(fd, answer, sizeof answer - 1) > 0 && strncmp(answer, "ok", 2) == 0;
    close(fd);
    return ok;
}

// For example, serial "S", model 19 and "/w/a.sock" give
// "serial=S,model=19,bridge=unix:/w/a.sock".
std::string deviceSpec(const std::string& serial, int model, const std::string& socketPath) {
    return "serial=" + serial + ",model=" + std::to_string(model) + ",bridge=unix:" + socketPath;
}

}  // namespace

// Start and end are taken around runTimed, so they include the fork and the wait. Precision 17
// lets those seconds be read back without rounding, while the four times before it keep the
// stream's default of 6 significant digits. The child's exit code becomes this process's.
int timeChild(const std::string& file, const std::vector<std::string>& argv) {
    const Clock::time_point start = Clock::now();
    const ChildTimes times = runTimed(argv);
    const Clock::time_point end = Clock::now();
    std::ofstream out(file);
    out << times.exitCode << ' ' << times.wallSeconds << ' ' << times.userSeconds << ' ' << times.systemSeconds << ' ';
    out.precision(17);
    out << monotonicSeconds(start) << ' ' << monotonicSeconds(end) << '\n';
    return times.exitCode;
}

// Each module gets a serial from its index in hex (index 10 gives 0000D00A) and the addresses 2,
// 4, 6 and so on; modules 0 leaves the bus empty. A module that does not start returns the
// defaults, and the vector destroys the simulators already started.
ChildTimes discoverUsb(const BenchPaths& paths, const std::string& work, int modules) {
    std::vector<std::unique_ptr<Simulator>> sims;
    std::vector<std::string> bedArgs;
    for (int i = 0; i < modules; ++i) {
        char serial[16];
        snprintf(serial, sizeof serial, "0000D%03X", i);
        const std::string socketPath = work + "/discover-" + serial + ".sock";
        sims.push_back(std::make_unique<Simulator>(
            paths.modsim(), std::vector<std::string>{"--unix", socketPath, "--serial", serial, "--model", "19",
                                                     "--address", std::to_string(2 + 2 * i)}));
        if (!sims.back()->ready()) return {};
        bedArgs.insert(bedArgs.end(), {"--device", deviceSpec(serial, 19, socketPath)});
    }
    const std::string timesFile = work + "/discover.times";
    // runTimed's figures here would include the bed, so they are dropped in favour of the times
    // file.
    runTimed(bedCommand(paths, bedArgs, timesFile, {"-i", work, "-u", "http://127.0.0.1:1/cgi/u", "-D", "-t", "USB"}));
    return readTimes(timesFile).times;
}

UsbUpdate updateUsb(const BenchPaths& paths, const std::string& work, const std::string& trel,
                    const std::string& serial, int model, const char* loadWay, int inPlaceMs) {
    UsbUpdate result;
    const std::string socketPath = work + "/update-usb.sock";
    const std::string controlPath = work + "/update-bed.sock";
    Simulator sim(paths.modsim(), {"--unix", socketPath, "--serial", serial, "--model", std::to_string(model),
                                   "--address", "2", "--load-way", loadWay});
    if (!sim.ready()) return result;
    // The device follows the module: it leaves the bus when the module restarts into its
    // loader and comes back after the module's restart time, and leaves again at the reboot
    // until the module listens again with its new firmware.
    std::atomic<bool> done{false};
    // Each entry is one absence, from when the device left to when it came back, with max while it
    // is still away. Only the bus thread writes it, and it is read after the join.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> away;
    std::thread bus([&] {
        // seen counts the log lines already handled, so each line acts once even though the whole
        // log is fetched on every pass.
        size_t seen = 0;
        Clock::time_point returnAt{};
        bool rebooting = false;
        while (!done) {
            const auto lines = sim.log();
            for (; seen < lines.size(); ++seen) {
                const std::string& text = lines[seen].text;
                // After a reboot, the device returns only once the module logs that it is
                // listening again, which closes the open absence.
                if (rebooting && text.find("listening again") != std::string::npos) {
                    bedControl(controlPath, "add " + deviceSpec(serial, model, socketPath));
                    away.back().second = Clock::now();
                    rebooting = false;
                    continue;
                }
                const bool restart = text.find("restart into loader") != std::string::npos;
                const bool reboot =
                    text.find(" loader ") != std::string::npos && text.find(" reboot") != std::string::npos;
                if (!restart && !reboot) continue;
                // In place, the bed restarts the device for inPlaceMs itself, so the absence's end
                // is known at once and nothing is left open.
                if (restart && inPlaceMs > 0) {
                    bedControl(controlPath, "restart " + serial + " " + std::to_string(inPlaceMs));
                    const Clock::time_point now = Clock::now();
                    away.push_back({now, now + std::chrono::milliseconds(inPlaceMs)});
                    continue;
                }
                // Otherwise the device is unplugged with an open absence. After a restart it
                // returns RESTART_MS later through the check below; after a reboot it returns on
                // "listening again".
                bedControl(controlPath, "unplug " + serial);
                away.push_back({Clock::now(), Clock::time_point::max()});
                if (restart) returnAt = Clock::now() + std::chrono::milliseconds(RESTART_MS);
                if (reboot) rebooting = true;
            }
            // Checked on every pass, so the device returns at most about one pass after
            // RESTART_MS.
            if (returnAt != Clock::time_point{} && Clock::now() >= returnAt) {
                bedControl(controlPath, "add " + deviceSpec(serial, model, socketPath));
                away.back().second = Clock::now();
                returnAt = {};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const std::string timesFile = work + "/update-usb.times";
    runTimed(bedCommand(paths, {"--control", controlPath, "--device", deviceSpec(serial, model, socketPath)}, timesFile,
                        {"-i", work, "-u", "http://127.0.0.1:1/cgi/u", "-U", "-d", serial, "-f", trel}));
    // The thread stops only after the updater's run, so it follows every restart and reboot within
    // it.
    done = true;
    bus.join();
    const Timed timed = readTimes(timesFile);
    result.times = timed.times;
    if (timed.times.exitCode == 0) {
        // On success, the timeline's away figure is replaced by the sum of these absences, each
        // cut at the updater's end, so one still open counts until then. An unplug followed by the
        // return 200 ms later adds 0.2 s.
        result.timeline = readTimeline(sim.log(), timed.start, timed.end);
        result.timeline.awaySeconds = 0;
        for (const auto& gone : away)
            result.timeline.awaySeconds +=
                std::chrono::duration<double>(std::min(gone.second, timed.end) - gone.first).count();
    }
    // The event lines are kept even for a failed run.
    result.events = eventLines(sim.log(), timed.start);
    return result;
}

// Runs inside the bed as its child. It opens a Module over USB to the given serial, sleeps while
// the link stays open and writes the process's CPU share as a percentage: 0.05 s of CPU over 5 s
// writes 1. A failed connect returns 1 and writes no file.
int idleUsbChild(const std::string& file, uint32_t serial, double seconds) {
    using namespace Veltrane::Corvalith;
    Module module(2, 0);
    aWeaveConfig config;
    config.enabled = 0;
    config.fallback = 0;
    module.setConfig(config);
    if (module.connect(USB, serial) != aErrNone) return 1;
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double share = (processCpuSeconds() - before) / seconds * 100.0;
    module.disconnect();
    std::ofstream(file) << share << '\n';
    return 0;
}

// The serial goes to the child as text and is parsed there as hexadecimal. A simulator that does
// not start, or a missing or unreadable share file as after a failed connect, gives -1.
double idleUsbLink(const BenchPaths& paths, const std::string& work, double seconds) {
    const std::string serial = "0000D1D1";
    const std::string socketPath = work + "/idle-usb.sock";
    Simulator sim(paths.modsim(), {"--unix", socketPath, "--serial", serial, "--model", "19"});
    if (!sim.ready()) return -1;
    const std::string shareFile = work + "/idle-usb.share";
    runTimed({paths.usbbed(), "--device", deviceSpec(serial, 19, socketPath), "--", paths.self, "--idle-usb-child",
              shareFile, serial, std::to_string(seconds)});
    std::ifstream in(shareFile);
    double share = -1;
    return in >> share ? share : -1;
}
