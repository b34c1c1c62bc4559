// A client stream's connection is made once. libzmq connects a DEALER again by itself
// after a connection is lost; a stream does not: a server that went away and a new one
// on its port (played by a peer written apart, tests/peers/hostile_server.py) see no
// connection from it, and the stream keeps answering aErrConnection until it goes (a
// reset of its link opens a new one).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "aStream_ZeroMQClient.h"
#include "process.h"
#include "wait_until.h"

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;

namespace {

const uint32_t LOOPBACK = 0x0100007Fu;

std::unique_ptr<BackgroundProcess> startPeer(const std::vector<std::string>& args, std::string* firstLine) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     testsupport::requiredEnv("SOURCE_DIR") + "/tests/peers/hostile_server.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto peer = std::make_unique<BackgroundProcess>(argv);
    if (!peer->readLine(*firstLine, 20s)) return nullptr;
    return peer;
}

TEST(ClientReconnect, LostServerIsNotConnectedAgain) {
    std::string line;
    auto server = startPeer({"frame", "16"}, &line);
    ASSERT_TRUE(server);
    ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
    const int port = std::stoi(line.substr(5));
    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateClient(LOOPBACK, static_cast<uint16_t>(port), &stream), aErrNone);
    const uint8_t probe[] = {0xAD, 0x00};
    ASSERT_EQ(aStream_Write(stream, probe, sizeof probe), aErrNone);
    for (int i = 0; i < 16; ++i) {
        uint8_t byte = 0;
        aErr err = aErrNotReady;
        ASSERT_TRUE(testsupport::waitUntil([&] { return (err = aStream_Read(stream, &byte, 1)) != aErrNotReady; }))
            << "byte " << i;
        ASSERT_EQ(err, aErrNone) << "byte " << i;
    }

    server->stop();
    uint8_t byte = 0;
    EXPECT_TRUE(testsupport::waitUntil([&] { return aStream_Read(stream, &byte, 1) == aErrConnection; }));

    // libzmq would try again every 100 ms.
    auto successor = startPeer({"listen", std::to_string(port), "3"}, &line);
    ASSERT_TRUE(successor);
    ASSERT_EQ(line, "listening");
    ASSERT_TRUE(successor->readLine(line, 20s));
    EXPECT_EQ(line, "accepted 0");
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrConnection);
    EXPECT_EQ(aStream_Write(stream, probe, sizeof probe), aErrConnection);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

}  // namespace
