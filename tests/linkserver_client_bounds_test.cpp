// What a link server, or whoever plays one, can make a client link hold: a peer written
// apart from the library (tests/peers/hostile_server.py) sends frames past the largest a
// server sends (4096 bytes), through libzmq or by hand: one frame a byte too long, one
// of 64 MiB, one announced as a gigabyte and dripped, and a message whose parts never
// end. Each must end the connection as a lost server would (the link reports an I/O
// error, or the link's creation fails when it ended first), never grow the program's
// memory; a frame of the largest size is read whole.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "aLink.h"
#include "aStream_ZeroMQClient.h"
#include "heap_use.h"
#include "process.h"
#include "wait_until.h"

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;

namespace {

const uint32_t LOOPBACK = 0x0100007Fu;
// What the link may come to hold for one hostile connection: far below any of the
// frames sent, well above the client's own queues.
const std::size_t HELD_BOUND = 32u << 20;

struct Case {
    const char* name;
    const char* mode;  // a mode of hostile_server.py
    uint64_t size;
    bool endsConnection;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

std::unique_ptr<BackgroundProcess> startPeer(const Case& c, uint16_t* port) {
    auto peer = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/python3", testsupport::requiredEnv("SOURCE_DIR") + "/tests/peers/hostile_server.py", c.mode,
        std::to_string(c.size)});
    std::string line;
    if (!peer->readLine(line, 20s) || line.rfind("port ", 0) != 0) return nullptr;
    *port = static_cast<uint16_t>(std::stoi(line.substr(5)));
    return peer;
}

class ClientBounds : public ::testing::TestWithParam<Case> {};

TEST_P(ClientBounds, FramePastTheBoundEndsTheConnection) {
    const Case& c = GetParam();
    uint16_t port = 0;
    auto peer = startPeer(c, &port);
    ASSERT_TRUE(peer);
    const std::size_t before = testsupport::heapInUse();
    testsupport::HeapPeak heap;
    const auto start = std::chrono::steady_clock::now();
    aLinkRef link = aLink_CreateClient(LOOPBACK, port, 0);
    if (c.endsConnection) {
        // A connection ended before the link ran fails the link's creation instead.
        if (link) {
            EXPECT_TRUE(testsupport::waitUntil([&] { return aLink_GetStatus(link) == LINK_IO_ERROR; }, 20s))
                << "status " << aLink_GetStatus(link);
        }
        EXPECT_LT(testsupport::msSince(start), 15000);
        if (std::string(c.mode) != "frame") {
            std::string line;
            EXPECT_TRUE(peer->readLine(line, 20s));
            EXPECT_EQ(line.rfind("ended by the client", 0), 0u) << line;
            std::cout << "[ peer     ] " << line << std::endl;
        }
    } else {
        ASSERT_NE(link, 0u);
        // 256 packets of 16 bytes, back to back in the one frame.
        for (int i = 0; i < 256; ++i) {
            aPacket* packet = aLink_AwaitPacket(link, 5000);
            ASSERT_NE(packet, nullptr) << "packet " << i;
            EXPECT_EQ(packet->address, 2);
            EXPECT_EQ(packet->dataSize, 14);
            aPacket_Destroy(&packet);
        }
        EXPECT_EQ(aLink_GetStatus(link), LINK_RUNNING);
    }
    heap.stop();
    std::cout << "[ heap     ] grew by at most " << ((heap.peak() - before) >> 10) << " KiB" << std::endl;
    EXPECT_LT(heap.peak() - before, HELD_BOUND) << "the heap grew from " << before << " to " << heap.peak();
    if (link) {
        // Whatever the server still sends, the destroy waits for none of it.
        const auto destroyStart = std::chrono::steady_clock::now();
        EXPECT_EQ(aLink_Destroy(&link), aErrNone);
        EXPECT_LT(testsupport::msSince(destroyStart), 5000);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, ClientBounds,
                         ::testing::Values(Case{"LargestFrame", "frame", 4096, false},
                                           Case{"OneBytePast", "frame", 4097, true},
                                           Case{"Frame64MiB", "frame", 64u << 20, true},
                                           Case{"AnnouncedGigabyteDripped", "announce", 1u << 30, true},
                                           Case{"EndlessMessageOf4KiBParts", "parts", 4096, true},
                                           Case{"EndlessMessageOf30ByteParts", "parts", 30, true},
                                           Case{"EndlessMessageOfEmptyParts", "parts", 0, true},
                                           Case{"MessagesOfManyPartsThenAnEndlessOne", "messages", 200000, true}),
                         [](const ::testing::TestParamInfo<Case>& tested) { return std::string(tested.param.name); });

}  // namespace
