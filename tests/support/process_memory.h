// How much memory this process holds, for tests that bound what a peer can make a
// server in the process keep.
#pragma once

#include <cstddef>

// heapInUse(): what the process holds on its heap now.
#include "heap_use.h"

namespace testsupport {

// Resident set size in kB ("VmRSS" of /proc/self/status), -1 when unreadable.
long residentKB();

}  // namespace testsupport
