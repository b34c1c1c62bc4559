#include "heap_use.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count (gcc ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace testsupport {

std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // Every arena's chunks in use and the blocks mapped on their own.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

HeapPeak::HeapPeak(std::chrono::milliseconds interval) : peak_(heapInUse()) {
    sampler_ = std::thread([this, interval] {
        while (!stopping_) {
            const std::size_t now = heapInUse();
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(interval);
        }
    });
}

HeapPeak::~HeapPeak() {
    stop();
}

void HeapPeak::stop() {
    stopping_ = true;
    if (sampler_.joinable()) sampler_.join();
}

}  // namespace testsupport
