// Module enumeration on Linux: the USB bus through libusb, and Ethernet modules
// through the multicast query.
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libusb.h>

#include "aDiscoveryReply.h"
#include "aPoll.h"
#include "aTime.h"
#include "aUsbScan.h"
#include "discover.h"

namespace {

const char* const DISCOVERY_GROUP = "232.2.2.2";
const uint16_t DISCOVERY_REQUEST_PORT = 9888;
const uint16_t DISCOVERY_REPLY_PORT = 9889;
// Bytes in both the query and the reply; a longer reply is cut to this size when received.
const size_t DISCOVERY_DATAGRAM = 16;
// Silence after the latest reply, in milliseconds, that ends a TCP/IP enumeration.
const int REPLY_WAIT_MS = 2000;
// However many datagrams keep arriving, an enumeration ends after this long.
const uint64_t ENUMERATION_LIMIT_MS = 10000;
// The count is 8 bits: an enumeration ends once it has counted that many modules, so
// what a caller keeps of one enumeration stays bounded whatever the network sends.
const uint8_t COUNT_LIMIT = UINT8_MAX;
const size_t SERIAL_BUFFER = 32;
// The model a reply gets when it is too short to carry one.
const uint8_t MODEL_UNSET = 0xFF;

// Counts a module the callback kept; false once the count is full.
bool sCount(bool found, uint8_t& count) {
    // With count at 254, a kept module makes it 255 and the call returns false, which ends the
    // enumeration.
    if (found && count < COUNT_LIMIT) ++count;
    return count < COUNT_LIMIT;
}

// The serial number is repeated in ipAddress, and setting port clears the first four bytes of the
// port union.
void sCopyToUSBLinkspec(linkSpec* spec, uint32_t serialNumber, uint16_t productId) {
    spec->serialNumber = serialNumber;
    spec->moduleAddress = 0;
    spec->routerAddress = 0;
    spec->routerSerialNumber = 0;
    // Only the low byte of the USB product id becomes the model; for example, 0x0113 gives 0x13.
    spec->model = productId & 0xFF;
    spec->ipAddress = serialNumber;
    spec->port = 0;
}

// A device that cannot be opened still shows its serial string in sysfs, readable by all.
bool sReadSysfsNumber(const char* directory, const char* attribute, unsigned long* value) {
    char path[512];
    snprintf(path, sizeof path, "/sys/bus/usb/devices/%s/%s", directory, attribute);
    FILE* file = fopen(path, "r");
    if (!file) return false;
    // True only when the attribute starts with a decimal number.
    const bool read = fscanf(file, "%lu", value) == 1;
    fclose(file);
    return read;
}

// Finds the sysfs device directory whose busnum and devnum match, then parses its serial
// attribute; false when no directory matches or the serial text does not parse.
bool sSysfsSerial(uint8_t bus, uint8_t address, uint32_t* serialNumber) {
    DIR* devices = opendir("/sys/bus/usb/devices");
    if (!devices) return false;
    bool found = false;
    while (struct dirent* entry = readdir(devices)) {
        if (entry->d_name[0] == '.') continue;
        unsigned long busnum = 0, devnum = 0;
        // busnum is compared before devnum is read, so most directories cost one file read.
        if (!sReadSysfsNumber(entry->d_name, "busnum", &busnum) || busnum != bus ||
            !sReadSysfsNumber(entry->d_name, "devnum", &devnum) || devnum != address)
            continue;
        char path[512];
        snprintf(path, sizeof path, "/sys/bus/usb/devices/%s/serial", entry->d_name);
        FILE* file = fopen(path, "r");
        // The first matching directory ends the search, whether or not its serial can be read.
        if (!file) break;
        char text[SERIAL_BUFFER] = {};
        if (fgets(text, sizeof text, file)) {
            // Strips the line ending, so only the serial text reaches the parser.
            text[strcspn(text, "\r\n")] = '\0';
            found = aDiscovery_ReadSerialText(reinterpret_cast<const unsigned char*>(text),
                                              static_cast<int>(strlen(text)), serialNumber);
        }
        fclose(file);
        break;
    }
    closedir(devices);
    return found;
}

// Maps libusb's open errors onto the three aErr values the unopened record allows; any other error
// becomes aErrIO.
aErr sOpenError(int libusbError) {
    switch (libusbError) {
    case LIBUSB_ERROR_ACCESS:
        return aErrPermission;
    case LIBUSB_ERROR_BUSY:
        return aErrBusy;
    default:
        return aErrIO;
    }
}

// One UDP socket sending the query through one interface.
bool sTCPIPMultiCast(uint32_t interfaceAddress) {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return false;
    const int reuse = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    struct in_addr outgoing = {};
    outgoing.s_addr = interfaceAddress;
    // The query leaves through the interface with this address rather than the routing default.
    setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing);
    struct sockaddr_in group = {};
    group.sin_family = AF_INET;
    group.sin_port = htons(DISCOVERY_REQUEST_PORT);
    inet_pton(AF_INET, DISCOVERY_GROUP, &group.sin_addr);
    uint8_t request[DISCOVERY_DATAGRAM] = {1};
    const bool sent = sendto(sock, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group), sizeof group) ==
                      static_cast<ssize_t>(sizeof request);
    close(sock);
    return sent;
}

