// UpdaterStore and UpdaterStoreItem on a temporary storage root.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FileLock.h"
#include "ReplaceFile.h"
#include "UpdaterStore.h"
#include "directory_names.h"
#include "forked_child.h"
#include "tempdir.h"
#include "trel_builder.h"

using testsupport::buildTrel;
using testsupport::namesIn;
using testsupport::readWholeFile;
using testsupport::TempDir;
using testsupport::writeWholeFile;

namespace {

// Uses stat, which follows symbolic links; a missing path or any stat failure reads as "not a
// directory", so the checks below cannot tell those two cases apart.
bool isDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Stages the bytes and renames them into place under the record's lock, as a download puts
// its firmware file into the store.
aErr placeFile(UpdaterStoreItem& item, const char* fileName, const uint8_t* data, size_t length) {
    // The lock is taken on the record's path and lives until return, so both the staging and the
    // rename below happen while it is held.
    const FileLock lock(item.SettingsPath());
    std::string staged;
    std::string path;
    // StageFile fills `staged` with the temporary it wrote and `path` with the final name. On its
    // error nothing is renamed, so the final name keeps whatever it held.
    const aErr err = item.StageFile(fileName, data, length, staged, path);
    if (err != aErrNone) return err;
    // Any false from ReplaceFileWith becomes aErrIO; the tests below tell a staging failure from a
    // rename failure only by the code StageFile returns.
    return ReplaceFileWith(staged, path) ? aErrNone : aErrIO;
}

// The store is built only for its constructor's effect. The runtime_error message is returned, or
// "nothing thrown", so a string comparison shows what happened. Other exception types escape and
// fail the test.
std::string thrownBy(const std::string& root) {
    try {
        UpdaterStore store(root.c_str());
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "nothing thrown";
}

}  // namespace

TEST(StoreRoot, CreatedWithMissingParents) {
    TempDir dir;
    const std::string root = dir.file("a/b/updater");
    // Each missing parent, "a" and then "b", is created on the way to "updater".
    UpdaterStore store(root.c_str());
    EXPECT_STREQ(store.BasePath(), root.c_str());
    struct stat info;
    ASSERT_EQ(stat(root.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Opening an existing root again must not throw.
    UpdaterStore again(root.c_str());
}

TEST(StoreRoot, UnusableRootsThrow) {
    TempDir dir;
    writeWholeFile(dir.file("plain"), "x");
    // An existing regular file as root is refused by name; a root beneath that file fails when the
    // directory is created.
    EXPECT_EQ(thrownBy(dir.file("plain")), "UpdaterStore: " + dir.file("plain") + " exists and is a file");
    EXPECT_EQ(thrownBy(dir.file("plain/updater")),
              "UpdaterStore: Could not create directory " + dir.file("plain/updater") + " error 12");
}

TEST(StoreDevices, AddDeviceCreatesTheModuleDirectoryOnce) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem item = store.AddDevice(1u);
    EXPECT_TRUE(item.IsValid());
    EXPECT_EQ(item.basePath, dir.path());
    // The serial 1 is named as eight zero-padded hex digits, as 0xDEADDEAD becomes "DEADDEAD"
    // below.
    EXPECT_EQ(item.name, "00000001");
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
    const std::string settings = readWholeFile(dir.file("00000001/.settings"));
    // rfind with position 0 only matches at the start, so the record must begin with CREATED_TIME.
    EXPECT_EQ(settings.rfind("CREATED_TIME=", 0), 0u);
    EXPECT_NE(settings.find("\nUPDATED_TIME="), std::string::npos);

    UpdaterStoreItem again = store.AddDevice("00000001");
    // Adding an existing module by name leaves its record byte for byte as it was, timestamps
    // included, and makes no second entry.
    EXPECT_EQ(readWholeFile(dir.file("00000001/.settings")), settings);
    EXPECT_EQ(again.settings.entries, item.settings.entries);
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"00000001"});
}

