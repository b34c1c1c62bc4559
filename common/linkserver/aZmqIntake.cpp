#include "aZmqIntake.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace {

// ZeroMQ's frame header: a flags byte, then the size in one byte or in eight.
const size_t SHORT_FRAME_MAX = 255;
const size_t SHORT_HEADER = 2;
const size_t LONG_HEADER = 9;

bool sAddresses(int fd, sockaddr_in* local, sockaddr_in* peer) {
    socklen_t length = sizeof *local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(local), &length) != 0 || length != sizeof *local ||
        local->sin_family != AF_INET)
        return false;
    length = sizeof *peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(peer), &length) == 0 && length == sizeof *peer &&
           peer->sin_family == AF_INET;
}

bool sSameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

bool sStillThatConnection(const aZmqIntake* intake) {
    sockaddr_in local{};
    sockaddr_in peer{};
    return sAddresses(intake->fd, &local, &peer) && sSameAddress(local, intake->local) &&
           sSameAddress(peer, intake->peer);
}

void sTakeArrivals(int arrivals) {
    epoll_event events[8];
    while (epoll_wait(arrivals, events, 8, 0) == 8) {}
}

}  // namespace

bool aZmqIntake_Watch(aZmqIntake* intake, int fd, uint32_t peerAddress, uint16_t peerPort) {
    aZmqIntake_Stop(intake);
    sockaddr_in local{};
    sockaddr_in peer{};
    if (fd < 0 || !sAddresses(fd, &local, &peer) || peer.sin_addr.s_addr != peerAddress || peer.sin_port != peerPort)
        return false;
    if (intake->arrivals < 0) intake->arrivals = epoll_create1(EPOLL_CLOEXEC);
    if (intake->arrivals < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = fd;
    if (epoll_ctl(intake->arrivals, EPOLL_CTL_ADD, fd, &event) != 0) return false;
    intake->fd = fd;
    intake->local = local;
    intake->peer = peer;
    return true;
}

void aZmqIntake_Received(aZmqIntake* intake, size_t size) {
    intake->received += size + (size > SHORT_FRAME_MAX ? LONG_HEADER : SHORT_HEADER);
}

int64_t aZmqIntake_Held(aZmqIntake* intake) {
    if (intake->fd < 0) return -1;
    sTakeArrivals(intake->arrivals);
    if (!sStillThatConnection(intake)) return -1;
    // Counted first, the unread bytes after: bytes arriving in between then make the
    // difference smaller, never larger.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(intake->fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return -1;
    int unread = 0;
    if (ioctl(intake->fd, SIOCINQ, &unread) != 0 || unread < 0) return -1;
    const uint64_t readByZmq = info.tcpi_bytes_received - static_cast<uint64_t>(unread);
    return static_cast<int64_t>(readByZmq) - static_cast<int64_t>(intake->received);
}

void aZmqIntake_Stop(aZmqIntake* intake) {
    // The descriptor may already be closed (and its registration gone with it).
    if (intake->fd >= 0 && intake->arrivals >= 0) epoll_ctl(intake->arrivals, EPOLL_CTL_DEL, intake->fd, nullptr);
    intake->fd = -1;
}

void aZmqIntake_Release(aZmqIntake* intake) {
    aZmqIntake_Stop(intake);
    if (intake->arrivals >= 0) close(intake->arrivals);
    intake->arrivals = -1;
}