// Sends the query through every IPv4 interface but loopback; the default interface
// when the list cannot be had.
bool sSendRequests() {
    struct ifaddrs* interfaces = nullptr;
    // Without an interface list, one query goes out with INADDR_ANY and the kernel picks the
    // interface.
    if (getifaddrs(&interfaces) != 0) return sTCPIPMultiCast(htonl(INADDR_ANY));
    bool sent = false;
    for (struct ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        // Loopback and unset addresses are skipped; the result is true when any interface sent, so
        // a host with only loopback sends nothing and finds no module.
        if (address == htonl(INADDR_ANY) || address == htonl(INADDR_LOOPBACK)) continue;
        if (sTCPIPMultiCast(address)) sent = true;
    }
    freeifaddrs(interfaces);
    return sent;
}

int sTCPIPSetupListener() {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return -1;
    const int reuse = 1;
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(DISCOVERY_REPLY_PORT);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // The option is set before bind, so a second listener with the same option can share the reply
    // port.
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

}  // namespace

// Turns one reply into a TCP/IP record: serial from bytes 4 to 7 low byte first, module and router
// address from byte 1, port from bytes 2 and 3 low byte first, model from byte 12, and the
// sender's address as ipAddress.
void aDiscovery_ReadTCPIPReply(const uint8_t* datagram, size_t length, uint32_t sourceAddress, linkSpec* spec) {
    // A fresh buffer for every datagram, so a short reply never inherits the previous
    // module's fields; bytes past the reply's 16 are not part of it.
    uint8_t reply[DISCOVERY_DATAGRAM] = {};
    reply[12] = MODEL_UNSET;
    memcpy(reply, datagram, length < sizeof reply ? length : sizeof reply);
    uint32_t serialNumber = 0;
    // Bytes 4C 5B 00 00 at offsets 4 to 7 give serial 0x00005B4C.
    for (int i = 3; i >= 0; --i) serialNumber = serialNumber << 8 | reply[4 + i];
    spec->serialNumber = serialNumber;
    spec->moduleAddress = reply[1];
    spec->routerAddress = reply[1];
    spec->routerSerialNumber = serialNumber;
    spec->model = reply[12];
    spec->ipAddress = sourceAddress;
    // Bytes 0x10 and 0x27 at offsets 2 and 3 give port 0x2710.
    spec->port = static_cast<uint32_t>(reply[2] | reply[3] << 8);
}

