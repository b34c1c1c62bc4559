// Streamed values against a simulated module over loopback TCP: stream keys and the
// sample layout, registrations on command 0x5D, samples in the value cache and in
// callbacks on the callback thread, typed gets served from the cache, and Links that
// share one link.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Entity.h"
#include "LocklessQueue.h"
#include "Module.h"
#include "aPacket.h"
#include "api_modsim.h"
#include "wait_until.h"

using namespace Veltrane::Corvalith;
using testsupport::ApiModsim;
using testsupport::Bytes;
using testsupport::connectWithoutSharing;
using testsupport::wireText;

namespace {

// The simulated module's address, the command every streamed value uses, and the byte that stands
// for any value of a key element.
constexpr uint8_t kAddress = 2;
constexpr uint8_t kExchange = 0x10;
constexpr uint8_t kAny = 0xFF;
// Every value the simulator streams: options 1-3, and 6-8 with four subindexes each.
constexpr std::size_t kAllSources = 15;

// Polls every 2 ms up to the limit, 30 s by default. Waits on the callback thread therefore fail
// only when something truly stalls.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return testsupport::waitUntil(done, limit, std::chrono::milliseconds(2));
}

// Wraps raw bytes in a packet addressed to kAddress. The length is cast to uint8_t, so data must
// stay under 256 bytes.
aPacket* makePacket(const Bytes& data) {
    return aPacket_CreateWithData(kAddress, static_cast<uint8_t>(data.size()), data.data());
}

// [command, option, 0x40 | index, kind, (subindex,) stamp 8 bytes, value, 0]
Bytes sampleBytes(uint8_t kind, const Bytes& value, int subindex = -1) {
    // Option is always 3 and index 0, so every built sample belongs to the same key.
    Bytes data{kExchange, 3, 0x40, kind};
    if (subindex >= 0) data.push_back(static_cast<uint8_t>(subindex));
    // The fixed stamp bytes mean every valid layout decodes to 0x0000010203040506, which splits
    // into high 0x0102 and low 0x03040506.
    const Bytes stamp{0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    data.insert(data.end(), stamp.begin(), stamp.end());
    data.insert(data.end(), value.begin(), value.end());
    // Every valid sample ends in this 0. Changing it, or inserting a byte before it, makes the
    // decode fail.
    data.push_back(0);
    return data;
}

TEST(StreamedValuesKeys, KeyElementsAndMasks) {
    // The five elements are packed one byte each. Index is the low byte, then option, command,
    // module, and subindex on top. So (4,3,7,1,2) gives 0x0204030701. An element number beyond
    // SUBINDEX reads 0.
    const uint64_t key = Link::createStreamKey(4, 3, 7, 1, 2);
    EXPECT_EQ(key, 0x0204030701ull);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::MODULE), 4);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::COMMAND), 3);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::OPTION), 7);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::INDEX), 1);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::SUBINDEX), 2);
    EXPECT_EQ(Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(5)), 0);

    // Mask i sets 0xFF over the elements picked by the bits of i+1: bit 0 index, bit 1 option, bit
    // 2 command, bit 3 subindex. The module byte is never masked. For example, i = 9 gives 10 =
    // 0b1010, so option and subindex: 0xFF0000FF00. i = 15 gives 0.
    const uint64_t masks[] = {0xFF,         0xFF00,       0xFFFF,       0xFF0000,     0xFF00FF,
                              0xFFFF00,     0xFFFFFF,     0xFF00000000, 0xFF000000FF, 0xFF0000FF00,
                              0xFF0000FFFF, 0xFF00FF0000, 0xFF00FF00FF, 0xFF00FFFF00, 0xFF00FFFFFF};
    for (uint32_t i = 0; i < 15; ++i) EXPECT_EQ(Link::_getGenericStreamKeyMask(i), masks[i]) << i;
    EXPECT_EQ(Link::_getGenericStreamKeyMask(15), 0u);
    // A registration for any option of (4, 3, -, 0) is found from a sample through mask 9.
    EXPECT_EQ(Link::createStreamKey(4, 3, 7, 0, 0) | masks[9], 0xFF0403FF00ull);
}

