#include "packetfifo.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <thread>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

struct aPacketDeleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};

using OwnedPacket = std::unique_ptr<aPacket, aPacketDeleter>;

class SerialPacket {
public:
    SerialPacket(int64_t sequence, OwnedPacket packet) : sequence_(sequence), packet_(std::move(packet)) {}
    int64_t getId() const { return sequence_; }
    const aPacket* getPacket() const { return packet_.get(); }

private:
    int64_t sequence_;
    OwnedPacket packet_;
};

// Keeps, under mutex, sequences rising from front to back and windowStart equal to the
// front's sequence (nextId when empty).
class packetFifo {
public:
    using Position = std::deque<SerialPacket>::iterator;

    std::deque<SerialPacket> packets;
    std::condition_variable condition;
    std::mutex mutex;
    std::atomic<bool> alive{true};
    std::atomic<int64_t> windowStart{0};
    std::atomic<int64_t> nextId{0};
    std::atomic<uint64_t> wakes{0};  // raised by aPacketFifo_WakeWaiters
    // Waits that sleep in poll (the watching ones) sleep on this eventfd, made by the
    // first of them and closed with the queue; under mutex, it is rung while any sleeps
    // there and drained by the last to leave.
    int doorbell = -1;
    int sleepers = 0;
    bool rung = false;

    ~packetFifo() {
        if (doorbell >= 0) close(doorbell);
    }

    void ringSleepers() {
        if (sleepers == 0 || rung) return;
        rung = true;
        eventfd_write(doorbell, 1);
    }

    void clearAndSyncWindow() {
        packets.clear();
        windowStart = nextId.load();
    }

    void eraseAndSyncWindow(Position first, Position last) {
        packets.erase(first, last);
        syncWindow();
    }

    void eraseAndSyncWindow(Position position) { eraseAndSyncWindow(position, position + 1); }

    void syncWindow() { windowStart = packets.empty() ? nextId.load() : packets.front().getId(); }
};

using FifoHandle = std::shared_ptr<packetFifo>;

struct FifoDictionary {
    std::mutex mutex;
    std::map<uint64_t, FifoHandle> fifos;
};

std::atomic<uint64_t> gpSequentialId{1};

// Link threads may still use their queues while the process exits, so the dictionary is
// made on first use and intentionally never destroyed.
FifoDictionary& sDictionary() {
    static FifoDictionary* dictionary = new FifoDictionary;
    return *dictionary;
}

FifoHandle sGetFifo(uint64_t id) {
    FifoDictionary& dictionary = sDictionary();
    std::lock_guard<std::mutex> lock(dictionary.mutex);
    auto found = dictionary.fifos.find(id);
    return found == dictionary.fifos.end() ? nullptr : found->second;
}

FifoHandle sExtractFifo(uint64_t id) {
    FifoDictionary& dictionary = sDictionary();
    std::lock_guard<std::mutex> lock(dictionary.mutex);
    auto found = dictionary.fifos.find(id);
    if (found == dictionary.fifos.end()) return nullptr;
    FifoHandle fifo = std::move(found->second);
    dictionary.fifos.erase(found);
    return fifo;
}

// now + timeoutMS, saturated at the clock's end so a huge time-out means "no time-out".
Clock::time_point sDeadline(uint64_t timeoutMS) {
    const Clock::time_point now = Clock::now();
    const auto headroom = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (timeoutMS >= static_cast<uint64_t>(headroom.count())) return Clock::time_point::max();
    return now + std::chrono::milliseconds(static_cast<int64_t>(timeoutMS));
}

// Under the queue's mutex: a copy of the packet at position, which is then erased; on a
// failed copy NULL, and the packet stays queued.
aPacket* _stealPacketFromFifo(packetFifo& fifo, packetFifo::Position position) {
    aPacket* copy = aPacket_Copy(position->getPacket());
    if (copy != nullptr) fifo.eraseAndSyncWindow(position);
    return copy;
}

