// `-D -t TCPIP` under a seeded randomized mix of discovery answers, inside the test
// namespace: three simulated modules answer every query; a hostile peer
// (tests/peers/discovery_answers.py) adds, differently each round, answers naming silent
// ports, answers naming ports where nothing listens, and second answers naming a real
// module (a module heard twice), whose queries then run at the same time over one shared
// link. Checked each round: the command ends, every answer is listed once, and each real
// module is listed with what it runs as often as it answered. STRESS_SEED replays a run,
// STRESS_SECONDS sets its length.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "device_table.h"
#include "hostile_answerer.h"
#include "modsim_process.h"
#include "stall_watchdog.h"
#include "stress_settings.h"
#include "tempdir.h"
#include "test_namespace.h"
#include "updater_cli.h"

using namespace std::chrono_literals;
using testsupport::HostileAnswerer;
using testsupport::ModsimProcess;
using testsupport::StallWatchdog;
using testsupport::StressSettings;
using testsupport::TempDir;
using testsupport::uniform;

namespace {

struct RealModule {
    const char* address;
    const char* serial;
    const char* version;
    const char* build;
    std::string row;  // as -D prints it
};

std::vector<RealModule> realModules() {
    return {{"127.0.0.2", "0000A001", "2300002A", "12345",
             "    0000A001  04       04      Drennic        2.3.42 (12345) [127.0.0.2]"},
            {"127.0.0.3", "0000B002", "1F000007", "4000000000",
             "    0000B002  04       04      Drennic        1.15.7 (4000000000) [127.0.0.3]"},
            {"127.0.0.4", "0000C003", "12000005", "7",
             "    0000C003  04       04      Drennic        1.2.5 (7) [127.0.0.4]"}};
}

TEST(DiscoverAnswersStress, EveryRoundEndsAndListsEveryAnswer) {
    if (!testsupport::insideTestNamespace()) GTEST_SKIP() << "refusing to send multicast outside the test namespace";
    const StressSettings settings(40s, {});
    std::cout << "stress: " << settings.describe() << std::endl;
    std::mt19937_64 random = settings.generator(0);
    StallWatchdog watchdog(settings.describe(), 60s);
    StallWatchdog::Participant& me = watchdog.enroll("main");

    TempDir dir;
    std::vector<RealModule> modules = realModules();
    std::vector<std::unique_ptr<ModsimProcess>> sims;
    for (const RealModule& module : modules) {
        sims.push_back(std::make_unique<ModsimProcess>(
            dir.path(),
            std::vector<std::string>{"--tcp", std::string(module.address) + ":0", "--discovery", "--serial",
                                     module.serial, "--model", "13", "--address", "4", "--version", module.version,
                                     "--build", module.build},
            module.serial));
        ASSERT_TRUE(sims.back()->ready());
    }

    const auto end = std::chrono::steady_clock::now() + settings.duration();
    int round = 0;
    do {
        ++round;
        const int64_t silent = uniform(random, 0, 24);
        const int64_t refused = uniform(random, 0, 3);
        std::vector<std::string> options = {"--refused", std::to_string(refused)};
        std::vector<int64_t> heard(modules.size(), 1);
        for (size_t i = 0; i < modules.size(); ++i) {
            for (int64_t extra = uniform(random, 0, 3); extra > 0; --extra, ++heard[i]) {
                options.push_back("--also");
                options.push_back(std::string(modules[i].address) + ":" + std::to_string(sims[i]->tcpPort()) + ":" +
                                  modules[i].serial);
            }
        }
        SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(silent) + " silent, " +
                     std::to_string(refused) + " refused");
        HostileAnswerer host("silent", std::to_string(silent), options);
        ASSERT_TRUE(host.ready());

        me.step("-D against the round's answers", 30s);
        TempDir store;
        const auto result = testsupport::runProcess({testsupport::requiredEnv("UPDATER_BIN"), "-i", store.path(), "-u",
                                                     testsupport::kUnreachableServer, "-D", "-t", "TCPIP"},
                                                    90s, {"HOME=" + store.path()});
        me.idle();
        ASSERT_FALSE(result.timedOut);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const std::vector<std::string> rows = testsupport::deviceRows(result.out);
        int64_t expected = silent + refused;
        for (size_t i = 0; i < modules.size(); ++i) {
            EXPECT_EQ(std::count(rows.begin(), rows.end(), modules[i].row), heard[i]) << result.out;
            expected += heard[i];
        }
        EXPECT_EQ(static_cast<int64_t>(rows.size()), expected) << result.out;
        if (::testing::Test::HasFailure()) break;
    } while (std::chrono::steady_clock::now() < end);
    std::cout << "stress: " << round << " rounds" << std::endl;
}

}  // namespace
