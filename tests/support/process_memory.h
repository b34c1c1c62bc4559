// How much memory this process holds, for tests that bound what a peer can make a
// server in the process keep.
#pragma once

#include <cstddef>

namespace testsupport {

// Resident set size in kB ("VmRSS" of /proc/self/status), -1 when unreadable.
long residentKB();
// Bytes allocated and not yet freed on the heap: what the process holds now, without the
// pages the allocator keeps for later (or, under AddressSanitizer, its quarantine).
std::size_t heapInUse();

}  // namespace testsupport
