// Link-server client stream: the server socket lives in a broker actor; the link's
// writer thread hands it frames over one in-process pair and its reader thread takes
// the server's frames over another. A monitor on the server socket tells the broker
// when the connection is made and when it is lost. A read waits up to a second for a
// frame; a stop of the link ends the wait at once through a wake pair.
//
// The server socket is the one a peer outside the process reaches, so what a server can
// make the stream hold is bounded: ZeroMQ ends a connection that announces a frame
// larger than the largest a server sends; the broker cuts one, from under libzmq, whose
// unfinished message grows past what the socket's queue could hold of whole frames
// (aZmqIntake.h); and the queues hold a bounded number of frames. A stream that goes
// cuts its connection too, before its socket closes. A stream's connection is made
// once: when it is lost, ended or never made in time, the broker takes the endpoint
// away, so ZeroMQ does not connect again behind the link's back; the link reports it as
// a lost server, and a reset of the link opens a new stream.
#include "aStream_ZeroMQClient.h"
#include "aCzmqActor.h"
#include "aCzmqPair.h"
#include "aCzmqSetup.h"
#include "aZmqIntake.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <czmq.h>
#include <mutex>
#include <new>

#include "aTime.h"
#include "aTrace.h"

namespace {

const uint32_t TRACE_CLIENT = 0x20;
const int BROKER_POLL_MS = 1000;
const int GET_WAIT_MS = 1000;
const int SEND_ATTEMPTS = 100;
const uint64_t SEND_RETRY_MS = 1;
// A server that never accepts the connection, or never completes ZeroMQ's handshake,
// is reported within a few seconds; a host that stops answering, about 8 s after it
// fell silent: by TCP keepalive while nothing is on its way to it, and by the same
// time-out on data left unacknowledged while the client sends. ZeroMQ's own heartbeats
// stay off: libzmq 4.3.4 aborts the process when a heartbeat falls due on a connection
// whose input is held back and which has failed meanwhile, and a server can bring
// that about by flooding the client and then resetting the connection.
const uint64_t CONNECT_LIMIT_MS = 3000;
const int HANDSHAKE_LIMIT_MS = 3000;
const int KEEPALIVE_IDLE_S = 5;
const int KEEPALIVE_INTERVAL_S = 1;
const int KEEPALIVE_COUNT = 3;
const int UNACKNOWLEDGED_LIMIT_MS = 8000;
// The largest frame a server sends: a batch of streamed samples, gathered in a buffer of
// this size. A reply is one packet of at most 30 bytes.
const int FRAME_LIMIT = 4096;
// Frames the server socket queues, and the incoming pair (each end's share); a frame
// also keeps up to 8 KiB of libzmq's receive buffer alive. The socket's queue is short
// as it sets what libzmq may hold of a connection (HELD_LIMIT), and libzmq keeps about
// 64 bytes for every part of an unfinished message, however small on the wire.
const int SERVER_QUEUE_FRAMES = 32;
const int INCOMING_QUEUE_FRAMES = 100;
// What libzmq may hold of a healthy connection that the broker has not taken: a full
// queue, a frame waiting for room and one being read, each with its 9-byte header, the
// greeting and the server's READY; and ZeroMQ's commands (a server's heartbeats, if it
// sends them), a few bytes a second for as long as the connection lasts.
const int64_t FRAME_WIRE_MAX = FRAME_LIMIT + 9;
const int64_t HELD_LIMIT = (SERVER_QUEUE_FRAMES + 3) * FRAME_WIRE_MAX + 64;
const int64_t COMMAND_BYTES_PER_SECOND = 16;
// How often the broker looks at what libzmq holds while bytes arrive.
const uint64_t INTAKE_CHECK_MS = 5;
// How long the broker waits for libzmq to drop a connection it cut.
const uint64_t CUT_WAIT_MS = 1000;

enum PeerState { PEER_WAITING = 0, PEER_CONNECTED = 1, PEER_LOST = 2 };

struct zmqClientStream {
    zsock_t* server = nullptr;
    char endpoint[36] = "";
    uint32_t serverAddress = 0;  // network order
    uint16_t serverPort = 0;     // network order
    // Broker only (the intake too: watched, looked at and released there).
    bool endpointGone = false;
    aZmqIntake intake;
    uint64_t connectedMs = 0;
    uint64_t intakeCheckedMs = 0;
    uint64_t cutMs = 0;  // when the connection was cut, or 0
    zsock_t* outgoingBind = nullptr;
    zsock_t* outgoingConnect = nullptr;
    zsock_t* incomingBind = nullptr;
    zsock_t* incomingConnect = nullptr;
    zactor_t* broker = nullptr;
    zactor_t* monitor = nullptr;
    zpoller_t* poller = nullptr;
    // The reader's poller also watches wakeReceive; wakeSend is used under wakeMutex by
    // whichever thread wakes the reader.
    zsock_t* wakeReceive = nullptr;
    zsock_t* wakeSend = nullptr;
    std::mutex wakeMutex;
    zframe_t* frame = nullptr;
    uint64_t frameOffset = 0;
    uint64_t frameSize = 0;
    uint64_t createdMs = 0;
    std::atomic<int> peer{PEER_WAITING};
    std::atomic<bool> brokerEnded{false};
};

bool sValid(const zmqClientStream* context) {
    return context && context->server;
}

// The connection is gone for good: the broker ended (an interrupt), the server went
// away, or it never answered.
bool sDead(const zmqClientStream* context) {
    if (context->brokerEnded || context->peer == PEER_LOST) return true;
    return context->peer == PEER_WAITING && aTime_GetMonotonicMS() - context->createdMs > CONNECT_LIMIT_MS;
}

bool sSendWithRetries(zsock_t* socket, zframe_t* frame) {
    for (int attempt = 0; attempt < SEND_ATTEMPTS; ++attempt) {
        zframe_t* sending = frame;
        if (zframe_send(&sending, socket, ZFRAME_REUSE | ZFRAME_DONTWAIT) == 0) return true;
        aTime_MSSleep(SEND_RETRY_MS);
    }
    return false;
}

// An empty frame ends a reader's wait, so it reports the loss now.
void sWakeReader(zmqClientStream* context) {
    zframe_t* empty = zframe_new_empty();
    if (empty && zframe_send(&empty, context->incomingConnect, ZFRAME_DONTWAIT) != 0) zframe_destroy(&empty);
}

// Broker only. The endpoint goes, so ZeroMQ does not connect again.
void sEndConnection(zmqClientStream* context) {
    if (context->endpointGone) return;
    context->endpointGone = true;
    aZmqIntake_Stop(&context->intake);
    zsock_disconnect(context->server, "%s", context->endpoint);
    sWakeReader(context);
}

// A connection that is cut stays until libzmq reports it dropped (and so has let go of
// what it held), or CUT_WAIT_MS at most.
bool sCutPending(const zmqClientStream* context) {
    return context->cutMs != 0 && aTime_GetMonotonicMS() - context->cutMs < CUT_WAIT_MS;
}

void sCut(zmqClientStream* context) {
    if (!aZmqIntake_Watching(&context->intake) || context->cutMs != 0) return;
    aZmqIntake_Cut(&context->intake);
    context->cutMs = aTime_GetMonotonicMS();
}

// A server that makes libzmq hold more than a healthy one could is treated as lost.
void sCheckIntake(zmqClientStream* context) {
    const uint64_t now = aTime_GetMonotonicMS();
    if (!aZmqIntake_Watching(&context->intake) || context->cutMs != 0 ||
        now - context->intakeCheckedMs < INTAKE_CHECK_MS)
        return;
    context->intakeCheckedMs = now;
    const int64_t held = aZmqIntake_Held(&context->intake);
    const int64_t seconds = static_cast<int64_t>((now - context->connectedMs) / 1000) + 1;
    if (held <= HELD_LIMIT + seconds * COMMAND_BYTES_PER_SECOND) return;
    aTrace(TRACE_CLIENT, "Client: server connection cut, %lld bytes held\n", static_cast<long long>(held));
    context->peer = PEER_LOST;
    sWakeReader(context);
    sCut(context);
}

void sConnected(zmqClientStream* context, zmsg_t* event) {
    int expected = PEER_WAITING;
    if (!context->peer.compare_exchange_strong(expected, PEER_CONNECTED)) return;
    context->connectedMs = aTime_GetMonotonicMS();
    // The event's value is the connection's descriptor.
    char* value = zmsg_popstr(event);
    const int fd = value ? atoi(value) : -1;
    zstr_free(&value);
    if (!aZmqIntake_Watch(&context->intake, fd, context->serverAddress, context->serverPort))
        aTrace(TRACE_CLIENT, "Client: connection %d not watched\n", fd);
}

void sMonitorEvent(zmqClientStream* context) {
    zmsg_t* event = zmsg_recv(context->monitor);
    char* name = event ? zmsg_popstr(event) : nullptr;
    if (name && strcmp(name, "CONNECTED") == 0) {
        sConnected(context, event);
    } else if (name && (strcmp(name, "DISCONNECTED") == 0 || strcmp(name, "CLOSED") == 0)) {
        // A refused attempt also closes its socket; only a connection that was made
        // can be lost (a frame past the limit, or a cut, ends it too).
        if (context->peer != PEER_WAITING) {
            context->peer = PEER_LOST;
            sEndConnection(context);
        }
    }
    zstr_free(&name);
    zmsg_destroy(&event);
}

// Takes one message from the server. A server's message is one frame, a packet or a
// batch of them; one of more parts is no server's, so it ends the connection: none of it
// is passed on, the connection is cut before its parts are taken, so libzmq reads no
// more meanwhile, and they are taken without a wait, so neither a stopped reader nor a
// message of countless parts holds the broker. (libzmq hands a message over whole: the
// parts stay readable after the cut, up to the message's end.)
void sTakeFromServer(zmqClientStream* context, bool passOn) {
    zframe_t* frame = zframe_recv(context->server);
    if (!frame) return;
    bool more = zframe_more(frame) != 0;
    aZmqIntake_Received(&context->intake, zframe_size(frame));
    if (!more) {
        if (passOn && !sSendWithRetries(context->incomingConnect, frame))
            aTrace(TRACE_CLIENT, "Client send error Frontend->incomming: %d\n", errno);
        zframe_destroy(&frame);
        return;
    }
    zframe_destroy(&frame);
    if (context->peer != PEER_LOST) {
        aTrace(TRACE_CLIENT, "Client: server connection cut, a message of more than one frame\n");
        context->peer = PEER_LOST;
        sWakeReader(context);
    }
    sCut(context);
    while (more && (frame = zframe_recv(context->server)) != nullptr) {
        more = zframe_more(frame) != 0;
        zframe_destroy(&frame);
    }
}

void sPassToServer(zmqClientStream* context) {
    zframe_t* frame = zframe_recv(context->outgoingConnect);
    zframe_t* sending = frame;
    if (frame && zframe_send(&sending, context->server, ZFRAME_REUSE | ZFRAME_DONTWAIT) != 0)
        aTrace(TRACE_CLIENT, "Client send error Frontend->client: %d\n", errno);
    zframe_destroy(&frame);
}

// The wait watches the arrivals on the connection only once the last look at the
// intake is INTAKE_CHECK_MS old, so bytes that keep coming cost a look that often.
int sBrokerWait(zmqClientStream* context, zmq_pollitem_t* items, size_t* count) {
    int timeout = BROKER_POLL_MS;
    *count = 4;
    if (aZmqIntake_Watching(&context->intake) && context->cutMs == 0) {
        const uint64_t since = aTime_GetMonotonicMS() - context->intakeCheckedMs;
        if (since >= INTAKE_CHECK_MS)
            *count = 5;
        else
            timeout = static_cast<int>(INTAKE_CHECK_MS - since);
    }
    return zmq_poll(items, static_cast<int>(*count), timeout);
}

// The stream goes: a connection still up is cut and its drop waited for, so libzmq
// lets go of what it held before its socket closes. Frames still coming are taken and
// dropped: libzmq notices the cut only once it reads again.
void sDropConnection(zmqClientStream* context) {
    sCut(context);
    while (aZmqIntake_Watching(&context->intake) && sCutPending(context)) {
        zmq_pollitem_t items[] = {{zsock_resolve(context->monitor), 0, ZMQ_POLLIN, 0},
                                  {zsock_resolve(context->server), 0, ZMQ_POLLIN, 0}};
        const int ready = zmq_poll(items, 2, static_cast<long>(CUT_WAIT_MS));
        if (ready < 0 && aCzmqActor_ReceiveEnds()) break;
        if (items[0].revents & ZMQ_POLLIN) sMonitorEvent(context);
        if (items[1].revents & ZMQ_POLLIN) sTakeFromServer(context, false);
    }
}

void sBrokerTask(zsock_t* pipe, void* ref) {
    auto* context = static_cast<zmqClientStream*>(ref);
    zsock_signal(pipe, 0);
    zsock_signal(pipe, 0);
    for (;;) {
        zmq_pollitem_t items[] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                                  {zsock_resolve(context->server), 0, ZMQ_POLLIN, 0},
                                  {zsock_resolve(context->outgoingConnect), 0, ZMQ_POLLIN, 0},
                                  {zsock_resolve(context->monitor), 0, ZMQ_POLLIN, 0},
                                  {nullptr, context->intake.arrivals, ZMQ_POLLIN, 0}};
        size_t count = 0;
        const int ready = sBrokerWait(context, items, &count);
        if (ready < 0 ? aCzmqActor_ReceiveEnds() : ready == 0 && zsys_interrupted) break;
        // Any message on the pipe (the delete procedure's signal, the actor's end) ends it.
        if (items[0].revents & ZMQ_POLLIN) break;
        if (items[1].revents & ZMQ_POLLIN) sTakeFromServer(context, true);
        if (items[2].revents & ZMQ_POLLIN) sPassToServer(context);
        if (items[3].revents & ZMQ_POLLIN) sMonitorEvent(context);
        if (count == 5 && (items[4].revents & ZMQ_POLLIN)) sCheckIntake(context);
        if (sDead(context) && !sCutPending(context)) sEndConnection(context);
    }
    sDropConnection(context);
    // The intake's descriptors are made and closed on this thread alone.
    aZmqIntake_Release(&context->intake);
    context->brokerEnded.store(true, std::memory_order_release);
    aTrace(TRACE_CLIENT, "Client task exit\n");
}

