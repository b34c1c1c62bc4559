// The simulated module's loader on command 0x5F, driven with raw packets over TCP: a whole
// session from INIT to REBOOT with sums, pieces and the image dump, the four ways of
// restarting into the loader, and each loader fault.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

#include "byte_io.h"
#include "modsim_process.h"
#include "raw_packets.h"
#include "tempdir.h"
#include "byte_patterns.h"

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::hexText;
using testsupport::ModsimProcess;

namespace {

// Packet address the simulated module answers on; directModule passes the same 4 as --address, and
// the tests expect replies from this address.
constexpr uint8_t kAddress = 4;
// Loader command byte; every loader request starts with it and the second byte picks the step (00
// INIT, 01 DATA, 02 LOAD, 03 PREPARE, 04 SUM, 05 WRITE, 06 REBOOT, as the session methods use
// them).
constexpr uint8_t kLoader = 0x5F;
// Most DATA bytes carried by one packet; a 40-byte piece goes as chunks of 26 and 14.
constexpr std::size_t kChunk = 26;
constexpr uint32_t kFirmwareBase = 0x00000000;

// The sum the module's SUM reply is checked against: a plain byte total that wraps modulo 2^32, so
// bytes {1, 2, 3} give 6.
uint32_t byteSum(const Bytes& bytes) {
    uint32_t sum = 0;
    for (const uint8_t b : bytes) sum += b;
    return sum;
}

// Reads the whole file as bytes; a path that cannot be opened yields an empty Bytes rather than an
// error.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The host's half of the loader exchange, one raw packet at a time.
class LoaderSession {
public:
    // The connection is tried once here; a failure leaves fd_ at -1, which connected() reports and
    // reconnect() can retry.
    LoaderSession(const ModsimProcess& sim, const std::string& address) : sim_(sim), address_(address) {
        fd_ = connect();
    }
    // Owns the socket: closed here, and by reconnect() before it is replaced.
    ~LoaderSession() {
        if (fd_ >= 0) close(fd_);
    }

    // Opens a fresh socket to the simulator's port without storing it, so tests can probe whether
    // the module still listens without touching fd_.
    int connect() const { return testsupport::connectTcp(address_, sim_.tcpPort()); }
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Connects again, trying for a bounded while (a rebooting module stops listening).
    bool reconnect() {
        // The old socket is closed first, so a module that dropped the link is not still held by
        // the host.
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        // At most 150 attempts 20 ms apart, about three seconds, which covers the 200 ms restart
        // that directModule configures.
        for (int attempt = 0; attempt < 150 && fd_ < 0; ++attempt) {
            fd_ = connect();
            if (fd_ < 0) std::this_thread::sleep_for(20ms);
        }
        return fd_ >= 0;
    }

    std::optional<testsupport::RawPacket> exchange(uint8_t address, const Bytes& data,
                                                   std::chrono::milliseconds limit = 2s) const {
        // Sends one packet and waits up to limit for a reply; an empty optional means nothing came
        // in time.
        return testsupport::exchangePacket(fd_, address, data, limit);
    }
    // The data of the loader's reply, empty when none came.
    Bytes request(const Bytes& data, std::chrono::milliseconds limit = 2s) const {
        const auto reply = exchange(kAddress, data, limit);
        // A missing reply and a reply with no data both give empty Bytes, so hexText of the result
        // is "" when the module stayed silent.
        return reply ? reply->data : Bytes{};
    }

