// link_server_bench stopped during its load, as Ctrl-C or a time limit stops it: the gets
// under way are answered, the gets never asked are reported as cut short by the stop and
// not as lost, progress lines came before, the server's peak memory follows, and the exit
// status tells the signal. The bench enters its own network namespace and umockdev bed.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "process.h"

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;
using testsupport::requiredEnv;

namespace {

std::string lineStartingWith(const std::string& output, const std::string& start) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(start, 0) == 0) return line;
    return "";
}

TEST(LinkServerBenchStop, GetsNeverAskedAreCutShortNotLost) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the bench runs under umockdev's preload, which loses its environment under ThreadSanitizer";
#endif
    const long perClient = 1000000;
    BackgroundProcess bench({requiredEnv("BUILD_DIR") + "/bench/link_server_bench/link_server_bench"},
                            {"LINK_SERVER_BENCH_LOAD=" + std::to_string(perClient)});
    std::string output, line;
    bool progressed = false;
    while (!progressed && bench.readLine(line, 60s)) {
        output += line + "\n";
        progressed = line.find(" gets done (0 lost, 0 wrong)") != std::string::npos;
    }
    ASSERT_TRUE(progressed) << "no progress line of the load:\n" << output;

    ASSERT_EQ(kill(bench.pid(), SIGTERM), 0);
    while (bench.readLine(line, 60s)) output += line + "\n";
    EXPECT_EQ(bench.stop(30s), 128 + SIGTERM) << output;

    // The summary line and the memory line, read field by field.
    const std::string summary = lineStartingWith(output, "8 clients x 1000000 gets through the link server: ");
    long answered = -1, lost = -1, wrong = -1, cutShort = -1;
    char signal[16] = {};
    ASSERT_EQ(std::sscanf(summary.c_str(),
                          "8 clients x 1000000 gets through the link server: %*f s, %*f gets/s, %ld answered, %ld "
                          "lost, %ld wrong, %ld cut short by %15s",
                          &answered, &lost, &wrong, &cutShort, signal),
              5)
        << output;
    EXPECT_EQ(lost, 0) << output;
    EXPECT_EQ(wrong, 0) << output;
    EXPECT_STREQ(signal, "SIGTERM");
    EXPECT_GT(cutShort, 0) << output;
    EXPECT_EQ(answered + cutShort, 8 * perClient) << output;
    const std::string memory = lineStartingWith(output, "link server memory for its 8 clients: peak ");
    double peak = -1, above = 0, before = -1;
    EXPECT_EQ(std::sscanf(memory.c_str(),
                          "link server memory for its 8 clients: peak %lf MB resident, %lf MB above the %lf MB before "
                          "it started",
                          &peak, &above, &before),
              3)
        << output;
    EXPECT_GT(peak, 0);
    EXPECT_GT(before, 0);
}

}  // namespace
