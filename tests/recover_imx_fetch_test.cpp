// -N against the simulated i.MX boot ROM on a pty when the recovery loader must come from the
// update server and does not: the reason names the fetch and why it failed, not the chip. A
// port where no ROM answers at all still says so.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "imxsim_process.h"
#include "process.h"
#include "tempdir.h"
#include "update_server_sim.h"
#include "updater_cli.h"

using testsupport::ImxsimProcess;
using testsupport::ProcessResult;
using testsupport::TempDir;

namespace {

enum class Server { Unreachable, WithoutBuilds };

struct FetchCase {
    const char* name;
    bool romAnswers;
    Server server;
    // How the reason line after "Got no response from chip" begins, PORT for the pty's path.
    std::string reason;
};

void PrintTo(const FetchCase& c, std::ostream* os) {
    *os << c.name;
}

class RecoverImxFetch : public ::testing::TestWithParam<FetchCase> {
protected:
    TempDir dir;
    TempDir fixtures;
    TempDir store;
};

TEST_P(RecoverImxFetch, TheReasonNamesWhatFailed) {
    const FetchCase& c = GetParam();
    std::vector<std::string> romArgs{"--pty", "--log", dir.file("rom.log")};
    if (!c.romAnswers) romArgs.push_back("--silent");
    ImxsimProcess rom(romArgs);
    ASSERT_FALSE(rom.endpoint().empty());
    std::unique_ptr<testsupport::UpdateServerSim> server;
    std::string url = testsupport::kUnreachableServer;
    if (c.server == Server::WithoutBuilds) {
        server = std::make_unique<testsupport::UpdateServerSim>(fixtures.path());
        ASSERT_FALSE(server->url().empty());
        url = server->url();
    }

    const ProcessResult result = testsupport::runProcess(
        {testsupport::requiredEnv("UPDATER_BIN"), "-i", store.path(), "-u", url, "-N", "-s", rom.endpoint()},
        std::chrono::seconds(60), {"HOME=" + store.path()});
    rom.stop();

    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    std::string reason = c.reason;
    const auto at = reason.find("PORT");
    if (at != std::string::npos) reason.replace(at, 4, rom.endpoint());
    EXPECT_NE(result.err.find("Got no response from chip\nReason: " + reason), std::string::npos) << result.err;
    EXPECT_EQ(testsupport::readFileOrEmpty(dir.file("rom.log")).find("write-file"), std::string::npos);
}

const std::string kNotFetched =
    "the recovery loader for the i.MX boot ROM could not be fetched from the update server: ";

INSTANTIATE_TEST_SUITE_P(
    Fingerprint, RecoverImxFetch,
    ::testing::Values(FetchCase{"ServerUnreachable", true, Server::Unreachable, kNotFetched + "connection refused\n"},
                      FetchCase{"ServerWithoutBuild", true, Server::WithoutBuilds, kNotFetched + "the server "},
                      FetchCase{"NoRomAnswers", false, Server::Unreachable,
                                "PORT opened, but no boot ROM answered: check that the chip was reset into its boot "
                                "loader (for an LPC17xx with its ISP pin held low) and that the baud rate (-o) suits "
                                "it\n"}),
    [](const ::testing::TestParamInfo<FetchCase>& c) { return std::string(c.param.name); });

}  // namespace
