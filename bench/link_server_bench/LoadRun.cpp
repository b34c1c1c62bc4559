/*
 * Runs a load test of one link server: runLoad opens the server, connects every client link from
 * the calling thread, then starts one thread per client in readThroughServer, which sends the
 * model get and waits for the module's reply, again and again. All threads share one Counts record
 * of atomics. The calling thread polls it every 100 ms to track peak resident memory and print
 * progress, and it ends once each thread has counted itself done. A signal caught through
 * catchStopSignals sets caughtSignal, and each thread checks it before its next get.
 */
#include "LoadRun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "ProcessMemory.h"
#include "aLink.h"
#include "aLinkServer.h"

namespace {

using Clock = std::chrono::steady_clock;

const auto PROGRESS_EVERY = std::chrono::seconds(5);
// Milliseconds a client waits for a reply before the get counts as lost.
const uint64_t ANSWER_DEADLINE_MS = 3000;
const uint8_t MODULE_ADDRESS = 2;
// A get of the system entity's model, and the model the simulated module answers.
const uint8_t MODEL_GET[] = {0x10, 0x41, 0x00};
const uint8_t MODEL = 0x11;

// The handler only stores into caughtSignal, and the client threads and the polling loop read it;
// a lock-free atomic int lets them share it without a lock.
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the stop flag is set from a signal handler");
std::atomic<int> caughtSignal{0};

void onStopSignal(int signal) {
    caughtSignal = signal;
}

struct Counts {
    std::atomic<long> answered{0}, lost{0}, wrong{0}, cutShort{0};
    std::atomic<int> clientsDone{0};
    // Gets that reached an outcome; cutShort gets were never sent, so they are left out.
    long done() const { return answered + lost + wrong; }
};

void readThroughServer(aLinkRef link, long gets, Counts& counts) {
    for (long i = 0; i < gets; ++i) {
        if (caughtSignal) {
            // Every get this thread has not yet sent counts as cut short; for example, 4000 gets
            // stopped at i = 1500 add 2500.
            counts.cutShort += gets - i;
            break;
        }
        aPacket* request = aPacket_CreateWithData(MODULE_ADDRESS, sizeof MODEL_GET, MODEL_GET);
        aLink_PutPacket(link, request);
        aPacket_Destroy(&request);
        // Waits for the first packet from the module's address; any such packet ends the wait, so
        // its contents are checked below.
        aPacket* reply = aLink_AwaitFirst(
            link, [](const aPacket* p, const void*) -> uint8_t { return p->address == MODULE_ADDRESS; }, nullptr,
            ANSWER_DEADLINE_MS);
        // A reply counts as right only with exactly four bytes whose last is MODEL.
        if (!reply)
            ++counts.lost;
        else if (reply->dataSize != 4 || reply->data[3] != MODEL)
            ++counts.wrong;
        else
            ++counts.answered;
        aPacket_Destroy(&reply);
    }
    // Incremented last, after every get of this thread has settled, so the polling loop's exit
    // means this thread's counts are final.
    ++counts.clientsDone;
}

void printProgress(const Counts& counts, long total, double seconds) {
    const long done = counts.done();
    // The rate covers all threads together; with no elapsed time it is 0, which skips the
    // time-left estimate.
    const double rate = seconds > 0 ? done / seconds : 0;
    std::printf("  %ld of %ld gets done (%ld lost, %ld wrong), %.0f gets/s", done, total, counts.lost.load(),
                counts.wrong.load(), rate);
    if (rate > 0) std::printf(", about %.0f s left", (total - done) / rate);
    std::printf(", %.1f MB resident\n", residentMegabytes());
    std::fflush(stdout);
}

}  // namespace

void catchStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int stopSignalCaught() {
    return caughtSignal;
}

const char* stopSignalName(int signal) {
    // Any signal other than SIGINT is named SIGTERM, since only those two are caught.
    return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

LoadFigures runLoad(uint32_t serial, int clients, long perClient) {
    LoadFigures figures;
    figures.clients = clients;
    figures.perClient = perClient;
    uint16_t port = 0;
    uint32_t networkInterface = 0;
    // port and networkInterface are passed by address, and port is then used by every client link.
    aLinkRef server = aLink_CreateServer(serial, &port, &networkInterface, 1);
    // Without a server the figures stay not started and no client link is made.
    if (!server) return figures;
    // Every client connects before any reads, from this one thread.
    std::vector<aLinkRef> links;
    for (int c = 0; c < clients; ++c) {
        aLinkRef link = aLink_CreateClient(0x0100007Fu, port, 0);
        if (link) links.push_back(link);
    }
    // A run starts only when every client connected; otherwise the links that did open are
    // destroyed below without any get.
    figures.started = static_cast<int>(links.size()) == clients;
    if (figures.started) {
        Counts counts;
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (aLinkRef link : links) threads.emplace_back(readThroughServer, link, perClient, std::ref(counts));
        // For example, 8 clients of 4000 gets give 32000.
        const long total = clients * perClient;
        bool stopTold = false;
        double peak = residentMegabytes();
        // Ends when every thread has incremented clientsDone, including threads stopped by a
        // signal.
        for (auto nextLine = start + PROGRESS_EVERY; counts.clientsDone < clients;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            peak = std::max(peak, residentMegabytes());
            if (caughtSignal && !stopTold) {
                std::printf("  stopped by %s: the gets under way finish, no new ones start\n",
                            stopSignalName(caughtSignal));
                std::fflush(stdout);
                stopTold = true;
            }
            // nextLine advances by the period rather than from now, so progress lines keep a fixed
            // 5 s cadence from the start.
            if (Clock::now() < nextLine) continue;
            nextLine += PROGRESS_EVERY;
            printProgress(counts, total, std::chrono::duration<double>(Clock::now() - start).count());
        }
        // Joined only after clientsDone reaches clients, when each thread has already left its
        // loop.
        for (std::thread& thread : threads) thread.join();
        figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        figures.answered = counts.answered;
        figures.lost = counts.lost;
        figures.wrong = counts.wrong;
        figures.cutShort = counts.cutShort;
        figures.stopSignal = caughtSignal;
        // The kernel's own peak catches what the samples missed between them; it is kept
        // lazily, so the samples may see more.
        figures.peakResidentMb = std::max(peak, peakResidentMegabytes());
    }
    for (aLinkRef link : links) aLink_Destroy(&link);
    aLink_Destroy(&server);
    return figures;
}
