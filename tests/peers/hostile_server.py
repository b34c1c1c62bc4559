#!/usr/bin/python3
"""A link server gone bad, for tests of the client side: written apart from the library
it tests, it knows only that a client sends one packet in wire form per frame (address,
data size, data bytes) and that a server answers with packets and batches of them, at
most 4096 bytes a frame.

Two ways of speaking ZeroMQ: through libzmq (a ROUTER socket of python3-zmq), and by
hand over a plain TCP socket (the ZMTP 3.0 greeting, the NULL handshake and frames), which
lets it send what libzmq never would: a message whose parts never end, or a frame that
announces a gigabyte and drips it.

  hostile_server.py frame SIZE        ROUTER: prints "port N"; answers the client's first
                                      frame with one frame of SIZE bytes (16-byte packets
                                      back to back, the last one cut), prints "sent", then
                                      prints "got HEX" for every later frame
  hostile_server.py parts SIZE        by hand: prints "port N"; after the handshake sends
                                      one message of SIZE-byte parts that never ends
  hostile_server.py messages PARTS    by hand: prints "port N"; after the handshake sends
                                      3 messages of PARTS empty parts each, then one
                                      message of empty parts that never ends
  hostile_server.py announce SIZE     by hand: prints "port N"; after the handshake
                                      announces one frame of SIZE bytes and sends its bytes
  hostile_server.py listen PORT SECONDS
                                      a plain TCP listener on loopback PORT: prints
                                      "listening", then after SECONDS "accepted N", the
                                      connections made to it meanwhile
  hostile_server.py random SEED BEHAVIOURS
                                      both at once: prints "ports ROUTER RAW"; every client
                                      frame, and every connection made by hand, meets a
                                      behaviour drawn with the seed from the comma-separated
                                      BEHAVIOURS (RANDOM_BEHAVIOURS below)

The by-hand modes end a connection after CONNECTION_SECONDS; "parts", "messages" and
"announce" then print how it ended ("ended by the client after N bytes" or "ended by the server").
Every mode runs until it is sent SIGTERM (at most RUN_SECONDS); "random" then prints
what it did on standard error.
"""
import random
import select
import signal
import socket
import struct
import sys
import threading
import time

import zmq

RUN_SECONDS = 900
CONNECTION_SECONDS = 8
# What one connection by hand sends at most, so a client that takes it all still lives.
CONNECTION_BYTES = 512 << 20
FRAME_LIMIT = 4096
HUGE_SIZES = (FRAME_LIMIT + 1, 64 << 10, 1 << 20, 16 << 20, 64 << 20)
# Answered frames, late ones, none at all, malformed ones, frames past the limit, full
# batches, floods of small frames, multi-part messages (which no server sends), unsolicited frames to
# any client; by hand: silence before or after the handshake, a greeting of garbage, a
# message that never ends, a frame that announces a gigabyte, and a valid connection.
RANDOM_BEHAVIOURS = ("answer", "late", "silent", "malformed", "huge", "batch", "flood", "multipart",
                     "unsolicited", "raw-silent", "raw-greet-silent", "raw-garbage", "raw-parts",
                     "raw-announce", "raw-valid")


def log(text):
    print(text, file=sys.stderr, flush=True)


