// What one client can make the link server cost: the memory of a frame it announces, the
// time its flood holds back another client's departure, the replies and the stream a
// connection that takes over its routing id receives, the packets its malformed frames
// make. The module
// is simulated on the emulated USB bus; the clients are independent ZeroMQ peers
// (tests/peers/hostile_peer.py and zmq_peer.py).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "aLink.h"
#include "aLinkServer.h"
#include "module_on_bus.h"
#include "process_memory.h"
#include "request_path_traffic.h"
#include "wait_until.h"

using namespace std::chrono_literals;
using testsupport::ProcessResult;

namespace {

const uint32_t SERIAL = 0x00005E5C;
const char* const SERIAL_TEXT = "00005E5C";
const uint8_t ADDRESS = 6;
const uint8_t ABSENT = 8;
const uint8_t MODEL = 19;
const uint8_t MISMATCH_TAG = 9;

std::vector<std::string> hostilePeer(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     testsupport::requiredEnv("SOURCE_DIR") + "/tests/peers/hostile_peer.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Clients that send gets as fast as the server takes them, four to a process, until
// this goes.
class Flooders {
public:
    Flooders(uint16_t port, int processes) {
        for (int n = 0; n < processes; ++n)
            processes_.push_back(std::make_unique<testsupport::BackgroundProcess>(std::vector<std::string>{
                "/usr/bin/python3", testsupport::requiredEnv("SOURCE_DIR") + "/tests/peers/zmq_peer.py", "flood",
                std::to_string(port), std::to_string(ADDRESS), "600", "4"}));
    }
    // The module has had `count` of their gets.
    static bool reached(const testsupport::ModsimProcess& sim, size_t count) {
        return sim.waitForLog("rx 06 03 10 41 00", count, 30s);
    }

private:
    std::vector<std::unique_ptr<testsupport::BackgroundProcess>> processes_;
};

class LinkServerHostileClients : public testsupport::ServedModuleSuite {
protected:
    static void SetUpTestSuite() { startModule(SERIAL_TEXT, MODEL, ADDRESS, {"--stream-ms", "5"}); }
    static void TearDownTestSuite() { stopModule(); }
    void SetUp() override { serve(SERIAL); }

    ProcessResult exchange() {
        return testsupport::runZmqPeer({"exchange", std::to_string(port), "0603104100", "060410010011"}, 30s);
    }
};

// A frame announced as 1 GiB, 256 MiB of it sent: no valid request is longer than 30
// bytes, so the server closes the connection at the announcement instead of holding
// what comes (it used to hold all of it, as long as the connection stayed open).
TEST_F(LinkServerHostileClients, AnOversizedFrameIsNeverBuffered) {
    const long before = testsupport::residentKB();
    testsupport::BackgroundProcess peer(
        hostilePeer({"oversized", std::to_string(port), std::to_string(1L << 30), std::to_string(256L << 20)}));
    std::string line;
    ASSERT_TRUE(peer.readLine(line, 60s));
    const long grown = testsupport::residentKB() - before;
    EXPECT_EQ(line.rfind("closed ", 0), 0u) << "the server took the frame: " << line;
    EXPECT_LT(grown, 32 * 1024L) << "the server grew by " << grown << " kB while the peer " << line;
    const ProcessResult served = exchange();
    EXPECT_EQ(served.out, "ok\n") << served.err;
    peer.stop();
}

// Frames whose size byte disagrees with their size, or too short or too long for a
// packet: none of them reaches the module (a shorter claim would send a cut request, a
// longer one bytes from past the frame), none is answered, and the client's next
// well-formed request is.
TEST_F(LinkServerHostileClients, FramesThatAreNoPacketNeverReachTheModule) {
    const ProcessResult peer = testsupport::runProcess(
        hostilePeer({"mismatch", std::to_string(port), std::to_string(ADDRESS), std::to_string(MISMATCH_TAG)}), 30s);
    EXPECT_EQ(peer.out, "ok\n") << peer.err;
    int fromPeer = 0;
    std::string seen;
    for (const std::string& line : sim->logLines()) {
        if (line.rfind("rx 06 ", 0) != 0 || line.find(" 17 EC 09") == std::string::npos) continue;
        ++fromPeer;
        seen += "\n  " + line;
    }
    EXPECT_EQ(fromPeer, 1) << "the module got these requests of the peer (only its last echo is well-formed):" << seen;
}

// The only subscriber of a stream value closes its socket while twelve clients flood the
// server with gets: the module is told to stop the stream within 2 s (one request of the
// module's in flight and a turn of the server's loop; the departure used to wait behind
// the flood for 4 s to forever).
TEST_F(LinkServerHostileClients, ADepartureIsSeenUnderAFlood) {
    const testsupport::Heartbeats heartbeats(*sim);
    Flooders flood(port, 3);
    ASSERT_TRUE(Flooders::reached(*sim, 200));
    testsupport::BackgroundProcess subscriber(
        hostilePeer({"departure", std::to_string(port), std::to_string(ADDRESS), "6", "0", "1.0"}));
    std::string line;
    ASSERT_TRUE(subscriber.readLine(line, 30s));
    ASSERT_EQ(line, "streaming");
    ASSERT_EQ(sim->control("streams"), "ok 10.06.00");
    ASSERT_TRUE(subscriber.readLine(line, 30s));
    ASSERT_EQ(line.rfind("closed ", 0), 0u) << line;
    const double closedAt = std::stod(line.substr(7));
    double stoppedAfter = -1;
    testsupport::waitUntil(
        [&] {
            if (sim->control("streams") != "ok") return false;
            stoppedAfter = requestpath::monotonicSeconds() - closedAt;
            return true;
        },
        30s, 20ms);
    ASSERT_GE(stoppedAfter, 0) << "the module still streams 30 s after its only subscriber left";
    EXPECT_LT(stoppedAfter, 2.0) << "the module was told to stop the stream " << stoppedAfter
                                 << " s after its only subscriber left";
}

// Each round a client with a routing id of its own queues a get of an absent module and
// 19 gets and closes its socket, and a new connection takes the same id and asks 5 gets of another value, while twelve
// clients flood the server: the new connection gets its own 5 answers and nothing that
// was the gone client's (it used to get the gone client's answers and lose its own).
TEST_F(LinkServerHostileClients, AConnectionThatTakesOverAGoneClientsIdGetsOnlyItsOwnAnswers) {
    Flooders flood(port, 3);
    ASSERT_TRUE(Flooders::reached(*sim, 200));
    const ProcessResult peer = testsupport::runProcess(
        hostilePeer({"reuse", std::to_string(port), std::to_string(ADDRESS), std::to_string(ABSENT), "20"}), 300s);
    EXPECT_EQ(peer.out.rfind("ok", 0), 0u) << peer.out << peer.err;
    std::printf("%s", peer.out.c_str());
}

// A client with a routing id of its own asks for a stream and leaves before the module
// accepts; a new connection takes the id over and asks for a value. The accepted enable
// was the gone client's: the new connection gets no batch, and the module is told to
// stop the stream nobody wants.
TEST_F(LinkServerHostileClients, AConnectionThatTakesOverAnIdDoesNotInheritAStreamAcceptedLate) {
    const testsupport::Heartbeats heartbeats(*sim);
    ASSERT_EQ(sim->control("fault delay 1500"), "ok");
    const ProcessResult peer =
        testsupport::runProcess(hostilePeer({"reuse-stream", std::to_string(port), std::to_string(ADDRESS), "3"}), 60s);
    EXPECT_EQ(peer.out, "ok\n") << peer.err;
    EXPECT_TRUE(testsupport::waitUntil([&] { return sim->control("streams") == "ok"; }, 10s, 50ms))
        << "the module still streams " << sim->control("streams");
}

}  // namespace
