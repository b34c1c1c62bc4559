// Link servers for one module made and dropped again and again while client links of
// this process connect to the last port served, put, reset and go: every create
// succeeds while the module answers, no client create aborts, and once every link is
// gone the process holds no more descriptors and threads than before. A create that
// fails (the module answers no query) leaves nothing behind and the next one succeeds.
// The simulated module sits on the emulated USB bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aLinkServer.h"
#include "hang_guard.h"
#include "module_on_bus.h"
#include "process_census.h"
#include "wait_until.h"

using namespace std::chrono_literals;

namespace {

const uint32_t SERIAL = 0x00005E71;
const char* const SERIAL_TEXT = "00005E71";
const uint8_t ADDRESS = 6;
const uint8_t MODEL = 19;
const uint32_t LOOPBACK = 0x0100007Fu;
const int ROUNDS = 40;
const std::size_t CLIENT_THREADS = 6;

uint8_t fromModule(const aPacket* packet, const void*) {
    return packet->address == ADDRESS;
}

// Asks the module for a value through the link; true when it answered.
bool readThrough(aLinkRef id, uint64_t waitMs = 1000) {
    const uint8_t get[] = {0x10, 0x41, 0x00};
    aPacket* request = aPacket_CreateWithData(ADDRESS, sizeof get, get);
    const aErr put = aLink_PutPacket(id, request);
    aPacket_Destroy(&request);
    aPacket* reply = put == aErrNone ? aLink_AwaitFirst(id, fromModule, nullptr, waitMs) : nullptr;
    const bool answered = reply != nullptr;
    aPacket_Destroy(&reply);
    return answered;
}

// What is left of links once they are all gone, against the census of a process that
// has made and dropped one server and one client link (ZeroMQ's and libusb's own
// threads and descriptors then exist).
testsupport::Census warmBaseline() {
    uint16_t port = 0;
    uint32_t networkInterface = 0;
    aLinkRef id = aLink_CreateServer(SERIAL, &port, &networkInterface, 1);
    EXPECT_NE(id, 0u);
    aLinkRef client = aLink_CreateClient(networkInterface, port, 0);
    EXPECT_NE(client, 0u);
    aLink_Destroy(&client);
    aLink_Destroy(&id);
    return testsupport::settledCensus(1s, 10s);
}

class LinkServerRemake : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        module = new testsupport::ModuleOnBus(SERIAL_TEXT, MODEL, ADDRESS);
        ASSERT_TRUE(module->ready());
    }
    static void TearDownTestSuite() {
        delete module;
        module = nullptr;
    }

    static inline testsupport::ModuleOnBus* module = nullptr;
};

// Client links come and go on the port of the server of the moment: each reads, resets
// now and then, and is destroyed, often while the server under it is being dropped.
// Every server create succeeds; the creator reads through each server it made.
TEST_F(LinkServerRemake, EveryCreateSucceedsWhileClientLinksComeAndGo) {
    const testsupport::HangGuard guard("servers remade under client links", 240s);
    const testsupport::Census baseline = warmBaseline();
    std::atomic<uint16_t> port{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < CLIENT_THREADS; ++c)
        clients.emplace_back([&, c] {
            std::mt19937 random(static_cast<unsigned>(c) + 1);
            while (!done) {
                const uint16_t served = port;
                aLinkRef id = served ? aLink_CreateClient(LOOPBACK, served, 0) : 0;
                if (!id) {
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                for (int step = static_cast<int>(random() % 12); step > 0 && !done; --step) {
                    readThrough(id, random() % 200);
                    if (random() % 2 == 0) aLink_Reset(id);
                }
                aLink_Destroy(&id);
            }
        });
    int failed = 0;
    int unanswered = 0;
    std::mt19937 random(7);
    for (int round = 0; round < ROUNDS; ++round) {
        uint16_t servedPort = 0;
        uint32_t networkInterface = 0;
        aLinkRef id = aLink_CreateServer(SERIAL, &servedPort, &networkInterface, 1);
        if (!id) {
            ++failed;
            continue;
        }
        port = servedPort;
        // The clients' reads may come first, each held for the late-reply window.
        if (!readThrough(id, 10000)) ++unanswered;
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
        aLink_Destroy(&id);
    }
    done = true;
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(failed, 0) << "server creates failed in " << ROUNDS << " rounds";
    EXPECT_EQ(unanswered, 0) << "reads through a fresh server went unanswered";

    const testsupport::Census after = testsupport::awaitNothingBeyond(baseline, 20s);
    EXPECT_EQ(after.beyond(baseline), "") << "20 s after every link was destroyed";
}

// A create whose device queries go unanswered fails; it leaves no descriptor or thread
// behind, and the next create, with the module answering again, serves it.
TEST_F(LinkServerRemake, FailedCreateLeavesNothingBehind) {
    const testsupport::HangGuard guard("a failing server create", 120s);
    const testsupport::Census baseline = warmBaseline();
    ASSERT_EQ(module->sim().control("random-replies drop=100"),
              "ok seed=1,jitter=5,slow=0,late=0,drop=100,late-long=0,refuse=0");
    uint16_t port = 0;
    uint32_t networkInterface = 0;
    EXPECT_EQ(aLink_CreateServer(SERIAL, &port, &networkInterface, 1), 0u);
    ASSERT_EQ(module->sim().control("random-replies off").rfind("ok", 0), 0u);
    const testsupport::Census after = testsupport::awaitNothingBeyond(baseline, 20s);
    EXPECT_EQ(after.beyond(baseline), "") << "after the failed create";

    aLinkRef id = aLink_CreateServer(SERIAL, &port, &networkInterface, 1);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(readThrough(id));
    aLinkRef client = aLink_CreateClient(networkInterface, port, 0);
    ASSERT_NE(client, 0u);
    EXPECT_TRUE(readThrough(client));
    aLink_Destroy(&client);
    aLink_Destroy(&id);
}

}  // namespace
