// The first client links of a process, opened by many threads at once: ZeroMQ's own
// set-up must run once, before any socket, whichever thread comes first. Each round is
// a fresh process (a forked child of a test program that never touched ZeroMQ itself),
// since the set-up happens only once in a process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aStream_ZeroMQClient.h"
#include "forked_child.h"
#include "refusing_port.h"

using namespace std::chrono_literals;

namespace {

const uint32_t LOOPBACK = 0x0100007Fu;

// Every thread waits at the gate, then makes its first client link at the same moment.
int firstLinksAtOnce(std::size_t threads, uint16_t port) {
    std::mutex lock;
    std::condition_variable opened;
    std::size_t waiting = 0;
    bool open = false;
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
            {
                std::unique_lock<std::mutex> guard(lock);
                ++waiting;
                opened.notify_all();
                opened.wait(guard, [&] { return open; });
            }
            aLinkRef link = aLink_CreateClient(LOOPBACK, port, 0);
            if (!link) ++failed;
            aLink_Destroy(&link);
        });
    }
    {
        std::unique_lock<std::mutex> guard(lock);
        opened.wait(guard, [&] { return waiting == threads; });
        open = true;
    }
    opened.notify_all();
    for (auto& worker : workers) worker.join();
    return failed == 0 ? 0 : 1;
}

// Before the set-up was made once, 16 threads aborted about one fresh process in ten
// in CZMQ's set-up ("s_open_sockets == 0"); 100 rounds all passing would then be a
// chance of less than one in ten thousand.
TEST(LinkServerFirstUse, ManyThreadsOpeningTheFirstClientLinksAtOnce) {
#if defined(__SANITIZE_THREAD__)
    // A forked child of a ThreadSanitizer program takes seconds to start its threads and
    // at times never ends; plain and AddressSanitizer builds show the race.
    GTEST_SKIP() << "100 fresh processes are too slow under ThreadSanitizer";
#endif
    // Nothing listens there: a client link connects in the background, so its creation
    // does not wait for a server.
    const testsupport::RefusingPort refusing;
    const uint16_t port = refusing.port();
    const int rounds = 100;
    int aborted = 0;
    int failed = 0;
    std::string outcomes;
    for (int round = 0; round < rounds; ++round) {
        const int code = testsupport::runForked([port] { return firstLinksAtOnce(16, port); }, 60s);
        if (code == 1) ++failed;
        if (code != 0 && code != 1) ++aborted;
        if (code != 0) outcomes += " round " + std::to_string(round) + ": " + std::to_string(code);
    }
    EXPECT_EQ(aborted, 0) << "fresh processes ended by a signal or hanging (exit codes 128 + signal, -1):" << outcomes;
    EXPECT_EQ(failed, 0) << "fresh processes in which a client link could not be made:" << outcomes;
}

}  // namespace
