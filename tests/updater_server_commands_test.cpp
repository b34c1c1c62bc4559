// -B, -J, -G and -L end to end: the updater binary against the simulated update
// server, with firmware files made by the independent file builder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "process.h"
#include "store_records.h"
#include "tempdir.h"
#include "update_server_sim.h"
#include "updater_cli.h"
#include "wait_until.h"

using testsupport::ProcessResult;
using testsupport::readWholeFile;
using testsupport::TempDir;
using testsupport::UpdateServerSim;
using testsupport::writeFixture;
using testsupport::cli_text::kVersion;

namespace {

const char* const SERIAL = "40F5849A";
const char* const TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJmZWF0dXJlcyI6WzFdfQ.c2lnbmF0dXJl";
// Only a guard against a hung updater: taking an oversized reply up to its bound takes
// ThreadSanitizer's updater some 40 s on a loaded machine.
constexpr std::chrono::seconds kUpdaterRunLimit{100};

// Builds a firmware file with the test-side builder; returns its bytes.
std::string buildTrel(const TempDir& dir, const std::string& build, const std::string& version) {
    const std::string out = dir.file("fw-" + build + ".trel");
    const auto made = testsupport::runProcess(
        {"/usr/bin/python3", testsupport::requiredEnv("SOURCE_DIR") + "/tools/trel_builder/trel_builder.py", "--out",
         out, "--loader-block", "0x10000000:0011223344556677", "--firmware-block", "0x4000:DEADBEEFCAFEF00D01020304",
         "--info", build, version, SERIAL, "19"});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return readWholeFile(out);
}

class ServerCommands : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string device = std::string(SERIAL) + "/";
        writeFixture(fixtures.path(), device + "latest.txt", "1234\nmodfirm\n");
        writeFixture(fixtures.path(), device + "builds.txt", "1100;1.1.9\n1234;1.3.0\n1230;1.2.10\n999;\n");
        writeFixture(fixtures.path(), device + "token.txt", std::string(TOKEN) + "\n");
        firmware1234 = buildTrel(fixtures, "1234", "1.3.0");
        firmware1100 = buildTrel(fixtures, "1100", "1.1.9");
        writeFixture(fixtures.path(), device + "1234.trel", firmware1234);
        writeFixture(fixtures.path(), device + "1100.trel", firmware1100);
    }

    ProcessResult run(const std::vector<std::string>& args, const std::vector<std::string>& serverOptions = {}) {
        server = std::make_unique<UpdateServerSim>(fixtures.path(), serverOptions);
        EXPECT_FALSE(server->url().empty());
        std::vector<std::string> argv = {testsupport::requiredEnv("UPDATER_BIN"), "-i", store.path(), "-u",
                                         server->url()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::runProcess(argv, kUpdaterRunLimit, {"HOME=" + store.path()});
    }

    std::string moduleDir() const { return store.path() + "/updater/" + SERIAL; }
    // Hidden names in the module directory besides the settings file and its lock: the
    // temporary files of a write that did not finish.
    std::set<std::string> leftovers() const {
        std::set<std::string> names;
        for (const std::string& name : testsupport::namesIn(moduleDir()))
            if (name[0] == '.' && name != ".settings" && name != ".settings.lock") names.insert(name);
        return names;
    }
    std::string settings() const { return testsupport::readFileOrEmpty(moduleDir() + "/.settings"); }
    bool exists(const std::string& name) const { return testsupport::fileExists(moduleDir() + "/" + name); }

    TempDir fixtures;
    TempDir store;
    std::unique_ptr<UpdateServerSim> server;
    std::string firmware1234;
    std::string firmware1100;
};

TEST_F(ServerCommands, BuildTableNewestFirst) {
    const auto result = run({"-B", "-d", SERIAL});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, kVersion +
                              "Build List for device [40F5849A]:\n\n"
                              "Build          \tVersion        \n"
                              "1234           \t1.3.0          \n"
                              "1230           \t1.2.10         \n"
                              "1100           \t1.1.9          \n"
                              "999            \t               \n");
    EXPECT_EQ(server->requests(), (std::vector<std::string>{"/cgi/u?op=hi&rv=2&", "/cgi/u?op=builds&sn=40F5849A&"}));
}

TEST_F(ServerCommands, TokenLine) {
    const auto result = run({"-J", "-d", SERIAL});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, kVersion + TOKEN + "\n");
}

