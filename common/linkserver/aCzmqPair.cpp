// Unique in-process endpoints for the socket pairs of the library.
#include "aCzmqPair.h"
#include "aCzmqSetup.h"

#include <atomic>
#include <cstdio>

namespace {

// Shared by every thread; each post-increment hands out a distinct number, so no two endpoints
// made in this process share a name.
std::atomic<unsigned long long> nextPair{1};

}  // namespace

bool aCzmqPair_Endpoint(char* text, size_t size, const char* role) {
    const int written = snprintf(text, size, "inproc://corvalith-%s-%llu", role, nextPair++);
    // False when formatting fails or the text would not fit in size; the number is used up either
    // way.
    return written > 0 && static_cast<size_t>(written) < size;
}

bool aCzmqPair_Join(zsock_t* bound, zsock_t* connected, const char* role) {
    aCzmqSetup_Once();
    if (!bound || !connected) return false;
    char endpoint[96];
    // A role too long for 96 bytes fails here, before either socket is touched.
    if (!aCzmqPair_Endpoint(endpoint, sizeof endpoint, role)) return false;
    return zsock_bind(bound, "%s", endpoint) == 0 && zsock_connect(connected, "%s", endpoint) == 0;
}
