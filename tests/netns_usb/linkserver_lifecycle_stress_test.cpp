// Seeded randomized stress of how link servers are made and unmade. Each child of this
// program has an emulated USB bus of its own with one simulated module on it. One
// thread makes link servers for the module, reads through each and drops it again;
// client threads connect to the last port served, share, read, reset and destroy their
// client links; another thread unplugs the module and plugs it back at random. Then the
// child ends, as its seed picks: in order, or by exit() on the main thread or on a
// worker, or by returning from main, while all of that runs.
//
// Invariants: every call ends within its bound (a watchdog prints every stack and ends
// the child otherwise); no abort, no sanitizer report, exit status 0; after an orderly
// ending, once every link is gone, the child holds no thread and no descriptor beyond
// its baseline other than what the test bed keeps per module it unplugged (a socket and
// a device node; measured at the child's start with no link open).
//
// STRESS_SEED replays the children, STRESS_SECONDS sets how long new children are
// started, STRESS_OPS / STRESS_OPS_OFF pick the operations (serve, read, reset, destroy,
// create, share, status, plug, exit).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aLinkServer.h"
#include "discover.h"
#include "modsim_process.h"
#include "process.h"
#include "process_census.h"
#include "stall_watchdog.h"
#include "stress_children.h"
#include "stress_settings.h"
#include "usbbed.h"

using namespace std::chrono_literals;
using testsupport::Census;
using testsupport::StallWatchdog;

namespace {

const char* const kChildFlag = "--lifecycle-stress-child";
const uint32_t SERIAL = 0x00005E7A;
const char* const SERIAL_TEXT = "00005E7A";
const uint8_t ADDRESS = 6;
const uint8_t MODEL = 19;
const uint32_t LOOPBACK = 0x0100007Fu;
// Plain text, not strings: the child's threads read these while exit destroys objects.
constexpr const char* kOps[] = {"serve", "read", "reset", "destroy", "create", "share", "status", "plug", "exit"};
constexpr std::size_t kOpCount = sizeof kOps / sizeof kOps[0];
constexpr std::size_t kClientThreads = 4;
constexpr std::size_t kUsesPerClient = 4;

// Longest a call may take on a loaded machine before it counts as hung (the watchdog
// adds its grace on top): a server create syncs the USB link (2 s) and asks up to five
// times for the module's address and model (1 s each); a reset tries 20 times to reopen.
constexpr auto kServeBound = 15s;
constexpr auto kCreateBound = 5s;
constexpr auto kResetBound = 8s;
constexpr auto kDestroyBound = 8s;
constexpr auto kSoon = 2s;
constexpr auto kGrace = 30s;

// ---- The child -------------------------------------------------------------------
// What the threads touch lives on the heap and is never freed when the child ends by
// exit: the process ends under them. Held by plain pointers, so the leak check finds
// them reachable.

struct Shared {
    bool ops[kOpCount] = {};
    std::atomic<uint16_t> port{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> exitNow{false};
    std::atomic<unsigned> unplugs{0};
    // The module's device on the bed now, and the module's socket.
    UsbBed* bed = nullptr;
    std::atomic<UsbBedDevice*> device{nullptr};
    std::string socketPath;
    StallWatchdog* watchdog = nullptr;
};

Shared* gShared = nullptr;
testsupport::ModsimProcess* gModule = nullptr;

bool enabled(const char* op) {
    for (std::size_t i = 0; i < kOpCount; ++i)
        if (std::strcmp(kOps[i], op) == 0) return gShared->ops[i];
    return false;
}

uint8_t fromModule(const aPacket* packet, const void*) {
    return packet->address == ADDRESS;
}

void readThrough(aLinkRef id, uint64_t waitMs, StallWatchdog::Participant& me) {
    const uint8_t get[] = {0x10, 0x41, 0x00};
    aPacket* request = aPacket_CreateWithData(ADDRESS, sizeof get, get);
    me.step("put", kSoon);
    const aErr put = aLink_PutPacket(id, request);
    aPacket_Destroy(&request);
    me.step("aLink_AwaitFirst", std::chrono::milliseconds(waitMs) + kSoon);
    aPacket* reply = put == aErrNone ? aLink_AwaitFirst(id, fromModule, nullptr, waitMs) : nullptr;
    aPacket_Destroy(&reply);
    me.idle();
}

int64_t pick(std::mt19937_64& random, int64_t low, int64_t high) {
    return testsupport::uniform(random, low, high);
}

void pause(std::mt19937_64& random, int64_t maxMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(random, 0, maxMs)));
}