    // PREPARE: the status byte and the piece size, or nothing.
    std::optional<std::pair<uint8_t, uint16_t>> prepare(uint8_t flags, uint32_t address) const {
        // Request is 5F 03, the flags byte, then the address big-endian: 0x10000000 goes as 10 00
        // 00 00.
        const Bytes reply =
            request({kLoader, 0x03, flags, static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                     static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)});
        // The reply must be exactly 5F 07 status hi lo; for example 5F 07 00 00 40 becomes status
        // 0 with piece size 64.
        if (reply.size() != 5 || reply[0] != kLoader || reply[1] != 0x07) return std::nullopt;
        return std::make_pair(reply[2], static_cast<uint16_t>(reply[3] << 8 | reply[4]));
    }
    // DATA chunks of at most 26 bytes, each sent again while its count is wrong (at most 3 times).
    bool data(const Bytes& bytes) const {
        // Empty input sends nothing and counts as success; otherwise 100 bytes go as 26, 26, 26
        // and 22.
        for (std::size_t offset = 0; offset < bytes.size();) {
            const std::size_t n = std::min(kChunk, bytes.size() - offset);
            Bytes chunk{kLoader, 0x01};
            chunk.insert(chunk.end(), bytes.begin() + static_cast<long>(offset),
                         bytes.begin() + static_cast<long>(offset + n));
            bool accepted = false;
            // The same chunk is repeated while the module reports a count other than n, at most
            // three times; the data-count fault answers 25 once and 26 on the repeat.
            for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
                const Bytes reply = request(chunk);
                // A missing reply or one whose second byte is not 01 ends the transfer at once,
                // without further attempts.
                if (reply.size() != 3 || reply[1] != 0x01) return false;
                accepted = reply[2] == n;
            }
            // Three wrong counts in a row fail the whole transfer; offset only advances after an
            // exact count.
            if (!accepted) return false;
            offset += n;
        }
        return true;
    }
    // SUM: the status and the module's sum.
    std::optional<std::pair<uint8_t, uint32_t>> sum() const {
        const Bytes r = request({kLoader, 0x04});
        // The reply is 5F 07 status then the sum in four big-endian bytes; the first byte is not
        // checked.
        if (r.size() != 7 || r[1] != 0x07) return std::nullopt;
        return std::make_pair(r[2], static_cast<uint32_t>(r[3]) << 24 | static_cast<uint32_t>(r[4]) << 16 |
                                        static_cast<uint32_t>(r[5]) << 8 | r[6]);
    }
    int write(std::size_t length) const {
        // The length goes as two big-endian bytes, so only its low 16 bits reach the module; the
        // reply's third byte is the WRITE status, and -1 means no reply of that shape came.
        const Bytes r = request({kLoader, 0x05, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
        return r.size() == 3 && r[1] == 0x07 ? r[2] : -1;
    }
    // One piece: DATA, a SUM that must match, WRITE; the WRITE status (-1 on any other failure).
    int piece(const Bytes& bytes) const {
        // DATA must be complete before SUM, and WRITE is sent only when SUM reports status 0 with
        // the host's own total, so a corrupted piece is never written.
        if (!data(bytes)) return -1;
        const auto checked = sum();
        if (!checked || checked->first != 0 || checked->second != byteSum(bytes)) return -1;
        return write(bytes.size());
    }
    // A firmware block in pieces of the size its PREPARE answer names.
    bool firmwareBlock(uint32_t address, const Bytes& image) const {
        const auto prepared = prepare(1, address);
        // A zero piece size is refused here, since the loop below would otherwise never advance;
        // the piece-zero fault relies on this.
        if (!prepared || prepared->first != 0 || prepared->second == 0) return false;
        // One PREPARE covers the whole block; with piece size 64, 150 bytes go as pieces of 64, 64
        // and 22, which the first test finds as writes at 0x40 and 0x80.
        for (std::size_t offset = 0; offset < image.size(); offset += prepared->second) {
            const std::size_t n = std::min<std::size_t>(prepared->second, image.size() - offset);
            // Any WRITE status other than 0, including -1 from a failed DATA or SUM, stops the
            // block.
            if (piece(Bytes(image.begin() + static_cast<long>(offset),
                            image.begin() + static_cast<long>(offset + n))) != 0)
                return false;
        }
        return true;
    }
    // INIT and one loader block with its sum.
    bool sendLoader(const Bytes& loader) const {
        const Bytes init = request({kLoader, 0x00});
        // The INIT reply must be six bytes with 00 as its step byte, like 5F 00 10 00 00 00.
        if (init.size() != 6 || init[1] != 0x00) return false;
        // Flags 0 and address 0x10000000 mark the loader area; the loader itself is only sent and
        // summed, with no WRITE.
        const auto prepared = prepare(0, 0x10000000);
        if (!prepared || prepared->first != 0 || !data(loader)) return false;
        const auto checked = sum();
        return checked && checked->first == 0 && checked->second == byteSum(loader);
    }
    // The loader sent and LOAD sent; the module drops the link, and the host connects again.
    bool loadAndReconnect() {
        // Each step runs only after the previous one succeeded; LOAD is sent without awaiting a
        // reply because this load way resets the connection instead.
        return sendLoader(testsupport::steppedBytes(30, 1)) &&
               testsupport::sendPacket(fd_, kAddress, {kLoader, 0x02}) && testsupport::waitForReset(fd_, 1s) &&
               reconnect();
    }
    // The loader sent and LOAD answered on this link.
    bool startLoader(const Bytes& loader, std::chrono::milliseconds loadLimit = 2s) const {
        // Here LOAD must be answered with exactly 5F 02 on the same connection within loadLimit;
        // tests shorten the limit where no answer is expected.
        return sendLoader(loader) && hexText(request({kLoader, 0x02}, loadLimit)) == "5F 02";
    }

private:
    // Held by reference, so the ModsimProcess must outlive the session; in every test it is
    // declared first and destroyed last.
    const ModsimProcess& sim_;
    std::string address_;
    // -1 whenever no connection is open.
    int fd_ = -1;
};

// Arguments for a module reached directly over TCP at address 4 with build 100, version 01000000,
// pieces of 64 bytes and a 200 ms restart; extra options are appended after these.
std::vector<std::string> directModule(const std::string& tcp, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"--tcp",        tcp,       "--address",    "4",         "--serial",
                                  "0D0D0004",     "--build", "100",          "--version", "01000000",
                                  "--piece-size", "64",      "--restart-ms", "200"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(ModsimLoader, WholeSessionRebuildsTheImageAndRebootsIntoTheNewBuild) {
    testsupport::TempDir dir;
    const std::string dump = dir.path() + "/image.bin";
    // The update options name the build and version the module reports after REBOOT, and
    // --dump-image makes it write its image to dump when it reboots.
    ModsimProcess sim(dir.path(), directModule("127.0.0.5:0", {"--update-build", "200", "--update-version", "02030004",
                                                               "--dump-image", dump}));
    ASSERT_TRUE(sim.ready());
    LoaderSession host(sim, "127.0.0.5");
    ASSERT_TRUE(host.connected());

    // The 40-byte loader shows up in the log line checked below as "after 40 loader bytes".
    ASSERT_TRUE(host.startLoader(testsupport::steppedBytes(40, 3)));
    // Blocks arrive out of address order; the image holds them in address order.
    const Bytes high = testsupport::steppedBytes(27, 11);
    const Bytes low = testsupport::steppedBytes(150, 5);
    // The high block goes first at 0x8000 and the low one at base 0, yet the dump still holds low
    // before high.
    ASSERT_TRUE(host.firmwareBlock(kFirmwareBase + 0x8000, high));
    ASSERT_TRUE(host.firmwareBlock(kFirmwareBase, low));
    EXPECT_EQ(sim.countInLog("ev loader 0x04 write 64 at 0x00000040"), 1u);
    EXPECT_EQ(sim.countInLog("ev loader 0x04 write 22 at 0x00000080"), 1u);
    EXPECT_EQ(sim.countInLog("ev loader 0x04 load keep after 40 loader bytes"), 1u);
    Bytes expected = low;
    expected.insert(expected.end(), high.begin(), high.end());

    ASSERT_TRUE(testsupport::sendPacket(host.fd(), kAddress, {kLoader, 0x06}));
    EXPECT_TRUE(testsupport::waitForReset(host.fd(), 2s));
    // 177 bytes is 150 plus 27: the dump holds the two blocks back to back, with nothing for the
    // addresses between them.
    ASSERT_TRUE(sim.waitForLog("ev loader 0x04 dump " + dump + " 177 bytes"));
    EXPECT_EQ(hexText(readFile(dump)), hexText(expected));
    EXPECT_EQ(sim.countInLog("ev module 0x04 reboot build 200 version 02030004"), 1u);

    ASSERT_TRUE(host.reconnect());
    // After reconnecting the module reports its new build; the last two bytes 00 C8 are 200, from
    // --update-build.
    EXPECT_EQ(hexText(host.request({0x49, 0xFF})), "49 FF 00 00 00 C8");
    EXPECT_EQ(hexText(host.request({0x03, 0x47, 0x20})), "03 07 00 02 03 00 04");
    const std::string again = dir.path() + "/again.bin";
    // The control channel dumps the current image again after the reboot and must give the same
    // 177 bytes.
    EXPECT_EQ(sim.control("dump " + again), "ok 177 bytes");
    EXPECT_EQ(readFile(again), expected);
    EXPECT_NE(sim.control("module").find(" build=200 version=02030004 mode=firmware image=177 "), std::string::npos);
}

TEST(ModsimLoader, ChecksTheOrderOfTheExchange) {
    testsupport::TempDir dir;
    ModsimProcess sim(dir.path(), directModule("127.0.0.5:0"));
    ASSERT_TRUE(sim.ready());
    LoaderSession host(sim, "127.0.0.5");
    ASSERT_TRUE(host.connected());
    // Nothing prepared: no bytes taken; no INIT: PREPARE refused; no loader: WRITE refused.
    EXPECT_EQ(hexText(host.request({kLoader, 0x01, 0xAA})), "5F 01 00");
    // PREPARE before INIT is refused with status 1 and piece size 0.
    EXPECT_EQ(host.prepare(0, 0x10000000), std::make_optional(std::make_pair<uint8_t, uint16_t>(1, 0)));
    EXPECT_EQ(hexText(host.request({kLoader, 0x00})), "5F 00 10 00 00 00");
    EXPECT_EQ(host.prepare(0, 0x10000000), std::make_optional(std::make_pair<uint8_t, uint16_t>(0, 64)));
    ASSERT_TRUE(host.data(testsupport::steppedBytes(3, 1)));
    // WRITE is refused with status 1 while no loader has been loaded.
    EXPECT_EQ(host.write(3), 1);
    ASSERT_TRUE(host.startLoader(testsupport::steppedBytes(30, 2)));
    // The loader takes a WRITE only for exactly the bytes of its piece.
    ASSERT_EQ(host.prepare(1, kFirmwareBase), std::make_optional(std::make_pair<uint8_t, uint16_t>(0, 64)));
    ASSERT_TRUE(host.data(testsupport::steppedBytes(10, 9)));
    // The loader holds 10 bytes, so a WRITE for 11 is refused; the complete piece that follows is
    // accepted, and image=10 shows only that piece was written.
    EXPECT_EQ(host.write(11), 1);
    EXPECT_EQ(host.piece(testsupport::steppedBytes(10, 9)), 0);
    EXPECT_EQ(sim.control("module"),
              "ok address=4 serial=0D0D0004 model=1 build=100 version=01000000 "
              "mode=loader image=10 absent=0 refusing=0");
}

TEST(ModsimLoader, AnswersLoadAndKeepsTheLink) {
    testsupport::TempDir dir;
    ModsimProcess sim(dir.path(), directModule("127.0.0.5:0"));
    ASSERT_TRUE(sim.ready());
    LoaderSession host(sim, "127.0.0.5");
    ASSERT_TRUE(host.startLoader(testsupport::steppedBytes(30, 1)));
    EXPECT_TRUE(host.firmwareBlock(kFirmwareBase, testsupport::steppedBytes(70, 4)));
    // With the default load way LOAD is answered on the same link, so no restart-into-loader
    // disconnect is logged.
    EXPECT_EQ(sim.countInLog("ev disconnect restart into loader"), 0u);
}

TEST(ModsimLoader, DropsTheLinkOnLoadAndAnnouncesTheLoaderAfterTheNextProbe) {
    testsupport::TempDir dir;
    // With this load way LOAD drops the connection, and the loader speaks only after the host's
    // first packet on the new one.
    ModsimProcess sim(dir.path(), directModule("127.0.0.5:0", {"--load-way", "reconnect"}));
    ASSERT_TRUE(sim.ready());
    LoaderSession host(sim, "127.0.0.5");
    ASSERT_TRUE(host.loadAndReconnect());
    // A packet to address 0xAD with no data; the module answers from address 4 with no data ("04
    // 00": address then data length).
    const auto probe = host.exchange(0xAD, {});
    ASSERT_TRUE(probe);
    EXPECT_EQ(hexText(testsupport::packetWire(probe->address, probe->data)), "04 00");
    // Only after that probe does the loader send 5F 02 unasked, as address 04 with two data bytes.
    const auto announced = testsupport::readPacket(host.fd());
    ASSERT_TRUE(announced);
    EXPECT_EQ(hexText(testsupport::packetWire(announced->address, announced->data)), "04 02 5F 02");
    EXPECT_TRUE(host.firmwareBlock(kFirmwareBase, testsupport::steppedBytes(70, 4)));
}

// The announcing loader says so on the new connection unasked, again after each route-on
// (a host syncing a new link discards what it received first), and stops once spoken to.
TEST(ModsimLoader, AnnouncingLoaderConfirmsOnEveryNewLinkUntilSpokenTo) {
    // Each announcement is read before anything is sent to the loader, since any request to it
    // would end the announcing.
    testsupport::TempDir dir;
    ModsimProcess sim(dir.path(), directModule("127.0.0.5:0", {"--load-way", "announce"}));
    ASSERT_TRUE(sim.ready());
    LoaderSession host(sim, "127.0.0.5");
    ASSERT_TRUE(host.loadAndReconnect());
    for (const bool routeOn : {false, true}) {
        SCOPED_TRACE(routeOn ? "after route-on" : "on the connection");
        if (routeOn) {
            // Route-on is the packet 01 sent to address 0xAF; on the second pass the announcement
            // must come again after it.
            ASSERT_TRUE(testsupport::sendPacket(host.fd(), 0xAF, {0x01}));
        }
        const auto announced = testsupport::readPacket(host.fd());
        ASSERT_TRUE(announced);
        EXPECT_EQ(hexText(testsupport::packetWire(announced->address, announced->data)), "04 02 5F 02");
    }
    EXPECT_TRUE(host.firmwareBlock(kFirmwareBase, testsupport::steppedBytes(70, 4)));
    // Once firmwareBlock has spoken to the loader, a further route-on brings no announcement
    // within 300 ms.
    ASSERT_TRUE(testsupport::sendPacket(host.fd(), 0xAF, {0x01}));
    EXPECT_FALSE(testsupport::readPacket(host.fd(), 300ms)) << "announced after the host had spoken to the loader";
}

TEST(ModsimLoader, NeverComesBackWhenGone) {
    testsupport::TempDir dir;
    ModsimProcess sim(dir.path(), directModule("127.0.0.5:0"));
    ASSERT_TRUE(sim.ready());
    // With load way gone, LOAD takes the module off the network for good instead of restarting it.
    ASSERT_EQ(sim.control("load-way gone"), "ok");
    LoaderSession host(sim, "127.0.0.5");
    ASSERT_TRUE(host.sendLoader(testsupport::steppedBytes(30, 1)));
    ASSERT_TRUE(testsupport::sendPacket(host.fd(), kAddress, {kLoader, 0x02}));
    EXPECT_TRUE(testsupport::waitForReset(host.fd(), 1s));
    // Five refused connects spread over about 300 ms, longer than the module's 200 ms restart,
    // show it does not come back.
    for (int attempt = 0; attempt < 5; ++attempt) {
        EXPECT_EQ(host.connect(), -1);
        std::this_thread::sleep_for(60ms);
    }
    EXPECT_NE(sim.control("status").find(" listening=0"), std::string::npos);
}

TEST(ModsimLoader, ARoutedModuleRunsItsOwnLoaderAndLeavesTheNetworkWhenGone) {
    testsupport::TempDir dir;
    // The simulator itself is a router at address 2 with two routed modules, 4 and 6; each
    // --router-module value holds the routed module's address, serial, model and build.
    ModsimProcess sim(dir.path(), {"--tcp", "127.0.0.5:0", "--address", "2", "--piece-size", "32", "--router-module",
                                   "4:0D0D0004:9:100", "--router-module", "6:0D0D0006:9:100"});
    ASSERT_TRUE(sim.ready());
    LoaderSession host(sim, "127.0.0.5");
    // Only routed module 4 gets the update to build 300, version 05000000.
    ASSERT_EQ(sim.control("update-to 4 300 05000000"), "ok");
    ASSERT_TRUE(host.startLoader(testsupport::steppedBytes(30, 1)));
    ASSERT_TRUE(host.firmwareBlock(kFirmwareBase, testsupport::steppedBytes(70, 4)));
    // REBOOT is sent without awaiting a reply; for a routed module the host's TCP link to the
    // router is not reset.
    ASSERT_TRUE(testsupport::sendPacket(host.fd(), kAddress, {kLoader, 0x06}));
    // The router's link stays; the module answers with its new build at once.
    EXPECT_EQ(hexText(host.request({0x49, 0xFF})), "49 FF 00 00 01 2C");
    EXPECT_EQ(hexText(host.request({0x03, 0x47, 0x20})), "03 07 00 05 00 00 00");
    EXPECT_EQ(sim.control("dump " + dir.path() + "/routed.bin 4"), "ok 70 bytes");
    // Module 6 never received a block, so its image is empty.
    EXPECT_EQ(sim.control("dump " + dir.path() + "/other.bin 6"), "ok 0 bytes");

    ASSERT_EQ(sim.control("load-way gone 4"), "ok");
    // Once module 4 is gone, its loader never answers LOAD; the 300 ms limit keeps this failing
    // step short.
    EXPECT_FALSE(host.startLoader(testsupport::steppedBytes(30, 1), 300ms));
    // The router itself, at address 2, still answers a request naming address 4, while the module
    // gives no reply below.
    const auto probe = host.exchange(2, {0x08, 0x00, kAddress, 0x02, 0x03, 0x00, 0x00});
    ASSERT_TRUE(probe);
    EXPECT_EQ(hexText(probe->data), "08 00 04 00 83");
    EXPECT_EQ(hexText(host.request({0x49, 0xFF}, 200ms)), "");
}

// One loader fault: the control command that arms it and the exchange that shows it.
struct LoaderFault {
    const char* command;
    // What the faulty exchange shows; the block is then sent again from PREPARE and must succeed.
    std::function<void(const LoaderSession&, const Bytes&)> faulty;
};

TEST(ModsimLoader, EachLoaderFaultActsOnceSoARetrySucceeds) {
    const Bytes piece = testsupport::steppedBytes(40, 8);
    // All four faults are tried on the same 40-byte piece, whose first DATA chunk holds 26 bytes.
    const LoaderFault faults[] = {
        {"fault loader data-count",
         [](const LoaderSession& host, const Bytes& bytes) {
             Bytes chunk{kLoader, 0x01};
             chunk.insert(chunk.end(), bytes.begin(), bytes.begin() + 26);
             ASSERT_EQ(host.prepare(1, kFirmwareBase)->first, 0);
             // The count fault reports 25 (0x19) for a 26-byte chunk once; the same chunk sent
             // again gets 26 (0x1A).
             EXPECT_EQ(hexText(host.request(chunk)), "5F 01 19");
             EXPECT_EQ(hexText(host.request(chunk)), "5F 01 1A");
         }},
        {"fault loader sum",
         [](const LoaderSession& host, const Bytes& bytes) {
             ASSERT_EQ(host.prepare(1, kFirmwareBase)->first, 0);
             ASSERT_TRUE(host.data(bytes));
             // The sum fault reports one more than the true total, so piece() would refuse to
             // WRITE.
             EXPECT_EQ(host.sum(), std::make_optional(std::make_pair<uint8_t, uint32_t>(0, byteSum(bytes) + 1)));
         }},
        {"fault loader write",
         [](const LoaderSession& host, const Bytes& bytes) {
             ASSERT_EQ(host.prepare(1, kFirmwareBase)->first, 0);
             // With the write fault the checked piece gets WRITE status 3 instead of 0.
             EXPECT_EQ(host.piece(bytes), 3);
         }},
        {"fault loader piece-zero",
         [](const LoaderSession& host, const Bytes&) {
             // The piece-zero fault answers PREPARE with status 0 and size 0, which firmwareBlock
             // refuses.
             EXPECT_EQ(host.prepare(1, kFirmwareBase), std::make_optional(std::make_pair<uint8_t, uint16_t>(0, 0)));
         }},
    };
    // Each fault gets a fresh simulator and directory, so one fault's effect cannot leak into the
    // next.
    for (const auto& f : faults) {
        SCOPED_TRACE(f.command);
        testsupport::TempDir dir;
        ModsimProcess sim(dir.path(), directModule("127.0.0.5:0"));
        ASSERT_TRUE(sim.ready());
        LoaderSession host(sim, "127.0.0.5");
        ASSERT_TRUE(host.startLoader(testsupport::steppedBytes(30, 1)));
        // The fault is armed only after the loader runs, so startLoader itself is not affected.
        ASSERT_EQ(sim.control(f.command), "ok");
        f.faulty(host, piece);
        // After one faulty exchange the same block, sent again from PREPARE, succeeds, which shows
        // each fault acts once.
        ASSERT_TRUE(host.firmwareBlock(kFirmwareBase, piece));
        const std::string dump = dir.path() + "/image.bin";
        EXPECT_EQ(sim.control("dump " + dump), "ok 40 bytes");
        EXPECT_EQ(readFile(dump), piece);
    }
}

TEST(ModsimLoader, DropsTheLinkAfterKChunksOnceThenTakesTheRetry) {
    testsupport::TempDir dir;
    ModsimProcess sim(dir.path(), directModule("127.0.0.5:0"));
    ASSERT_TRUE(sim.ready());
    LoaderSession host(sim, "127.0.0.5");
    ASSERT_TRUE(host.startLoader(testsupport::steppedBytes(30, 1)));
    // The link is dropped after two DATA chunks; the 100-byte image needs four (26, 26, 26, 22),
    // so data() fails.
    ASSERT_EQ(sim.control("fault loader drop-after 2"), "ok");
    const Bytes image = testsupport::steppedBytes(100, 6);
    ASSERT_EQ(host.prepare(1, kFirmwareBase)->first, 0);
    EXPECT_FALSE(host.data(image));
    EXPECT_EQ(sim.countInLog("ev loader 0x04 fault drop-after"), 1u);
    EXPECT_EQ(sim.countInLog("ev disconnect link lost"), 1u);
    // The reconnected host sends the block again from PREPARE without another INIT or LOAD, so the
    // module stays in its loader across the dropped link.
    ASSERT_TRUE(host.reconnect());
    ASSERT_TRUE(host.firmwareBlock(kFirmwareBase, image));
    const std::string dump = dir.path() + "/image.bin";
    EXPECT_EQ(sim.control("dump " + dump), "ok 100 bytes");
    EXPECT_EQ(readFile(dump), image);
}

TEST(ModsimLoader, RefusesTheLoaderWhileTheFaultIsOn) {
    testsupport::TempDir dir;
    ModsimProcess sim(dir.path(), directModule("127.0.0.5:0"));
    ASSERT_TRUE(sim.ready());
    LoaderSession host(sim, "127.0.0.5");
    ASSERT_EQ(sim.control("fault loader refuse on"), "ok");
    // While refusing, INIT is still answered normally; only the loader's PREPARE is refused with
    // status 1 and size 0.
    EXPECT_EQ(hexText(host.request({kLoader, 0x00})), "5F 00 10 00 00 00");
    EXPECT_EQ(host.prepare(0, 0x10000000), std::make_optional(std::make_pair<uint8_t, uint16_t>(1, 0)));
    // LOAD gets no reply within 300 ms, and the module stays in its firmware.
    EXPECT_EQ(hexText(host.request({kLoader, 0x02}, 300ms)), "");
    EXPECT_NE(sim.control("module").find(" mode=firmware "), std::string::npos);
    ASSERT_EQ(sim.control("fault loader refuse off"), "ok");
    // Switching the fault off lets the full loader start on the same connection.
    EXPECT_TRUE(host.startLoader(testsupport::steppedBytes(30, 1)));
}

// The module's uptime (system option 22) as the updater reads it: milliseconds since the
// firmware started, counted again from when a rebooted module listens again; a module in its
// loader keeps none and answers error 29.
uint32_t uptimeIn(const Bytes& reply) {
    // Bytes 3 to 6 of the reply, big-endian; callers check first that the reply has 7 bytes.
    return static_cast<uint32_t>(reply[3]) << 24 | static_cast<uint32_t>(reply[4]) << 16 |
           static_cast<uint32_t>(reply[5]) << 8 | reply[6];
}

const Bytes kUptimeRequest{0x03, 0x56, 0x20};
// The reply a module without an uptime gives; its last byte 1D is the error 29.
const char* const kNoUptime = "03 16 80 1D";

TEST(ModsimLoader, TheFirmwareTellsItsUptimeAndTheLoaderNone) {
    testsupport::TempDir dir;
    ModsimProcess sim(dir.path(), directModule("127.0.0.5:0"));
    ASSERT_TRUE(sim.ready());
    LoaderSession host(sim, "127.0.0.5");
    // The 50 ms wait gives the firmware's count a lower bound checked below.
    std::this_thread::sleep_for(50ms);
    const Bytes before = host.request(kUptimeRequest);
    ASSERT_EQ(before.size(), 7u) << hexText(before);
    EXPECT_GE(uptimeIn(before), 50u);
    ASSERT_TRUE(host.startLoader(testsupport::steppedBytes(30, 1)));
    EXPECT_EQ(hexText(host.request(kUptimeRequest)), kNoUptime);
    ASSERT_TRUE(host.firmwareBlock(kFirmwareBase, testsupport::steppedBytes(70, 4)));

    // Taken just before REBOOT, so since covers the whole restart and the reconnection.
    const auto rebooted = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::sendPacket(host.fd(), kAddress, {kLoader, 0x06}));
    EXPECT_TRUE(testsupport::waitForReset(host.fd(), 2s));
    ASSERT_TRUE(host.reconnect());
    const Bytes after = host.request(kUptimeRequest);
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - rebooted);
    ASSERT_EQ(after.size(), 7u) << hexText(after);
    // Counted from the end of the 200 ms the module was away.
    EXPECT_LE(uptimeIn(after), static_cast<uint32_t>(since.count()) - 200u);
    EXPECT_NE(sim.control("module").find(" mode=firmware "), std::string::npos);
}