namespace {

// State carried between devices: the caller's callback and ref, and the modules kept so far.
struct USBEnumeration {
    aDiscoveryCallback callback;
    void* ref;
    uint8_t count;
};

// Builds a temporary record for each listed module, hands it to the callback and frees it, so the
// callback must copy what it keeps; a failed allocation skips the module.
aUsbScanStep sListModule(libusb_device_handle*, const libusb_device_descriptor* descriptor, const char*,
                         uint32_t serialNumber, void* ref) {
    auto* enumeration = static_cast<USBEnumeration*>(ref);
    linkSpec* spec = aLinkSpec_Create(USB);
    if (!spec) return aUSBSCAN_NEXT;
    sCopyToUSBLinkspec(spec, serialNumber, descriptor->idProduct);
    bool found = false;
    bool goOn = enumeration->callback(spec, &found, enumeration->ref);
    // The count is updated even when the callback asked to stop, so a module kept in the last call
    // is still counted.
    goOn = sCount(found, enumeration->count) && goOn;
    aLinkSpec_Destroy(&spec);
    return goOn ? aUSBSCAN_NEXT : aUSBSCAN_STOP;
}

struct UnopenedEnumeration {
    aDiscoveryUnopenedCallback callback;
    void* ref;
    uint8_t count;
};

// Opens each device only to test it; a device that opens is closed again and is neither reported
// nor counted.
bool sListUnopened(libusb_device* device, void* ref) {
    auto* enumeration = static_cast<UnopenedEnumeration*>(ref);
    libusb_device_handle* handle = nullptr;
    const int opened = libusb_open(device, &handle);
    if (opened == 0) {
        libusb_close(handle);
        return true;
    }
    aDiscoveryUnopened module = {};
    module.bus = libusb_get_bus_number(device);
    module.address = libusb_get_device_address(device);
    // When sysfs yields no serial, serialNumber keeps the zero from the initialisation above.
    sSysfsSerial(module.bus, module.address, &module.serialNumber);
    module.error = sOpenError(opened);
    module.reason = libusb_strerror(static_cast<libusb_error>(opened));
    const bool goOn = enumeration->callback(&module, enumeration->ref);
    // Every reported module is counted, whatever the callback answers.
    return sCount(true, enumeration->count) && goOn;
}

}  // namespace

uint8_t aDiscovery_EnumerateUSB(aDiscoveryCallback callback, void* ref) {
    USBEnumeration enumeration{callback, ref, 0};
    aUsbScan_Modules(sListModule, &enumeration);
    return enumeration.count;
}

uint8_t aDiscovery_EnumerateUnopenedUSB(aDiscoveryUnopenedCallback callback, void* ref) {
    UnopenedEnumeration enumeration{callback, ref, 0};
    aUsbScan_Devices(sListUnopened, &enumeration);
    return enumeration.count;
}

uint8_t aDiscovery_EnumerateTCPIP(aDiscoveryCallback callback, void* ref) {
    const int listener = sTCPIPSetupListener();
    // Without a listener no reply could be read, so no query is sent and the result is 0.
    if (listener < 0) return 0;
    uint8_t count = 0;
    if (sSendRequests()) {
        // The overall deadline is fixed once, before the first wait.
        const uint64_t limit = aTime_GetMonotonicMS() + ENUMERATION_LIMIT_MS;
        bool goOn = true;
        while (goOn) {
            const uint64_t now = aTime_GetMonotonicMS();
            if (now >= limit) break;
            // Each wait ends at whichever comes first, 2 s from now or the overall deadline; for
            // example, 9 s in, the wait is capped at 1 s.
            const uint64_t quiet = now + static_cast<uint64_t>(REPLY_WAIT_MS);
            struct pollfd ready = {listener, POLLIN, 0};
            // A result of zero or less, a timeout or a failure, ends the enumeration.
            if (aPoll_Until(&ready, 1, quiet < limit ? quiet : limit) <= 0) break;
            uint8_t reply[DISCOVERY_DATAGRAM];
            struct sockaddr_in source = {};
            socklen_t sourceLength = sizeof source;
            const ssize_t received =
                recvfrom(listener, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&source), &sourceLength);
            if (received < 0) break;
            linkSpec* spec = aLinkSpec_Create(TCPIP);
            // The datagram has already been read, so a failed allocation drops only that reply.
            if (!spec) continue;
            aDiscovery_ReadTCPIPReply(reply, static_cast<size_t>(received), source.sin_addr.s_addr, spec);
            bool found = false;
            goOn = callback(spec, &found, ref);
            goOn = sCount(found, count) && goOn;
            aLinkSpec_Destroy(&spec);
        }
    }
    close(listener);
    return count;
}