// A waiter that sleeps at once pays the scheduler's wake-up latency on every packet,
// several times the round trip to a module on loopback. So it first watches the
// queue's put counter for a short while, unlocked, and sleeps only when nothing came.
// The watch yields the processor at each look, so on a busy machine the threads that
// would send the packet are not kept from running.
const auto ARRIVAL_SPIN = std::chrono::microseconds(200);

// Takes the queue's lock again, most likely just after a put: the producer still holds it
// for a moment, and a waiter that blocked on it would sleep and pay a wake-up for that
// moment, so it looks again a while before it blocks.
const auto RELOCK_SPIN = std::chrono::microseconds(50);

void sRelock(std::unique_lock<std::mutex>& lock) {
    const Clock::time_point spinEnd = Clock::now() + RELOCK_SPIN;
    while (!lock.try_lock()) {
        if (Clock::now() >= spinEnd) {
            lock.lock();
            return;
        }
        std::this_thread::yield();
    }
}

void sSpinForArrival(std::unique_lock<std::mutex>& lock, packetFifo& fifo, Clock::time_point deadline) {
    const int64_t seen = fifo.nextId.load();
    const uint64_t wakes = fifo.wakes.load();
    lock.unlock();
    const Clock::time_point spinEnd = std::min(deadline, Clock::now() + ARRIVAL_SPIN);
    while (fifo.nextId.load() == seen && fifo.wakes.load() == wakes && fifo.alive && Clock::now() < spinEnd)
        std::this_thread::yield();
    sRelock(lock);
}

// poll's time-out for the time left until deadline: rounded up, -1 for none.
int sPollTimeout(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Sleeps in poll until ready() holds (evaluated under the lock) or the deadline passes,
// woken by the queue's doorbell and by `input`: a descriptor that polls readable when
// input waits that the queue's producer turns into packets. Waking with the producer,
// instead of being woken by it once it has put the packet, saves the second wake-up.
// The producer then puts the packet within microseconds: the waiter watches for it a
// moment, and leaves a descriptor whose input the producer does not take alone for the
// rest of the wait (it may have been replaced, or the producer is held up).
template <typename Ready>
void sSleepWatching(std::unique_lock<std::mutex>& lock, packetFifo& fifo, Clock::time_point deadline, int input,
                    Ready ready) {
    if (fifo.doorbell < 0) fifo.doorbell = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fifo.doorbell < 0) {
        fifo.condition.wait_until(lock, deadline, ready);
        return;
    }
    const int doorbell = fifo.doorbell;
    bool watching = true;
    while (!ready() && Clock::now() < deadline) {
        ++fifo.sleepers;
        const int64_t seen = fifo.nextId;
        lock.unlock();
        pollfd fds[2] = {{doorbell, POLLIN, 0}, {watching ? input : -1, POLLIN, 0}};
        poll(fds, 2, sPollTimeout(deadline));
        sRelock(lock);
        if (--fifo.sleepers == 0 && fifo.rung) {
            eventfd_t rings = 0;
            eventfd_read(doorbell, &rings);
            fifo.rung = false;
        }
        if (fds[1].revents != 0 && fifo.nextId == seen) {
            sSpinForArrival(lock, fifo, deadline);
            if (fifo.nextId == seen) watching = false;
        }
    }
}

// Waits until the queue holds a packet; with `take` the oldest is removed and returned
// through `taken`. The result tells whether the queue held one.
// With an input descriptor (>= 0) the wait sleeps in poll (sSleepWatching).
bool _waitUntilNotEmpty(packetFifo& fifo, uint64_t timeoutMS, bool take, aPacket** taken, int input) {
    const Clock::time_point deadline = sDeadline(timeoutMS);
    std::unique_lock<std::mutex> lock(fifo.mutex);
    const uint64_t wakes = fifo.wakes.load();
    auto ready = [&fifo, wakes] { return !fifo.packets.empty() || !fifo.alive || fifo.wakes.load() != wakes; };
    if (!ready()) {
        if (input >= 0) {
            sSleepWatching(lock, fifo, deadline, input, ready);
        } else {
            if (take) sSpinForArrival(lock, fifo, deadline);
            fifo.condition.wait_until(lock, deadline, ready);
        }
    }
    if (fifo.packets.empty()) return false;
    if (take) *taken = _stealPacketFromFifo(fifo, fifo.packets.begin());
    return true;
}

