// A system-entity get round trip through the link server against the same get over a
// direct USB link, one run, one emulated USB module bridged to the simulated module.
// The server announces itself by local multicast and the module sits on umockdev's
// emulated bus, so the program runs itself again inside a private network namespace
// under umockdev's preload. Then eight clients with connections of their own read through
// one server at once, LINK_SERVER_BENCH_LOAD reads each (4000 unless set, about a minute;
// 0 skips it), with a progress line every few seconds and the server's peak memory at the
// end; the run fails if any read is lost or answered wrongly. SIGINT or SIGTERM stops the
// load early, counting the reads never made as cut short.
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <chrono>
#include <sys/prctl.h>

#include "LoadRun.h"
#include "Module.h"
#include "ProcessMemory.h"
#include "SystemClass.h"
#include "usbbed.h"

using Clock = std::chrono::steady_clock;
using namespace Veltrane::Corvalith;

namespace {

const int ROUND_TRIPS = 1000;
const int WARM_UP = 50;
const uint32_t SERIAL = 0x00005B4C;
const char* const SERIAL_TEXT = "00005B4C";
const char* const INSIDE = "LINK_SERVER_BENCH_INSIDE";
const int LOAD_CLIENTS = 8;
const long DEFAULT_LOAD = 4000;

std::string buildDir() {
    char exe[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0) return {};
    return std::string(dirname(exe)) + "/../..";
}

// The simulated module on a Unix socket; its ready line tells it listens. It has a process
// group of its own, so a Ctrl-C that stops the load leaves it answering the gets under way;
// it ends with this program at the latest.
pid_t startModsim(const std::string& socketPath) {
    int out[2];
    if (pipe(out) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(out[1], 1);
        close(out[0]);
        const std::string binary = buildDir() + "/tools/modsim/modsim";
        execl(binary.c_str(), binary.c_str(), "--unix", socketPath.c_str(), "--serial", SERIAL_TEXT, "--model", "19",
              "--address", "2", "--stream-ms", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char line[256] = {};
    size_t used = 0;
    while (used + 1 < sizeof line && read(out[0], line + used, 1) == 1 && line[used] != '\n') ++used;
    close(out[0]);
    if (strncmp(line, "ready unix", 10) != 0) {
        fprintf(stderr, "modsim did not start: %s\n", line);
        return -1;
    }
    return pid;
}

// Median microseconds of a model get on an open module; 0 on any failure.
double medianGet(Module& module) {
    SystemClass system;
    system.init(&module, 0);
    std::vector<double> samples;
    for (int i = 0; i < WARM_UP + ROUND_TRIPS; ++i) {
        uint8_t model = 0;
        const auto start = Clock::now();
        if (system.getModel(&model) != aErrNone || model != 19) return 0;
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (i >= WARM_UP) samples.push_back(us);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Eight clients read through one server at once; their figures, and the memory the server
// held for them: the process's peak resident memory while they ran against what it held
// before the server started (the client links live in this process too, each with at
// most one get under way).
int load(long perClient) {
    printf(
        "%d clients x %ld gets through the link server (LINK_SERVER_BENCH_LOAD gets each), "
        "a progress line every 5 s:\n",
        LOAD_CLIENTS, perClient);
    const double before = residentMegabytes();
    const bool peakFromHere = resetPeakResident();
    const LoadFigures figures = runLoad(SERIAL, LOAD_CLIENTS, perClient);
    const double peak = figures.peakResidentMb;
    if (!figures.started) {
        printf("  the link server or a client link did not open\n");
        return 1;
    }
    const long done = figures.answered + figures.lost + figures.wrong;
    printf("%d clients x %ld gets through the link server: %.1f s, %.0f gets/s, %ld answered, %ld lost, %ld wrong",
           figures.clients, figures.perClient, figures.seconds, figures.seconds > 0 ? done / figures.seconds : 0,
           figures.answered, figures.lost, figures.wrong);
    if (figures.stopSignal) printf(", %ld cut short by %s", figures.cutShort, stopSignalName(figures.stopSignal));
    printf("\n");
    printf(
        "link server memory for its %d clients: peak %.1f MB resident, %.1f MB above the %.1f MB before it "
        "started%s\n",
        figures.clients, peak, peak - before, before, peakFromHere ? "" : " (peak since the program started)");
    if (figures.lost != 0 || figures.wrong != 0) return 1;
    return figures.stopSignal ? 128 + figures.stopSignal : 0;
}

int measure() {
    char dirTemplate[] = "/tmp/link_server_bench.XXXXXX";
    if (!mkdtemp(dirTemplate)) return 1;
    const std::string socketPath = std::string(dirTemplate) + "/module.sock";
    const pid_t sim = startModsim(socketPath);
    if (sim < 0) return 1;
    UsbBed* bed = usbbed_new();
    UsbBedDeviceSpec spec{SERIAL_TEXT, 19, 0, 0, USBBED_LAYOUT_MODULE};
    UsbBedDevice* device = bed ? usbbed_add_device(bed, &spec) : nullptr;
    int result = 1;
    if (device && usbbed_device_bridge_unix(device, socketPath.c_str()) == 0) {
        double direct = 0, served = 0;
        {
            Module module(2, 0);
            aWeaveConfig plain;
            plain.enabled = 0;
            plain.fallback = 0;
            module.setConfig(plain);
            if (module.connect(USB, SERIAL) == aErrNone) direct = medianGet(module);
        }
        {
            Module module(2, 0);  // the default configuration: through a link server
            if (module.connect(USB, SERIAL) == aErrNone) served = medianGet(module);
        }
        printf("model get round trip, median of %d:\n", ROUND_TRIPS);
        printf("  direct USB link:        %8.1f us\n", direct);
        printf("  through the link server: %7.1f us\n", served);
        if (direct > 0 && served > 0) {
            printf("  ratio %.2f (goal at most 1.3)\n", served / direct);
            const char* loadGets = getenv("LINK_SERVER_BENCH_LOAD");
            const long perClient = loadGets ? atol(loadGets) : DEFAULT_LOAD;
            result = perClient > 0 && !stopSignalCaught() ? load(perClient) : 0;
            if (stopSignalCaught() && result == 0) result = 128 + stopSignalCaught();
        } else {
            printf("  a measurement failed\n");
        }
    }
    if (bed) usbbed_free(bed);
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    unlink(socketPath.c_str());
    rmdir(dirTemplate);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    if (!getenv(INSIDE)) {
        setenv(INSIDE, "1", 1);
        const std::string netnsRun = std::string(BENCH_SOURCE_DIR) + "/tools/netns/netns-run";
        char wrapper[] = "umockdev-wrapper";
        std::vector<char*> args{const_cast<char*>(netnsRun.c_str()), wrapper, argv[0], nullptr};
        execv(netnsRun.c_str(), args.data());
        perror("netns-run");
        return 1;
    }
    // ZeroMQ would take SIGINT and SIGTERM for itself and end the server's threads; the load
    // takes them instead and stops cleanly.
    setenv("ZSYS_SIGHANDLER", "false", 1);
    catchStopSignals();
    // Each line as it is printed, also into a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return measure();
}