// Kinds 1 to 3 carry 1, 2 or 4 big-endian value bytes; kinds 5 to 7 add a subindex byte before the
// stamp. An extra value byte or an unknown kind gives aErrPacket. A last byte other than 0 gives
// aErrSize. A reply without the 0x40 index flag is not a sample.
TEST(StreamedValuesKeys, SampleLayouts) {
    struct Case {
        const char* what;
        Bytes data;
        aErr result;
        uint32_t value;
        uint8_t subindex;
    };
    Bytes longer = sampleBytes(1, {0x7F});
    // Inserts a zero before the final byte, so the value is one byte longer than kind 1 allows.
    longer.insert(longer.end() - 1, 0x00);
    Bytes chunk = sampleBytes(1, {0x7F});
    // 0x81 replaces the closing 0; with it the sample is refused with aErrSize.
    chunk.back() = 0x81;
    const std::vector<Case> cases = {
        {"8-bit", sampleBytes(1, {0x7F}), aErrNone, 0x7F, 0},
        {"16-bit", sampleBytes(2, {0x12, 0x34}), aErrNone, 0x1234, 0},
        {"32-bit", sampleBytes(3, {0x12, 0x34, 0x56, 0x78}), aErrNone, 0x12345678, 0},
        {"8-bit subindex", sampleBytes(5, {0x9A}, 1), aErrNone, 0x9A, 1},
        {"16-bit subindex", sampleBytes(6, {0xAB, 0xCD}, 3), aErrNone, 0xABCD, 3},
        {"32-bit subindex", sampleBytes(7, {0, 0, 0, 9}, 2), aErrNone, 9, 2},
        {"one byte too long", longer, aErrPacket, 0, 0},
        {"bytes chunk", chunk, aErrSize, 0, 0},
        {"unknown kind", sampleBytes(9, {0x01}), aErrPacket, 0, 0},
        {"a plain reply", {kExchange, 3, 0x00, 0x12, 0x34, 0x56, 0x78}, aErrPacket, 0, 0},
    };
    for (const auto& c : cases) {
        aPacket* packet = makePacket(c.data);
        ASSERT_NE(packet, nullptr);
        uint64_t stamp = 0;
        uint32_t value = 0;
        // Sentinel: on success the subindex must be overwritten, with 0 for kinds that carry none.
        uint8_t subindex = 0xEE;
        EXPECT_EQ(Link::getStreamSample(packet, &stamp, &value, &subindex), c.result) << c.what;
        // isStreamSample must agree with getStreamSample: true exactly for the layouts that
        // decode.
        EXPECT_EQ(Link::isStreamSample(packet), c.result == aErrNone) << c.what;
        if (c.result == aErrNone) {
            EXPECT_EQ(stamp, 0x0000010203040506ull) << c.what;
            EXPECT_EQ(value, c.value) << c.what;
            EXPECT_EQ(subindex, c.subindex) << c.what;
        }
        aPacket_Destroy(&packet);
    }
    uint32_t high = 0;
    uint32_t low = 0;
    Link::getTimestampParts(0x0000010203040506ull, &high, &low);
    EXPECT_EQ(high, 0x0102u);
    EXPECT_EQ(low, 0x03040506u);
    // Null output pointers are allowed; the call must simply write nothing.
    Link::getTimestampParts(1, nullptr, nullptr);
}

TEST(StreamedValuesKeys, QueueHoldsOneLessThanItsCapacity) {
    // A queue built with capacity 500 takes 499 items and refuses the 500th. Items pop in FIFO
    // order, pop on an empty queue fails, and push works again once drained.
    Veltrane::LocklessQueue_SPSC<int> queue(500);
    for (int i = 0; i < 499; ++i) ASSERT_TRUE(queue.push(i)) << i;
    EXPECT_FALSE(queue.push(499));
    int item = -1;
    for (int i = 0; i < 499; ++i) {
        ASSERT_TRUE(queue.pop(&item));
        EXPECT_EQ(item, i);
    }
    EXPECT_FALSE(queue.pop(&item));
    EXPECT_TRUE(queue.push(7));
}

// The lock guards both vectors: callbacks append on the callback thread while the test reads sizes
// and contents.
struct Recorded {
    std::mutex lock;
    std::vector<uint32_t> values;
    std::vector<std::thread::id> threads;

    std::size_t size() {
        std::lock_guard<std::mutex> guard(lock);
        return values.size();
    }
};