// -B and -J tell a script whether they got their answer: a failed request ends with 1
// after its messages, a valid empty list with 0.
struct AnswerCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> serverOptions;
    std::string builds;  // the fixture's build list
    std::string token;   // the fixture's token line
    int exitCode;
    std::string err;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class ServerAnswers : public ServerCommands, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ServerAnswers, ExitCodeSaysWhetherTheAnswerCame) {
    const AnswerCase& c = GetParam();
    writeFixture(fixtures.path(), std::string(SERIAL) + "/builds.txt", c.builds);
    writeFixture(fixtures.path(), std::string(SERIAL) + "/token.txt", c.token);
    const auto result = run(c.args, c.serverOptions);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    EXPECT_EQ(result.err.substr(0, c.err.size()), c.err) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Exit, ServerAnswers,
    ::testing::Values(
        AnswerCase{"EmptyBuildList", {"-B", "-d", SERIAL}, {}, "", TOKEN, 0, ""},
        AnswerCase{"BuildListRequestFails",
                   {"-B", "-d", SERIAL},
                   {"--fault", "status500", "--fault-op", "builds"},
                   "1234;1.3.0\n",
                   TOKEN,
                   1,
                   "Failed to retrieve builds for 40F5849A\n"},
        AnswerCase{"PingRefusedForBuilds",
                   {"-B", "-d", SERIAL},
                   {"--ok-line", "no"},
                   "1234;1.3.0\n",
                   TOKEN,
                   1,
                   "Server request failed for "},
        AnswerCase{"ValidToken", {"-J", "-d", SERIAL}, {}, "", TOKEN, 0, ""},
        AnswerCase{
            "NoValidToken", {"-J", "-d", SERIAL}, {}, "", "not-a-token", 1, "Failed to retrieve jwt for 40F5849A\n"},
        AnswerCase{"PingRefusedForToken",
                   {"-J", "-d", SERIAL},
                   {"--fault", "status500", "--fault-op", "hi"},
                   "",
                   TOKEN,
                   1,
                   "Server request failed for "}),
    [](const ::testing::TestParamInfo<AnswerCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(ServerCommands, DownloadLatestRecordsItAndListsIt) {
    const auto result = run({"-G", "-d", SERIAL});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("Retrieving build 1234\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Build 1234 is valid\n"), std::string::npos);
    // Standard output is not a terminal: no spinner frames.
    EXPECT_EQ(result.out.find('\r'), std::string::npos);
    EXPECT_EQ(readWholeFile(moduleDir() + "/1234.trel"), firmware1234);
    const std::string recorded = settings();
    EXPECT_NE(recorded.find("LATEST_DOWNLOAD=1234.trel\n"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("LAST_DOWNLOAD_DATE="), std::string::npos) << recorded;

    const auto listed = run({"-L", "-d", SERIAL});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(listed.out, kVersion +
                              "Build List for device [40F5849A]:\n\n"
                              "Build          \tVersion        \n"
                              "1234           \t1.3.0          \n");
}

TEST_F(ServerCommands, DownloadNamedBuild) {
    const auto result = run({"-G", "-d", SERIAL, "-b", "1100"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readWholeFile(moduleDir() + "/1100.trel"), firmware1100);
    EXPECT_FALSE(exists("1234.trel"));
    EXPECT_NE(settings().find("LATEST_DOWNLOAD=1100.trel\n"), std::string::npos);
    const auto requests = server->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), "/cgi/u?bld=1100&fw=modfirm&no_cal=false&op=trel&sn=40F5849A&") << requests.back();
}

TEST_F(ServerCommands, BuildNotListedIsRefusedUnlessOverridden) {
    writeFixture(fixtures.path(), std::string(SERIAL) + "/777.trel", firmware1100);
    const auto refused = run({"-G", "-d", SERIAL, "-b", "777"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("No valid build 777"), std::string::npos) << refused.err;
    EXPECT_FALSE(exists("777.trel"));

    const auto forced = run({"-G", "-d", SERIAL, "-b", "777", "-OVERRIDE"});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_NE(forced.out.find("Override specified, skipping validation of build 777"), std::string::npos);
    EXPECT_TRUE(exists("777.trel"));
}

TEST_F(ServerCommands, LocalListSkipsAnUnreadableFileAndListsTheRest) {
    ASSERT_EQ(run({"-G", "-d", SERIAL}).exitCode, 0);
    // The right magic and format version, then no zlib stream.
    testsupport::writeWholeFile(moduleDir() + "/5555.trel", std::string("trel\x01\x01garbage", 13));
    testsupport::writeWholeFile(moduleDir() + "/notes.txt", "hello");
    const auto listed = run({"-L", "-d", SERIAL});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_NE(listed.err.find("Could not read trelfile: " + moduleDir() + "/5555.trel"), std::string::npos)
        << listed.err;
    EXPECT_EQ(listed.out, kVersion +
                              "Build List for device [40F5849A]:\n\n"
                              "Build          \tVersion        \n"
                              "1234           \t1.3.0          \n"
                              "5555           \t               \n"
                              "notes.txt      \t               \n");
}

struct ServerFault {
    const char* name;
    std::vector<std::string> options;
    const char* message;
};

void PrintTo(const ServerFault& c, std::ostream* os) {
    *os << c.name;
}

class ServerFaults : public ServerCommands, public ::testing::WithParamInterface<ServerFault> {};

TEST_P(ServerFaults, DownloadFailsAndRecordsNothing) {
    const auto result = run({"-G", "-d", SERIAL}, GetParam().options);
    EXPECT_EQ(result.exitCode, 1) << result.out;
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
    EXPECT_EQ(settings().find("LATEST_DOWNLOAD"), std::string::npos);
    EXPECT_FALSE(exists("1234.trel"));
}

// A reply far past any firmware file: the updater stops taking it at the reply bound,
// so its memory never holds more than that, and nothing is stored.
TEST_F(ServerCommands, AnOversizedReplyIsCutOffAndRecordsNothing) {
    const auto result =
        run({"-G", "-d", SERIAL, "-X", "0x20"}, {"--fault", "oversize", "--oversize-bytes", "400000000"});
    EXPECT_EQ(result.exitCode, 1) << result.out;
    EXPECT_NE(result.err.find("GetBuild ==> [Reply larger than "), std::string::npos) << result.err.substr(0, 2000);
    EXPECT_NE(result.err.find("Download failed\nReason: reply larger than "), std::string::npos)
        << result.err.substr(0, 2000);
    EXPECT_NE(result.err.find("Failed to retrieve a valid TREL file"), std::string::npos);
    EXPECT_EQ(settings().find("LATEST_DOWNLOAD"), std::string::npos);
    EXPECT_FALSE(exists("1234.trel"));

    // The server notes how much it could send before the updater let go: the bound
    // (about 85 MiB of base64) plus what the sockets buffer.
    long long sent = -1;
    testsupport::waitUntil(
        [&] {
            for (const std::string& line : server->requests())
                if (sscanf(line.c_str(), "# oversize sent %lld of", &sent) != 1)
                    sent = -1;
                else
                    break;
            return sent >= 0;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
    ASSERT_GE(sent, 0) << "the server never finished the reply";
    EXPECT_GE(sent, 85LL << 20);
    EXPECT_LT(sent, 100LL << 20);
}

// Replies that decode but are no firmware file never reach the store.
TEST_F(ServerCommands, AReplyThatIsNoFirmwareFileIsNeitherStoredNorRecorded) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"plain text", "hello, this is no firmware file\n"},
        {"magic without zlib", std::string("trel\x01\x01garbage", 13)},
        {"version byte zero", firmware1234.substr(0, 5) + std::string(1, '\0') + firmware1234.substr(6)},
        {"cut short", firmware1234.substr(0, firmware1234.size() / 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFixture(fixtures.path(), std::string(SERIAL) + "/1234.trel", c.bytes);
        const auto result = run({"-G", "-d", SERIAL});
        EXPECT_EQ(result.exitCode, 1) << result.out;
        EXPECT_NE(result.err.find("Build 1234 from the server is no valid firmware file"), std::string::npos)
            << result.err;
        EXPECT_FALSE(exists("1234.trel"));
        EXPECT_EQ(leftovers(), std::set<std::string>{});
        EXPECT_EQ(settings().find("LATEST_DOWNLOAD"), std::string::npos);
    }
}

// A settings file that cannot be saved fails the download, and the store keeps what it held.
TEST_F(ServerCommands, ADownloadWhoseRecordCannotBeSavedFailsAndChangesNothing) {
    ASSERT_EQ(run({"-G", "-d", SERIAL, "-b", "1100"}).exitCode, 0);
    // Plenty of earlier entries make the settings file larger than the firmware file.
    std::string entries = readWholeFile(moduleDir() + "/.settings");
    for (int i = 0; i < 40; ++i) entries += "NOTE_" + std::to_string(i) + "=" + std::string(150, 'n') + "\n";
    testsupport::writeWholeFile(moduleDir() + "/.settings", entries);
    const std::string before = settings();
    ASSERT_GT(before.size(), 4096u);
    ASSERT_LT(firmware1234.size(), 4096u);

    // A file size limit stops every write past 4 KiB, as a full disk would, also for root;
    // the ignored SIGXFSZ turns the signal into a failing write.
    ASSERT_NE(server, nullptr);
    const auto limited = testsupport::runProcess(
        {"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 4; exec \"$@\"", "limited",
         testsupport::requiredEnv("UPDATER_BIN"), "-i", store.path(), "-u", server->url(), "-G", "-d", SERIAL},
        kUpdaterRunLimit, {"HOME=" + store.path()});
    EXPECT_EQ(limited.exitCode, 1) << limited.out;
    EXPECT_NE(limited.err.find("Failed to save the settings file " + moduleDir() + "/.settings"), std::string::npos)
        << limited.err;
    EXPECT_EQ(settings(), before);
    EXPECT_FALSE(exists("1234.trel"));
    EXPECT_EQ(leftovers(), std::set<std::string>{});
    EXPECT_TRUE(exists("1100.trel"));

    // A directory where the settings file belongs cannot be read, nor replaced by root.
    ASSERT_EQ(remove((moduleDir() + "/.settings").c_str()), 0);
    ASSERT_EQ(mkdir((moduleDir() + "/.settings").c_str(), 0755), 0);
    testsupport::writeWholeFile(moduleDir() + "/.settings/keep", "");
    const auto blocked = run({"-G", "-d", SERIAL});
    EXPECT_EQ(blocked.exitCode, 1) << blocked.out;
    EXPECT_NE(blocked.err.find("Failed to read the settings file " + moduleDir() + "/.settings\n"), std::string::npos)
        << blocked.err;
    EXPECT_FALSE(exists("1234.trel"));
    EXPECT_EQ(leftovers(), std::set<std::string>{});
}

// A download into a store that cannot be written names the file and the system's reason
// after the tool's own line. The store is mounted read-only in a mount namespace of the run.
TEST_F(ServerCommands, ADownloadIntoAReadOnlyStoreSaysWhichFileAndWhy) {
    if (geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
    ASSERT_EQ(run({"-G", "-d", SERIAL, "-b", "1100"}).exitCode, 0);
    const std::string before = settings();
    ASSERT_NE(server, nullptr);
    const auto readOnly = testsupport::runProcess(
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -o bind,ro \"$0\" \"$0\" && exec \"$@\"", store.path(),
         testsupport::requiredEnv("UPDATER_BIN"), "-i", store.path(), "-u", server->url(), "-G", "-d", SERIAL},
        kUpdaterRunLimit, {"HOME=" + store.path()});
    EXPECT_EQ(readOnly.exitCode, 1) << readOnly.out;
    EXPECT_NE(readOnly.err.find("Failed to write file with 3\n" + moduleDir() + "/1234.trel: Read-only file system\n"),
              std::string::npos)
        << readOnly.err;
    EXPECT_EQ(settings(), before);
    EXPECT_FALSE(exists("1234.trel"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServerFaults,
    ::testing::Values(
        ServerFault{"Status500", {"--fault", "status500"}, "Server request failed for "},
        ServerFault{"Redirect301", {"--fault", "redirect301"}, "Server request failed for "},
        ServerFault{"NoOkLine", {"--ok-line", "error"}, "Server request failed for "},
        ServerFault{
            "EmptyBody", {"--fault", "empty-body", "--fault-op", "trel"}, "Failed to retrieve a valid TREL file"},
        ServerFault{"TruncatedBase64", {"--fault", "truncated-base64"}, "Failed to retrieve a valid TREL file"},
        ServerFault{"BadBase64", {"--fault", "bad-base64"}, "Failed to retrieve a valid TREL file"},
        // The firmware line keeps its carriage return, which no base64 text holds.
        ServerFault{"CrlfLineEnds", {"--fault", "crlf"}, "Failed to retrieve a valid TREL file"},
        ServerFault{"NoBuildLine", {"--fault", "empty-body", "--fault-op", "qu"}, "No build information for device"},
        // A firmware request that fails says why, after the tool's own line.
        ServerFault{"FirmwareRequestRefused",
                    {"--fault", "status500", "--fault-op", "trel"},
                    "Download failed\nReason: HTTP status 500\nFailed to retrieve a valid TREL file\n"},
        ServerFault{"ConnectionDroppedMidReply",
                    {"--fault", "drop", "--fault-op", "trel"},
                    "Download failed\nReason: the connection closed after "},
        ServerFault{"ConnectionClosedWithoutReply",
                    {"--fault", "no-reply", "--fault-op", "trel"},
                    "Download failed\nReason: the server closed the connection without a reply\n"},
        ServerFault{"ContentLengthTooLong",
                    {"--fault", "long-length", "--fault-op", "trel"},
                    "Download failed\nReason: the connection closed after "},
        // The reply is cut where its length says; only the text shows it.
        ServerFault{"ContentLengthTooShort",
                    {"--fault", "short-length", "--fault-op", "trel"},
                    "Failed to retrieve a valid TREL file\nReason: the firmware text from the server does not decode "
                    "as base64 ("},
        // Slower than a byte a second for the half minute the tool allows a slow reply.
        ServerFault{"ReplyDripsTooSlowly",
                    {"--fault", "drip", "--fault-op", "trel", "--drip-seconds", "2"},
                    "Download failed\nReason: the reply came too slowly: "}),
    [](const ::testing::TestParamInfo<ServerFault>& param) { return std::string(param.param.name); });

}  // namespace
