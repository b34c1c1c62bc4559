/*
 * Keeps a directory tree for the updater: a root made on construction, one subdirectory per module
 * named by its serial as eight upper-case hexadecimal digits, and the files inside that
 * subdirectory. Lookups walk one directory with aDirectory_List and a callback, passing a small
 * state struct through the void pointer. The callback returns false to stop at a match and true to
 * keep listing. Each UpdaterStoreItem built from a directory, name and kind loads that entry's
 * settings file, so every found or added entry reads it. Staging, cleanup of leftover firmware
 * copies and trel reading all work on paths under basePath/name made with BuildPath.
 */
#include "UpdaterStore.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "ReplaceFile.h"
#include "aDirectory.h"

namespace {

// State shared between a finder and _find_item: needle is the exact entry name sought, found
// reports a match, and item, when non-null, receives the matching entry.
struct result_t {
    bool found = false;
    std::string needle;
    UpdaterStoreItem* item = nullptr;
};

// Gives eight upper-case hexadecimal digits with leading zeros, e.g. 0x1A2B gives "00001A2B"; any
// uint32_t fits the nine-byte buffer with its terminator.
std::string serialText(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// An existing directory is accepted as is, and an existing non-directory throws rather than being
// replaced. When stat fails the path is treated as missing, and aDirectory_Ensure creates it with
// mode 0755; a failure there throws with the aErr code in the message.
void _ensure_directory(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
            return;
        }
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    }
    const aErr err = aDirectory_Ensure(path.c_str(), 0755);
    if (err != aErrNone) {
        throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " + std::to_string(err));
    }
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

// Splits a listed entry's full path at its last separator.
void splitEntry(const char* fullPath, std::string* directory, std::string* entryName) {
    const std::string full(fullPath);
    // "/root/0000ABCD" gives directory "/root" and name "0000ABCD"; with no slash the whole text
    // is the name and the directory is empty.
    const size_t slash = full.rfind('/');
    *directory = slash == std::string::npos ? std::string() : full.substr(0, slash);
    *entryName = slash == std::string::npos ? full : full.substr(slash + 1);
}

// Only isDirectory equal to 1 counts as a directory; any other value is reported as a file.
store_item_t kindOf(const aDirectoryListData* entry) {
    return entry->isDirectory == 1 ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
}

// Matches the entry's own name, never the directories above it: the storage root's path may
// contain the text searched for, and DEADDEAD.bak is not module DEADDEAD.
bool _find_item(const aDirectoryListData* entry, void* ref) {
    result_t* result = static_cast<result_t*>(ref);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             static_cast<int>(entry->isDirectory), static_cast<int>(entry->size), result->needle.c_str());
    std::string directory;
    std::string entryName;
    splitEntry(entry->path, &directory, &entryName);
    // Returning true lets the listing go on past ".", ".." and every name that differs from the
    // needle.
    if (entryName == "." || entryName == ".." || entryName != result->needle) return true;
    result->found = true;
    // With a null item only presence is reported; otherwise the item is built from the split
    // directory, which loads that entry's settings.
    if (result->item) {
        *result->item = UpdaterStoreItem(directory.c_str(), entryName.c_str(), kindOf(entry));
    }
    // False ends the listing at the first match, so a later entry of the same name is never
    // reached.
    return false;
}

// directory becomes each listed item's basePath; items is the caller's vector that entries are
// appended to.
struct listing_t {
    std::string directory;
    std::vector<UpdaterStoreItem>* items;
};

// The name CreateFileBeside gives a temporary copy of a firmware file: "." + "<build>.trel"
// + ".tmp." + 16 lower-case hexadecimal digits.
bool isFirmwareCopyName(const std::string& name) {
    const std::string marker = ".trel.tmp.";
    const size_t at = name.find(marker);
    // at < 2 requires at least one digit between the leading '.' and the marker. For example
    // ".1234.trel.tmp.0123456789abcdef" passes, while ".trel.tmp.0123456789abcdef" fails because
    // the marker sits at 0.
    if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at < 2) return false;
    for (size_t i = 1; i < at; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    const std::string suffix = name.substr(at + marker.size());
    // The suffix must be exactly 16 characters, and upper-case hexadecimal is rejected below.
    if (suffix.size() != 16) return false;
    for (const char c : suffix)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool _collect_firmware_copies(const aDirectoryListData* entry, void* ref) {
    std::string directory;
    std::string entryName;
    splitEntry(entry->path, &directory, &entryName);
    // Only files count, so a directory with such a name is kept. The full path is stored so that
    // unlink can use it as it is.
    if (entry->isDirectory == 0 && isFirmwareCopyName(entryName))
        static_cast<std::vector<std::string>*>(ref)->push_back(entry->path);
    // Always true, so the whole directory is scanned.
    return true;
}

bool _find_items(const aDirectoryListData* entry, void* ref) {
    listing_t* listing = static_cast<listing_t*>(ref);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path, static_cast<int>(entry->isDirectory),
             static_cast<int>(entry->size));
    std::string directory;
    std::string entryName;
    splitEntry(entry->path, &directory, &entryName);
    // Names beginning with "." are skipped, which covers ".", ".." and the firmware copies matched
    // above.
    if (entryName.empty() || entryName[0] == '.') return true;
    // listing->directory, not the split directory, becomes the item's basePath.
    listing->items->push_back(UpdaterStoreItem(listing->directory.c_str(), entryName.c_str(), kindOf(entry)));
    return true;
}

}  // namespace

