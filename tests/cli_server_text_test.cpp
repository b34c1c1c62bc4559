// Text from the network reaches the terminal as text: a raw HTTP server on loopback
// (tests/peers/raw_http_reply.py) answers with control sequences (a window title, a
// screen clear, a cursor move, an 8-bit CSI) and bytes 0x80-0xFF, and whatever the tool
// prints of it (tokens, build lists, refusal reasons, diagnostics, versions of stored
// firmware files) is printable ASCII with every other byte shown as '?'.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "tempdir.h"
#include "trel_builder.h"
#include "updater_cli.h"

using testsupport::ProcessResult;
using testsupport::TempDir;

namespace {

const char* const SERIAL = "40F5849A";
const auto kRunLimit = std::chrono::seconds(60);

// The bytes a terminal acts on instead of showing: none may come from a peer.
std::string unprintableIn(const std::string& text) {
    std::string found;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 || byte >= 0x7F) && byte != '\n' && byte != '\t') {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", byte);
            found += hex;
        }
    }
    return found;
}

// Runs the tool against a server whose every reply is `body`.
ProcessResult runAgainst(const std::string& body, const TempDir& store, const std::vector<std::string>& args) {
    TempDir dir;
    testsupport::writeWholeFile(dir.file("body"), body);
    testsupport::BackgroundProcess server({"/usr/bin/python3",
                                           testsupport::requiredEnv("SOURCE_DIR") + "/tests/peers/raw_http_reply.py",
                                           dir.file("body")});
    std::string url;
    EXPECT_TRUE(server.readLine(url, std::chrono::seconds(20)));
    std::vector<std::string> argv{testsupport::requiredEnv("UPDATER_BIN"), "-i", store.path(), "-u", url};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runProcess(argv, kRunLimit, {"HOME=" + store.path()});
}

struct TextCase {
    const char* name;
    std::string body;
    std::vector<std::string> args;
    std::vector<std::string> shown;  // lines the tool prints, as it must show them
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class ServerText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ServerText, ReachesTheTerminalAsPrintableText) {
    const TextCase& c = GetParam();
    TempDir store;
    const ProcessResult result = runAgainst(c.body, store, c.args);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(unprintableIn(result.out), "") << result.out;
    EXPECT_EQ(unprintableIn(result.err), "") << result.err;
    for (const std::string& line : c.shown)
        EXPECT_NE((result.out + result.err).find(line + "\n"), std::string::npos) << line << "\n"
                                                                                  << result.out << result.err;
}

const std::string kHostileToken =
    "ok\naa\x1b]0;owned\x07.bb\x1b[2J\x1b[H.cc\xc2\x9b"
    "2J\xff\n";

INSTANTIATE_TEST_SUITE_P(
    Replies, ServerText,
    ::testing::Values(TextCase{"Token", kHostileToken, {"-J", "-d", SERIAL}, {"aa?]0;owned?.bb?[2J?[H.cc??2J?"}},
                      TextCase{"BuildList",
                               "ok\n100;1.2.3\x1b[31m\n99\xff\x1b[2J;1.0.0\n",
                               {"-B", "-d", SERIAL},
                               {"100            \t1.2.3?[31m     ", "99??[2J        \t1.0.0          "}},
                      // A compressed body the server did not mean to send: its bytes are no reason to print raw.
                      TextCase{
                          "RefusalReason",
                          std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\xcf\xe6\x02\x00\x9b\x1b[2J", 20),
                          {"-B", "-d", SERIAL},
                          {"Reason: the server did not accept the request (?????????????????[2J)"}},
                      TextCase{"Diagnostics",
                               kHostileToken,
                               {"-X", "0x20", "-J", "-d", SERIAL},
                               {"GetDeviceJWT processing entry: [aa?]0;owned?.bb?[2J?[H.cc??2J?]"}}));

// A firmware file's version text came from the server with the file: -L prints it as text.
TEST(StoredFirmwareText, LocalBuildListShowsTheVersionAsText) {
    TempDir store;
    const std::string directory = store.path() + "/updater/" + SERIAL;
    ASSERT_EQ(testsupport::runProcess({"/bin/mkdir", "-p", directory}).exitCode, 0);
    // build, version, serial and model fields of 16 bytes, space padded
    const std::string info =
        "31323334202020202020202020202020"
        "312e322e331b5b324aff202020202020"
        "34304635383439412020202020202020"
        "31392020202020202020202020202020";
    const std::string path = directory + "/1234.trel";
    testsupport::buildTrel(path, {"--loader-block", "0x10000000:00112233", "--firmware-block", "0x4000:DEADBEEF",
                                  "--raw-block", "4:" + info});

    const ProcessResult result = testsupport::runProcess({testsupport::requiredEnv("UPDATER_BIN"), "-i", store.path(),
                                                          "-u", testsupport::kUnreachableServer, "-L", "-d", SERIAL},
                                                         kRunLimit, {"HOME=" + store.path()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(unprintableIn(result.out), "") << result.out;
    EXPECT_NE(result.out.find("1234           \t1.2.3?[2J?     \n"), std::string::npos) << result.out;
}

}  // namespace