// The callback checks that the ref given at registration comes back unchanged. It then decodes the
// sample's value and records it with the calling thread. It captures into by reference, so into
// must outlive every queued call.
Link::StreamCallback recorder(Recorded& into) {
    return [&into](aPacket const* packet, void* ref) {
        EXPECT_EQ(ref, &into);
        uint32_t value = 0;
        EXPECT_EQ(Link::getStreamSample(packet, nullptr, &value, nullptr), aErrNone);
        std::lock_guard<std::mutex> guard(into.lock);
        into.values.push_back(value);
        into.threads.push_back(std::this_thread::get_id());
        return aErrNone;
    };
}

// The same for state that must outlive the test body: the callback keeps it alive.
Link::StreamCallback recorder(std::shared_ptr<Recorded> into) {
    // The shared_ptr copy in the lambda keeps the state alive. Each call builds the
    // reference-taking recorder anew.
    return [into](aPacket const* packet, void* ref) { return recorder(*into)(packet, ref); };
}

class StreamedValues : public testsupport::ModsimModuleTest {
protected:
    StreamedValues() : ModsimModuleTest({"--stream-ms", "0"}, kAddress) {}

    void SetUp() override {
        ModsimModuleTest::SetUp();
        if (HasFatalFailure()) return;
        // Binds the entity to command 0x10 of the fixture's module. Every entity call below works
        // through that Module's Link.
        entity.init(&module, kExchange, 0);
    }

    // Counts the cache entries reported for the entity's command. Samples reach it asynchronously,
    // so callers poll it with waitFor.
    std::size_t cachedCount() {
        std::map<uint64_t, uint32_t> values;
        EXPECT_EQ(entity.getStreamStatus(&values), aErrNone);
        return values.size();
    }

    EntityClass entity;
};