bool listed() {
    linkSpec* spec = aDiscovery_FindModule(USB, SERIAL, 0);
    const bool found = spec != nullptr;
    aLinkSpec_Destroy(&spec);
    return found;
}

bool awaitListed() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (listed()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

UsbBedDevice* plugModule() {
    UsbBedDeviceSpec spec{SERIAL_TEXT, MODEL, 0, 0, USBBED_LAYOUT_MODULE};
    UsbBedDevice* device = usbbed_add_device(gShared->bed, &spec);
    if (device && usbbed_device_bridge_unix(device, gShared->socketPath.c_str()) != 0) return nullptr;
    return device;
}

// Makes a server, reads through it, keeps it a while, drops it; again and again.
void serve(std::mt19937_64 random, bool callsExit) {
    StallWatchdog::Participant& me = gShared->watchdog->enroll("server maker");
    while (!gShared->stop) {
        if (callsExit && gShared->exitNow) exit(0);
        if (!enabled("serve")) {
            pause(random, 50);
            continue;
        }
        uint16_t port = 0;
        uint32_t networkInterface = 0;
        me.step("aLink_CreateServer", kServeBound);
        aLinkRef id = aLink_CreateServer(SERIAL, &port, &networkInterface, 1);
        me.idle();
        if (!id) {
            pause(random, 100);
            continue;
        }
        gShared->port = port;
        if (pick(random, 0, 1)) readThrough(id, 1000, me);
        pause(random, 400);
        me.step("destroying a server", kDestroyBound);
        aLink_Destroy(&id);
        me.idle();
    }
}

// A client thread: its own uses of client links, of the server of the moment.
void useClients(std::mt19937_64 random, bool callsExit, std::size_t index) {
    StallWatchdog::Participant& me = gShared->watchdog->enroll("client " + std::to_string(index));
    std::vector<aLinkRef> uses;
    const std::vector<std::string> ops = {"read", "reset", "destroy", "create", "share", "status"};
    const std::vector<unsigned> weights = {6, 2, 2, 3, 1, 1};
    while (!gShared->stop) {
        if (callsExit && gShared->exitNow) exit(0);
        const std::string& op = testsupport::pickWeighted(random, ops, weights);
        if (!enabled(op.c_str())) continue;
        const aLinkRef any = uses.empty() ? 0 : uses[static_cast<std::size_t>(pick(random, 0, uses.size() - 1))];
        if (op == "read") {
            if (any) readThrough(any, static_cast<uint64_t>(pick(random, 0, 300)), me);
        } else if (op == "reset") {
            if (any) {
                me.step("aLink_Reset", kResetBound);
                aLink_Reset(any);
            }
        } else if (op == "destroy") {
            if (!uses.empty()) {
                const auto at = static_cast<std::size_t>(pick(random, 0, uses.size() - 1));
                aLinkRef id = uses[at];
                uses.erase(uses.begin() + static_cast<std::ptrdiff_t>(at));
                me.step("aLink_Destroy", kDestroyBound);
                aLink_Destroy(&id);
            }
        } else if (op == "create" || op == "share") {
            const uint16_t port = gShared->port;
            if (uses.size() < kUsesPerClient && (op == "create" ? port != 0 : any != 0)) {
                me.step("aLink_CreateClient", kCreateBound);
                const aLinkRef id =
                    op == "create" ? aLink_CreateClient(LOOPBACK, port, 0) : aLink_CreateClient(0, 0, any);
                if (id) uses.push_back(id);
            }
        } else {
            me.step("aLink_GetStatus", kSoon);
            aLink_GetStatus(any);
        }
        me.idle();
        pause(random, 20);
    }
    me.step("destroying the client's uses at the end", kDestroyBound * kUsesPerClient);
    for (aLinkRef& id : uses) aLink_Destroy(&id);
    me.idle();
}

// Unplugs the module and plugs it back, at random.
void plugAndUnplug(std::mt19937_64 random) {
    while (!gShared->stop) {
        pause(random, 1500);
        if (gShared->stop || !enabled("plug")) continue;
        usbbed_device_unplug(gShared->device);
        ++gShared->unplugs;
        pause(random, 500);
        gShared->device = plugModule();
        if (!gShared->device) {
            fprintf(stderr, "could not plug the module back\n");
            std::_Exit(93);
        }
    }
}

// A descriptor's kind: its target without what tells two apart. The bed's device nodes
// (`nodes`, under its root) are one kind, whether their device is still plugged or not.
std::string kindOf(const std::string& line, const std::string& nodes) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) return line;
    const std::string target = line.substr(arrow + 4);
    if (target.rfind("socket:", 0) == 0) return "socket";
    if (target.rfind(nodes, 0) == 0) return "device node";
    return target;
}