aPacket* _waitUntilProcIsSatisfied(packetFifo& fifo, aPacketFilterProc proc, const void* ref, uint64_t timeoutMS,
                                   int input) {
    const Clock::time_point deadline = sDeadline(timeoutMS);
    std::unique_lock<std::mutex> lock(fifo.mutex);
    const uint64_t wakes = fifo.wakes.load();
    // Everything queued now is unseen; after that only sequences above lastSeen are offered.
    int64_t lastSeen = fifo.windowStart - 1;
    // Only valid when found: the evaluation that sets it ends the wait, still under the lock.
    packetFifo::Position accepted;
    bool found = false;
    auto satisfied = [&] {
        for (auto position = fifo.packets.begin(); position != fifo.packets.end(); ++position) {
            if (position->getId() - lastSeen <= 0) continue;
            lastSeen = position->getId();
            if (proc(position->getPacket(), ref) != 0) {
                accepted = position;
                found = true;
                return true;
            }
        }
        return !fifo.alive || fifo.wakes.load() != wakes;
    };
    // Evaluated once here: each evaluation offers only packets not offered before.
    if (satisfied()) return found ? _stealPacketFromFifo(fifo, accepted) : nullptr;
    if (input >= 0) {
        sSleepWatching(lock, fifo, deadline, input, satisfied);
    } else {
        sSpinForArrival(lock, fifo, deadline);
        fifo.condition.wait_until(lock, deadline, satisfied);
    }
    return found ? _stealPacketFromFifo(fifo, accepted) : nullptr;
}

}  // namespace

