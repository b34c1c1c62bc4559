// What libzmq holds of one TCP connection that the program has not received yet.
// libzmq keeps the parts of a message until its last part has come, however many there
// are: ZMQ_MAXMSGSIZE bounds each frame, not how many follow, so a peer that never ends
// a message could make it hold any amount. The kernel counts the bytes a connection
// received; less what is still unread in the kernel and what the program received,
// that leaves what libzmq holds (the handshake and ZeroMQ's own commands among it).
//
// The descriptor is libzmq's: it is only looked at, and only while it is still the same
// connection (the same two addresses). An edge-triggered epoll set says when bytes came,
// so the owner wakes once for each arrival, never again for bytes libzmq has not read
// yet, and the set keeps no connection open after libzmq closed it.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

struct aZmqIntake {
    int arrivals = -1;  // the epoll set; readable when bytes came since the last look
    int fd = -1;        // the connection watched, or -1
    sockaddr_in local{};
    sockaddr_in peer{};
    uint64_t received = 0;  // wire bytes of the frames the program received
};

// Starts watching the connection on `fd` (the descriptor a monitor's CONNECTED event
// names) when it is a TCP connection to `peerAddress`:`peerPort` (network order).
// False, and nothing watched, otherwise.
bool aZmqIntake_Watch(aZmqIntake* intake, int fd, uint32_t peerAddress, uint16_t peerPort);

// The program received a frame of `size` bytes from the connection.
void aZmqIntake_Received(aZmqIntake* intake, size_t size);

// The bytes libzmq has read from the connection and not handed over, never more than
// it holds (a race with arriving bytes can only make it less); -1 when nothing is
// watched or the descriptor is no longer that connection. Takes the arrivals so far.
int64_t aZmqIntake_Held(aZmqIntake* intake);

// Stops watching; the epoll set stays for a later connection.
void aZmqIntake_Stop(aZmqIntake* intake);

// Stops watching and closes the epoll set.
void aZmqIntake_Release(aZmqIntake* intake);
