// `-U` over TCP/IP as a user runs it: the updater finds the simulated module by network
// discovery inside the private namespace of tools/netns/netns-run, sends the loader and
// the firmware, and the module's received image is compared with the file's blocks.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "firmware_update.h"
#include "modsim_process.h"
#include "process.h"
#include "tempdir.h"
#include "test_namespace.h"
#include "updater_cli.h"

using namespace std::chrono_literals;
using testsupport::FirmwareFile;
using testsupport::ImageBlock;
using testsupport::ModsimProcess;
using testsupport::patternBytes;
using testsupport::ProcessResult;
using testsupport::readWholeFile;
using testsupport::TempDir;

using testsupport::fileExists;

namespace {

const char* const SERIAL = "0000CAFE";
const char* const MODEL = "19";
// The module is started with MODEL as its number, while files carry MODEL_NAME;
// ModelMismatchIsNamed expects this name in the error when a file says "Pellion".
const char* const MODEL_NAME = "Hallvex";

class UpdateTcpip : public ::testing::Test {
protected:
    void SetUp() override {
        // Discovery multicasts, so every test skips unless it runs inside the private test
        // namespace.
        if (!testsupport::insideTestNamespace())
            GTEST_SKIP() << "refusing to send multicast outside the test namespace";
        file.serial = SERIAL;
        file.model = MODEL_NAME;
        // The default file has two firmware blocks, 1300 bytes at 0x4000 and 60 at 0x8000, each of
        // its own pattern so a misplaced or swapped block shows in the dumped image.
        file.firmware = {{0x4000, patternBytes(1300, 1)}, {0x8000, patternBytes(60, 2)}};
    }