TEST_F(StreamedValues, EnabledStreamFillsTheCacheThatTypedGetsRead) {
    uint8_t streaming = 9;
    // Streaming starts off. Enabling it on the entity sends exactly one 0x5D request and turns
    // isLinkStreaming on for the address.
    ASSERT_EQ(link->isLinkStreaming(kAddress, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
    sim.mark();
    ASSERT_EQ(entity.setStreamEnabled(1), aErrNone);
    EXPECT_EQ(sim.received(), std::vector<std::string>{wireText(kAddress, {0x5D, 0x81, 0x20, 2, 0x10, 0xFF, 0})});
    ASSERT_EQ(link->isLinkStreaming(kAddress, &streaming), aErrNone);
    EXPECT_EQ(streaming, 1);

    uint32_t value = 0;
    // No sample has arrived yet, so the lookup is aErrNotFound rather than stale.
    EXPECT_EQ(link->getStreamValue(kAddress, kExchange, 3, 0, 0, &value), aErrNotFound);
    ASSERT_EQ(sim.control("stream-send"), "ok 15 samples");
    ASSERT_TRUE(waitFor([&] { return cachedCount() == kAllSources; }));
    std::map<uint64_t, uint32_t> values;
    ASSERT_EQ(link->getStreamStatus(kAny, kAny, kAny, kAny, kAny, &values), aErrNone);
    EXPECT_EQ(values.size(), kAllSources);
    // The cache holds only concrete sample keys, never the registration's wildcard key.
    EXPECT_EQ(values.count(Link::createStreamKey(kAddress, kExchange, kAny, 0, kAny)), 0u);
    // Filtering on subindex 2 finds the three options that carry subindexes: 6, 7 and 8.
    EXPECT_EQ(link->filterActiveStreamKeys(kAny, kAny, kAny, kAny, 2, true).size(), 3u);

    // A value reads as aErrNone once. Reading again before a new sample gives aErrStreamStale but
    // still writes the last value. The simulator's first send carries 1 and its second carries 2.
    EXPECT_EQ(link->getStreamValue(kAddress, kExchange, 7, 0, 3, &value), aErrNone);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(link->getStreamValue(kAddress, kExchange, 7, 0, 3, &value), aErrStreamStale);
    EXPECT_EQ(value, 1u);

    ASSERT_EQ(sim.control("stream-send"), "ok 15 samples");
    // Waits until all 15 entries hold 2, so every sample of the second send has been cached.
    ASSERT_TRUE(waitFor([&] {
        std::map<uint64_t, uint32_t> now;
        link->getStreamStatus(kAny, kAny, kAny, kAny, kAny, &now);
        for (const auto& row : now)
            if (row.second != 2) return false;
        return now.size() == kAllSources;
    }));
    sim.mark();
    uint32_t number = 0;
    // Typed gets follow the same fresh-then-stale rule, and sentBeforeFence shows they never sent
    // a request.
    EXPECT_EQ(entity.getUEI32(3, &number), aErrNone);
    EXPECT_EQ(number, 2u);
    EXPECT_EQ(entity.getUEI32(3, &number), aErrStreamStale);
    EXPECT_EQ(number, 2u);
    uint8_t small = 0;
    EXPECT_EQ(entity.getUEI8(6, 1, &small), aErrNone);
    EXPECT_EQ(small, 2);
    uint16_t middle = 0;
    EXPECT_EQ(entity.getUEI16(2, &middle), aErrNone);
    EXPECT_EQ(middle, 2);
    EXPECT_TRUE(sentBeforeFence().empty()) << "cached values are read without a request";
}

// Every shape a registration can take, each of command, option and index given or left
// to any value: its callback runs once for every sample the shape covers, and the cache
// holds exactly the concrete keys of those samples.
TEST_F(StreamedValues, EveryWildcardShapeReachesItsCallbackAndTheCache) {
    struct Shape {
        uint8_t command;
        uint8_t option;
        uint8_t index;
    };
    // Option 7 streams subindexes 0-3, option 1 none.
    const std::vector<Shape> shapes = {
        {kExchange, 7, 0},    {kExchange, 1, kAny},    {kAny, 7, 0},    {kAny, 1, kAny},
        {kExchange, kAny, 0}, {kExchange, kAny, kAny}, {kAny, kAny, 0}, {kAny, kAny, kAny},
    };
    // A wanted element covers a streamed one when it is kAny or equal to it.
    auto covers = [](uint8_t wanted, uint8_t element) { return wanted == kAny || wanted == element; };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE("command " + std::to_string(shape.command) + ", option " + std::to_string(shape.option) +
                     ", index " + std::to_string(shape.index));
        // The values the module streams (command 0x10, index 0) that the shape covers.
        std::set<uint64_t> expected;
        // Expected keys come from the simulator's sources. {kAny,kAny,kAny} gives 3 + 3×4 = 15
        // keys, {kExchange,7,0} gives option 7's four subindexes, and {kAny,1,kAny} gives one.
        for (const uint8_t option : {1, 2, 3, 6, 7, 8})
            for (uint8_t subindex = 0; subindex < (option >= 6 ? 4 : 1); ++subindex)
                if (covers(shape.command, kExchange) && covers(shape.option, option) && covers(shape.index, 0))
                    expected.insert(Link::createStreamKey(kAddress, kExchange, option, 0, subindex));

        // Shared, because callbacks still queued after the removal may run once this loop
        // iteration has ended.
        auto calls = std::make_shared<Recorded>();
        ASSERT_EQ(link->registerStreamCallback(kAddress, shape.command, shape.option, shape.index, true,
                                               recorder(calls), calls.get()),
                  aErrNone);
        // The simulator's reported count must equal expected.size(): it streams only what the
        // registration enabled.
        ASSERT_EQ(sim.control("stream-send"), "ok " + std::to_string(expected.size()) + " samples");
        EXPECT_TRUE(waitFor([&] { return calls->size() >= expected.size(); }));
        std::map<uint64_t, uint32_t> cached;
        ASSERT_EQ(link->getStreamStatus(kAny, kAny, kAny, kAny, kAny, &cached), aErrNone);
        std::set<uint64_t> keys;
        for (const auto& row : cached) keys.insert(row.first);
        EXPECT_EQ(keys, expected);

        // The removal lets the calls queued before it run first: none is left to come.
        ASSERT_EQ(
            link->registerStreamCallback(kAddress, shape.command, shape.option, shape.index, false, nullptr, nullptr),
            aErrNone);
        // The removal has returned, so the count is final: no call for this registration is still
        // pending.
        EXPECT_EQ(calls->size(), expected.size());
        // The table is empty again, so the next shape starts from nothing.
        EXPECT_TRUE(link->filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny, true).empty());
        // The simulator's own check of its stream state must answer "ok" before the next shape.
        EXPECT_EQ(sim.control("streams"), "ok");
    }
}