// Wakes sent before or during a wait end it; all of them are taken at once.
void sTakeWakes(zmqClientStream* context) {
    while (zsock_events(context->wakeReceive) & ZMQ_POLLIN) {
        zframe_t* wake = zframe_recv(context->wakeReceive);
        if (!wake) break;
        zframe_destroy(&wake);
    }
}

aErr sGet(uint8_t* byte, void* ref) {
    auto* context = static_cast<zmqClientStream*>(ref);
    if (!sValid(context)) return aErrParam;
    while (!context->frame) {
        // Frames that arrived before the connection was lost are still read.
        const bool dead = sDead(context);
        void* which = zpoller_wait(context->poller, dead ? 0 : GET_WAIT_MS);
        if (!which) return dead ? aErrConnection : aErrNotReady;
        if (which == context->wakeReceive) {
            sTakeWakes(context);
            return sDead(context) ? aErrConnection : aErrNotReady;
        }
        if (which != context->incomingBind) return aErrUnknown;
        zframe_t* frame = zframe_recv(context->incomingBind);
        if (!frame) return aErrIO;
        if (zframe_size(frame) == 0) {
            // Carries no byte: skipped, and the next frame is read as usual.
            zframe_destroy(&frame);
            continue;
        }
        context->frame = frame;
        context->frameOffset = 0;
        context->frameSize = zframe_size(frame);
    }
    *byte = zframe_data(context->frame)[context->frameOffset++];
    if (context->frameOffset >= context->frameSize) {
        zframe_destroy(&context->frame);
        context->frameOffset = 0;
        context->frameSize = 0;
    }
    return aErrNone;
}

