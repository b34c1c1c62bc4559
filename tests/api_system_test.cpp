// SystemClass against a simulated module over loopback TCP: every accessor of the system
// entity's option table, with the request it sends and the result the module gives
// (the simulator leaves many options undefined and answers those with error 29).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Module.h"
#include "SystemClass.h"
#include "api_modsim.h"

using namespace Veltrane::Corvalith;
using testsupport::ApiModsim;
using testsupport::Bytes;
using testsupport::wireText;

namespace {

// The module address the fixture connects at; getModule reads it back as 2, and wireText frames
// every expected request for it.
constexpr uint8_t kAddress = 2;

// One row of the option table: the call to make, the exact request it must put on the wire, the
// result the simulator answers with, and, for reads, the value expected.
struct Accessor {
    const char* name;
    // Runs the accessor; reads store what they got through the int64_t pointer, while writes and
    // calls leave it untouched.
    std::function<aErr(SystemClass&, int64_t*)> run;
    Bytes sent;
    aErr result;
    int64_t value;  // checked when the result is 0 and the accessor reads
    // False for set rows, so value is never compared for them.
    bool reads;
};

// Wraps a getter of any integer width so every row shares one signature; the value read is widened
// into int64_t, so an unsigned 32-bit serial such as 0x1234ABCD stays positive.
template <typename T>
std::function<aErr(SystemClass&, int64_t*)> reader(aErr (SystemClass::*get)(T*)) {
    return [get](SystemClass& system, int64_t* out) {
        // Zero-initialized so a refused read hands back 0 rather than an indeterminate value.
        T value = 0;
        const aErr result = (system.*get)(&value);
        *out = value;
        return result;
    };
}

// Binds the value to write when the table is built; each use names T explicitly (writer<uint8_t>)
// because an integer literal alone would deduce int and conflict with the setter's parameter type.
template <typename T>
std::function<aErr(SystemClass&, int64_t*)> writer(aErr (SystemClass::*set)(T), T value) {
    return [set, value](SystemClass& system, int64_t*) { return (system.*set)(value); };
}

// 1 once a value was read: for a value that differs from run to run, such as the uptime.
std::function<aErr(SystemClass&, int64_t*)> told(std::function<aErr(SystemClass&, int64_t*)> read) {
    // Any nonnegative reading becomes 1, so the uptime row can expect 1 whatever the module
    // reports; the accessor's result passes through unchanged.
    return [read](SystemClass& system, int64_t* out) {
        const aErr result = read(system, out);
        *out = *out >= 0 ? 1 : 0;
        return result;
    };
}

// For options that take no argument and return nothing, such as save and the factory resets.
std::function<aErr(SystemClass&, int64_t*)> caller(aErr (SystemClass::*call)()) {
    return [call](SystemClass& system, int64_t*) { return (system.*call)(); };
}

// Builds a read row whose request is 3, the option ORed with 0x40, then 0x20; for getRouter,
// option 2 gives {3, 0x42, 0x20}.
Accessor get(const char* name, std::function<aErr(SystemClass&, int64_t*)> run, uint8_t option, aErr result,
             int64_t value = 0) {
    return {name, std::move(run), {3, static_cast<uint8_t>(0x40 | option), 0x20}, result, value, true};
}

// Builds a write or call row with its request spelled out; in the table the second byte is the
// option ORed with 0x80 (setRouter on option 2 sends 0x82), and any argument follows 0x20 most
// significant byte first, so 500 goes as 0, 0, 1, 0xF4.
Accessor set(const char* name, std::function<aErr(SystemClass&, int64_t*)> run, Bytes sent, aErr result) {
    return {name, std::move(run), std::move(sent), result, 0, false};
}

// Each test gets a simulator started with these options and a Module connected to it at kAddress.
class ApiSystem : public testsupport::ModsimModuleTest {
protected:
    // These simulator arguments fix what the reads return: serial 1234ABCD, model 9, version
    // 01020003, hardware version A5, name sim, router 2, and the four chip identifier words.
    ApiSystem()
        : ModsimModuleTest({"--serial", "1234ABCD", "--model", "9", "--version", "01020003", "--hw-version", "A5",
                            "--name", "sim", "--router", "2", "--chip-id", "11111111,22222222,33333333,44444444"},
                           kAddress) {}

    void SetUp() override {
        ModsimModuleTest::SetUp();
        // After a fatal failure in the base setup there is no connected module to bind to.
        if (HasFatalFailure()) return;
        // Binds the entity to the fixture's module at index 0; every request below goes through
        // that module.
        system.init(&module, 0);
    }

