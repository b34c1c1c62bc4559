/*
 * Keeps a running account of one TCP connection that libzmq reads. Watch checks the descriptor's
 * peer and adds a checked duplicate to an edge-triggered epoll set. Received adds the wire size of
 * each frame the program takes. Held subtracts that sum, and the kernel's unread bytes, from the
 * kernel's received-byte count. Held and Cut act only between a successful Watch and Stop. Stop
 * keeps the epoll set for the next Watch, and Release closes it too.
 */
#include "aZmqIntake.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace {

// ZeroMQ's frame header: a flags byte, then the size in one byte or in eight.
const size_t SHORT_FRAME_MAX = 255;
// A frame of up to 255 bytes costs 2 header bytes and a longer one 9: a 255-byte frame counts 257,
// a 256-byte frame 265.
const size_t SHORT_HEADER = 2;
const size_t LONG_HEADER = 9;

// Address and port are compared as stored, so callers pass both in network order; a non-IPv4 peer
// never matches.
bool sIsConnectionTo(int fd, uint32_t peerAddress, uint16_t peerPort) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && length == sizeof peer &&
           peer.sin_family == AF_INET && peer.sin_addr.s_addr == peerAddress && peer.sin_port == peerPort;
}

// Drains readiness without waiting (timeout 0); with edge triggering, the set becomes readable
// again only when new bytes arrive.
void sTakeArrivals(int arrivals) {
    epoll_event events[1];
    while (epoll_wait(arrivals, events, 1, 0) == 1) {}
}

}  // namespace

bool aZmqIntake_Watch(aZmqIntake* intake, int fd, uint32_t peerAddress, uint16_t peerPort) {
    // Stops any earlier watch first, so a failed Watch leaves nothing watched.
    aZmqIntake_Stop(intake);
    if (fd < 0 || !sIsConnectionTo(fd, peerAddress, peerPort)) return false;
    // The epoll set is made on first use and reused by later watches.
    if (intake->arrivals < 0) intake->arrivals = epoll_create1(EPOLL_CLOEXEC);
    if (intake->arrivals < 0) return false;
    const int connection = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Looked at again through the duplicate: libzmq may have closed fd and its number
    // gone to another socket in between.
    if (connection < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    if (!sIsConnectionTo(connection, peerAddress, peerPort) ||
        epoll_ctl(intake->arrivals, EPOLL_CTL_ADD, connection, &event) != 0) {
        close(connection);
        return false;
    }
    intake->connection = connection;
    return true;
}

void aZmqIntake_Received(aZmqIntake* intake, size_t size) {
    intake->received += size + (size > SHORT_FRAME_MAX ? LONG_HEADER : SHORT_HEADER);
}

int64_t aZmqIntake_Held(aZmqIntake* intake) {
    if (intake->connection < 0) return -1;
    sTakeArrivals(intake->arrivals);
    // Counted first, the unread bytes after: bytes arriving in between then make the
    // difference smaller, never larger.
    tcp_info info{};
    socklen_t length = sizeof info;
    // Refuses a tcp_info too short to contain tcpi_bytes_received.
    if (getsockopt(intake->connection, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return -1;
    int unread = 0;
    if (ioctl(intake->connection, SIOCINQ, &unread) != 0 || unread < 0) return -1;
    // Example: kernel received 1000 bytes, 200 still unread, and the program took frames counted
    // at 700 wire bytes, so 100 bytes are held by libzmq.
    const uint64_t readByZmq = info.tcpi_bytes_received - static_cast<uint64_t>(unread);
    return static_cast<int64_t>(readByZmq) - static_cast<int64_t>(intake->received);
}

void aZmqIntake_Cut(aZmqIntake* intake) {
    // The duplicate shares the socket with libzmq's descriptor, so shutting it down ends libzmq's
    // connection too.
    if (intake->connection >= 0) shutdown(intake->connection, SHUT_RDWR);
}

bool aZmqIntake_Watching(const aZmqIntake* intake) {
    return intake->connection >= 0;
}

void aZmqIntake_Stop(aZmqIntake* intake) {
    if (intake->connection < 0) return;
    // Removed from the epoll set before the duplicate is closed.
    epoll_ctl(intake->arrivals, EPOLL_CTL_DEL, intake->connection, nullptr);
    close(intake->connection);
    intake->connection = -1;
}

void aZmqIntake_Release(aZmqIntake* intake) {
    aZmqIntake_Stop(intake);
    if (intake->arrivals >= 0) close(intake->arrivals);
    intake->arrivals = -1;
}
