// `-D -t TCPIP` and the library's TCP/IP enumeration against a hostile host of the test
// namespace (tests/peers/discovery_answers.py, answering from a second address): answers
// naming ports that accept and then stay silent, and a flood of distinct answers. Neither
// may hold the command without end or make it keep every answer, and a real module among
// the fakes is still listed with its build.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "device_table.h"
#include "discover.h"
#include "hostile_answerer.h"
#include "modsim_process.h"
#include "tempdir.h"
#include "test_namespace.h"
#include "updater_cli.h"

using testsupport::HostileAnswerer;
using testsupport::ModsimProcess;
using testsupport::TempDir;

namespace {

// Far more than the command may take, far less than one silent port after another costs.
const auto kCommandLimit = std::chrono::seconds(90);
const char kRealRow[] = "    0000A001  04       04      Drennic        2.3.42 (12345) [127.0.0.2]";
const char kFakeRowEnd[] = "  04       04      Drennic        0.0.0 (0) [127.0.0.5]";

size_t fakeRows(const std::vector<std::string>& rows) {
    size_t fakes = 0;
    for (const std::string& row : rows)
        if (row.rfind("    5A", 0) == 0 && row.size() > 12 && row.compare(12, std::string::npos, kFakeRowEnd) == 0)
            ++fakes;
    return fakes;
}

class HostileDiscoveryAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::insideTestNamespace())
            GTEST_SKIP() << "refusing to send multicast outside the test namespace";
    }
};

struct HostileCase {
    const char* name;
    const char* mode;    // of the hostile host (discovery_answers.py)
    const char* amount;  // its answers, or the seconds of its flood
    size_t rows;         // every answer listed once, up to the enumeration's count
    size_t minAnswered;  // what the hostile host sent at least
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileHost : public HostileDiscoveryAnswers, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileHost, EndsInBoundListingTheRealModule) {
    const HostileCase& c = GetParam();
    TempDir dir;
    ModsimProcess real(dir.path(),
                       {"--tcp", "127.0.0.2:0", "--discovery", "--serial", "0000A001", "--model", "13", "--address",
                        "4", "--version", "2300002A", "--build", "12345"},
                       "real");
    ASSERT_TRUE(real.ready());
    HostileAnswerer host(c.mode, c.amount);
    ASSERT_TRUE(host.ready());

    TempDir store;
    const auto result = testsupport::runProcess({testsupport::requiredEnv("UPDATER_BIN"), "-i", store.path(), "-u",
                                                 testsupport::kUnreachableServer, "-D", "-t", "TCPIP"},
                                                kCommandLimit, {"HOME=" + store.path()});
    ASSERT_FALSE(result.timedOut) << "-D was still running after " << kCommandLimit.count() << " s";
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::string> rows = testsupport::deviceRows(result.out);
    EXPECT_EQ(rows.size(), c.rows);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), kRealRow), 1);
    EXPECT_EQ(fakeRows(rows), c.rows - 1);

    const std::string answered = host.awaitLine("answered ", std::chrono::seconds(20));
    ASSERT_FALSE(answered.empty());
    EXPECT_GE(std::stoul(answered.substr(9)), c.minAnswered);
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileHost,
                         ::testing::Values(HostileCase{"SilentPorts", "silent", "30", 31, 30},
                                           // Far more answers than the count: the command keeps the count.
                                           HostileCase{"FloodOfDistinctAnswers", "flood", "10", 255, 256}));

TEST_F(HostileDiscoveryAnswers, EnumerationCountsAtMost255) {
    HostileAnswerer host("flood", "10");
    ASSERT_TRUE(host.ready());
    size_t calls = 0;
    const uint8_t count = aDiscovery_EnumerateModules(
        TCPIP,
        [](const linkSpec*, bool* found, void* ref) {
            ++*static_cast<size_t*>(ref);
            *found = true;
            return true;
        },
        &calls, 0);
    EXPECT_EQ(count, 255);
    // What a caller keeps of one enumeration is bounded by its count.
    EXPECT_EQ(calls, 255u);
}

}  // namespace
