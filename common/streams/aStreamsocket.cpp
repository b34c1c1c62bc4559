// TCP socket back end: non-blocking reads, whole-block writes, reconnection in place.
#include "aStreamsocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "aPoll.h"
#include "aTime.h"

#define aSOCKETSTREAMCHECK 0xDEADu
#define aSOCKET_CONNECTED 0x1u

// The reader and a writer use one state. The descriptor is used under the connection
// lock held shared, so the reader's reads and a writer's sends never wait for each
// other; it is closed or replaced only under that lock held exclusively, so no thread
// replaces the connection while another is in a call on it.
typedef struct aSocketStream {
    uint16_t port;
    sockaddr_in address;
    int socket;           // -1 when closed
    uint32_t flags;       // aSOCKET_CONNECTED
    uint64_t connection;  // counts connections, so a thread notices a replaced one
    int wakeFd;           // eventfd signalled whenever the descriptor is closed or a wake comes
    std::atomic<bool> woken{false};
    // The reader's wait saw the socket readable: its next receive need not look first.
    std::atomic<bool> inputSeen{false};
    // Bytes received and not yet handed out: one recv serves a whole reply.
    uint8_t received[aSOCKET_RECEIVE_SIZE];
    size_t receivedNext;
    size_t receivedCount;
    std::shared_mutex connectionLock;
    // One read at a time (the received bytes) and one write at a time (a block's progress).
    std::mutex readLock;
    std::mutex writeLock;
    uint16_t check;
} aSocketStream;

#define aVALIDSS(s) ((s) != nullptr && (s)->check == aSOCKETSTREAMCHECK)

static void sSocketStreamClose(aSocketStream* state) {
    state->flags &= ~aSOCKET_CONNECTED;
    if (state->socket >= 0) {
        close(state->socket);
        state->socket = -1;
        eventfd_write(state->wakeFd, 1);
        aTime_MSSleep(10);
    }
}

static aErr sSocketStreamSetOptions(aSocketStream* state) {
    const int one = 1;
    if (setsockopt(state->socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) return aErrIO;
    const timeval noTimeout = {0, 0};
    if (setsockopt(state->socket, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof(noTimeout)) != 0) return aErrIO;
    // A close resets the connection at once instead of lingering.
    const linger resetOnClose = {1, 0};
    if (setsockopt(state->socket, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof(resetOnClose)) != 0) return aErrIO;
    return aErrNone;
}

static aErr sConnectError(int error) {
    switch (error) {
    case EAGAIN:
    case ECONNRESET:
    case ETIMEDOUT:
    case ECONNREFUSED:
        return aErrConnection;
    default:
        return aErrIO;
    }
}

// Waits for a non-blocking connect to finish; the socket error it ended with, or
// ETIMEDOUT after aSOCKET_CONNECT_TIMEOUT_MS.
static int sAwaitConnect(int fd) {
    pollfd p = {fd, POLLOUT, 0};
    int ready = aPoll_Until(&p, 1, aTime_GetMonotonicMS() + aSOCKET_CONNECT_TIMEOUT_MS);
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

// Connects, or reconnects after closing the old connection. Caller holds the connection
// lock exclusively.
static aErr sSocketStreamReset(aSocketStream* state) {
    if (!aVALIDSS(state)) return aErrInitialization;
    sSocketStreamClose(state);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return aErrIO;
    int error = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&state->address), sizeof(state->address)) != 0)
        error = errno == EINPROGRESS ? sAwaitConnect(fd) : errno;
    if (error != 0) {
        close(fd);
        return sConnectError(error);
    }
    state->socket = fd;
    state->connection++;
    state->flags |= aSOCKET_CONNECTED;
    aErr err = sSocketStreamSetOptions(state);
    if (err != aErrNone) sSocketStreamClose(state);
    return err;
}

static bool sConnectionLost(int error) {
    return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT || error == EPIPE;
}

// How a receive found the connection: working, ended by the peer, lost (a reconnect
// mends it), or failed otherwise.
enum class ReceiveEnd { Working, Ended, Lost, Failed };

