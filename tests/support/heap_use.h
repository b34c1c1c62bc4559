// The bytes the process's allocator has handed out and not yet had back: what a peer
// can make the program hold, free of what the allocator keeps for later (a sanitizer's
// quarantine, glibc's arenas). Under AddressSanitizer or ThreadSanitizer their
// allocator's own count, else glibc's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace testsupport {

std::size_t heapInUse();

// Samples heapInUse() on a thread of its own from construction until stop() (or
// destruction) and keeps the highest value seen.
class HeapPeak {
public:
    explicit HeapPeak(std::chrono::milliseconds interval = std::chrono::milliseconds(2));
    ~HeapPeak();
    HeapPeak(const HeapPeak&) = delete;
    HeapPeak& operator=(const HeapPeak&) = delete;

    std::size_t peak() const { return peak_; }
    void stop();

private:
    std::atomic<std::size_t> peak_;
    std::atomic<bool> stopping_{false};
    std::thread sampler_;
};

}  // namespace testsupport
