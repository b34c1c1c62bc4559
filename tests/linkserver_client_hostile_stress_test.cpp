// The client side of the link server under a seeded randomized stress against a hostile
// server: a peer written apart from the library (tests/peers/hostile_server.py random)
// answers, answers late, stays silent, sends malformed, huge, unsolicited and flooding
// frames through libzmq, and over connections spoken by hand stays silent before or
// after the handshake, greets with garbage, announces a gigabyte or never ends a
// message. Meanwhile worker threads open client links to it (through the C API and the
// object API), put packets, take them from the link's queue, reset and destroy links.
// Invariants:
//   - the program's heap keeps no more than CLIENT_LINK_BOUND for each link open at
//     once, plus a fixed allowance for the run's own bookkeeping (more for a moment, while
//     a link takes what arrives before it cuts an overrunning connection, but never
//     CLIENT_LINK_PEAK for each link, nor above the first bound for HELD_GRACE);
//   - every call ends within its wait (a watchdog prints every stack when one does not);
//   - once every link is gone, the process holds no more descriptors and threads than
//     before the run.
// STRESS_SEED replays a run, STRESS_SECONDS sets its length; STRESS_OPS / STRESS_OPS_OFF
// pick client operations (kClientOps) and server behaviours (the peer's names) alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Link.h"
#include "aLink.h"
#include "heap_use.h"
#include "process.h"
#include "process_census.h"
#include "stall_watchdog.h"
#include "stress_settings.h"
#include "stress_tally.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testsupport::BackgroundProcess;
using testsupport::StallWatchdog;
using testsupport::StressSettings;

namespace {

const uint32_t LOOPBACK = 0x0100007Fu;
const std::size_t WORKERS = 4;
const std::size_t LINKS_PER_WORKER = 2;
// What one client link may keep, whatever its server sends: its queues of frames (each
// keeping up to 8 KiB of libzmq's buffers) and what libzmq may hold of an unfinished
// message before the link cuts the connection. For a moment it holds also what arrived
// before it looked (every 5 ms, longer on a loaded machine; loopback brings about 1 GB/s).
const std::size_t CLIENT_LINK_BOUND = 4u << 20;
const std::size_t CLIENT_LINK_PEAK = 16u << 20;
const std::chrono::milliseconds HELD_GRACE{1000};
// The run's own bookkeeping, threads and the sanitizer's shadow of them.
const std::size_t RUN_ALLOWANCE = 24u << 20;

const std::vector<std::string> kClientOps = {"create",      "destroy", "put",    "await",
                                             "await-first", "reset",   "status", "object"};
const std::vector<std::string> kServerBehaviours = {
    "answer",    "late",        "silent",     "malformed",        "huge",        "batch",     "flood",
    "multipart", "unsolicited", "raw-silent", "raw-greet-silent", "raw-garbage", "raw-parts", "raw-announce",
    "raw-valid"};

std::vector<std::string> defaultMix() {
    std::vector<std::string> mix = kClientOps;
    mix.insert(mix.end(), kServerBehaviours.begin(), kServerBehaviours.end());
    return mix;
}

uint8_t anyPacket(const aPacket*, const void*) {
    return 1;
}

class HostileServerRun {
public:
    explicit HostileServerRun(const StressSettings& settings)
        : settings_(settings), watchdog_(settings.describe(), 30s) {}

    bool startPeer() {
        std::string behaviours;
        for (const auto& op : settings_.ops())
            if (std::find(kServerBehaviours.begin(), kServerBehaviours.end(), op) != kServerBehaviours.end())
                behaviours += (behaviours.empty() ? "" : ",") + op;
        if (behaviours.empty()) behaviours = "answer";
        peer_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
            "/usr/bin/python3", testsupport::requiredEnv("SOURCE_DIR") + "/tests/peers/hostile_server.py", "random",
            std::to_string(settings_.seed()), behaviours});
        std::string line;
        if (!peer_->readLine(line, 20s)) return false;
        std::istringstream in(line);
        std::string word;
        int routed = 0;
        int byHand = 0;
        in >> word >> routed >> byHand;
        ports_ = {static_cast<uint16_t>(routed), static_cast<uint16_t>(byHand)};
        return word == "ports" && routed > 0 && byHand > 0;
    }

    // What the library keeps for the whole process (ZeroMQ's context and its threads)
    // is in the baseline.
    void warmUp() {
        aLinkRef link = aLink_CreateClient(LOOPBACK, ports_[0], 0);
        aLink_Destroy(&link);
        baseline_ = testsupport::Census::take();
        heapBefore_ = testsupport::heapInUse();
    }

    void go() {
        std::cout << "[ stress   ] " << settings_.describe() << std::endl;
        StallWatchdog::Participant& mainThread = watchdog_.enroll("main");
        end_ = Clock::now() + settings_.duration();
        std::atomic<bool> sampling{true};
        std::thread sampler([&] { sampleHeap(sampling); });
        std::vector<std::thread> workers;
        for (std::size_t i = 0; i < WORKERS; ++i) {
            StallWatchdog::Participant* me = &watchdog_.enroll("worker " + std::to_string(i));
            workers.emplace_back([this, i, me] { work(i, *me); });
        }
        mainThread.step("joining the workers", settings_.duration() + 60s);
        for (auto& worker : workers) worker.join();
        sampling = false;
        sampler.join();
        mainThread.step("checking the end state", 30s);
        checkEnd();
        mainThread.idle();
        report();
    }