// Refills the received bytes with what waits: aErrNone with bytes, aErrNotReady when
// none wait, aErrConnection when the connection is over (`end` tells how). Caller holds
// the read lock and the connection lock shared, on a connected socket.
static aErr sSocketStreamReceive(aSocketStream* state, ReceiveEnd* end) {
    *end = ReceiveEnd::Working;
    // Looking first costs no lock in the kernel, while a receive with nothing to take
    // waits for the socket lock that a send holds as long as it delivers.
    if (!state->inputSeen.exchange(false)) {
        pollfd p = {state->socket, POLLIN, 0};
        if (poll(&p, 1, 0) == 0) return aErrNotReady;
    }
    ssize_t got = recv(state->socket, state->received, sizeof(state->received), 0);
    if (got > 0) {
        state->receivedCount = static_cast<size_t>(got);
        state->receivedNext = 0;
        return aErrNone;
    }
    if (got == 0) {
        // The peer shut the connection down: no byte will ever come on it.
        *end = ReceiveEnd::Ended;
        return aErrConnection;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return aErrNotReady;
    *end = sConnectionLost(error) ? ReceiveEnd::Lost : ReceiveEnd::Failed;
    return aErrConnection;
}

// One byte: the next one received earlier, else one recv of what is waiting. A lost
// connection is re-established and read once more.
static aErr sSocketStreamGet(uint8_t* byte, void* ref) {
    aSocketStream* state = static_cast<aSocketStream*>(ref);
    if (!aVALIDSS(state)) return aErrParam;
    std::lock_guard<std::mutex> reading(state->readLock);
    for (int attempt = 0;; ++attempt) {
        if (state->receivedNext < state->receivedCount) {
            *byte = state->received[state->receivedNext++];
            return aErrNone;
        }
        uint64_t seen = 0;
        ReceiveEnd end = ReceiveEnd::Working;
        aErr err = aErrNone;
        {
            std::shared_lock<std::shared_mutex> using_(state->connectionLock);
            if (!(state->flags & aSOCKET_CONNECTED)) return aErrConnection;
            seen = state->connection;
            err = sSocketStreamReceive(state, &end);
        }
        if (err == aErrNone) continue;
        if (err != aErrConnection || end == ReceiveEnd::Failed) return err;
        std::unique_lock<std::shared_mutex> replacing(state->connectionLock);
        // A writer replaced the connection meanwhile: what ended was the old one.
        if (state->connection != seen) {
            if (attempt > 0) return aErrNotReady;
            continue;
        }
        if (end == ReceiveEnd::Ended) {
            sSocketStreamClose(state);
            return aErrConnection;
        }
        if (attempt > 0) return aErrConnection;
        err = sSocketStreamReset(state);
        if (err != aErrNone) return err;
    }
}

static aErr sSocketStreamWrite(const uint8_t* data, size_t count, void* ref) {
    aSocketStream* state = static_cast<aSocketStream*>(ref);
    if (!aVALIDSS(state)) return aErrParam;
    std::lock_guard<std::mutex> writing(state->writeLock);
    size_t sent = 0;
    uint64_t connection = 0;
    {
        std::shared_lock<std::shared_mutex> using_(state->connectionLock);
        if (!(state->flags & aSOCKET_CONNECTED)) return aErrConnection;
        connection = state->connection;
    }
    uint32_t attempts = 0;
    while (sent < count) {
        bool lost = false;
        {
            std::shared_lock<std::shared_mutex> using_(state->connectionLock);
            if (!(state->flags & aSOCKET_CONNECTED)) return aErrConnection;
            // A block begun on a connection that has since been replaced goes out
            // whole on the new one: its tail alone would break the peer's framing.
            if (state->connection != connection) {
                connection = state->connection;
                sent = 0;
            }
            ssize_t moved = send(state->socket, data + sent, count - sent, MSG_NOSIGNAL);
            if (moved > 0) {
                sent += static_cast<size_t>(moved);
                if (sent == count) return aErrNone;
                attempts = 1;
            } else if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                attempts++;
            } else if (moved < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
                lost = true;
            } else {
                return aErrIO;
            }
        }
        if (lost) {
            std::unique_lock<std::shared_mutex> replacing(state->connectionLock);
            // Unless the reader has already replaced it.
            if (state->connection == connection) {
                aErr err = sSocketStreamReset(state);
                if (err != aErrNone) return err;
            }
            connection = state->connection;
            sent = 0;
            attempts++;
        }
        if (attempts >= aSOCKET_MAX_SEND_RETRY) return aErrBusy;
        aTime_MSSleep(aSOCKET_RETRY_DELAY_MS);
    }
    return aErrNone;
}

