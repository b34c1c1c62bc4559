// Link life cycle against a simulated module over loopback TCP: connecting by
// specifier, the wait for a running link, the address probe, sharing one link between
// Links, disconnect, reset and destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "Link.h"
#include "aPacket.h"
#include "api_modsim.h"

using namespace Veltrane::Corvalith;
using testsupport::ApiModsim;
using testsupport::tcpLinkSpec;

using testsupport::plainConfig;

namespace {

// A fresh aWeaveConfig has enabled, fallback and localOnly at 1 and port 0, and the test pins its
// networkInterface value too. A Link name longer than 1024 characters is cut to its first 1024, so
// 2000 'n's come back as 1024. A null name stays null rather than becoming a string.
TEST(ApiLink, DefaultsAndNameLimit) {
    const aWeaveConfig config;
    EXPECT_EQ(config.enabled, 1);
    EXPECT_EQ(config.fallback, 1);
    EXPECT_EQ(config.localOnly, 1);
    EXPECT_EQ(config.port, 0);
    EXPECT_EQ(config.networkInterface, 0x0100007Fu);

    const std::string longName(2000, 'n');
    Link link(longName.c_str());
    EXPECT_EQ(std::string(link.getName()), longName.substr(0, 1024));
    Link unnamed(nullptr);
    EXPECT_EQ(unnamed.getName(), nullptr);
}

// A Link built without a specifier reports the same status 8 that every unconnected Link shows in
// these tests. Disconnect and reset still succeed on it, as no-ops.
TEST(ApiLink, WithoutLinkOrSpecifier) {
    Link link("Link");
    EXPECT_EQ(link.getStatus(), 8);
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.disconnect(), aErrNone);
    EXPECT_EQ(link.reset(), aErrNone);
    // Connect needs a specifier, so it fails with aErrConfiguration before anything is opened.
    EXPECT_EQ(link.connect(), aErrConfiguration);
    linkSpec spec;
    EXPECT_EQ(link.getLinkSpecifier(&spec), aErrNotFound);
    // getConfig rejects a null output pointer with aErrParam.
    EXPECT_EQ(link.getConfig(nullptr), aErrParam);
    uint8_t address = 0x55;
    // The 0x55 sentinel shows that a failed probe still writes 0 into the address.
    EXPECT_EQ(link.getModuleAddress(&address), aErrNotReady);
    EXPECT_EQ(address, 0);
}

// Each case takes an otherwise usable TCP specifier and swaps its transport type. AWEAVE with the
// feature disabled gives aErrConfiguration; type 0 and the unknown type 7 give aErrMode. In every
// case the status stays at the unconnected value.
TEST(ApiLink, TransportsThatCreateNothing) {
    struct Case {
        uint32_t type;
        uint8_t enabled;
        aErr expected;
    };
    const Case cases[] = {
        {AWEAVE, 0, aErrConfiguration},
        {0, 0, aErrMode},
        {7, 0, aErrMode},
    };
    for (const Case& c : cases) {
        linkSpec spec = tcpLinkSpec("127.0.0.2", 1);
        spec.type = c.type;
        Link link(spec, "Link");
        aWeaveConfig config = plainConfig();
        config.enabled = c.enabled;
        // setConfig is accepted here because nothing is connected yet. On a running link the same
        // call is refused.
        ASSERT_EQ(link.setConfig(config), aErrNone);
        EXPECT_EQ(link.connect(), c.expected) << "type " << c.type;
        EXPECT_EQ(link.getStatus(), 8) << "type " << c.type;
    }
}

// Discovery over SERIAL finds nothing and stores no specifier. getLinkSpecifier then reports
// aErrNotFound even for a null pointer, so the missing specifier is checked before the argument.
TEST(ApiLink, SerialIsNeverDiscovered) {
    Link link("Link");
    link.setConfig(plainConfig());
    EXPECT_EQ(link.discoverAndConnect(SERIAL, 0x1234ABCD, 0), aErrNotFound);
    EXPECT_EQ(link.getLinkSpecifier(nullptr), aErrNotFound);
}

// The simulator runs only long enough to hand out a port. It is then told to quit and its process
// is stopped, so connect targets a port where nobody listens.
TEST(ApiLink, NoModuleListeningGivesConnectionError) {
    ApiModsim sim;
    ASSERT_TRUE(sim.ready());
    const linkSpec spec = sim.spec();
    sim.control("quit");
    sim.process().stop();
    Link link(spec, "Link");
    link.setConfig(plainConfig());
    EXPECT_EQ(link.connect(), aErrConnection);
    EXPECT_FALSE(link.isConnected());
}