aErr sPut(const uint8_t*, void*) {
    return aErrUnimplemented;
}

aErr sWrite(const uint8_t* data, size_t length, void* ref) {
    auto* context = static_cast<zmqClientStream*>(ref);
    if (!sValid(context)) return aErrParam;
    if (sDead(context)) return aErrConnection;
    zframe_t* frame = zframe_new(data, length);
    if (!frame) return aErrMemory;
    const bool sent = sSendWithRetries(context->outgoingBind, frame);
    zframe_destroy(&frame);
    if (!sent) {
        aTrace(TRACE_CLIENT, "--Client send error outgoing->frontend: %d\n", errno);
        return aErrIO;
    }
    return aErrNone;
}

aErr sWait(uint32_t timeoutMs, void* ref) {
    auto* context = static_cast<zmqClientStream*>(ref);
    if (!sValid(context)) return aErrNone;
    if (context->frame || sDead(context)) return aErrNone;
    const int wait = timeoutMs > static_cast<uint32_t>(BROKER_POLL_MS) ? BROKER_POLL_MS : static_cast<int>(timeoutMs);
    void* which = zpoller_wait(context->poller, wait);
    if (which == context->wakeReceive) sTakeWakes(context);
    return which ? aErrNone : aErrTimeout;
}

void sWake(void* ref) {
    auto* context = static_cast<zmqClientStream*>(ref);
    if (!sValid(context)) return;
    std::lock_guard<std::mutex> waking(context->wakeMutex);
    zstr_send(context->wakeSend, "");
}