static aErr sSocketStreamPut(const uint8_t* byte, void* ref) {
    return sSocketStreamWrite(byte, 1, ref);
}

// Forgets wakes and closes signalled so far.
static void sSocketStreamDrainWakes(aSocketStream* state) {
    eventfd_t signals = 0;
    eventfd_read(state->wakeFd, &signals);
    state->woken = false;
}

static aErr sSocketStreamWait(uint32_t timeoutMs, void* ref) {
    aSocketStream* state = static_cast<aSocketStream*>(ref);
    if (!aVALIDSS(state)) return aErrParam;
    if (state->woken) {
        sSocketStreamDrainWakes(state);
        return aErrNone;
    }
    int fd = -1;
    {
        std::lock_guard<std::mutex> reading(state->readLock);
        std::shared_lock<std::shared_mutex> using_(state->connectionLock);
        // A read now answers at once: with a byte received earlier, or that the
        // connection is gone.
        if (!(state->flags & aSOCKET_CONNECTED) || state->receivedNext < state->receivedCount) return aErrNone;
        fd = state->socket;
    }
    // A close or wake signalled before this wait ends it at once, once: it is drained then.
    pollfd p[2] = {{fd, POLLIN, 0}, {state->wakeFd, POLLIN, 0}};
    const int ready = aPoll_Until(p, 2, aTime_GetMonotonicMS() + timeoutMs);
    if (ready < 0) return aErrIO;
    if (ready == 0) return aErrTimeout;
    if (p[1].revents) sSocketStreamDrainWakes(state);
    if (p[0].revents) state->inputSeen = true;
    return aErrNone;
}

// The socket, for callers that wait for what the reader will make of its input.
static int sSocketStreamInputDescriptor(void* ref) {
    aSocketStream* state = static_cast<aSocketStream*>(ref);
    if (!aVALIDSS(state)) return -1;
    std::shared_lock<std::shared_mutex> using_(state->connectionLock);
    return (state->flags & aSOCKET_CONNECTED) ? state->socket : -1;
}

static void sSocketStreamWake(void* ref) {
    aSocketStream* state = static_cast<aSocketStream*>(ref);
    if (!aVALIDSS(state)) return;
    state->woken = true;
    eventfd_write(state->wakeFd, 1);
}

static void sSocketStreamFree(aSocketStream* state) {
    if (state->wakeFd >= 0) close(state->wakeFd);
    state->check = 0;
    delete state;
}

static aErr sSocketStreamDelete(void* ref) {
    aSocketStream* state = static_cast<aSocketStream*>(ref);
    if (!aVALIDSS(state)) return aErrIO;
    {
        std::unique_lock<std::shared_mutex> replacing(state->connectionLock);
        sSocketStreamClose(state);
        state->flags = 0;
    }
    sSocketStreamFree(state);
    return aErrNone;
}

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStreamRef* stream) {
    if (stream == nullptr) return aErrResource;
    *stream = nullptr;
    aSocketStream* state = new (std::nothrow) aSocketStream();
    if (state == nullptr) return aErrResource;
    state->port = port;
    state->address.sin_family = AF_INET;
    state->address.sin_port = htons(port);
    state->address.sin_addr.s_addr = address;
    state->socket = -1;
    state->check = aSOCKETSTREAMCHECK;
    state->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->wakeFd < 0) {
        sSocketStreamFree(state);
        return aErrResource;
    }
    aErr err;
    {
        std::unique_lock<std::shared_mutex> replacing(state->connectionLock);
        err = sSocketStreamReset(state);
    }
    aStreamRef s = err != aErrNone ? nullptr
                                   : aStream_Create(sSocketStreamGet, sSocketStreamPut, sSocketStreamWrite,
                                                    sSocketStreamDelete, state);
    if (s == nullptr) {
        {
            std::unique_lock<std::shared_mutex> replacing(state->connectionLock);
            sSocketStreamClose(state);
        }
        sSocketStreamFree(state);
        return aErrResource;
    }
    aStream_SetWaitProc(s, sSocketStreamWait);
    aStream_SetWakeProc(s, sSocketStreamWake);
    aStream_SetInputDescriptorProc(s, sSocketStreamInputDescriptor);
    *stream = s;
    return aErrNone;
}