// Appends "/" and each part until the null pointer, with no separator merging: BuildPath("/a/",
// "b", nullptr) gives "/a//b". Without the closing null pointer, va_arg would read past the
// arguments.
std::string BuildPath(const char* first, ...) {
    std::string path(first);
    va_list parts;
    va_start(parts, first);
    for (const char* part = va_arg(parts, const char*); part; part = va_arg(parts, const char*)) {
        path += "/";
        path += part;
    }
    va_end(parts);
    return path;
}

// Throws before the store is usable when the root cannot be made or is a file.
UpdaterStore::UpdaterStore(const char* path) : basePath(path) {
    _ensure_directory(basePath);
}

const char* UpdaterStore::BasePath() const {
    return basePath.c_str();
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) {
    return AddDevice(serialText(serial).c_str());
}

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
    // name becomes one path component under the root; constructing the returned item loads its
    // settings.
    _ensure_directory(BuildPath(basePath.c_str(), name, nullptr));
    return UpdaterStoreItem(basePath.c_str(), name, STORE_ITEM_DIRECTORY);
}

// A null name returns false without listing. Only the root is listed, the whole name must match,
// and a file of that name counts as found too.
bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* out) {
    if (!name) return false;
    result_t result;
    result.needle = name;
    result.item = out;
    aDirectory_List(basePath.c_str(), _find_item, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found", name);
    return result.found;
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* out) {
    return FindDevice(serialText(serial).c_str(), out);
}

// Lookup and creation are separate steps; when the lookup misses, AddDevice makes the directory.
UpdaterStoreItem UpdaterStore::FindOrAddDevice(uint32_t serial) {
    UpdaterStoreItem item;
    if (FindDevice(serial, &item)) return item;
    Log::log(DEBUG_APP, "Could not find device in our update history.\n");
    return AddDevice(serial);
}

// An unknown module returns true with out unchanged; out is appended to, never cleared, and the
// listing's own result is not checked.
bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& out) {
    UpdaterStoreItem item;
    if (!FindDevice(serial, &item)) return true;
    listing_t listing;
    listing.directory = BuildPath(item.basePath.c_str(), item.name.c_str(), nullptr);
    listing.items = &out;
    aDirectory_List(listing.directory.c_str(), _find_items, &listing);
    return true;
}

// Empty paths make IsValid false; no settings are loaded.
UpdaterStoreItem::UpdaterStoreItem() : kind(STORE_ITEM_NONE) {}

UpdaterStoreItem::UpdaterStoreItem(const char* directory, const char* entryName, store_item_t entryKind)
    : basePath(directory), name(entryName), kind(entryKind) {
    // Every item built this way reads or creates the entry's settings file as it is constructed.
    settings.Load(SettingsPath().c_str());
}

bool UpdaterStoreItem::IsValid() const {
    return !basePath.empty() && !name.empty();
}

bool UpdaterStoreItem::FileExists(const char* fileName) {
    if (!fileName) return false;
    result_t result;
    result.needle = fileName;
    // Lists the entry's own directory and matches the exact name, of either kind.
    aDirectory_List(BuildPath(basePath.c_str(), name.c_str(), nullptr).c_str(), _find_item, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found", fileName);
    return result.found;
}

aErr UpdaterStoreItem::StageFile(const char* fileName, const uint8_t* data, size_t length, std::string& stagedPath,
                                 std::string& finalPath) {
    // Null data or a null name returns aErrNotFound with stagedPath and finalPath untouched.
    if (!data || !fileName) return aErrNotFound;
    finalPath = BuildPath(basePath.c_str(), name.c_str(), fileName, nullptr);
    return StageFileBeside(finalPath, data, length, stagedPath);
}

void UpdaterStoreItem::RemoveAbandonedFirmwareCopies() {
    std::vector<std::string> copies;
    // All copies are collected first and then unlinked, so the directory is not changed while it
    // is being listed.
    aDirectory_List(BuildPath(basePath.c_str(), name.c_str(), nullptr).c_str(), _collect_firmware_copies, &copies);
    for (const std::string& copy : copies) {
        // A failed unlink is only logged, and the remaining copies are still tried.
        const bool removed = unlink(copy.c_str()) == 0;
        Log::log(DEBUG_Updater, "UpdaterStore: %s the copy [%s] an ended writer left.\n",
                 removed ? "Removed" : "Could not remove", copy.c_str());
    }
}

std::string UpdaterStoreItem::SettingsPath() const {
    return BuildPath(basePath.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
}

TrelFile UpdaterStoreItem::ReadTrelFile(const char* fileName) {
    const std::string path = BuildPath(basePath.c_str(), name.c_str(), fileName, nullptr);
    // The file is checked before a TrelFile is constructed from it, so an invalid file throws
    // here.
    if (!TrelFile::VerifyFile(path.c_str())) throw std::runtime_error("Invalid trel " + path);
    return TrelFile(path.c_str());
}