// The callback state is shared with the callbacks, so calls still queued when the
// Module goes (queued calls may run after a disable returns) find it alive.
TEST_F(StreamedValues, CallbacksRunInOrderOnTheCallbackThreadUntilDisabled) {
    auto calls = std::make_shared<Recorded>();
    // fence records option 1. Its last value marks how far the callback queue has been worked off.
    auto fence = std::make_shared<Recorded>();
    ASSERT_EQ(entity.registerOptionCallback(3, true, recorder(calls), calls.get()), aErrNone);
    ASSERT_EQ(entity.registerOptionCallback(1, true, recorder(fence), fence.get()), aErrNone);
    // The simulator keeps sending samples until "stream-rate 0". Five calls show the stream is
    // flowing.
    ASSERT_EQ(sim.control("stream-rate 2"), "ok");
    ASSERT_TRUE(waitFor([&] { return calls->size() >= 5; }, std::chrono::seconds(30)));

    sim.mark();
    ASSERT_EQ(entity.registerOptionCallback(3, false, nullptr, nullptr), aErrNone);
    // Disabling option 3 sends one 0x5D request naming that option.
    EXPECT_EQ(sim.received(), std::vector<std::string>{wireText(kAddress, {0x5D, 0x82, 0x20, 2, 0x10, 3, 0})});
    ASSERT_EQ(sim.control("stream-rate 0"), "ok");
    // The calls run in queue order on one thread: once the option-1 call of a sample
    // sent now has run, every call queued before it has run too. The echo first lets
    // every sample still on its way arrive, so the cached value is the new sample's.
    auto drainQueue = [&] {
        const uint8_t echo[] = {0xFE};
        ASSERT_EQ(module.debug(echo, 1), aErrNone);
        uint32_t old = 0;
        // This read only consumes the fresh flag. The next aErrNone can then only come from the
        // new sample.
        link->getStreamValue(kAddress, kExchange, 1, 0, 0, &old);
        ASSERT_EQ(sim.control("stream-send"), "ok 1 samples");
        uint32_t sent = 0;
        ASSERT_TRUE(waitFor([&] { return link->getStreamValue(kAddress, kExchange, 1, 0, 0, &sent) == aErrNone; },
                            std::chrono::seconds(30)));
        ASSERT_TRUE(waitFor(
            [&] {
                std::lock_guard<std::mutex> guard(fence->lock);
                return !fence->values.empty() && fence->values.back() == sent;
            },
            std::chrono::seconds(30)));
    };
    // The first drain runs every call queued before the disable. The second proves that no
    // option-3 call arrives after it.
    drainQueue();
    const std::size_t seen = calls->size();
    drainQueue();
    EXPECT_EQ(calls->size(), seen) << "no callback after the option was disabled";

    std::lock_guard<std::mutex> guard(calls->lock);
    for (std::size_t i = 0; i < calls->values.size(); ++i) {
        // Values counting up from 1 show that every sample arrived in order with none lost. All
        // calls ran on one thread, never the test's own.
        EXPECT_EQ(calls->values[i], i + 1) << "samples arrive in order";
        EXPECT_NE(calls->threads[i], std::this_thread::get_id());
        EXPECT_EQ(calls->threads[i], calls->threads[0]);
    }
}

TEST_F(StreamedValues, CallbackThreadLivesFromFirstToLastRegistration) {
    // The callback thread starts with the first registration and survives while any registration
    // remains. The last removal stops it and empties the cache. A new registration starts it
    // again, and values continue from 2.
    EXPECT_FALSE(link->isStreamCallbackThreadRunning());
    Recorded first;
    Recorded second;
    ASSERT_EQ(entity.registerOptionCallback(1, true, recorder(first), &first), aErrNone);
    EXPECT_TRUE(link->isStreamCallbackThreadRunning());
    ASSERT_EQ(entity.registerOptionCallback(2, true, recorder(second), &second), aErrNone);
    ASSERT_EQ(entity.registerOptionCallback(1, false, nullptr, nullptr), aErrNone);
    EXPECT_TRUE(link->isStreamCallbackThreadRunning());
    ASSERT_EQ(sim.control("stream-send"), "ok 1 samples");
    ASSERT_TRUE(waitFor([&] { return second.size() == 1; }));
    ASSERT_EQ(entity.registerOptionCallback(2, false, nullptr, nullptr), aErrNone);
    EXPECT_FALSE(link->isStreamCallbackThreadRunning());
    EXPECT_EQ(cachedCount(), 0u) << "the last removal clears the table";

    ASSERT_EQ(entity.registerOptionCallback(2, true, recorder(second), &second), aErrNone);
    EXPECT_TRUE(link->isStreamCallbackThreadRunning());
    ASSERT_EQ(sim.control("stream-send"), "ok 1 samples");
    ASSERT_TRUE(waitFor([&] { return second.size() == 2; }));
    std::lock_guard<std::mutex> guard(second.lock);
    EXPECT_EQ(second.values, (std::vector<uint32_t>{1, 2}));
}