std::string sNodes() {
    return std::string(usbbed_root_dir(gShared->bed)) + "/dev/bus/usb/";
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::map<std::string, int> kindCounts(const Census& census) {
    std::map<std::string, int> counts;
    for (const std::string& descriptor : census.descriptors) ++counts[kindOf(descriptor, sNodes())];
    return counts;
}

// What `now` holds beyond `baseline` that the test bed's own keeping does not explain:
// per module unplugged, at most what one unplug added in the control (`perUnplug`, by
// kind). Counted by kind, since a descriptor number freed by one owner is soon taken by
// another.
std::string unexplained(const Census& now, const Census& baseline, const std::map<std::string, int>& perUnplug,
                        unsigned unplugs) {
    const std::map<std::string, int> had = kindCounts(baseline);
    std::map<std::string, int> allowed;
    for (const auto& [kind, count] : perUnplug) allowed[kind] = count * static_cast<int>(unplugs);
    std::string text;
    for (const auto& [kind, count] : kindCounts(now)) {
        const auto before = had.find(kind);
        const int extra = count - (before == had.end() ? 0 : before->second) - allowed[kind];
        if (extra <= 0) continue;
        text += "  " + std::to_string(extra) + " more of " + kind + "; new since the baseline:\n";
        for (const std::string& line : linesOf(now.beyond(baseline)))
            if (kindOf(line, sNodes()) == kind) text += "  " + line + "\n";
    }
    if (now.threads > baseline.threads)
        text += "  " + std::to_string(now.threads - baseline.threads) + " thread(s) more than the " +
                std::to_string(baseline.threads) + " at the start\n";
    return text;
}

std::string awaitUnexplained(const Census& baseline, const std::map<std::string, int>& perUnplug, unsigned unplugs) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string left = unexplained(Census::take(), baseline, perUnplug, unplugs);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        left = unexplained(Census::take(), baseline, perUnplug, unplugs);
    }
    return left;
}

// A server made and dropped, with a client link of its own: the module is claimed, and
// ZeroMQ's and libusb's own threads and descriptors exist from then on.
bool serveOnce() {
    uint16_t port = 0;
    uint32_t networkInterface = 0;
    aLinkRef server = aLink_CreateServer(SERIAL, &port, &networkInterface, 1);
    const bool served = server != 0;
    aLinkRef client = served ? aLink_CreateClient(networkInterface, port, 0) : 0;
    aLink_Destroy(&client);
    aLink_Destroy(&server);
    return served;
}

// The bed keeps something of every module that was plugged and claimed (its device
// node and its connection to the module, by what it shows): a module unplugged and
// plugged back and served once, with no link open before or after, shows what.
std::map<std::string, int> measureBedKeeping(Census& baseline) {
    const Census before = testsupport::settledCensus(1s, 10s);
    usbbed_device_unplug(gShared->device);
    gShared->device = plugModule();
    std::map<std::string, int> perUnplug;
    if (!gShared->device || !awaitListed() || !serveOnce()) return perUnplug;
    baseline = testsupport::settledCensus(1s, 10s);
    const std::map<std::string, int> had = kindCounts(before);
    for (const auto& [kind, count] : kindCounts(baseline)) {
        const auto old = had.find(kind);
        if (count > (old == had.end() ? 0 : old->second))
            perUnplug[kind] = count - (old == had.end() ? 0 : old->second);
    }
    return perUnplug;
}

enum class Ending { Orderly, Exit, WorkerExit, Return };

// A thread that a sanitizer catches while the process ends writes its report as exit
// goes on; ending the process only a moment later lets the report be whole. A
// destructor function runs after every exit handler and static destructor.
std::atomic<bool> gLingerAtExit{false};

__attribute__((destructor)) void lingerForReports() {
    if (gLingerAtExit) std::this_thread::sleep_for(2s);
}

