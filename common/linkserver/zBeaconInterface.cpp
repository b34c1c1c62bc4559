/*
 * Guards czmq's process-wide beacon interface setting with one mutex. The setAndLock,
 * backupSetAndLock and get…AndLock calls take the lock and return holding it. unlock and
 * restoreAndUnlock release it only on the thread that took it; restoreAndUnlock first puts back
 * the value saved by backupSetAndLock. Accepted values are empty, "*", or a dotted IPv4 address.
 * The mutex is not recursive, so a thread holding it must not lock again.
 */
#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <czmq.h>

#include "aCzmqSetup.h"
#include "aTrace.h"

namespace {

const uint32_t TRACE_LOCK = 0x200;
// Capacity reserved for the saved interface text.
const size_t BACKUP_CAPACITY = 100;

std::mutex _interfaceLock;
// The thread holding _interfaceLock, so an unlock by a thread that never took it is
// refused instead of releasing someone else's lock.
std::atomic<std::thread::id> _lockOwner{};
// Interface saved by backupSetAndLock; written and restored under the lock, but
// zBeaconInterface_getBackup reads it without taking it.
std::string _backupInterface;

// inet_pton returns 1 only for a valid dotted IPv4 address.
bool _isValidIpAddress(const char* value) {
    struct in_addr address = {};
    return inet_pton(AF_INET, value, &address) == 1;
}

bool _isValidBeaconConfig(const char* value) {
    // A null value is refused; empty and "*" pass without address parsing.
    return value && (value[0] == '\0' || strcmp(value, "*") == 0 || _isValidIpAddress(value));
}

// Reserves once, so later assignments up to that length need no allocation.
void _configureBackup() {
    if (_backupInterface.capacity() < BACKUP_CAPACITY) {
        aTrace(TRACE_LOCK, "%s Reserving memory for _backupInterface\n", "_configureBackup");
        _backupInterface.reserve(BACKUP_CAPACITY);
    }
}

void _lock(const char* name) {
    aTrace(TRACE_LOCK, "%s PRE-LOCK\n", name);
    _interfaceLock.lock();
    // The owner is recorded only after the mutex is held.
    _lockOwner = std::this_thread::get_id();
    aTrace(TRACE_LOCK, "%s LOCKED\n", name);
}

bool _heldByCaller() {
    return _lockOwner.load() == std::this_thread::get_id();
}

void _release() {
    // Cleared before unlocking, so it cannot overwrite the id of the next thread to take the lock.
    _lockOwner = std::thread::id();
    _interfaceLock.unlock();
}

void _setInterface(const char* value) {
    // Sets the library up first, so a later set-up cannot replace the value.
    aCzmqSetup_Once();
    zsys_set_interface(value);
}

}  // namespace

bool zBeaconInterface_isValid(const char* value) {
    return _isValidBeaconConfig(value);
}

bool zBeaconInterface_setAndLock(const char* value) {
    if (!_isValidBeaconConfig(value)) return false;
    _lock("zBeaconInterface_setAndLock");
    _setInterface(value);
    return true;
}

void zBeaconInterface_unlock() {
    // A call from a thread that does not hold the lock does nothing.
    if (!_heldByCaller()) return;
    aTrace(TRACE_LOCK, "%s: UNLOCKING\n", "zBeaconInterface_unlock");
    _release();
}

bool zBeaconInterface_backupSetAndLock(const char* value) {
    if (!_isValidBeaconConfig(value)) return false;
    _lock("zBeaconInterface_backupSetAndLock");
    _configureBackup();
    // Saves the current interface before replacing it.
    _backupInterface = zsys_interface();
    _setInterface(value);
    return true;
}

void zBeaconInterface_restoreAndUnlock() {
    if (!_heldByCaller()) return;
    _configureBackup();
    _setInterface(_backupInterface.c_str());
    aTrace(TRACE_LOCK, "%s UNLOCKING\n", "zBeaconInterface_restoreAndUnlock");
    _release();
}

std::string zBeaconInterface_get() {
    return zsys_interface();
}

// Returns with the lock held; the caller must unlock.
std::string zBeaconInterface_getAndLock() {
    _lock("zBeaconInterface_getAndLock");
    return zsys_interface();
}

std::string zBeaconInterface_getBackup() {
    return _backupInterface;
}

std::string zBeaconInterface_getBackupAndLock() {
    _lock("zBeaconInterface_getBackupAndLock");
    _configureBackup();
    return _backupInterface;
}