TEST(StoreDevices, FindDeviceFillsTheItem) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem written = store.AddDevice(0xDEADDEADu);
    written.settings.Add("LATEST_DOWNLOAD", "12.trel");
    // The record is saved to disk, so the FindDevice below reads it from the file rather than from
    // this item.
    written.settings.Save(nullptr);

    UpdaterStoreItem found;
    // A default item is invalid with kind NONE until FindDevice fills it.
    EXPECT_FALSE(found.IsValid());
    EXPECT_EQ(found.kind, STORE_ITEM_NONE);
    ASSERT_TRUE(store.FindDevice(0xDEADDEADu, &found));
    EXPECT_TRUE(found.IsValid());
    EXPECT_EQ(found.basePath, dir.path());
    EXPECT_EQ(found.name, "DEADDEAD");
    EXPECT_EQ(found.kind, STORE_ITEM_DIRECTORY);
    // The stored value is "12.trel"; the test expects GetInt to give 12 from it.
    EXPECT_EQ(found.settings.GetInt("LATEST_DOWNLOAD", 0), 12);
    // A null item pointer still answers whether the module exists.
    EXPECT_TRUE(store.FindDevice("DEADDEAD", nullptr));
    // 0x0000DEAD is named "0000DEAD", which is not the module added above.
    EXPECT_FALSE(store.FindDevice(0x0000DEADu, nullptr));
}

// Only an entry of exactly the serial's name is the module: neither a root whose own path
// holds the serial, nor entries whose names merely contain it.
TEST(StoreDevices, FindDeviceMatchesWholeNamesOnly) {
    TempDir dir;
    const std::string root = dir.file("DEADDEAD-backup/updater");
    UpdaterStore store(root.c_str());
    store.AddDevice(1u);
    writeWholeFile(root + "/DEADDEAD.bak", "x");
    ASSERT_EQ(mkdir((root + "/XDEADDEAD").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/DEADDEAD0").c_str(), 0755), 0);

    UpdaterStoreItem found;
    // The root's path holds "DEADDEAD", and DEADDEAD.bak, XDEADDEAD and DEADDEAD0 contain it, yet
    // none is a match.
    EXPECT_FALSE(store.FindDevice(0xDEADDEADu, &found));
    // A failed lookup leaves the item unfilled.
    EXPECT_FALSE(found.IsValid());
    // "updater" is the root's own name, not an entry inside it.
    EXPECT_FALSE(store.FindDevice("updater", nullptr));
    EXPECT_FALSE(store.FindDevice("0000000", nullptr));

    store.AddDevice(0xDEADDEADu);
    ASSERT_TRUE(store.FindDevice(0xDEADDEADu, &found));
    EXPECT_EQ(found.name, "DEADDEAD");
    EXPECT_EQ(found.kind, STORE_ITEM_DIRECTORY);
}

TEST(StoreDevices, MissingRootFindsNothing) {
    TempDir dir;
    UpdaterStore store(dir.file("root").c_str());
    // The root is removed after the store is built. The lookups then report no module, and
    // FindLocalBuilds still succeeds with an empty list.
    ASSERT_EQ(rmdir(dir.file("root").c_str()), 0);
    EXPECT_FALSE(store.FindDevice(1u, nullptr));
    std::vector<UpdaterStoreItem> builds;
    EXPECT_TRUE(store.FindLocalBuilds(1u, builds));
    EXPECT_TRUE(builds.empty());
}

TEST(StoreItems, FileExistsMatchesWholeNames) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem item = store.AddDevice(7u);
    writeWholeFile(dir.file("00000007/1234.trel"), "x");
    EXPECT_TRUE(item.FileExists("1234.trel"));
    EXPECT_TRUE(item.FileExists(".settings"));
    EXPECT_FALSE(item.FileExists("234.trel"));
    EXPECT_FALSE(item.FileExists("1234"));
    // The module's own name is not an entry within it.
    EXPECT_FALSE(item.FileExists("00000007"));
}

TEST(StoreItems, FindLocalBuildsListsEntriesButNoDotFiles) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    // One default item is placed first to show that FindLocalBuilds appends rather than clearing
    // the vector.
    std::vector<UpdaterStoreItem> builds(1);

    EXPECT_TRUE(store.FindLocalBuilds(5u, builds));
    // With no module yet, the call succeeds and adds nothing.
    EXPECT_EQ(builds.size(), 1u);

    store.AddDevice(5u);
    const std::string module = dir.file("00000005");
    writeWholeFile(module + "/10.trel", "a");
    writeWholeFile(module + "/11.trel", "b");
    writeWholeFile(module + "/.hidden", "c");
    ASSERT_EQ(mkdir((module + "/old").c_str(), 0755), 0);

    EXPECT_TRUE(store.FindLocalBuilds(5u, builds));
    // One prior item plus 10.trel, 11.trel and old makes 4. .hidden and .settings are skipped as
    // dot files.
    ASSERT_EQ(builds.size(), 4u);
    std::vector<std::pair<std::string, store_item_t>> listed;
    for (size_t i = 1; i < builds.size(); ++i) {
        EXPECT_TRUE(builds[i].IsValid());
        EXPECT_EQ(builds[i].basePath, module);
        listed.emplace_back(builds[i].name, builds[i].kind);
    }
    // Sorted because the directory's listing order is not fixed.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, store_item_t>>{
                          {"10.trel", STORE_ITEM_FILE}, {"11.trel", STORE_ITEM_FILE}, {"old", STORE_ITEM_DIRECTORY}}));
    // A listed subdirectory gets its own settings file; a file entry cannot have one.
    EXPECT_TRUE(namesIn(module + "/old").count(".settings"));
    EXPECT_FALSE(isDirectory(module + "/10.trel"));
}