// argv: flag, seed, directory, ops (comma list).
int runChild(int argc, char** argv) {
    if (argc < 5) return 90;
    std::mt19937_64 random(std::strtoull(argv[2], nullptr, 10));
    const std::string dir = argv[3];
    gShared = new Shared;
    for (std::size_t i = 0; i < kOpCount; ++i)
        gShared->ops[i] =
            (std::string(",") + argv[4] + ",").find(std::string(",") + kOps[i] + ",") != std::string::npos;
    gShared->socketPath = dir + "/module.sock";
    gModule = new testsupport::ModsimProcess(dir, {"--unix", gShared->socketPath, "--serial", SERIAL_TEXT, "--model",
                                                   std::to_string(MODEL), "--address", std::to_string(ADDRESS)});
    if (!gModule->ready()) return 91;
    gShared->bed = usbbed_new();
    if (!gShared->bed) return 92;
    printf("bed %s\n", usbbed_root_dir(gShared->bed));
    fflush(stdout);
    gShared->device = plugModule();
    if (!gShared->device || !awaitListed()) return 94;

    if (!serveOnce()) return 95;
    gShared->watchdog = new StallWatchdog(std::string("child seed ") + argv[2], kGrace);
    Census baseline;
    const std::map<std::string, int> perUnplug = measureBedKeeping(baseline);
    if (perUnplug.empty()) return 96;

    const std::vector<Ending> endings = {Ending::Orderly, Ending::Exit, Ending::WorkerExit, Ending::Return};
    const Ending ending = enabled("exit") ? testsupport::pickWeighted(random, endings, {4, 2, 1, 1}) : Ending::Orderly;
    const std::size_t exiter = static_cast<std::size_t>(pick(random, 0, kClientThreads));
    gLingerAtExit = ending != Ending::Orderly;
    printf("ending %d; worker %zu exits\n", static_cast<int>(ending), exiter);
    fflush(stdout);
    std::vector<std::thread> threads;
    threads.emplace_back(serve, std::mt19937_64(random()), ending == Ending::WorkerExit && exiter == kClientThreads);
    for (std::size_t i = 0; i < kClientThreads; ++i)
        threads.emplace_back(useClients, std::mt19937_64(random()), ending == Ending::WorkerExit && exiter == i, i);
    threads.emplace_back(plugAndUnplug, std::mt19937_64(random()));
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(random, 200, 4000)));

    switch (ending) {
    case Ending::Exit:
        exit(0);
    case Ending::WorkerExit:
        gShared->exitNow = true;
        std::this_thread::sleep_for(60s);
        return 97;
    case Ending::Return:
        for (std::thread& thread : threads) thread.detach();
        return 0;
    case Ending::Orderly:
        break;
    }
    gShared->stop = true;
    for (std::thread& thread : threads) thread.join();
    const std::string left = awaitUnexplained(baseline, perUnplug, gShared->unplugs);
    if (!left.empty()) {
        fprintf(stderr,
                "20 s after every link was destroyed (%u unplugs; the bed keeps per unplug:", gShared->unplugs.load());
        for (const auto& [kind, count] : perUnplug) fprintf(stderr, " %d %s", count, kind.c_str());
        fprintf(stderr, "), still held:\n%s", left.c_str());
        return 80;
    }
    delete gShared->watchdog;
    usbbed_free(gShared->bed);
    delete gModule;
    delete gShared;
    return 0;
}

// ---- The test ------------------------------------------------------------------

TEST(LinkServerLifecycleStress, ServersMadeDroppedAndExitedUnderClientLinks) {
    const testsupport::StressSettings settings(20s, std::vector<std::string>(kOps, kOps + kOpCount));
    const std::string ops = testsupport::opsArgument(settings);
    testsupport::runStressChildren(settings, 2, 1000, [&](const testsupport::StressChild& child) {
        // The child's watchdog ends a hung child well inside this limit.
        const testsupport::ProcessResult result =
            testsupport::runProcess({"/proc/self/exe", kChildFlag, child.seed, child.dir, ops}, 180s);
        testsupport::removeNamedBed(result.out);
        if (!result.timedOut && result.exitCode == 0 && !testsupport::reportsAFault(result.err)) return true;
        const std::string tail = result.err.size() > 8000 ? result.err.substr(result.err.size() - 8000) : result.err;
        ADD_FAILURE() << "child " << child.index << " (seed " << child.seed << "); " << settings.describe()
                      << " ended with status " << result.exitCode << (result.timedOut ? " (killed after 180 s)" : "")
                      << "\n"
                      << result.out << tail;
        return false;
    });
}

}  // namespace

// A child of the test runs its part and ends as its seed says; otherwise the tests run.
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], kChildFlag) == 0) return runChild(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