    // The module, listening on 127.0.0.2 and answering discovery; `args` add to its options.
    ModsimProcess& startModule(const std::vector<std::string>& args = {}) {
        // The module dumps what it receives to dumpPath(); a case's own options are appended after
        // these defaults, so GoneAfterLoaderStart's "--load-way gone" comes after "reconnect".
        std::vector<std::string> argv{"--tcp", "127.0.0.2:0", "--discovery", "--serial",     SERIAL,    "--model",
                                      MODEL,   "--load-way",  "reconnect",   "--dump-image", dumpPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        module = std::make_unique<ModsimProcess>(dir.path(), argv);
        // EXPECT rather than ASSERT because an ASSERT cannot be used in a function that returns a
        // value; a module that is not ready still fails the test.
        EXPECT_TRUE(module->ready());
        return *module;
    }

    ProcessResult update(const std::vector<std::string>& args) {
        // The server address cannot be reached, so these runs depend on the -f file and nothing
        // fetched; every run targets SERIAL with -U.
        std::vector<std::string> argv{testsupport::requiredEnv("UPDATER_BIN"), "-i", store.path(), "-u",
                                      testsupport::kUnreachableServer,         "-U", "-d",         SERIAL};
        argv.insert(argv.end(), args.begin(), args.end());
        // HOME points at the temporary store too, and a hung run is bounded at 60 s.
        return testsupport::runProcess(argv, 60s, {"HOME=" + store.path()});
    }

    std::string writeFile(const std::string& name) { return testsupport::writeFirmwareFile(dir.file(name), file); }
    std::string dumpPath() const { return dir.file("image.bin"); }
    std::string settingsPath() const { return store.path() + "/updater/" + SERIAL + "/.settings"; }
    // A missing settings file reads as empty, so find("LATEST_TRANSFER") gives npos for a run that
    // never recorded a transfer.
    std::string settings() const { return fileExists(settingsPath()) ? readWholeFile(settingsPath()) : ""; }

    TempDir dir;
    TempDir store;
    FirmwareFile file;
    std::unique_ptr<ModsimProcess> module;
};

TEST_F(UpdateTcpip, SendsTheFileAndRecordsTheTransfer) {
    startModule({"--piece-size", "256"});
    const std::string path = writeFile("fw.trel");
    const auto result = update({"-f", path});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

    // Each firmware block is reported 4 bytes above its data: 1300 becomes 1304, 60 becomes 64,
    // 1368 in all.
    const std::string expected = testsupport::cli_text::kVersion + "Updating from Trelfile: " + path +
                                 "\n"
                                 "Transferring loader to device\n"
                                 "Transferring loader block 1 of 1, 44 bytes\n"
                                 "Transferred 1 blocks, 44 total bytes\n"
                                 "Starting Load on Device\n"
                                 "Transferring firmware block 1 of 2, 1304 bytes\n"
                                 "Transferring firmware block 2 of 2, 64 bytes\n"
                                 "Transferred 2 blocks, 1368 total bytes\n"
                                 "Update time: ";
    // Only the prefix is compared, because the update time that follows differs from run to run.
    EXPECT_EQ(result.out.substr(0, expected.size()), expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readWholeFile(dumpPath()), testsupport::imageOf(file.firmware));
    // 1300 bytes in pieces of 256: five full pieces and one of 20, each summed and written.
    EXPECT_TRUE(module->waitForLog("ev loader 0x02 write 20 at 0x00004500"));
    EXPECT_EQ(module->countInLog("ev loader 0x02 write 256 at 0x00004000"), 1u);

    const std::string recorded = settings();
    // The full path of the file sent is what gets recorded.
    EXPECT_NE(recorded.find("LATEST_TRANSFER=" + path + "\n"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("LAST_TRANSFER_DATE="), std::string::npos) << recorded;
}

// A generic file takes the module's serial number before it is sent; its own is not compared.
TEST_F(UpdateTcpip, PatchesTheSerialNumberIntoAGenericFile) {
    startModule();
    // An all-zero serial marks the file as generic, so no serial check fails against the module's
    // 0000CAFE.
    file.serial = "00000000";
    file.firmware = {{0x4000, std::string(64, '\0')}};
    // Offset 0x4010 falls 0x10 bytes into the zero-filled block at 0x4000.
    file.extraArgs = {"--serial-offsets", "0x4010:0"};
    const auto result = update({"-f", writeFile("generic.trel")});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    std::string patched(64, '\0');
    // The module's serial 0x0000CAFE is expected there in little-endian byte order, and every
    // other byte stays zero.
    patched.replace(0x10, 4, std::string("\xFE\xCA\x00\x00", 4));
    EXPECT_EQ(readWholeFile(dumpPath()), patched);
}

struct ValidationCase {
    const char* name;
    const char* serial;
    const char* model;
    // Whether the run adds -OVERRIDE; only then may a file for another serial or model be sent.
    bool override;
};

void PrintTo(const ValidationCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateTcpipValidation : public UpdateTcpip, public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(UpdateTcpipValidation, OverrideAloneLetsAnotherModulesFileThrough) {
    const ValidationCase& c = GetParam();
    startModule();
    file.serial = c.serial;
    file.model = c.model;
    std::vector<std::string> args{"-f", writeFile("other.trel")};
    if (c.override) args.push_back("-OVERRIDE");
    const auto result = update(args);
    // With the override the file goes through as if it matched, and the image is checked block for
    // block.
    if (c.override) {
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_EQ(readWholeFile(dumpPath()), testsupport::imageOf(file.firmware));
        return;
    }
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("Trelfile failed validation\n"), std::string::npos) << result.err;
    // A refused file must not reach the loader: no init event in the module's log, and no transfer
    // recorded.
    EXPECT_EQ(module->countInLog("ev loader 0x02 init"), 0u);
    EXPECT_EQ(settings().find("LATEST_TRANSFER"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Update, UpdateTcpipValidation,
                         ::testing::Values(ValidationCase{"OtherSerial", "0000BEEF", "Hallvex", false},
                                           ValidationCase{"OtherModel", "0000CAFE", "Pellion", false},
                                           ValidationCase{"OtherSerialOverride", "0000BEEF", "Hallvex", true},
                                           ValidationCase{"OtherModelOverride", "0000CAFE", "Pellion", true}),
                         [](const ::testing::TestParamInfo<ValidationCase>& c) { return std::string(c.param.name); });

struct NothingToWriteCase {
    const char* name;
    std::vector<std::string> builderArgs;
    bool override;
};

void PrintTo(const NothingToWriteCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateTcpipNothingToWrite : public UpdateTcpip, public ::testing::WithParamInterface<NothingToWriteCase> {};

// A file that would have the loader write nothing, or only part of the firmware, is
// refused before the module is touched.
TEST_P(UpdateTcpipNothingToWrite, IsRefusedBeforeTheLoaderStarts) {
    const NothingToWriteCase& c = GetParam();
    startModule();
    // The file is built straight from builder options, so it can hold combinations that
    // writeFirmwareFile would not produce.
    const std::string path = testsupport::buildTrel(dir.file("nothing.trel"), c.builderArgs);
    std::vector<std::string> args{"-f", path};
    if (c.override) args.push_back("-OVERRIDE");
    const auto result = update(args);
    EXPECT_EQ(result.exitCode, 1) << result.out;
    // Even -OVERRIDE does not let such a file through, as the two CutShort cases check.
    EXPECT_NE(result.err.find("Trelfile holds no complete firmware to write\n"), std::string::npos) << result.err;
    EXPECT_EQ(module->countInLog("ev loader 0x02 init"), 0u);
    EXPECT_FALSE(fileExists(dumpPath()));
    EXPECT_EQ(settings().find("LATEST_TRANSFER"), std::string::npos);
}

// Block specs in the builder's "address:hex" form; the image and tail match the default file's two
// blocks, and the loader is 40 bytes of its own pattern.
const std::string kLoader = "0x10000000:" + testsupport::hexOf(patternBytes(40, 99));
const std::string kImage = "0x4000:" + testsupport::hexOf(patternBytes(1300, 1));
const std::string kTail = "0x8000:" + testsupport::hexOf(patternBytes(60, 2));

// The five cases are info alone, a loader with info, an address with no bytes after it, and a
// first or second block whose claimed length of 5000 exceeds the bytes it holds.
INSTANTIATE_TEST_SUITE_P(
    Update, UpdateTcpipNothingToWrite,
    ::testing::Values(
        NothingToWriteCase{"InfoOnly", {"--info", "1234", "1.3.0", SERIAL, MODEL_NAME}, false},
        NothingToWriteCase{
            "LoaderAndInfoOnly", {"--loader-block", kLoader, "--info", "1234", "1.3.0", SERIAL, MODEL_NAME}, false},
        NothingToWriteCase{
            "AddressWithoutImage",
            {"--loader-block", kLoader, "--firmware-block", "0x4000:", "--info", "1234", "1.3.0", SERIAL, MODEL_NAME},
            false},
        NothingToWriteCase{"FirmwareCutShortOverride",
                           {"--loader-block", kLoader, "--firmware-block", kImage, "--claim-length", "1=5000"},
                           true},
        NothingToWriteCase{"SecondBlockCutShortOverride",
                           {"--loader-block", kLoader, "--firmware-block", kImage, "--firmware-block", kTail,
                            "--claim-length", "2=5000"},
                           true}),
    [](const ::testing::TestParamInfo<NothingToWriteCase>& c) { return std::string(c.param.name); });

TEST_F(UpdateTcpip, ModelMismatchIsNamed) {
    startModule();
    file.model = "Pellion";
    const auto result = update({"-f", writeFile("pellion.trel")});
    EXPECT_EQ(result.exitCode, 1);
    // The error names the module's model, not the file's "Pellion".
    EXPECT_NE(result.err.find("Connected device model and Trel file model do not match [Hallvex] (0)\n"),
              std::string::npos)
        << result.err;
}

// The link breaks in the middle of the first firmware block; the retry reconnects where
// the module was found and sends the whole block again.
TEST_F(UpdateTcpip, ALinkLostInsideABlockIsMendedByTheRetry) {
    // The module starts with the default reconnect load way, which the retry needs in order to
    // find it again.
    ModsimProcess& sim = startModule();
    // Two loader chunks, then 28 of the first firmware block's 50.
    ASSERT_EQ(sim.control("fault loader drop-after 30"), "ok");
    const auto result = update({"-f", writeFile("fw.trel")});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    // Exactly one retry is printed, directly under the block line it repeats.
    EXPECT_NE(result.out.find("Transferring firmware block 1 of 2, 1304 bytes\n  Retry 1\n"), std::string::npos)
        << result.out;
    EXPECT_TRUE(sim.waitForLog("ev loader 0x02 fault drop-after"));
    // After the resend, the dump still equals the file's image, so the block is expected whole and
    // not doubled or cut.
    EXPECT_EQ(readWholeFile(dumpPath()), testsupport::imageOf(file.firmware));
    EXPECT_NE(settings().find("LATEST_TRANSFER="), std::string::npos);
}

struct StepFailureCase {
    const char* name;
    std::vector<std::string> moduleArgs;
    // An empty fault arms nothing; only GoneAfterLoaderStart uses that, relying on its module
    // option instead.
    std::string fault;  // control command armed before the update
    std::vector<std::string> toolArgs;
    std::string step;    // the error line that names the failed step
    std::string reason;  // how its reason line begins
};

void PrintTo(const StepFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateTcpipStepFailure : public UpdateTcpip, public ::testing::WithParamInterface<StepFailureCase> {};

// A failed step of the transfer ends the run with an error that names the step and why,
// never on an information line with nothing on standard error.
TEST_P(UpdateTcpipStepFailure, EndsWithTheStepAndItsReason) {
    const StepFailureCase& c = GetParam();
    ModsimProcess& sim = startModule(c.moduleArgs);
    if (!c.fault.empty()) {
        ASSERT_EQ(sim.control(c.fault), "ok");
    }
    std::vector<std::string> args{"-f", writeFile("fw.trel")};
    args.insert(args.end(), c.toolArgs.begin(), c.toolArgs.end());
    const auto result = update(args);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    // A failed run must not print the update time that ends a successful transfer.
    EXPECT_EQ(result.out.find("Update time"), std::string::npos) << result.out;
    const std::string expected = c.step + "\nReason: " + c.reason;
    const auto at = result.err.find(expected);
    ASSERT_NE(at, std::string::npos) << result.err;
    // The reason line ends the output.
    EXPECT_EQ(result.err.find('\n', at + c.step.size() + 1), result.err.size() - 1) << result.err;
    // Neither an image dump nor a recorded transfer may exist after a failed step.
    EXPECT_FALSE(fileExists(dumpPath()));
    EXPECT_EQ(settings().find("LATEST_TRANSFER"), std::string::npos);
}

// LoaderBlockSumWrong checks only the start of its reason, and LoaderBlockCutShort only that some
// reason line follows the step.
INSTANTIATE_TEST_SUITE_P(
    Update, UpdateTcpipStepFailure,
    ::testing::Values(
        // -OVERRIDE skips the module's identity reads: the loader request is the first it answers.
        StepFailureCase{"LoaderRequestUnanswered",
                        {},
                        "fault no-reply",
                        {"-OVERRIDE"},
                        "Failed to start the loader transfer",
                        "the module did not answer the request to open its loader exchange within 1 second\n"},
        StepFailureCase{"LoaderBlockRefused",
                        {},
                        "fault loader refuse on",
                        {},
                        "Failed to transfer loader block 1 of 1",
                        "the module refused the block (status 1)\n"},
        StepFailureCase{"LoaderBlockSumWrong",
                        {},
                        "fault loader sum",
                        {},
                        "Failed to transfer loader block 1 of 1",
                        "the module's sum "},
        StepFailureCase{
            "LoaderBlockCutShort", {}, "fault loader drop-after 1", {}, "Failed to transfer loader block 1 of 1", ""},
        // The module never comes back after the loader start: the firmware stage fails on the
        // missing link.
        StepFailureCase{"GoneAfterLoaderStart",
                        {"--load-way", "gone"},
                        "",
                        {},
                        "Failed to transfer firmware block 1 of 2",
                        "the link to the module is down\n"}),
    [](const ::testing::TestParamInfo<StepFailureCase>& c) { return std::string(c.param.name); });

// The same fault in the loader stage: the loader is never started with a block missing.
TEST_F(UpdateTcpip, AnIncompleteLoaderIsNeverStarted) {
    ModsimProcess& sim = startModule();
    ASSERT_EQ(sim.control("fault loader drop-after 1"), "ok");
    // The loader stage runs into the same fault as LoaderBlockCutShort, this time with "-X 1"
    // added.
    const auto result = update({"-f", writeFile("fw.trel"), "-X", "1"});
    EXPECT_EQ(result.exitCode, 1);
    // Both lines carry 24, so the loader's error code is the one the run ends with.
    EXPECT_NE(result.err.find("Error loader transfer [24, "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Failed _transfer_firmware(): 24\n"), std::string::npos) << result.err;
    // No log line may show the loader being loaded, whatever else the module logged.
    for (const auto& line : sim.logLines()) EXPECT_EQ(line.find("ev loader 0x02 load "), std::string::npos) << line;
    EXPECT_EQ(settings().find("LATEST_TRANSFER"), std::string::npos);
}

// After LOAD the module never listens again: the loader start gives up after its
// reconnects, the reconnection after it too, and the firmware stage fails at once.
TEST_F(UpdateTcpip, AModuleGoneAfterLoadFailsInBoundedTime) {
    // The module never listens again after the load, so each later connection attempt fails.
    startModule({"--load-way", "gone"});
    const auto started = std::chrono::steady_clock::now();
    const auto result = update({"-f", writeFile("fw.trel"), "-X", "1"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.exitCode, 1);
    // 45 s keeps the bound well under the 60 s that runProcess allows, so a slow give-up is
    // reported here rather than as a killed run.
    EXPECT_LT(took, 45s);
    EXPECT_NE(result.err.find("Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n"),
              std::string::npos)
        << result.err;
    // Code 25 from the firmware init is the one the run ends with, as the last line checks.
    EXPECT_NE(result.err.find("Error firmware transfer init: [25, "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Error firmware transfer block failed.\n"), std::string::npos);
    EXPECT_NE(result.err.find("Failed _transfer_firmware(): 25\n"), std::string::npos);
    // The firmware stage reports zero blocks, and nothing reaches the dump or the settings.
    EXPECT_NE(result.out.find("Transferred 0 blocks, 0 total bytes\n"), std::string::npos) << result.out;
    EXPECT_FALSE(fileExists(dumpPath()));
    EXPECT_EQ(settings().find("LATEST_TRANSFER"), std::string::npos);
}

}  // namespace