TEST(StoreItems, BuildPathJoinsEveryPart) {
    // An empty part still adds its separator. The trailing nullptr ends the list of parts.
    EXPECT_EQ(BuildPath("a", "", "b", nullptr), "a//b");
    EXPECT_EQ(BuildPath("a", nullptr), "a");
    EXPECT_EQ(BuildPath("/root", "00000001", ".settings", nullptr), "/root/00000001/.settings");
}

TEST(StoreFiles, PlacedFileCreatesAndReplacesWhole) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem item = store.AddDevice(9u);
    const std::string module = dir.file("00000009");

    // Null data with a nonzero length gives aErrNotFound and creates nothing.
    EXPECT_EQ(placeFile(item, "12.trel", nullptr, 4), aErrNotFound);
    EXPECT_FALSE(item.FileExists("12.trel"));

    const uint8_t first[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(placeFile(item, "12.trel", first, sizeof first), aErrNone);
    EXPECT_EQ(readWholeFile(module + "/12.trel"), std::string("\1\2\3\4\5"));
    // A hard link to the first file's inode: if the second placement rewrote that inode, .before
    // would change too.
    ASSERT_EQ(link((module + "/12.trel").c_str(), (module + "/.before").c_str()), 0);

    const uint8_t second[] = {9, 9};
    ASSERT_EQ(placeFile(item, "12.trel", second, sizeof second), aErrNone);
    // "\11" is octal for 9, the bytes of `second`.
    EXPECT_EQ(readWholeFile(module + "/12.trel"), std::string("\11\11"));
    // Renamed into place, not rewritten in place; nothing else is left in the directory.
    EXPECT_EQ(readWholeFile(module + "/.before"), std::string("\1\2\3\4\5"));
    // Only the extra link, the record, its lock file and the placed file remain; no temporary is
    // left behind.
    EXPECT_EQ(namesIn(module), (std::set<std::string>{".before", ".settings", ".settings.lock", "12.trel"}));
}

TEST(StoreFiles, FailedPlacementLeavesNoFile) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem item = store.AddDevice(9u);
    const std::string module = dir.file("00000009");
    const uint8_t data[] = {1, 2, 3};

    ASSERT_EQ(mkdir((module + "/13.trel").c_str(), 0755), 0);
    // A non-empty directory at the target name makes the rename fail.
    ASSERT_EQ(mkdir((module + "/13.trel/x").c_str(), 0755), 0);
    EXPECT_NE(placeFile(item, "13.trel", data, sizeof data), aErrNone);
    EXPECT_TRUE(isDirectory(module + "/13.trel"));
    // The failed placement leaves no temporary beside the directory it could not replace.
    EXPECT_EQ(namesIn(module), (std::set<std::string>{".settings", ".settings.lock", "13.trel"}));

    std::filesystem::remove_all(module);
    EXPECT_EQ(placeFile(item, "14.trel", data, sizeof data), aErrNotFound);
    // With the module directory gone, placement reports aErrNotFound and does not recreate it.
    EXPECT_FALSE(isDirectory(module));
}