TEST_F(StreamedValues, CallbackMayRemoveItsOwnRegistration) {
    std::atomic<int> calls{0};
    // The lambda captures the Link pointer itself, so it can call registerStreamCallback from the
    // callback thread.
    Link* target = link;
    ASSERT_EQ(entity.registerOptionCallback(
                  3, true,
                  [&calls, target](aPacket const*, void*) {
                      ++calls;
                      return target->registerStreamCallback(kAddress, kExchange, 3, 0, false, nullptr, nullptr);
                  },
                  nullptr),
              aErrNone);
    ASSERT_EQ(sim.control("stream-send"), "ok 1 samples");
    // The self-removal reaches the module as a stream disable. The thread then stops, the callback
    // ran once, and a later send finds nothing to stream.
    ASSERT_TRUE(sim.waitForLogStart("ev stream disable"));
    ASSERT_TRUE(waitFor([&] { return !link->isStreamCallbackThreadRunning(); }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(sim.control("stream-send"), "ok 0 samples");
}

// Registrations from two threads, and a callback that removes its own registration
// meanwhile, start and stop the one callback thread without joining or detaching it
// twice; the table ends empty with no thread.
TEST_F(StreamedValues, RegistrationsFromSeveralThreadsKeepOneCallbackThread) {
    std::atomic<int> selfRemoved{0};
    Link* target = link;
    // Counts each self-removal. The main loop waits for the count to pass the round before it
    // registers again.
    auto removeSelf = [&selfRemoved, target](aPacket const*, void*) {
        const aErr removed = target->registerStreamCallback(kAddress, kExchange, 3, 0, false, nullptr, nullptr);
        ++selfRemoved;
        return removed;
    };
    // Each churn thread registers and removes option 1 or 2 forty times with a do-nothing
    // callback, racing the main thread's option-3 rounds.
    auto churn = [this](uint8_t option) {
        for (int round = 0; round < 40; ++round) {
            EXPECT_EQ(
                link->registerStreamCallback(
                    kAddress, kExchange, option, 0, true, [](aPacket const*, void*) { return aErrNone; }, nullptr),
                aErrNone);
            EXPECT_EQ(link->registerStreamCallback(kAddress, kExchange, option, 0, false, nullptr, nullptr), aErrNone);
        }
    };
    {
        std::thread first(churn, 1);
        std::thread second(churn, 2);
        // Joined on every way out of this block, a failed assertion too.
        struct Joiner {
            std::thread& a;
            std::thread& b;
            ~Joiner() {
                a.join();
                b.join();
            }
        } joiner{first, second};
        for (int round = 0; round < 10; ++round) {
            ASSERT_EQ(link->registerStreamCallback(kAddress, kExchange, 3, 0, true, removeSelf, nullptr), aErrNone);
            // Replies to stream requests carry no key, so with requests of other threads
            // in flight the one taken may be another's: wait until the module has it.
            ASSERT_TRUE(sim.process().waitForLog("ev stream enable 10 03 00", round + 1, std::chrono::seconds(30)));
            // Only the "ok " prefix is checked, since the sample count depends on which churn
            // registrations are active at that moment.
            ASSERT_EQ(sim.control("stream-send").rfind("ok ", 0), 0u);
            // The removal is complete before the next registration goes out; another
            // thread's removal never takes this registration with it.
            ASSERT_TRUE(waitFor([&] { return selfRemoved.load() > round; })) << "round " << round;
        }
    }
    // With both threads joined, the callback thread must wind down and the table must end empty.
    ASSERT_TRUE(waitFor([&] { return !link->isStreamCallbackThreadRunning(); }));
    EXPECT_TRUE(link->filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny, true).empty());
    EXPECT_GE(selfRemoved.load(), 1);
}

// A callback that removes its own registration, registers again and removes that too
// starts and stops a second thread from inside the first one's callback.
TEST_F(StreamedValues, CallbackMayRegisterAgainAfterRemovingItself) {
    std::atomic<int> calls{0};
    std::atomic<aErr> last{aErrUnknown};
    Link* target = link;
    ASSERT_EQ(link->registerStreamCallback(
                  kAddress, kExchange, 3, 0, true,
                  [&calls, &last, target](aPacket const*, void*) -> aErr {
                      // Acts only on the first call. It removes option 3, registers option 2,
                      // removes that too, and stores the last result so the test can check the
                      // whole chain.
                      if (calls++ != 0) return aErrNone;
                      aErr result = target->registerStreamCallback(kAddress, kExchange, 3, 0, false, nullptr, nullptr);
                      if (result == aErrNone)
                          result = target->registerStreamCallback(
                              kAddress, kExchange, 2, 0, true, [](aPacket const*, void*) -> aErr { return aErrNone; },
                              nullptr);
                      if (result == aErrNone)
                          result = target->registerStreamCallback(kAddress, kExchange, 2, 0, false, nullptr, nullptr);
                      last = result;
                      return result;
                  },
                  nullptr),
              aErrNone);
    ASSERT_EQ(sim.control("stream-send"), "ok 1 samples");
    // Waits until the callback has written its result. aErrUnknown serves only as the "not yet"
    // marker.
    ASSERT_TRUE(waitFor([&] { return last.load() != aErrUnknown; }));
    EXPECT_EQ(last.load(), aErrNone);
    EXPECT_FALSE(link->isStreamCallbackThreadRunning());
    EXPECT_EQ(sim.control("stream-send"), "ok 0 samples");
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(StreamedValues, RefusedUnansweredAndOddRegistrationsLeaveNothing) {
    sim.mark();
    // Address 3 is not the module's address. The enable is refused with aErrParam and nothing is
    // sent.
    EXPECT_EQ(link->enableStream(3, kExchange, 1, 0, true), aErrParam);
    EXPECT_TRUE(sentBeforeFence().empty());

    ASSERT_EQ(sim.control("fault error 12"), "ok");
    // A module error code passes through unchanged as the result. Like a missing reply
    // (aErrTimeout), it leaves no key and starts no thread.
    EXPECT_EQ(link->enableStream(kAddress, kExchange, 1, 0, true), 12);
    EXPECT_TRUE(link->filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny, true).empty());

    ASSERT_EQ(sim.control("fault no-reply"), "ok");
    EXPECT_EQ(link->enableStream(kAddress, kExchange, 2, 0, true), aErrTimeout);
    EXPECT_TRUE(link->filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny, true).empty());
    EXPECT_FALSE(link->isStreamCallbackThreadRunning());

    // A typed null map pointer is refused with aErrParam, as is a null value pointer.
    std::map<uint64_t, uint32_t>* none = nullptr;
    EXPECT_EQ(link->getStreamStatus(kAny, kAny, kAny, kAny, kAny, none), aErrParam);
    EXPECT_EQ(link->getStreamValue(kAddress, kExchange, 1, 0, 0, nullptr), aErrParam);
}