void sStopBroker(zmqClientStream* context) {
    if (!context->broker) return;
    zactor_destroy(&context->broker);
    // The broker's last step says it ended: reading that orders all it did before the
    // release (CZMQ's own hand-over is made of atomics the sanitizers cannot see).
    if (!context->brokerEnded.load(std::memory_order_acquire)) aTrace(TRACE_CLIENT, "Client broker not ended\n");
}

void sRelease(zmqClientStream* context) {
    sStopBroker(context);
    zactor_destroy(&context->monitor);
    zpoller_destroy(&context->poller);
    zsock_destroy(&context->wakeSend);
    zsock_destroy(&context->wakeReceive);
    zsock_destroy(&context->server);
    zsock_destroy(&context->incomingBind);
    zsock_destroy(&context->outgoingBind);
    zsock_destroy(&context->incomingConnect);
    zsock_destroy(&context->outgoingConnect);
    zframe_destroy(&context->frame);
    delete context;
}

aErr sDelete(void* ref) {
    auto* context = static_cast<zmqClientStream*>(ref);
    aTrace(TRACE_CLIENT, "Client delete: start\n");
    if (!sValid(context)) return aErrIO;
    sRelease(context);
    aTrace(TRACE_CLIENT, "Client delete: end\n");
    return aErrNone;
}