def packets(size):
    """SIZE bytes of 16-byte packets (address 2, 14 data bytes), the last one cut."""
    one = bytes([0x02, 14, 0x10, 0x01, 0x00]) + bytes(range(11))
    return (one * (size // len(one) + 1))[:size]


def wire(address, data):
    return bytes([address, len(data)]) + bytes(data)


# ---- ZMTP 3.0 by hand -------------------------------------------------------------

def greeting():
    # Signature, version 3.0, the NULL mechanism, as-server, filler.
    return b"\xff" + bytes(8) + b"\x7f" + b"\x03\x00" + b"NULL".ljust(20, b"\x00") + b"\x01" + bytes(31)


def ready_command():
    body = b"\x05READY" + bytes([11]) + b"Socket-Type" + struct.pack(">I", 6) + b"ROUTER"
    return bytes([0x04, len(body)]) + body


def frame_header(size, more):
    flags = 0x01 if more else 0x00
    if size > 255:
        return bytes([flags | 0x02]) + struct.pack(">Q", size)
    return bytes([flags, size])


class RawConnection:
    """One connection spoken by hand; the client's bytes are read and thrown away."""

    def __init__(self, sock):
        self.sock = sock
        self.sent = 0
        self.sock.settimeout(0.5)

    def alive(self):
        readable, _, _ = select.select([self.sock], [], [], 0)
        if not readable:
            return True
        try:
            return bool(self.sock.recv(65536))
        except OSError:
            return False

    def send(self, data):
        """False once the client has ended the connection."""
        view = memoryview(data)
        while view:
            try:
                count = self.sock.send(view)
            except socket.timeout:
                if not self.alive():
                    return False
                continue
            except OSError:
                return False
            self.sent += count
            view = view[count:]
        return True

    def read_exact(self, count, until):
        data = b""
        while len(data) < count and time.monotonic() < until:
            try:
                got = self.sock.recv(count - len(data))
            except socket.timeout:
                continue
            except OSError:
                return None
            if not got:
                return None
            data += got
        return data if len(data) == count else None

    def handshake(self, until):
        """Greets, then waits for the client's greeting and READY: libzmq takes a frame
        that comes before it has sent its own READY for a command out of place."""
        if not (self.send(greeting()) and self.send(ready_command())):
            return False
        if self.read_exact(64, until) is None:
            return False
        flags = self.read_exact(1, until)
        if flags is None:
            return False
        size = self.read_exact(8 if flags[0] & 0x02 else 1, until)
        if size is None:
            return False
        return self.read_exact(int.from_bytes(size, "big"), until) is not None

    def hold(self, until):
        while time.monotonic() < until:
            if not self.alive():
                return False
            time.sleep(0.05)
        return True

    def endless(self, header, chunk, until):
        """Sends header, then chunk after chunk until the client ends the connection."""
        if not self.send(header):
            return False
        while time.monotonic() < until and self.sent < CONNECTION_BYTES:
            if not self.send(chunk) or not self.alive():
                return False
        return self.hold(until)

    def close(self, ended_by_client):
        self.sock.close()
        return "ended by the client after %d bytes" % self.sent if ended_by_client else "ended by the server"


def raw_behaviour(conn, behaviour, rng):
    """Runs one by-hand behaviour; True when the server ended it, False when the client did."""
    until = time.monotonic() + CONNECTION_SECONDS
    if behaviour == "raw-silent":
        return conn.hold(until)
    if behaviour == "raw-garbage":
        return conn.send(bytes(rng.getrandbits(8) for _ in range(64))) and conn.hold(until)
    if not conn.handshake(until):
        return False
    if behaviour == "raw-greet-silent":
        return conn.hold(until)
    if behaviour in ("raw-parts", "parts"):
        size = rng.choice((0, 30, 4096)) if behaviour == "raw-parts" else PART_SIZE[0]
        part = frame_header(size, True) + packets(size)
        return conn.endless(b"", part * max(1, 65536 // len(part)), until)
    if behaviour == "messages":
        empty_part = frame_header(0, True)
        whole = empty_part * (PART_SIZE[0] - 1) + frame_header(0, False)
        return conn.endless(whole * 3, empty_part * 32768, until)
    if behaviour in ("raw-announce", "announce"):
        size = (1 << 30) if behaviour == "raw-announce" else PART_SIZE[0]
        return conn.endless(frame_header(size, False), packets(65536), until)
    # raw-valid: a few packets and batches as a server sends them, then quiet.
    for _ in range(rng.randint(1, 20)):
        size = rng.choice((2, 16, 30, 4095, 4096))
        if not conn.send(frame_header(size, False) + packets(size)):
            return False
    return conn.hold(until)


PART_SIZE = [0]


def serve_raw(listener, pick, report, stop):
    listener.settimeout(0.2)
    while not stop.is_set():
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            continue
        behaviour, seed = pick()

        def run(sock=sock, behaviour=behaviour, seed=seed):
            conn = RawConnection(sock)
            report(behaviour, conn.close(not raw_behaviour(conn, behaviour, random.Random(seed))))

        threading.Thread(target=run, daemon=True).start()


def raw_listener():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    return listener


# ---- through libzmq ---------------------------------------------------------------

class RouterPeer:
    def __init__(self, ctx):
        self.sock = ctx.socket(zmq.ROUTER)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.port = self.sock.bind_to_random_port("tcp://127.0.0.1")
        self.huge = bytearray(max(HUGE_SIZES))
        self.huge[:] = packets(len(self.huge))
        self.identities = []
        self.pending = []  # (when, identity, frame) of late answers
        self.counts = {}

    def send(self, identity, frame):
        try:
            self.sock.send_multipart([identity, frame], flags=zmq.NOBLOCK, copy=False)
        except zmq.ZMQError:
            pass

    def answer(self, frame):
        if len(frame) >= 2 and frame[0] == 0xAD and frame[1] == 0:
            return wire(0x02, [])
        if len(frame) >= 3:
            return wire(frame[0], frame[2:])
        return wire(0x02, [0x10, 0x01, 0x00, 0x11])

    def behave(self, identity, frame, behaviour, rng):
        self.counts[behaviour] = self.counts.get(behaviour, 0) + 1
        if behaviour == "answer":
            self.send(identity, self.answer(frame))
        elif behaviour == "late":
            self.pending.append((time.monotonic() + rng.uniform(0.2, 3.0), identity, self.answer(frame)))
        elif behaviour == "malformed":
            kind = rng.randrange(3)
            if kind == 0:
                self.send(identity, b"")
            elif kind == 1:
                self.send(identity, bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 64))))
            else:
                self.send(identity, bytes([frame[0] if frame else 2, 28, 0x10]))
        elif behaviour == "huge":
            size = rng.choice(HUGE_SIZES)
            self.send(identity, memoryview(self.huge)[:size])
        elif behaviour == "batch":
            self.send(identity, packets(rng.choice((4080, 4095, 4096))))
        elif behaviour == "flood":
            for _ in range(rng.randint(100, 3000)):
                self.send(identity, packets(rng.choice((2, 16, 30, 4096))))
        elif behaviour == "multipart":
            parts = [packets(rng.choice((2, 16, 4096))) for _ in range(rng.randint(2, 5))]
            try:
                self.sock.send_multipart([identity] + parts, flags=zmq.NOBLOCK)
            except zmq.ZMQError:
                pass
        elif behaviour == "unsolicited" and self.identities:
            target = rng.choice(self.identities)
            for _ in range(rng.randint(1, 50)):
                self.send(target, packets(rng.choice((16, 30, 4096))))
        # "silent": nothing at all.

    def deliver_late(self):
        now = time.monotonic()
        due = [p for p in self.pending if p[0] <= now]
        self.pending = [p for p in self.pending if p[0] > now]
        for _, identity, frame in due:
            self.send(identity, frame)

    def remember(self, identity):
        if identity not in self.identities:
            self.identities.append(identity)
            del self.identities[:-64]


def until_terminated():
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    return stop


def mode_frame(size):
    ctx = zmq.Context()
    peer = RouterPeer(ctx)
    print("port %d" % peer.port, flush=True)
    stop = until_terminated()
    answered = False
    deadline = time.monotonic() + RUN_SECONDS
    while not stop.is_set() and time.monotonic() < deadline:
        if not peer.sock.poll(100, zmq.POLLIN):
            continue
        identity, frame = peer.sock.recv_multipart()[:2]
        if answered:
            print("got " + frame.hex(), flush=True)
            continue
        answered = True
        peer.sock.send_multipart([identity, packets(size)], copy=False)
        print("sent", flush=True)


def mode_by_hand(behaviour, size):
    PART_SIZE[0] = size
    listener = raw_listener()
    print("port %d" % listener.getsockname()[1], flush=True)
    stop = until_terminated()
    seeds = iter(range(1 << 30))
    lock = threading.Lock()

    def report(_, outcome):
        with lock:
            print(outcome, flush=True)

    serve_raw(listener, lambda: (behaviour, next(seeds)), report, stop)


def mode_listen(port, seconds):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    listener.settimeout(0.1)
    print("listening", flush=True)
    accepted = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            accepted.append(listener.accept()[0])
        except socket.timeout:
            pass
    print("accepted %d" % len(accepted), flush=True)


def mode_random(seed, behaviours):
    rng = random.Random(seed)
    routed = [b for b in behaviours if not b.startswith("raw-")] or ["answer"]
    by_hand = [b for b in behaviours if b.startswith("raw-")] or ["raw-valid"]
    ctx = zmq.Context()
    peer = RouterPeer(ctx)
    listener = raw_listener()
    print("ports %d %d" % (peer.port, listener.getsockname()[1]), flush=True)
    stop = until_terminated()
    raw_rng = random.Random(rng.getrandbits(64))
    raw_lock = threading.Lock()

    outcomes = {}

    def pick_raw():
        with raw_lock:
            return raw_rng.choice(by_hand), raw_rng.getrandbits(64)

    def report(behaviour, outcome):
        with raw_lock:
            key = behaviour + (" ended by the client" if "client" in outcome else " ended by the server")
            outcomes[key] = outcomes.get(key, 0) + 1

    threading.Thread(target=serve_raw, args=(listener, pick_raw, report, stop), daemon=True).start()
    deadline = time.monotonic() + RUN_SECONDS
    while not stop.is_set() and time.monotonic() < deadline:
        peer.deliver_late()
        if "unsolicited" in routed and peer.identities and rng.random() < 0.05:
            peer.behave(None, b"", "unsolicited", rng)
        if not peer.sock.poll(10, zmq.POLLIN):
            continue
        message = peer.sock.recv_multipart()
        identity, frame = message[0], message[-1]
        peer.remember(identity)
        peer.behave(identity, frame, rng.choice(routed), rng)
    log("router behaviours: " + ", ".join("%s=%d" % item for item in sorted(peer.counts.items())))
    with raw_lock:
        log("connections by hand: " + ", ".join("%s=%d" % item for item in sorted(outcomes.items())))


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    kind = argv[1]
    if kind == "frame":
        mode_frame(int(argv[2]))
    elif kind in ("parts", "messages", "announce"):
        mode_by_hand(kind, int(argv[2]))
    elif kind == "listen":
        mode_listen(int(argv[2]), float(argv[3]))
    elif kind == "random":
        mode_random(int(argv[2]), argv[3].split(",") if len(argv) > 3 else list(RANDOM_BEHAVIOURS))
    else:
        print("unknown mode " + kind, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main(sys.argv)