// A refusal however the module cuts it: the registration leaves no entry, and an
// emptied table takes the filter and the callback thread with it; a table that still
// holds another registration keeps both.
TEST_F(StreamedValues, RefusedEnablesOfAnyShapeLeaveNoEntry) {
    struct Case {
        const char* fault;
        aErr expected;
    };
    // The last number of each fault is the code the refusal carries, and that code is returned. A
    // code of 0 becomes aErrUnknown.
    const std::vector<Case> cases = {
        {"fault stream error 0 0", aErrUnknown},
        // Too short for a value reply: refused as a bad packet.
        {"fault stream error-short 0", aErrPacket},
        {"fault stream error-long 0 12", 12},
        {"fault stream error 0 29", 29},
    };
    std::atomic<int> called{0};
    // Must never run: a refused registration leaves no callback behind.
    auto count = [&called](aPacket const*, void*) {
        ++called;
        return aErrNone;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_EQ(sim.control(c.fault), "ok");
        EXPECT_EQ(link->registerStreamCallback(kAddress, kExchange, 1, 0, true, count, nullptr), c.expected);
        EXPECT_TRUE(link->filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny, true).empty());
        EXPECT_FALSE(link->isStreamCallbackThreadRunning());
        ASSERT_EQ(sim.control("stream-send"), "ok 0 samples");
    }

    // Refusing option 1 while option 2 is registered keeps option 2's entry, with subindex kAny.
    // It also keeps the callback thread, and option 2 still receives its sample.
    Recorded kept;
    ASSERT_EQ(entity.registerOptionCallback(2, true, recorder(kept), &kept), aErrNone);
    ASSERT_EQ(sim.control("fault stream error 0 0"), "ok");
    EXPECT_EQ(link->registerStreamCallback(kAddress, kExchange, 1, 0, true, count, nullptr), aErrUnknown);
    EXPECT_EQ(link->filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny, true),
              std::vector<uint64_t>{Link::createStreamKey(kAddress, kExchange, 2, 0, kAny)});
    EXPECT_TRUE(link->isStreamCallbackThreadRunning());
    ASSERT_EQ(sim.control("stream-send"), "ok 1 samples");
    ASSERT_TRUE(waitFor([&] { return kept.size() == 1; }, std::chrono::seconds(30)));
    ASSERT_EQ(entity.registerOptionCallback(2, false, nullptr, nullptr), aErrNone);
    EXPECT_EQ(called.load(), 0);
}

