// Every file the tool puts into its store survives a power cut whole: its data is flushed
// before it is renamed into place, and its folder is flushed after the rename, before the
// next file is renamed (a record must never reach the disk before the firmware file it
// names). The order is read from the tool itself through a preloaded recorder
// (tests/preload/write_order.cpp) while it downloads against the simulated update server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "store_records.h"
#include "tempdir.h"

using testsupport::DownloadStore;
using testsupport::ProcessResult;
using testsupport::readFileOrEmpty;

namespace {

const char* const SERIAL = "51A0C3D2";

struct Step {
    std::string what;  // write, flush or rename
    std::string path;
    std::string to;  // the new name of a rename
};

std::vector<Step> readSteps(const std::string& text) {
    std::vector<Step> steps;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        Step step;
        words >> step.what >> step.path >> step.to;
        steps.push_back(step);
    }
    return steps;
}

std::string folderOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// What is wrong with the order in which the renamed file at `at` reached the disk, or "".
std::string orderProblem(const std::vector<Step>& steps, size_t at) {
    const Step& rename = steps[at];
    size_t lastWrite = steps.size();
    size_t flushAfterWrite = steps.size();
    for (size_t i = 0; i < at; ++i) {
        if (steps[i].path != rename.path) continue;
        if (steps[i].what == "write") {
            lastWrite = i;
            flushAfterWrite = steps.size();
        } else if (steps[i].what == "flush" && lastWrite != steps.size()) {
            flushAfterWrite = i;
        }
    }
    if (lastWrite == steps.size()) return "nothing was written to " + rename.path + " before it was renamed";
    if (flushAfterWrite == steps.size()) return rename.path + " was renamed into place before its data was flushed";
    for (size_t i = at + 1; i < steps.size(); ++i) {
        if (steps[i].what == "rename") break;
        if (steps[i].what == "flush" && steps[i].path == folderOf(rename.to)) return "";
    }
    return "the folder of " + rename.to + " was not flushed after the rename, before the next file was renamed";
}

TEST(StoreDurableWrites, EachFileIsFlushedBeforeItsRenameAndItsFolderAfter) {
    DownloadStore store;
    testsupport::TempDir work;
    testsupport::serveTwoBuilds(store, work, SERIAL);
    ASSERT_FALSE(store.server->url().empty());

    const std::string under = std::filesystem::canonical(store.store.path()).string();
    const std::string log = work.file("order.log");
    const std::vector<std::string> recorder = {"LD_PRELOAD=" + testsupport::requiredEnv("WRITE_ORDER_LIB"),
                                               "WRITE_ORDER_UNDER=" + under, "WRITE_ORDER_LOG=" + log};
    // A new module's first download, then a second build beside it and over its record.
    for (const char* build : {"1100", "1234"}) {
        const ProcessResult run = store.run({"-G", "-d", SERIAL, "-b", build}, recorder);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    }

    const std::vector<Step> steps = readSteps(readFileOrEmpty(log));
    const std::string module = under + "/updater/" + SERIAL;
    std::vector<std::string> placed;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].what != "rename") continue;
        placed.push_back(steps[i].to.substr(module.size() + 1));
        EXPECT_EQ(orderProblem(steps, i), "") << readFileOrEmpty(log);
    }
    // Both firmware files and each run's record went through the check.
    EXPECT_EQ(std::count(placed.begin(), placed.end(), "1100.trel"), 1) << readFileOrEmpty(log);
    EXPECT_EQ(std::count(placed.begin(), placed.end(), "1234.trel"), 1) << readFileOrEmpty(log);
    EXPECT_GE(std::count(placed.begin(), placed.end(), ".settings"), 2) << readFileOrEmpty(log);
}

}  // namespace
