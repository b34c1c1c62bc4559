// What libzmq holds of one TCP connection that the program has not received yet.
// libzmq keeps the parts of a message until its last part has come, however many there
// are: ZMQ_MAXMSGSIZE bounds each frame, not how many follow, so a peer that never ends
// a message could make it hold any amount. The kernel counts the bytes a connection
// received; less what is still unread in the kernel and what the program received,
// that leaves what libzmq holds (the handshake and ZeroMQ's own commands among it).
//
// The watch keeps a duplicate of libzmq's descriptor, so it always looks at that one
// connection (its owner lets go of it once libzmq reports the connection gone). An
// edge-triggered epoll set says when bytes came, so the owner wakes once for each
// arrival, never again for bytes libzmq has not read yet.
//
// A connection is ended from under libzmq (a shutdown of the socket): libzmq then drops
// it as if the peer had, and lets go of the parts of a message it was still gathering.
// Closing the ZeroMQ socket, or disconnecting its endpoint, instead would leave those
// parts allocated for good (libzmq 4.3.4).
#pragma once

#include <cstddef>
#include <cstdint>

struct aZmqIntake {
    int arrivals = -1;      // the epoll set; readable when bytes came since the last look
    int connection = -1;    // the duplicate of the watched connection's descriptor, or -1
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
// watched. Takes the arrivals so far.
int64_t aZmqIntake_Held(aZmqIntake* intake);

// Ends the watched connection from under libzmq; the watch goes on until Stop.
void aZmqIntake_Cut(aZmqIntake* intake);

bool aZmqIntake_Watching(const aZmqIntake* intake);

// Stops watching and lets go of the duplicate; the epoll set stays for a later one.
void aZmqIntake_Stop(aZmqIntake* intake);

// Stops watching and closes the epoll set.
void aZmqIntake_Release(aZmqIntake* intake);