zsock_t* sNewDealer() {
    zsock_t* socket = zsock_new(ZMQ_DEALER);
    if (socket) zsock_set_linger(socket, 0);
    return socket;
}

// queueFrames 0 keeps ZeroMQ's own queue lengths.
aErr sMakePair(zsock_t** bound, zsock_t** connected, const char* name, int queueFrames) {
    *bound = sNewDealer();
    *connected = sNewDealer();
    if (!*bound || !*connected) return aErrMemory;
    if (queueFrames > 0) {
        zsock_set_rcvhwm(*bound, queueFrames);
        zsock_set_sndhwm(*connected, queueFrames);
    }
    if (!aCzmqPair_Join(*bound, *connected, name)) {
        aTrace(TRACE_CLIENT, "client: %s connecting fail\n", name);
        return aErrConnection;
    }
    return aErrNone;
}

aErr sMakeWakePair(zmqClientStream* context) {
    context->wakeReceive = zsock_new(ZMQ_PAIR);
    context->wakeSend = zsock_new(ZMQ_PAIR);
    if (!context->wakeReceive || !context->wakeSend) return aErrMemory;
    zsock_set_linger(context->wakeReceive, 0);
    zsock_set_linger(context->wakeSend, 0);
    // Wakes beyond one waiting are worth nothing: sends that find the pair full fail.
    zsock_set_sndtimeo(context->wakeSend, 0);
    return aCzmqPair_Join(context->wakeReceive, context->wakeSend, "client-wake") ? aErrNone : aErrMemory;
}