    SystemClass system;
};

// Rows run in table order, so a get placed before its set sees the start value: getRouter reads 2
// before setRouter writes 4, and getHBInterval reads 0 before the interval becomes 7.
TEST_F(ApiSystem, EveryAccessorOfTheOptionTable) {
    using S = SystemClass;
    const aErr none = aErrNone;
    const aErr undefined = aErrInvalidOption;
    const std::vector<Accessor> table = {
        get("getModule", reader(&S::getModule), 1, none, 2),
        get("getRouter", reader(&S::getRouter), 2, none, 2),
        set("setRouter", writer<uint8_t>(&S::setRouter, 4), {3, 0x82, 0x20, 4}, none),
        get("getHBInterval", reader(&S::getHBInterval), 3, none, 0),
        set("setHBInterval", writer<uint8_t>(&S::setHBInterval, 7), {3, 0x83, 0x20, 7}, none),
        get("getLED", reader(&S::getLED), 4, none, 0),
        set("setLED", writer<uint8_t>(&S::setLED, 5), {3, 0x84, 0x20, 1}, none),
        set("setLED off", writer<uint8_t>(&S::setLED, 0), {3, 0x84, 0x20, 0}, none),
        get("getBootSlot", reader(&S::getBootSlot), 6, undefined),
        set("setBootSlot", writer<uint8_t>(&S::setBootSlot, 1), {3, 0x86, 0x20, 1}, undefined),
        get("getVersion", reader(&S::getVersion), 7, none, 0x01020003),
        get("getModel", reader(&S::getModel), 8, none, 9),
        get("getSerialNumber", reader(&S::getSerialNumber), 9, none, 0x1234ABCD),
        set("save", caller(&S::save), {3, 0x8A, 0x20}, none),
        get("getInputVoltage", reader(&S::getInputVoltage), 12, undefined),
        get("getModuleHardwareOffset", reader(&S::getModuleHardwareOffset), 13, undefined),
        get("getModuleBaseAddress", reader(&S::getModuleBaseAddress), 14, undefined),
        get("getModuleSoftwareOffset", reader(&S::getModuleSoftwareOffset), 15, undefined),
        set("setModuleSoftwareOffset", writer<uint8_t>(&S::setModuleSoftwareOffset, 3), {3, 0x8F, 0x20, 3}, undefined),
        get("getRouterAddressSetting", reader(&S::getRouterAddressSetting), 16, undefined),
        set("routeToMe", writer<uint8_t>(&S::routeToMe, 1), {3, 0x94, 0x20, 1}, none),
        get("getInputCurrent", reader(&S::getInputCurrent), 21, undefined),
        get("getUptime", told(reader(&S::getUptime)), 22, none, 1),
        get("getMaximumTemperature", reader(&S::getMaximumTemperature), 23, undefined),
        set("logEvents", caller(&S::logEvents), {3, 0x98, 0x20}, undefined),
        get("getUnregulatedVoltage", reader(&S::getUnregulatedVoltage), 25, undefined),
        get("getUnregulatedCurrent", reader(&S::getUnregulatedCurrent), 26, undefined),
        get("getTemperature", reader(&S::getTemperature), 27, undefined),
        get("getMinimumTemperature", reader(&S::getMinimumTemperature), 28, undefined),
        get("getInputPowerSource", reader(&S::getInputPowerSource), 29, undefined),
        get("getInputPowerBehavior", reader(&S::getInputPowerBehavior), 30, undefined),
        set("setInputPowerBehavior", writer<uint8_t>(&S::setInputPowerBehavior, 2), {3, 0x9E, 0x20, 2}, undefined),
        get("getPowerLimit", reader(&S::getPowerLimit), 33, undefined),
        get("getPowerLimitMax", reader(&S::getPowerLimitMax), 34, undefined),
        set("setPowerLimitMax", writer<uint32_t>(&S::setPowerLimitMax, 500), {3, 0xA2, 0x20, 0, 0, 1, 0xF4}, undefined),
        get("getPowerLimitState", reader(&S::getPowerLimitState), 35, undefined),
        set("resetEntityToFactoryDefaults", caller(&S::resetEntityToFactoryDefaults), {3, 0xA4, 0x20}, undefined),
        set("resetDeviceToFactoryDefaults", caller(&S::resetDeviceToFactoryDefaults), {3, 0xA5, 0x20}, undefined),
        get("getLinkInterface", reader(&S::getLinkInterface), 38, undefined),
        set("setLinkInterface", writer<uint8_t>(&S::setLinkInterface, 1), {3, 0xA6, 0x20, 1}, undefined),
        get("getHardwareVersion", reader(&S::getHardwareVersion), 40, none, 0xA5),
        get("getErrors", reader(&S::getErrors), 41, undefined),
        get("getLEDMaxBrightness", reader(&S::getLEDMaxBrightness), 42, undefined),
        set("setLEDMaxBrightness", writer<uint8_t>(&S::setLEDMaxBrightness, 9), {3, 0xAA, 0x20, 9}, undefined),
    };
    for (const Accessor& accessor : table) {
        // Only requests that arrive after this mark are reported, so each row is checked for
        // exactly one request of its own.
        sim.mark();
        // Stays -1 unless a read overwrites it.
        int64_t value = -1;
        EXPECT_EQ(accessor.run(system, &value), accessor.result) << accessor.name;
        EXPECT_EQ(sim.received(), std::vector<std::string>{wireText(kAddress, accessor.sent)}) << accessor.name;
        // A write, or a read the simulator refused, leaves nothing to compare.
        if (accessor.reads && accessor.result == aErrNone) {
            EXPECT_EQ(value, accessor.value) << accessor.name;
        }
    }
    // What the sets above changed reads back.
    uint8_t byte = 0;
    // The writes of 4 and 7 must still read back after every later row ran, the refused ones
    // included.
    EXPECT_EQ(system.getRouter(&byte), aErrNone);
    EXPECT_EQ(byte, 4);
    EXPECT_EQ(system.getHBInterval(&byte), aErrNone);
    EXPECT_EQ(byte, 7);
}

// The module acknowledges the reset call, then restarts and drops the link.
TEST_F(ApiSystem, ResetIsAcknowledgedBeforeTheModuleRestarts) {
    // Option 11 in the same 0x80 form as the other calls, with no argument bytes.
    sim.mark();
    EXPECT_EQ(system.reset(), aErrNone);
    EXPECT_EQ(sim.received(), std::vector<std::string>{wireText(kAddress, {3, 0x8B, 0x20})});
    // Waits for the simulator to log the disconnect that follows the restart.
    EXPECT_TRUE(sim.waitForLogStart("ev disconnect"));
}

TEST_F(ApiSystem, NullOutPointersSendNothing) {
    sim.mark();
    // Each getter refuses a null destination with aErrParam before it sends a request.
    EXPECT_EQ(system.getModule(nullptr), aErrParam);
    EXPECT_EQ(system.getSerialNumber(nullptr), aErrParam);
    EXPECT_EQ(system.getTemperature(nullptr), aErrParam);
    EXPECT_EQ(system.getName(nullptr, 4, nullptr), aErrParam);
    // module.debug sends one request outside the system entity; that it is the only message
    // received shows the four refused calls sent nothing.
    const uint8_t fence[] = {1};
    ASSERT_EQ(module.debug(fence, 1), aErrNone);
    EXPECT_EQ(sim.received(), std::vector<std::string>{"02 02 17 01"});
}

TEST_F(ApiSystem, NameAndPowerBehaviorConfigAreByteStrings) {
    // 40 bytes leaves room for the 35-byte name set below.
    uint8_t name[40] = {};
    size_t received = 0;
    // received counts the bytes copied; the comparison builds the string from that count, so no
    // terminator is needed.
    ASSERT_EQ(system.getName(name, sizeof name, &received), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), received), "sim");

    const std::string longName = "a module name longer than one chunk";
    sim.mark();
    ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(longName.data()), longName.size()), aErrNone);
    // The 35-byte name goes out as two requests.
    EXPECT_EQ(sim.received().size(), 2u);
    ASSERT_EQ(system.getName(name, sizeof name, &received), aErrNone);
    // All 35 bytes read back, so the two pieces were stored in order.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), received), longName);

    // The words go as the bytes of the array, in memory order.
    const uint32_t words[2] = {0x01020304, 0x0A0B0C0D};
    Bytes raw(8);
    // Copying the array yields its bytes in host order, so the expected request matches on either
    // byte order.
    std::memcpy(raw.data(), words, sizeof words);
    // Option 31 in the write form (0x80 | 31), then the eight bytes and a final 0.
    Bytes chunk{3, 0x9F, 0x20};
    chunk.insert(chunk.end(), raw.begin(), raw.end());
    chunk.push_back(0);
    sim.mark();
    // The whole request is still sent even though the simulator rejects the option.
    EXPECT_EQ(system.setInputPowerBehaviorConfig(words, 2), aErrInvalidOption);
    EXPECT_EQ(sim.received(), std::vector<std::string>{wireText(kAddress, chunk)});
    uint32_t back[2] = {};
    EXPECT_EQ(system.getInputPowerBehaviorConfig(back, 2, &received), aErrInvalidOption);
}

// The four words come back in the order they were given to --chip-id, with one request per
// subindex.
TEST_F(ApiSystem, ChipIdentifierBySubindex) {
    const uint32_t expected[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    for (uint8_t word = 0; word < 4; ++word) {
        sim.mark();
        uint32_t value = 0;
        EXPECT_EQ(system.getUEI32(systemUniqueIdentifier, word, &value), aErrNone);
        EXPECT_EQ(value, expected[word]);
        // The subindex travels as the fourth byte of the request.
        EXPECT_EQ(sim.received(), std::vector<std::string>{wireText(kAddress, {3, 0x67, 0x20, word})});
    }
}

}  // namespace