// With --loader-uptime the loader tells its own count, from its start at LOAD.
TEST(ModsimLoader, ACountingLoaderTellsItsOwnUptime) {
    testsupport::TempDir dir;
    ModsimProcess sim(dir.path(), directModule("127.0.0.5:0", {"--loader-uptime"}));
    ASSERT_TRUE(sim.ready());
    LoaderSession host(sim, "127.0.0.5");
    // The 300 ms wait makes any count from firmware start exceed since, so the bound below tells
    // the loader's own count apart.
    std::this_thread::sleep_for(300ms);
    const auto loading = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.startLoader(testsupport::steppedBytes(30, 1)));
    const Bytes reply = host.request(kUptimeRequest);
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - loading);
    ASSERT_EQ(reply.size(), 7u) << hexText(reply);
    // The loader counts from LOAD, which comes after loading was taken, so its count cannot exceed
    // since.
    EXPECT_LE(uptimeIn(reply), static_cast<uint32_t>(since.count()));
}

TEST(ModsimLoader, ARebootLostOrAwayLeavesTheModuleInItsLoader) {
    for (const bool away : {false, true}) {
        SCOPED_TRACE(away ? "reboot-away" : "reboot-lost");
        testsupport::TempDir dir;
        // --update-build 200 is the build a REBOOT that is taken would bring, which the last check
        // looks for.
        ModsimProcess sim(dir.path(), directModule("127.0.0.5:0", {"--update-build", "200"}));
        ASSERT_TRUE(sim.ready());
        LoaderSession host(sim, "127.0.0.5");
        ASSERT_TRUE(host.startLoader(testsupport::steppedBytes(30, 1)));
        ASSERT_TRUE(host.firmwareBlock(kFirmwareBase, testsupport::steppedBytes(70, 4)));
        ASSERT_EQ(sim.control(away ? "fault loader reboot-away" : "fault loader reboot-lost"), "ok");
        ASSERT_TRUE(testsupport::sendPacket(host.fd(), kAddress, {kLoader, 0x06}));
        // Only reboot-away resets the link and stops listening for the 200 ms restart; reboot-lost
        // keeps the same connection.
        if (away) {
            EXPECT_TRUE(testsupport::waitForReset(host.fd(), 2s));
            EXPECT_TRUE(sim.waitForLog("ev listening stopped for 200 ms"));
            ASSERT_TRUE(host.reconnect());
        }
        // Either way the module is still in its loader: no uptime, build 100 and the 70-byte image
        // kept.
        EXPECT_EQ(hexText(host.request(kUptimeRequest)), kNoUptime);
        EXPECT_EQ(sim.countInLog(std::string("ev loader 0x04 fault ") + (away ? "reboot-away" : "reboot-lost")), 1u);
        EXPECT_NE(sim.control("module").find(" build=100 version=01000000 mode=loader image=70 "), std::string::npos);
        // The fault acts once: the next REBOOT is taken.
        ASSERT_TRUE(testsupport::sendPacket(host.fd(), kAddress, {kLoader, 0x06}));
        EXPECT_TRUE(sim.waitForLog("ev module 0x04 reboot build 200 version 01000000"));
    }
}

// A module that restarts in no time goes on listening: a host may connect again at once.
TEST(ModsimLoader, ARestartInNoTimeKeepsListening) {
    testsupport::TempDir dir;
    // --restart-ms 0 instead of directModule's 200, so the restart leaves no time away.
    ModsimProcess sim(dir.path(), {"--tcp", "127.0.0.5:0", "--address", "4", "--restart-ms", "0"});
    ASSERT_TRUE(sim.ready());
    LoaderSession host(sim, "127.0.0.5");
    ASSERT_TRUE(host.startLoader(testsupport::steppedBytes(30, 1)));
    ASSERT_TRUE(testsupport::sendPacket(host.fd(), kAddress, {kLoader, 0x06}));
    EXPECT_TRUE(testsupport::waitForReset(host.fd(), 2s));
    // A connect tried at once after the reset must succeed, since listening never stopped.
    const int again = host.connect();
    EXPECT_GE(again, 0);
    if (again >= 0) close(again);
    // No stop of listening is logged, even one of 0 ms.
    EXPECT_EQ(sim.countInLog("ev listening stopped for 0 ms"), 0u);
}

}  // namespace
