/*
 * Times the updater's `-D -t TCPIP` discovery beside one simulated real module and a hostile
 * Python answerer, in two runs with different answerer arguments. measureOne starts both children
 * and runs the updater under /usr/bin/time, so the tool's peak memory lands in a file. It then
 * reads the updater's listing back to count rows and to find the real module with its build. The
 * Simulator and the Answerer live until measureOne returns, so both keep answering through the
 * whole run and are stopped by their destructors.
 */
#include "HostileDiscovery.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "Simulator.h"
#include "Timing.h"

namespace {

const char* const REAL_ADDRESS = "127.0.0.2";
const char* const HOSTILE_ADDRESS = "127.0.0.5";
const char* const REAL_SERIAL = "0000A001";
const char* const REAL_BUILD = "12345";
const double GOAL_SECONDS = 25;
const double GOAL_MIB = 64;

// The hostile answerer as a child, ready once it printed "ready"; terminated on
// destruction. Its output stays open until then: it prints as it goes.
class Answerer {
public:
    // Waits for the child's first line, giving each byte up to 10 s of poll. A timeout, end of
    // output or read failure ends the line early, and ready_ stays false unless the text read so
    // far is exactly "ready". If pipe2 fails, nothing starts and ready() stays false.
    Answerer(const std::string& script, const std::vector<std::string>& args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // dup2 leaves the copy on standard output without close-on-exec, so the script
            // inherits that one end while both pipe2 ends close at exec.
            dup2(out[1], 1);
            std::vector<std::string> all{"/usr/bin/python3", script};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (const auto& arg : all) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // A failed exec exits with 127 without printing, so the parent reads end of output and
            // the answerer counts as not ready.
            _exit(127);
        }
        // Without closing its own write end, the parent would never see end of output when the
        // child dies early, and would wait out the 10 s poll instead.
        close(out[1]);
        std::string line;
        char c = 0;
        pollfd entry{out[0], POLLIN, 0};
        while (poll(&entry, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ready_ = line == "ready";
        output_ = out[0];
    }
    // Stopped with SIGTERM and reaped, so no child is left over from the first run when the second
    // starts.
    ~Answerer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) close(output_);
    }
    Answerer(const Answerer&) = delete;
    Answerer& operator=(const Answerer&) = delete;

    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    bool ready_ = false;
};

struct Listing {
    size_t rows = 0;
    bool realListed = false;
};

// The header line starting with the Device and Module columns opens the table, and every later
// line counts as a row, blank ones included. A row is the real module's when it starts with four
// spaces and its serial and carries its build in parentheses.
Listing readListing(const std::string& path) {
    Listing listing;
    std::ifstream in(path);
    std::string line;
    bool inTable = false;
    while (std::getline(in, line)) {
        if (inTable) {
            ++listing.rows;
            if (line.rfind(std::string("    ") + REAL_SERIAL, 0) == 0 &&
                line.find(std::string("(") + REAL_BUILD + ")") != std::string::npos)
                listing.realListed = true;
        }
        // Set after the check, so the header itself is not counted: a header and three module
        // lines give rows 3.
        inTable = inTable || line.rfind("    Device    Module", 0) == 0;
    }
    return listing;
}

// Stays -1 when the file is missing or holds no number, which then prints as a peak of -0.0 MiB.
long readPeakKiB(const std::string& path) {
    std::ifstream in(path);
    long kib = -1;
    in >> kib;
    return kib;
}

void measureOne(const char* name, const char* what, const std::string& modsim, const std::string& updater,
                const std::string& peer, const std::vector<std::string>& peerArgs, const std::string& work) {
    Simulator real(modsim, {"--tcp", std::string(REAL_ADDRESS) + ":0", "--discovery", "--serial", REAL_SERIAL,
                            "--model", "13", "--address", "4", "--build", REAL_BUILD});
    Answerer hostile(peer, peerArgs);
    if (!real.ready() || !hostile.ready()) {
        std::printf("%s -D -t TCPIP %s: no figure (the module or the hostile host did not start)\n", name, what);
        return;
    }
    // Both runs use the same two file names, one after the other.
    const std::string out = work + "/hostile-discovery.out";
    const std::string peak = work + "/hostile-discovery.peak";
    // /usr/bin/time reads the tool's own peak: a fork of this benchmark would count its memory too.
    const ChildTimes times = runTimed({"/usr/bin/time", "-f", "%M", "-o", peak, updater, "-i", work, "-u",
                                       "http://127.0.0.1:1/cgi/u", "-D", "-t", "TCPIP"},
                                      out);
    // Read before the exit code is checked, but printed only when the updater exited with 0.
    const Listing listing = readListing(out);
    const double mib = static_cast<double>(readPeakKiB(peak)) / 1024.0;
    if (times.exitCode != 0) {
        std::printf("%s -D -t TCPIP %s: no figure (exit code %d)\n", name, what, times.exitCode);
        return;
    }
    std::printf(
        "%s -D -t TCPIP %s: %.2f s, peak %.1f MiB, %zu modules listed, the real one %s (goal <= %.0f s, "
        "< %.0f MiB, the real one with its build)\n",
        name, what, times.wallSeconds, mib, listing.rows, listing.realListed ? "with its build" : "NOT with its build",
        GOAL_SECONDS, GOAL_MIB);
}

}  // namespace

void measureHostileDiscovery(const std::string& modsim, const std::string& updater, const std::string& peer,
                             const std::string& work) {
    measureOne("DS", "beside 20 answers naming silent ports", modsim, updater, peer, {"silent", HOSTILE_ADDRESS, "20"},
               work);
    measureOne("DF", "during a 10 s flood of distinct answers", modsim, updater, peer, {"flood", HOSTILE_ADDRESS, "10"},
               work);
}