private:
    struct Held {
        aLinkRef id;
    };

    void violation(const std::string& text) { tally_.violation(text); }
    void count(const std::string& op, const std::string& outcome) { tally_.count(op, outcome); }

    // The heap may hold, beyond the baseline, a bounded amount for each link open.
    void sampleHeap(const std::atomic<bool>& sampling) {
        Clock::time_point aboveSince{};
        while (sampling) {
            const std::size_t open = openLinks_;
            // Links opened or closed around the sample: the most open within the last
            // moment counts.
            const std::size_t maxOpen = std::max(open, openAtPeak_.load());
            openAtPeak_ = open;
            const std::size_t held = testsupport::heapInUse();
            const std::size_t grown = held > heapBefore_ ? held - heapBefore_ : 0;
            if (grown > peakGrowth_) peakGrowth_ = grown;
            const std::size_t kept = maxOpen * CLIENT_LINK_BOUND + RUN_ALLOWANCE;
            const std::size_t peak = maxOpen * CLIENT_LINK_PEAK + RUN_ALLOWANCE;
            const std::string what = "the heap grew by " + std::to_string(grown >> 20) + " MiB with " +
                                     std::to_string(maxOpen) + " links open";
            if (grown > peak) violation(what + " (at most " + std::to_string(peak >> 20) + " MiB for a moment)");
            if (grown <= kept) {
                aboveSince = {};
            } else if (aboveSince == Clock::time_point{}) {
                aboveSince = Clock::now();
            } else if (Clock::now() - aboveSince > HELD_GRACE) {
                violation(what + " for over " + std::to_string(HELD_GRACE.count()) + " ms (at most " +
                          std::to_string(kept >> 20) + " MiB kept)");
                aboveSince = {};
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    uint16_t somePort(std::mt19937_64& random) const {
        return ports_[static_cast<std::size_t>(testsupport::uniform(random, 0, 1))];
    }

    void work(std::size_t index, StallWatchdog::Participant& me) {
        std::mt19937_64 random = settings_.generator(index);
        std::vector<std::string> ops;
        for (const auto& op : settings_.ops())
            if (std::find(kClientOps.begin(), kClientOps.end(), op) != kClientOps.end()) ops.push_back(op);
        static const std::map<std::string, unsigned> weightOf = {{"create", 8}, {"destroy", 6},     {"put", 10},
                                                                 {"await", 8},  {"await-first", 4}, {"reset", 3},
                                                                 {"status", 3}, {"object", 2}};
        std::vector<unsigned> weights;
        for (const auto& op : ops) weights.push_back(weightOf.at(op));
        std::vector<Held> links;
        for (uint64_t steps = 0; !ops.empty() && steps < 1000000 && Clock::now() < end_; ++steps) {
            std::string op = testsupport::pickWeighted(random, ops, weights);
            if (op == "create" && links.size() >= LINKS_PER_WORKER) op = "destroy";
            step(op, random, links, me);
            me.idle();
        }
        for (auto& held : links) destroy(held, me);
        me.idle();
    }

    void timed(const std::string& op, StallWatchdog::Participant& me, const char* what, milliseconds bound,
               const std::function<std::string()>& call) {
        me.step(what, bound);
        const auto start = Clock::now();
        const std::string outcome = call();
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        count(op, outcome);
        if (took > bound + 3000ms)
            violation(op + " took " + std::to_string(took.count()) + " ms (its wait " + std::to_string(bound.count()) +
                      " ms)");
    }

    void destroy(Held& held, StallWatchdog::Participant& me) {
        timed("destroy", me, "aLink_Destroy", 5000ms, [&] {
            const aErr result = aLink_Destroy(&held.id);
            return result == aErrNone ? std::string("ok") : "error " + std::to_string(result);
        });
        --openLinks_;
    }

    void step(const std::string& op, std::mt19937_64& random, std::vector<Held>& links,
              StallWatchdog::Participant& me) {
        const std::size_t pick =
            links.empty() ? 0 : static_cast<std::size_t>(testsupport::uniform(random, 0, links.size() - 1));
        if (op == "create") {
            const uint16_t port = somePort(random);
            ++openLinks_;
            aLinkRef id = 0;
            // The start waits up to 2 s for the link to run.
            timed(op, me, "aLink_CreateClient", 3000ms, [&] {
                id = aLink_CreateClient(LOOPBACK, port, 0);
                return std::string(id ? "made" : "refused");
            });
            if (id)
                links.push_back({id});
            else
                --openLinks_;
        } else if (op == "destroy") {
            if (links.empty()) return;
            Held held = links[pick];
            links.erase(links.begin() + static_cast<std::ptrdiff_t>(pick));
            destroy(held, me);
        } else if (links.empty() && op != "object") {
            return;
        } else if (op == "put") {
            static const std::vector<std::vector<uint8_t>> requests = {{}, {0x10, 0x41, 0x00}, {0x5D, 0x81, 0x20}};
            const auto& data = requests[static_cast<std::size_t>(testsupport::uniform(random, 0, 2))];
            const aLinkRef id = links[pick].id;
            timed(op, me, "aLink_PutPacket", 1000ms, [&] {
                aPacket* packet =
                    aPacket_CreateWithData(data.empty() ? 0xAD : 0x02, static_cast<uint8_t>(data.size()), data.data());
                const aErr result = aLink_PutPacket(id, packet);
                aPacket_Destroy(&packet);
                return std::to_string(result);
            });
        } else if (op == "await" || op == "await-first") {
            static const std::vector<uint64_t> waits = {0, 10, 100, 1000};
            const uint64_t wait = waits[static_cast<std::size_t>(testsupport::uniform(random, 0, 3))];
            const aLinkRef id = links[pick].id;
            timed(op, me, op == "await" ? "aLink_AwaitPacket" : "aLink_AwaitFirst", milliseconds(wait), [&] {
                aPacket* packet =
                    op == "await" ? aLink_AwaitPacket(id, wait) : aLink_AwaitFirst(id, anyPacket, nullptr, wait);
                const bool got = packet != nullptr;
                aPacket_Destroy(&packet);
                return std::string(got ? "packet" : "none");
            });
        } else if (op == "reset") {
            const aLinkRef id = links[pick].id;
            // Up to 20 tries to open the stream again, then the link's start.
            timed(op, me, "aLink_Reset", 6000ms, [&] { return std::to_string(aLink_Reset(id)); });
        } else if (op == "status") {
            const aLinkRef id = links[pick].id;
            timed(op, me, "aLink_GetStatus", 100ms, [&] { return std::to_string(aLink_GetStatus(id)); });
        } else if (op == "object") {
            objectLink(random, me);
        }
    }

    // A module reached through the object API: connect, ask its address, disconnect.
    void objectLink(std::mt19937_64& random, StallWatchdog::Participant& me) {
        linkSpec spec{};
        spec.type = AWEAVE;
        spec.ipAddress = LOOPBACK;
        spec.port = somePort(random);
        ++openLinks_;
        {
            Veltrane::Corvalith::Link link(spec, "hostile");
            aErr connected = aErrUnknown;
            timed("object", me, "Link::connect", 5000ms, [&] {
                connected = link.connect();
                return "connect " + std::to_string(connected);
            });
            if (connected == aErrNone) {
                timed("object", me, "Link::getModuleAddress", 1000ms, [&] {
                    uint8_t address = 0;
                    return "address " + std::to_string(link.getModuleAddress(&address));
                });
            }
            timed("object", me, "Link::disconnect", 5000ms,
                  [&] { return "disconnect " + std::to_string(link.disconnect()); });
        }
        --openLinks_;
    }

    void checkEnd() {
        const testsupport::Census after = testsupport::awaitCensusAtMost(baseline_, 20000ms);
        if (after.descriptors.size() > baseline_.descriptors.size() || after.threads > baseline_.threads)
            violation("the process holds more than before the run (" + std::to_string(after.descriptors.size()) +
                      " descriptors, " + std::to_string(after.threads) + " threads; at the start " +
                      std::to_string(baseline_.descriptors.size()) + " and " + std::to_string(baseline_.threads) +
                      "):\n" + after.beyond(baseline_));
    }

    void report() {
        std::cout << "[ stress   ] heap grew by at most " << (peakGrowth_ >> 10)
                  << " KiB; operations:" << tally_.counts() << std::endl;
        tally_.fail(settings_.describe());
    }

    const StressSettings& settings_;
    StallWatchdog watchdog_;
    std::unique_ptr<BackgroundProcess> peer_;
    std::vector<uint16_t> ports_;
    Clock::time_point end_;
    testsupport::Census baseline_;
    std::size_t heapBefore_ = 0;
    std::atomic<std::size_t> openLinks_{0};
    std::atomic<std::size_t> openAtPeak_{0};
    std::atomic<std::size_t> peakGrowth_{0};
    testsupport::StressTally tally_;
};

TEST(LinkServerClientHostileStress, BoundedAndAnsweredWhateverTheServerSends) {
    const StressSettings settings(20s, defaultMix());
    HostileServerRun run(settings);
    ASSERT_TRUE(run.startPeer());
    run.warmUp();
    run.go();
}

}  // namespace
