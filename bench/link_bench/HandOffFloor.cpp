#include "HandOffFloor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How long the caller, woken by input, watches for the reader's hand-over before it
// sleeps again; how long it looks for the queue's lock before it blocks on it (the
// reader holds it only a moment); and how long it waits for a reply at all, as a link
// does.
const auto HAND_OVER_WATCH = std::chrono::microseconds(200);
const auto RELOCK_WATCH = std::chrono::microseconds(50);
const auto REPLY_WAIT = std::chrono::milliseconds(1000);

void relock(std::unique_lock<std::mutex>& lock) {
    const auto end = Clock::now() + RELOCK_WATCH;
    while (!lock.try_lock()) {
        if (Clock::now() >= end) {
            lock.lock();
            return;
        }
        std::this_thread::yield();
    }
}

// The queue between the reader and the caller, with the caller's doorbell: rung by a
// hand-over while the caller sleeps.
class HandOver {
public:
    HandOver() : doorbell_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~HandOver() {
        if (doorbell_ >= 0) close(doorbell_);
    }
    bool ready() const { return doorbell_ >= 0; }

    void put(std::vector<uint8_t> packet) {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.push_back(std::move(packet));
        if (sleeping_ && !rung_) {
            rung_ = true;
            eventfd_write(doorbell_, 1);
        }
        // Counted last: a caller watching the count takes the lock right after.
        ++puts_;
    }

    // Takes the next packet, sleeping on the doorbell and on the socket until one comes;
    // false when none came in time.
    bool take(int fd) {
        const auto deadline = Clock::now() + REPLY_WAIT;
        std::unique_lock<std::mutex> lock(mutex_);
        bool watching = true;
        while (packets_.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            sleeping_ = true;
            const uint64_t seen = puts_;
            lock.unlock();
            pollfd fds[2] = {{doorbell_, POLLIN, 0}, {watching ? fd : -1, POLLIN, 0}};
            poll(fds, 2, static_cast<int>(left));
            relock(lock);
            sleeping_ = false;
            if (rung_) {
                eventfd_t rings = 0;
                eventfd_read(doorbell_, &rings);
                rung_ = false;
            }
            if (fds[1].revents == 0 || puts_ != seen) continue;
            // Input for the reader, which woke with the caller: the hand-over is a moment away.
            lock.unlock();
            const auto end = Clock::now() + HAND_OVER_WATCH;
            while (puts_.load() == seen && Clock::now() < end) std::this_thread::yield();
            relock(lock);
            if (puts_ == seen) watching = false;
        }
        packets_.pop_front();
        return true;
    }

private:
    int doorbell_;
    std::mutex mutex_;
    std::deque<std::vector<uint8_t>> packets_;
    std::atomic<uint64_t> puts_{0};
    bool sleeping_ = false;
    bool rung_ = false;
};

// Sleeps on the socket, takes what arrived one byte at a time into packets and hands
// each complete one over, until `stop` polls readable. False on a socket failure.
bool readPackets(int fd, int stop, HandOver& handOver) {
    std::vector<uint8_t> packet;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) return false;
        if (fds[1].revents) return true;
        uint8_t received[512];
        const ssize_t got = recv(fd, received, sizeof received, MSG_DONTWAIT);
        if (got <= 0) return false;
        for (ssize_t i = 0; i < got; ++i) {
            packet.push_back(received[i]);
            if (packet.size() >= 2 && packet.size() == packet[1] + 2u) {
                handOver.put(std::move(packet));
                packet.clear();
            }
        }
    }
}

}  // namespace

bool handOffRoundTrips(int fd, const uint8_t* request, size_t requestSize, int count, std::vector<double>& samples) {
    HandOver handOver;
    const int stop = eventfd(0, EFD_CLOEXEC);
    if (!handOver.ready() || stop < 0) {
        if (stop >= 0) close(stop);
        return false;
    }
    std::atomic<bool> readerFailed{false};
    std::thread reader([&] { readerFailed = !readPackets(fd, stop, handOver); });
    bool ok = true;
    for (int i = 0; ok && i < count; ++i) {
        const auto start = Clock::now();
        ok = write(fd, request, requestSize) == static_cast<ssize_t>(requestSize) && handOver.take(fd);
        if (ok) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    eventfd_write(stop, 1);
    reader.join();
    close(stop);
    return ok && !readerFailed;
}