aErr sConnectServer(zmqClientStream* context, uint32_t ipAddress, uint16_t port) {
    context->server = sNewDealer();
    if (!context->server) return aErrMemory;
    zsock_set_heartbeat_ivl(context->server, 0);
    zsock_set_handshake_ivl(context->server, HANDSHAKE_LIMIT_MS);
    zsock_set_tcp_keepalive(context->server, 1);
    zsock_set_tcp_keepalive_idle(context->server, KEEPALIVE_IDLE_S);
    zsock_set_tcp_keepalive_intvl(context->server, KEEPALIVE_INTERVAL_S);
    zsock_set_tcp_keepalive_cnt(context->server, KEEPALIVE_COUNT);
    zsock_set_tcp_maxrt(context->server, UNACKNOWLEDGED_LIMIT_MS);
    zsock_set_maxmsgsize(context->server, FRAME_LIMIT);
    zsock_set_rcvhwm(context->server, SERVER_QUEUE_FRAMES);
    // The broker receives only what a poll announced, but a connection that goes can
    // announce its end as input: a receive must not then wait.
    zsock_set_rcvtimeo(context->server, 0);
    // Watched from before the connect, so its outcome is never missed.
    context->monitor = aCzmqActor_New(zmonitor, context->server);
    if (!context->monitor) return aErrMemory;
    zstr_sendx(context->monitor, "LISTEN", "CONNECTED", "DISCONNECTED", "CLOSED", nullptr);
    zstr_sendx(context->monitor, "START", nullptr);
    zsock_wait(context->monitor);
    char host[INET_ADDRSTRLEN] = "";
    context->serverAddress = ipAddress;
    context->serverPort = htons(port);
    const in_addr address{ipAddress};
    if (!inet_ntop(AF_INET, &address, host, sizeof host)) return aErrConnection;
    snprintf(context->endpoint, sizeof context->endpoint, "tcp://%s:%d", host, port);
    aTrace(TRACE_CLIENT, "aStream_CreateClient address: %s\n", context->endpoint);
    const int rc = zsock_connect(context->server, "%s", context->endpoint);
    if (rc != 0) {
        aTrace(TRACE_CLIENT, "Error connecting to socket: %d(rc)\n", rc);
        return aErrConnection;
    }
    aTrace(TRACE_CLIENT, "Client connected to port: %d - rc: %d\n", port, rc);
    return aErrNone;
}

}  // namespace

aErr aStream_CreateClient(uint32_t ipAddress, uint16_t port, aStreamRef* stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    aCzmqSetup_Once();
    auto* context = new (std::nothrow) zmqClientStream;
    if (!context) return aErrMemory;
    context->createdMs = aTime_GetMonotonicMS();
    aErr result = sMakePair(&context->outgoingBind, &context->outgoingConnect, "client-outgoing", 0);
    if (result == aErrNone)
        result = sMakePair(&context->incomingBind, &context->incomingConnect, "client-incoming", INCOMING_QUEUE_FRAMES);
    if (result == aErrNone) result = sMakeWakePair(context);
    if (result == aErrNone) result = sConnectServer(context, ipAddress, port);
    if (result == aErrNone) {
        context->poller = zpoller_new(context->incomingBind, context->wakeReceive, nullptr);
        if (!context->poller)
            result = aErrMemory;
        else
            zpoller_set_nonstop(context->poller, true);
    }
    if (result == aErrNone) {
        context->broker = aCzmqActor_New(sBrokerTask, context);
        if (context->broker)
            zsock_wait(context->broker);
        else
            result = aErrMemory;
    }
    if (result == aErrNone) {
        *stream = aStream_Create(sGet, sPut, sWrite, sDelete, context);
        if (*stream) {
            aStream_SetWaitProc(*stream, sWait);
            aStream_SetWakeProc(*stream, sWake);
        } else
            result = aErrResource;
    }
    if (result != aErrNone) sRelease(context);
    return result;
}