TEST(StreamedValuesUnbound, EntityWithoutModuleOrLink) {
    // Without init the entity has no module, so each stream call returns aErrResource. An
    // unconnected Link refuses enableStream with aErrConfiguration and starts no thread.
    EntityClass entity;
    std::map<uint64_t, uint32_t> values;
    EXPECT_EQ(entity.setStreamEnabled(1), aErrResource);
    EXPECT_EQ(entity.registerOptionCallback(1, true, nullptr, nullptr), aErrResource);
    EXPECT_EQ(entity.getStreamStatus(&values), aErrResource);
    Link link("unconnected");
    EXPECT_EQ(link.enableStream(kAddress, kExchange, 1, 0, true), aErrConfiguration);
    EXPECT_FALSE(link.isStreamCallbackThreadRunning());
}

TEST(StreamedValuesShared, TwoLinksOnOneLinkKeepEachOthersFilters) {
    ApiModsim sim{{"--stream-ms", "0"}};
    ASSERT_TRUE(sim.ready());
    // No AWEAVE and no fallback, so both Links connect directly with the same specifier.
    aWeaveConfig config;
    config.enabled = 0;
    config.fallback = 0;
    // Declared before the Links, so they outlive every callback thread.
    Recorded one;
    Recorded two;
    Link first(sim.spec(), "first");
    auto second = std::make_unique<Link>(sim.spec(), "second");
    first.setConfig(config);
    second->setConfig(config);
    ASSERT_EQ(first.connect(), aErrNone);
    ASSERT_EQ(second->connect(), aErrNone);

    // Each Link registers a different option, so each callback can be told apart by its own count.
    ASSERT_EQ(first.registerStreamCallback(kAddress, kExchange, 1, 0, true, recorder(one), &one), aErrNone);
    ASSERT_EQ(second->registerStreamCallback(kAddress, kExchange, 2, 0, true, recorder(two), &two), aErrNone);
    ASSERT_EQ(sim.control("stream-send"), "ok 2 samples");
    ASSERT_TRUE(waitFor([&] { return one.size() == 1 && two.size() == 1; }));

    // Both filters see every sample; each Link caches only what its registrations cover.
    uint32_t value = 0;
    // The first Link registered only option 1, so option 2 is not in its cache.
    EXPECT_EQ(first.getStreamValue(kAddress, kExchange, 2, 0, 0, &value), aErrNotFound);
    EXPECT_EQ(second->getStreamValue(kAddress, kExchange, 2, 0, 0, &value), aErrNone);

    // Once the second Link is gone, the first still gets option 1's sample, valued 2 from the
    // second send. two stays at one call.
    second->disconnect();
    second.reset();
    ASSERT_EQ(sim.control("stream-send"), "ok 2 samples");
    ASSERT_TRUE(waitFor([&] { return one.size() == 2; }));
    EXPECT_EQ(first.getStreamValue(kAddress, kExchange, 1, 0, 0, &value), aErrNone);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(two.size(), 1u);
}

}  // namespace