TEST(ApiLink, ConnectProbeAndDisconnect) {
    // "--address 6" makes the simulator answer the probe with 6 instead of the 2 seen in the other
    // tests.
    ApiModsim sim({"--address", "6"});
    ASSERT_TRUE(sim.ready());
    Link link(sim.spec(), "Link");
    ASSERT_EQ(link.setConfig(plainConfig()), aErrNone);
    ASSERT_EQ(link.connect(), aErrNone);
    EXPECT_TRUE(link.isConnected());
    EXPECT_EQ(link.getStatus(), LINK_RUNNING);
    // A second connect on a running link fails with aErrConnection rather than reconnecting.
    EXPECT_EQ(link.connect(), aErrConnection);

    // While connected, the configuration is frozen: setConfig gives aErrPermission and getConfig
    // still shows plainConfig's enabled 0. Replacing the specifier gives aErrBusy, and the stored
    // specifier keeps the simulator's port.
    EXPECT_EQ(link.setConfig(aWeaveConfig()), aErrPermission);
    aWeaveConfig config;
    link.getConfig(&config);
    EXPECT_EQ(config.enabled, 0);
    EXPECT_EQ(link.setLinkSpecifier(tcpLinkSpec("127.0.0.9", 9)), aErrBusy);
    linkSpec stored;
    ASSERT_EQ(link.getLinkSpecifier(&stored), aErrNone);
    EXPECT_EQ(stored.port, sim.port());

    // mark() starts a fresh capture, so received() holds only the single probe request.
    sim.mark();
    uint8_t address = 0;
    EXPECT_EQ(link.getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, 6);
    EXPECT_EQ(sim.received(), std::vector<std::string>{"AD 00"});

    // After disconnect the status is back at 8 and the simulator logs the disconnect. The Link
    // keeps its specifier, which is what lets it connect again.
    EXPECT_EQ(link.disconnect(), aErrNone);
    EXPECT_EQ(link.getStatus(), 8);
    EXPECT_TRUE(sim.waitForLogStart("ev disconnect"));
    // The specifier stays: the same Link connects again.
    EXPECT_EQ(link.connect(), aErrNone);
    EXPECT_TRUE(link.isConnected());
}

// With the simulator silenced, the probe gives up with aErrNotReady and a zeroed address. The
// window of 1000 to 1800 ms checks that it waits about a second, neither returning at once nor
// hanging.
TEST(ApiLink, AddressProbeTimesOutOnASilentModule) {
    ApiModsim sim;
    ASSERT_TRUE(sim.ready());
    Link link(sim.spec(), "Link");
    link.setConfig(plainConfig());
    ASSERT_EQ(link.connect(), aErrNone);
    ASSERT_EQ(sim.control("fault silence on"), "ok");
    uint8_t address = 0x55;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.getModuleAddress(&address), aErrNotReady);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(address, 0);
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    EXPECT_LT(waited, std::chrono::milliseconds(1800));
}

// reset closes the stream and opens it again. The simulator therefore logs a second "ev connect",
// and the reopened link answers the probe with the default address 2.
TEST(ApiLink, ResetReopensTheStream) {
    ApiModsim sim;
    ASSERT_TRUE(sim.ready());
    Link link(sim.spec(), "Link");
    link.setConfig(plainConfig());
    ASSERT_EQ(link.connect(), aErrNone);
    ASSERT_TRUE(sim.waitForLog("ev connect"));
    EXPECT_EQ(link.reset(), aErrNone);
    EXPECT_TRUE(sim.waitForLog("ev connect", 2));
    EXPECT_TRUE(link.isConnected());
    uint8_t address = 0;
    EXPECT_EQ(link.getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, 2);
}

// A reset whose stream cannot be opened again, the module having gone, says so. The
// simulator listens on an address of its own: no simulator of a test running meanwhile
// takes its port once it is gone.
TEST(ApiLink, ResetOfALinkWhoseModuleIsGoneFails) {
    ApiModsim sim({}, "127.0.2.35");
    ASSERT_TRUE(sim.ready());
    Link link(sim.spec(), "Link");
    link.setConfig(plainConfig());
    ASSERT_EQ(link.connect(), aErrNone);
    sim.control("quit");
    sim.process().stop();
    // Any error code is accepted here; the point is that the failed reopen leaves the Link
    // disconnected.
    EXPECT_NE(link.reset(), aErrNone);
    EXPECT_FALSE(link.isConnected());
}

