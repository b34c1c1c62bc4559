// The end of `-U`: the update counts only once the module has left its loader and runs
// firmware again, told by the module's own answers, whether its link dropped at the reboot,
// came back before the tool could see it down, or never dropped (a module behind a router).
// The modules are found by network discovery inside the test namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "firmware_update.h"
#include "modsim_process.h"
#include "process.h"
#include "tempdir.h"
#include "test_namespace.h"
#include "updater_cli.h"

using namespace std::chrono_literals;
using testsupport::FirmwareFile;
using testsupport::ModsimProcess;
using testsupport::patternBytes;
using testsupport::ProcessResult;
using testsupport::readWholeFile;
using testsupport::TempDir;

namespace {

const char* const SERIAL = "0000CAFE";
const char* const ROUTER = "D272031D";
// The module's address on the router's network.
const char* const ROUTED_ADDRESS = "10";

enum class Route { Direct, Router };

struct RebootCase {
    const char* name;
    Route route;
    std::vector<std::string> moduleArgs;  // added to the simulator's command line
    std::string fault;                    // a control command sent before the update, or ""
    bool restarts;                        // the module ends running its new firmware
    std::string reason;                   // how the reason line begins when it does not
};

const std::string kInLoader = "it still answers from its loader ";

void PrintTo(const RebootCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateReboot : public ::testing::TestWithParam<RebootCase> {
protected:
    void SetUp() override {
        if (!testsupport::insideTestNamespace())
            GTEST_SKIP() << "refusing to send multicast outside the test namespace";
        const RebootCase& c = GetParam();
        std::vector<std::string> args{"--tcp",     "127.0.0.2:0", "--discovery", "--load-way",
                                      "reconnect", "--model",     "19"};
        if (c.route == Route::Direct) {
            args.insert(args.end(), {"--serial", SERIAL, "--build", "2000", "--update-build", "2001"});
        } else {
            args.insert(args.end(), {"--serial", ROUTER, "--router-module",
                                     std::string(ROUTED_ADDRESS) + ":" + SERIAL + ":19:2000"});
        }
        args.insert(args.end(), c.moduleArgs.begin(), c.moduleArgs.end());
        module = std::make_unique<ModsimProcess>(dir.path(), args);
        ASSERT_TRUE(module->ready());
        if (c.route == Route::Router) {
            ASSERT_EQ(module->control(std::string("update-to ") + ROUTED_ADDRESS + " 2001"), "ok");
        }
        file.serial = SERIAL;
        file.model = "Hallvex";
        file.firmware = {{0x4000, patternBytes(900, 7)}};
    }

    ProcessResult update() {
        std::vector<std::string> argv{testsupport::requiredEnv("UPDATER_BIN"),
                                      "-i",
                                      store.path(),
                                      "-u",
                                      testsupport::kUnreachableServer,
                                      "-U",
                                      "-d",
                                      SERIAL,
                                      "-f",
                                      testsupport::writeFirmwareFile(dir.file("fw.trel"), file)};
        if (GetParam().route == Route::Router) argv.insert(argv.end(), {"-r", ROUTER});
        return testsupport::runProcess(argv, 90s, {"HOME=" + store.path()});
    }

    // The simulator's own account of the updated module.
    std::string moduleState() const {
        return module->control(GetParam().route == Route::Router ? std::string("module ") + ROUTED_ADDRESS : "module");
    }

    std::string settings() const {
        const std::string path = store.path() + "/updater/" + SERIAL + "/.settings";
        return testsupport::fileExists(path) ? readWholeFile(path) : "";
    }

    TempDir dir;
    TempDir store;
    FirmwareFile file;
    std::unique_ptr<ModsimProcess> module;
};

TEST_P(UpdateReboot, TheOutcomeIsTheModules) {
    const RebootCase& c = GetParam();
    if (!c.fault.empty()) {
        ASSERT_EQ(module->control(c.fault), "ok");
    }
    const ProcessResult result = update();
    const std::string state = moduleState();
    if (c.restarts) {
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_NE(result.out.find("\nUpdate time: "), std::string::npos) << result.out;
        EXPECT_NE(state.find(" build=2001 "), std::string::npos) << state;
        EXPECT_NE(state.find(" mode=firmware "), std::string::npos) << state;
        EXPECT_NE(settings().find("LATEST_TRANSFER="), std::string::npos);
        return;
    }
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_EQ(result.out.find("Update time"), std::string::npos) << result.out;
    const std::string failure = std::string("Module ") + SERIAL + " did not restart into its new firmware\nReason: ";
    const auto at = result.err.find(failure);
    ASSERT_NE(at, std::string::npos) << result.err;
    EXPECT_EQ(result.err.compare(at + failure.size(), c.reason.size(), c.reason), 0) << result.err;
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_EQ(result.err.find('\n', at + failure.size()), result.err.size() - 1) << result.err;
    EXPECT_EQ(settings().find("LATEST_TRANSFER"), std::string::npos);
    if (c.reason != kInLoader) return;
    EXPECT_NE(state.find(" build=2000 "), std::string::npos) << state;
    EXPECT_NE(state.find(" mode=loader "), std::string::npos) << state;
}

INSTANTIATE_TEST_SUITE_P(
    Update, UpdateReboot,
    ::testing::Values(
        // The reboot as the Parts' wait sees it: the link drops and the module is away a moment.
        RebootCase{"DirectRestarts", Route::Direct, {}, "", true, ""},
        // The module listens again at once: the stream reconnects before the link looks down.
        RebootCase{"DirectRestartsAtOnce", Route::Direct, {"--restart-ms", "0"}, "", true, ""},
        RebootCase{"RoutedRestarts", Route::Router, {}, "", true, ""},
        // The reboot request never reaches the module's loader.
        RebootCase{"DirectRebootLost", Route::Direct, {}, "fault loader reboot-lost", false, kInLoader},
        RebootCase{"RoutedRebootLost",
                   Route::Router,
                   {},
                   std::string("fault loader reboot-lost ") + ROUTED_ADDRESS,
                   false,
                   kInLoader},
        // The link drops as at a reboot, and the module comes back still in its loader.
        RebootCase{"DirectRebootAway", Route::Direct, {}, "fault loader reboot-away", false, kInLoader},
        RebootCase{"DirectRebootAwayAtOnce",
                   Route::Direct,
                   {"--restart-ms", "0"},
                   "fault loader reboot-away",
                   false,
                   kInLoader},
        // A loader that tells its own uptime: the firmware's count starts below where the
        // loader's would be.
        RebootCase{"DirectRestartsLoaderCounting", Route::Direct, {"--loader-uptime"}, "", true, ""},
        RebootCase{"DirectRestartsAtOnceLoaderCounting",
                   Route::Direct,
                   {"--loader-uptime", "--restart-ms", "0"},
                   "",
                   true,
                   ""},
        RebootCase{"DirectRebootLostLoaderCounting",
                   Route::Direct,
                   {"--loader-uptime"},
                   "fault loader reboot-lost",
                   false,
                   kInLoader},
        RebootCase{"DirectRebootAwayLoaderCounting",
                   Route::Direct,
                   {"--loader-uptime"},
                   "fault loader reboot-away",
                   false,
                   kInLoader},
        // The module does not come back within the tool's wait.
        RebootCase{"DirectNotBack",
                   Route::Direct,
                   {"--restart-ms", "45000"},
                   "",
                   false,
                   "it did not answer within 30 seconds of the reboot request"}),
    [](const ::testing::TestParamInfo<RebootCase>& c) { return std::string(c.param.name); });

}  // namespace
