// The floor of a link's thread hand-offs: the round trip of a small program that
// passes a request and its reply between threads as a link does, without the link.
// The caller writes its request to the socket itself; a reader thread sleeps on the
// socket, takes the reply one byte at a time into a packet and hands the packet over
// through a queue; the caller sleeps until input comes or a packet is handed to it, so
// neither thread watches the socket or the queue while the module works (a link must
// stay within one core of processor time while it waits for replies). Against the raw
// round trip, this floor shows what those hand-offs cost; against the link, what the
// link adds to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// `count` round trips of `request` over the connected socket `fd`, each awaiting one
// reply packet in its wire form (address, data size, data); their times in
// microseconds are appended to samples. False on a socket failure or a missing reply.
bool handOffRoundTrips(int fd, const uint8_t* request, size_t requestSize, int count, std::vector<double>& samples);