// A member Link that shares the router's link keeps it open after the router Link is destroyed.
// The simulator logs no disconnect until the member, as the last user, disconnects.
TEST(ApiLink, SharedLinkOutlivesTheRouterLink) {
    ApiModsim sim;
    ASSERT_TRUE(sim.ready());
    auto router = std::make_unique<Link>(sim.spec(), "router");
    router->setConfig(plainConfig());
    ASSERT_EQ(router->connect(), aErrNone);

    Link unconnectedRouter("idle");
    Link member(sim.spec(), "member");
    member.setConfig(plainConfig());
    // Sharing through a router that never connected fails with aErrInitialization, and the member
    // stays free to try the real router next.
    EXPECT_EQ(member.connectThroughLinkModule(unconnectedRouter), aErrInitialization);
    ASSERT_EQ(member.connectThroughLinkModule(*router), aErrNone);
    EXPECT_TRUE(member.isConnected());

    router.reset();
    EXPECT_TRUE(member.isConnected());
    uint8_t address = 0;
    EXPECT_EQ(member.getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, 2);
    EXPECT_EQ(sim.countStartingWith("ev disconnect"), 0u);
    member.disconnect();
    EXPECT_TRUE(sim.waitForLogStart("ev disconnect"));
}

// A Link whose own specifier cannot be connected must leave the router's link alone,
// also when it is disconnected or destroyed afterwards.
TEST(ApiLink, FailedSharingNeverDropsTheRoutersUse) {
    ApiModsim sim;
    ASSERT_TRUE(sim.ready());
    Link router(sim.spec(), "router");
    router.setConfig(plainConfig());
    ASSERT_EQ(router.connect(), aErrNone);

    {
        // Without a specifier the member fails with aErrConfiguration. Its disconnect and
        // destruction at the block end must not give back the router's use.
        Link withoutSpecifier("member");
        EXPECT_EQ(withoutSpecifier.connectThroughLinkModule(router), aErrConfiguration);
        EXPECT_EQ(withoutSpecifier.getStatus(), 8);
        withoutSpecifier.disconnect();
    }
    {
        // An AWEAVE specifier is refused with aErrConfiguration. Its destruction at the block end
        // must leave the router connected.
        linkSpec aweave = sim.spec();
        aweave.type = AWEAVE;
        Link refused(aweave, "member");
        refused.setConfig(plainConfig());
        EXPECT_EQ(refused.connectThroughLinkModule(router), aErrConfiguration);
    }
    {
        // A specifier of another module is no way through this router.
        ApiModsim other({}, "127.0.0.3");
        ASSERT_TRUE(other.ready());
        Link elsewhere(other.spec(), "member");
        elsewhere.setConfig(plainConfig());
        // A specifier naming another simulator gives aErrConnection and leaves the member
        // unconnected.
        EXPECT_EQ(elsewhere.connectThroughLinkModule(router), aErrConnection);
        EXPECT_EQ(elsewhere.getStatus(), 8);
    }
    // All three members are gone, yet the router still answers the probe and the simulator never
    // logged a disconnect.
    EXPECT_TRUE(router.isConnected());
    uint8_t address = 0;
    EXPECT_EQ(router.getModuleAddress(&address), aErrNone);
    EXPECT_EQ(sim.countStartingWith("ev disconnect"), 0u);
}

// Atomic, so the filter's increment and the test's load need no lock whichever thread calls the
// filter.
std::atomic<int> foreignFilterCalls{0};

// Counts every packet the filter is handed and returns 0 on every call.
uint8_t countingFilter(const aPacket*, const void*) {
    ++foreignFilterCalls;
    return 0;
}

// Another user's filter on a shared link keeps running when a Link gives its use back.
TEST(ApiLink, DisconnectLeavesAnotherUsersFilter) {
    ApiModsim sim;
    ASSERT_TRUE(sim.ready());
    const linkSpec spec = sim.spec();
    auto link = std::make_unique<Link>(spec, "Link");
    link->setConfig(plainConfig());
    ASSERT_EQ(link->connect(), aErrNone);

    // A second reference to the same address and port, carrying its own user filter. It stays
    // alive after the Link is gone.
    aLinkRef other = aLink_CreateTCPIP(spec.ipAddress, static_cast<uint16_t>(spec.port));
    ASSERT_NE(other, 0u);
    ASSERT_EQ(aLink_InstallUserPacketFilter(other, countingFilter, nullptr), aErrNone);
    // The Link disconnects and is destroyed while other still holds the link.
    link->disconnect();
    link.reset();

    // The counter is zeroed only after the Link is gone, so the count covers only the probe's
    // traffic.
    foreignFilterCalls = 0;
    const uint8_t none = 0;
    // A one-packet probe on other: exactly one filter call shows the foreign filter survived the
    // Link giving its use back.
    aPacket* probe = aPacket_CreateWithData(0xAD, 0, &none);
    ASSERT_EQ(aLink_PutPacket(other, probe), aErrNone);
    aPacket_Destroy(&probe);
    aPacket* reply = aLink_AwaitPacket(other, 1000);
    ASSERT_NE(reply, nullptr);
    aPacket_Destroy(&reply);
    EXPECT_EQ(foreignFilterCalls.load(), 1);
    aLink_Destroy(&other);
}

}  // namespace