uint64_t aPacketFifo_Create() {
    try {
        FifoDictionary& dictionary = sDictionary();
        std::lock_guard<std::mutex> lock(dictionary.mutex);
        uint64_t id = 0;
        do {
            id = gpSequentialId++;
        } while (id == 0 || dictionary.fifos.count(id) != 0);
        dictionary.fifos.emplace(id, std::make_shared<packetFifo>());
        return id;
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_WakeWaiters(uint64_t id) {
    try {
        FifoHandle fifo = sGetFifo(id);
        if (!fifo) return aErrNotFound;
        {
            std::lock_guard<std::mutex> lock(fifo->mutex);
            fifo->wakes++;
            fifo->ringSleepers();
        }
        fifo->condition.notify_all();
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

aErr aPacketFifo_Destroy(uint64_t* id) {
    if (id == nullptr) return aErrParam;
    try {
        FifoHandle fifo = sExtractFifo(*id);
        if (!fifo) return aErrNotFound;
        {
            std::lock_guard<std::mutex> lock(fifo->mutex);
            fifo->clearAndSyncWindow();
            fifo->alive = false;
            fifo->ringSleepers();
        }
        fifo->condition.notify_all();
        *id = 0;
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

uint64_t aPacketFifo_GetLength(uint64_t id) {
    try {
        FifoHandle fifo = sGetFifo(id);
        if (!fifo) return 0;
        std::lock_guard<std::mutex> lock(fifo->mutex);
        return fifo->packets.size();
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Put(uint64_t id, const aPacket* packet) {
    FifoHandle fifo;
    try {
        fifo = sGetFifo(id);
    } catch (...) {
        return aErrResource;
    }
    if (!fifo || !aVALIDPACKET(packet)) return aErrParam;
    try {
        // Copied before the lock is taken: a waiter sees the put as soon as it is counted,
        // and takes the lock right after.
        OwnedPacket copy(aPacket_Copy(packet));
        if (!copy) return aErrParam;
        {
            std::lock_guard<std::mutex> lock(fifo->mutex);
            // A put racing with destroy finds the queue as good as absent.
            if (!fifo->alive) return aErrParam;
            const int64_t sequence = fifo->nextId++;
            fifo->packets.emplace_back(sequence, std::move(copy));
            fifo->syncWindow();
            fifo->ringSleepers();
            if (fifo->packets.size() > aPACKETFIFO_MAX_PACKETS) {
                fifo->clearAndSyncWindow();
                return aErrNone;
            }
        }
        fifo->condition.notify_all();
        return aErrNone;
    } catch (...) {
        return aErrResource;
    }
}

aPacket* aPacketFifo_Get(uint64_t id) {
    try {
        FifoHandle fifo = sGetFifo(id);
        if (!fifo) return nullptr;
        std::lock_guard<std::mutex> lock(fifo->mutex);
        if (fifo->packets.empty()) return nullptr;
        return _stealPacketFromFifo(*fifo, fifo->packets.begin());
    } catch (...) {
        return nullptr;
    }
}

aPacket* aPacketFifo_Await(uint64_t id, uint64_t timeoutMS) {
    return aPacketFifo_AwaitWatching(id, timeoutMS, -1);
}

aPacket* aPacketFifo_AwaitWatching(uint64_t id, uint64_t timeoutMS, int input) {
    try {
        FifoHandle fifo = sGetFifo(id);
        aPacket* packet = nullptr;
        if (fifo) _waitUntilNotEmpty(*fifo, timeoutMS, true, &packet, input);
        return packet;
    } catch (...) {
        return nullptr;
    }
}

bool aPacketFifo_AwaitQueued(uint64_t id, uint64_t timeoutMS) {
    try {
        FifoHandle fifo = sGetFifo(id);
        return fifo && _waitUntilNotEmpty(*fifo, timeoutMS, false, nullptr, -1);
    } catch (...) {
        return false;
    }
}

aPacket* aPacketFifo_GetFirst(uint64_t id, aPacketFilterProc proc, const void* ref) {
    if (proc == nullptr) return nullptr;
    try {
        FifoHandle fifo = sGetFifo(id);
        if (!fifo) return nullptr;
        std::lock_guard<std::mutex> lock(fifo->mutex);
        for (auto position = fifo->packets.begin(); position != fifo->packets.end(); ++position)
            if (proc(position->getPacket(), ref) != 0) return _stealPacketFromFifo(*fifo, position);
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

aPacket* aPacketFifo_AwaitFirst(uint64_t id, aPacketFilterProc proc, const void* ref, uint64_t timeoutMS) {
    return aPacketFifo_AwaitFirstWatching(id, proc, ref, timeoutMS, -1);
}

aPacket* aPacketFifo_AwaitFirstWatching(uint64_t id, aPacketFilterProc proc, const void* ref, uint64_t timeoutMS,
                                        int input) {
    if (proc == nullptr) return nullptr;
    try {
        FifoHandle fifo = sGetFifo(id);
        return fifo ? _waitUntilProcIsSatisfied(*fifo, proc, ref, timeoutMS, input) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

uint64_t aPacketFifo_DrainPackets(uint64_t id, aPacketFilterProc proc, const void* ref) {
    if (proc == nullptr) return 0;
    try {
        FifoHandle fifo = sGetFifo(id);
        if (!fifo) return 0;
        std::lock_guard<std::mutex> lock(fifo->mutex);
        auto& packets = fifo->packets;
        const size_t before = packets.size();
        // Compact the kept packets towards the front; overwritten and tail elements are
        // the accepted ones, destroyed with their element.
        size_t kept = 0;
        for (size_t i = 0; i < before; ++i) {
            if (proc(packets[i].getPacket(), ref) != 0) continue;
            if (kept != i) packets[kept] = std::move(packets[i]);
            ++kept;
        }
        fifo->eraseAndSyncWindow(packets.begin() + static_cast<std::ptrdiff_t>(kept), packets.end());
        return before - packets.size();
    } catch (...) {
        return 0;
    }
}