// A file size limit stops the write midway, as a full disk would (the ignored SIGXFSZ turns
// the signal into a failing write); the limit holds in a child process of its own.
TEST(StoreFiles, WriteThatRunsOutOfSpaceKeepsTheOldFile) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem item = store.AddDevice(9u);
    const std::string module = dir.file("00000009");
    writeWholeFile(module + "/15.trel", "old");

    // The lambda runs in a child, so the file size limit never applies to this process. The
    // distinct return codes name the step that failed.
    const int result = testsupport::runForked([&] {
        signal(SIGXFSZ, SIG_IGN);
        // 65536 bytes is below the 100000 written below, so each write stops partway.
        const struct rlimit limit = {65536, 65536};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        const std::vector<uint8_t> data(100000, 0x5A);
        if (placeFile(item, "15.trel", data.data(), data.size()) != aErrIO) return 11;
        // A name with no old file fails the same way and leaves no partial file.
        if (placeFile(item, "16.trel", data.data(), data.size()) != aErrIO) return 12;
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(readWholeFile(module + "/15.trel"), "old");
    EXPECT_EQ(namesIn(module), (std::set<std::string>{".settings", ".settings.lock", "15.trel"}));
}

// Writers of one file at the same time each write under a temporary name of their own: every
// write succeeds, the file ends as one of them wrote it whole, and nothing else is left.
TEST(StoreFiles, WritersOfOneFileAtOnceNeverShareATemporary) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    const std::string module = dir.file("00000009");
    store.AddDevice(9u);
    const std::vector<std::vector<uint8_t>> contents = {std::vector<uint8_t>(20000, 0x11),
                                                        std::vector<uint8_t>(30000, 0x22)};
    std::vector<int> failures(contents.size(), 0);
    std::vector<std::thread> writers;
    for (size_t w = 0; w < contents.size(); ++w) {
        writers.emplace_back([&, w] {
            // Each thread opens its own item over the same module, so the only shared state is
            // what is on disk.
            UpdaterStoreItem item(dir.path().c_str(), "00000009", STORE_ITEM_DIRECTORY);
            // Two hundred rounds each make overlapping placements likely.
            for (int round = 0; round < 200; ++round)
                if (placeFile(item, "20.trel", contents[w].data(), contents[w].size()) != aErrNone) ++failures[w];
        });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(failures, std::vector<int>(contents.size(), 0));
    const std::string written = readWholeFile(module + "/20.trel");
    // The two contents differ in both size and byte, so any mix of the two fails this check.
    EXPECT_TRUE(written == std::string(20000, '\x11') || written == std::string(30000, '\x22'));
    EXPECT_EQ(namesIn(module), (std::set<std::string>{".settings", ".settings.lock", "20.trel"}));
}

TEST(StoreFiles, ReadTrelFile) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem item = store.AddDevice(0x11u);
    const std::string module = dir.file("00000011");
    buildTrel(module + "/5.trel", {"--info", "5", "2.0.1", "00000011", "Quillet", "--firmware-block", "0:CAFEF00D"});
    // The magic is set and a firmware block is given, but there is no info block, unlike 5.trel.
    buildTrel(module + "/6.trel", {"--magic", "TREL", "--firmware-block", "0:CAFEF00D"});
    // Only compressed data is given.
    buildTrel(module + "/7.trel", {"--zlib-data", "0102030405060708"});

    TrelFile file = item.ReadTrelFile("5.trel");
    EXPECT_EQ(file.path, module + "/5.trel");
    EXPECT_EQ(file.GetVersion(), "2.0.1");
    ASSERT_EQ(file.FindBlocks(TrelFile::BLOCK_FIRMWARE).size(), 1u);
    // The test expects 0xCA at offset 4 of the firmware block's data.
    EXPECT_EQ(file.FindBlocks(TrelFile::BLOCK_FIRMWARE)[0].data[4], 0xCA);

    // A file without the info block and a missing file give the same "Invalid trel" message with
    // the path; bad compressed data has its own message.
    const struct {
        const char* name;
        std::string message;
    } failures[] = {
        {"6.trel", "Invalid trel " + module + "/6.trel"},
        {"missing.trel", "Invalid trel " + module + "/missing.trel"},
        {"7.trel", "Failed to load trel data"},
    };
    for (const auto& f : failures) {
        try {
            item.ReadTrelFile(f.name);
            // Reached only if ReadTrelFile returned instead of throwing.
            ADD_FAILURE() << f.name << " loaded";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), f.message);
        }
    }
}
