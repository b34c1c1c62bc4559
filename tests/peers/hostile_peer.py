#!/usr/bin/python3
"""Clients of the link server that try to make it cost more than one client may, written
apart from the library they test. They know the server's frames (one packet in wire form
per frame: address, data size, data bytes) and the module's messages, nothing more.

  hostile_peer.py oversized PORT DECLARED SEND
        a hand-spoken DEALER announces one frame of DECLARED bytes and sends up to SEND of
        them in 1 MiB pieces; prints "sent N" (the server took them all) or "closed N"
        (it closed the connection after N), then holds the connection until killed
  hostile_peer.py mismatch PORT ADDR TAG
        sends echo requests in frames the server must drop (the size byte claims fewer or
        more bytes than the frame holds, a frame too short or too long for a packet, empty),
        then one well-formed echo: exactly that one is
        answered; prints "ok"
  hostile_peer.py reuse PORT ADDR ABSENT ROUNDS
        each round a client with its own routing id queues a get of the absent module
        ABSENT and 19 gets of option 1 and closes its socket; then a new connection with the same id asks 5 gets of option 2: it
        gets nothing of the gone client's, and all 5 of its own answers or (when ZeroMQ
        did not give it the id yet) nothing; prints "ok, S of R new connections served"
  hostile_peer.py reuse-stream PORT ADDR OPTION
        a client with its own routing id asks for the stream of value 0x10.OPTION.00 and
        closes its socket before the module answers; a new connection with the same id
        then asks one get: it gets that answer and nothing else, no batch; prints "ok"
  hostile_peer.py departure PORT ADDR OPTION INDEX SECONDS
        enables the stream of value 0x10.OPTION.INDEX, prints "streaming" once batches
        come, closes its socket SECONDS later and prints "closed T" (T: CLOCK_MONOTONIC)

The gets use the module's command 0x12, whose index TAG keeps this client's values apart:
[0x12, 0x40|O, 0x20|TAG] is answered [0x12, O, TAG, value]. Prints the reason and exits 1
on failure.
"""
import os
import sys
import time

import zmq

from zmtp_raw import RawDealer, frame, frame_header

CTX = zmq.Context.instance()
SCRATCH = 0x12
ECHO = 0x17
ECHO_MARK = 0xEC
STREAM = 0x5D
SAMPLED = 0x10
MIB = 1 << 20


def fail(reason):
    print("fail: " + reason, flush=True)
    sys.exit(1)


def wire(address, data):
    return bytes([address, len(data)]) + bytes(data)


def dealer(port, identity=None, linger_ms=0):
    sock = CTX.socket(zmq.DEALER)
    sock.setsockopt(zmq.LINGER, linger_ms)
    if identity is not None:
        sock.setsockopt(zmq.ROUTING_ID, identity)
    sock.connect("tcp://127.0.0.1:%d" % port)
    return sock


def recv(sock, timeout_ms):
    if sock.poll(timeout_ms, zmq.POLLIN):
        return sock.recv()
    return None


def hold_until_killed():
    while True:
        time.sleep(60)


def oversized(port, declared, send):
    peer = RawDealer("127.0.0.1", port)
    sent = 0
    if peer.send(frame_header(declared)):
        piece = bytes(MIB)
        while sent < send and peer.send(piece):
            sent += len(piece)
    closed = sent < send or peer.closed_by_server(0.5)
    print("%s %d" % ("closed" if closed else "sent", sent), flush=True)
    hold_until_killed()


def open_message(port, frames):
    peer = RawDealer("127.0.0.1", port)
    piece = b"".join(frame(b"\x06", more=True) for _ in range(10000))
    sent = 0
    start = time.monotonic()
    while sent < frames and peer.send(piece):
        sent += 10000
    took = time.monotonic() - start
    closed = sent < frames or peer.closed_by_server(0.5)
    print("%s %d in %.2f s" % ("closed" if closed else "sent", sent, took), flush=True)
    hold_until_killed()


def echo(tag, n):
    return [ECHO, ECHO_MARK, tag, (n >> 8) & 0xFF, n & 0xFF]


def mismatch(port, address, tag):
    sock = dealer(port)
    data = echo(tag, 1)
    bad = [
        bytes([address, 3]) + bytes(data),   # claims fewer bytes than it holds
        bytes([address, 4]) + bytes(data),
        bytes([address, 6]) + bytes(data),   # claims more
        bytes([address, 28]) + bytes(data),
        bytes([address, 255]) + bytes(data),
        bytes([address, 0]) + bytes(data),
        bytes([address]),                    # too short for a packet
        b"",
        bytes([address, 29]) + bytes(data) + bytes(24),  # too long for a packet
        bytes([address, 30]) + bytes(data) + bytes(25),
    ]
    for frame_bytes in bad:
        sock.send(frame_bytes)
    good = wire(address, echo(tag, 4))
    sock.send(good)
    got = recv(sock, 5000)
    if got != good:
        fail("wanted the echo %s, got %s" % (good.hex(), got.hex() if got is not None else "nothing"))
    extra = recv(sock, 1000)
    if extra is not None:
        fail("a frame for a request that should have been dropped: " + extra.hex())
    print("ok", flush=True)


def reuse(port, address, absent, rounds):
    problems, served = [], 0
    for r in range(rounds):
        identity = b"reused-%d-%d" % (os.getpid(), r)
        tag = r % 32
        gone = dealer(port, identity, linger_ms=2000)
        # A read of an absent module first: for the 2 s the server waits for its answer
        # nothing at all is sent to this id, so the next answer owed to it is the first
        # one sent after the new connection has taken the id.
        gone.send(wire(absent, [SCRATCH, 0x41, 0x20 | tag]))
        for _ in range(19):
            gone.send(wire(address, [SCRATCH, 0x41, 0x20 | tag]))
        gone.close()
        # ZeroMQ gives the id to a new connection only once the server has read what the
        # old one sent; before that the new one is never served at all.
        time.sleep(0.3)
        fresh = dealer(port, identity)
        for _ in range(5):
            fresh.send(wire(address, [SCRATCH, 0x42, 0x20 | tag]))
        own, other = 0, []
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and own < 5:
            got = recv(fresh, 100)
            if got is None:
                continue
            if len(got) == 7 and got[2] == SCRATCH and got[3] == 0x02 and got[4] == tag:
                own += 1
            else:
                other.append(got.hex())
        other += [got.hex() for got in iter(lambda: recv(fresh, 300), None)]
        fresh.close()
        served += 1 if own else 0
        if own not in (0, 5) or other:
            problems.append("round %d: %d of its 5 answers, %d frames meant for the gone client%s"
                            % (r, own, len(other), (": " + " ".join(other[:3])) if other else ""))
    if problems:
        fail("; ".join(problems))
    if served < rounds // 2:
        fail("only %d of %d new connections were served at all" % (served, rounds))
    print("ok, %d of %d new connections served" % (served, rounds), flush=True)


def reuse_stream(port, address, option):
    identity = b"stream-taken-over-%d" % os.getpid()
    gone = dealer(port, identity, linger_ms=2000)
    gone.send(wire(address, [STREAM, 0x81, 0x20, address, SAMPLED, option, 0]))
    time.sleep(0.1)
    gone.close()
    time.sleep(0.3)
    fresh = dealer(port, identity)
    fresh.send(wire(address, [SCRATCH, 0x41, 0x20]))
    got, deadline = [], time.monotonic() + 4
    while time.monotonic() < deadline:
        frame = recv(fresh, 100)
        if frame is not None:
            got.append(frame)
    if len(got) != 1 or got[0][2:5] != bytes([SCRATCH, 0x01, 0x00]):
        fail("wanted only the answer to its get, got %d frames: %s" % (len(got), " ".join(f.hex()[:40] for f in got[:4])))
    print("ok", flush=True)


def departure(port, address, option, index, seconds):
    sock = dealer(port)
    enable = wire(address, [STREAM, 0x81, 0x20, address, SAMPLED, option, index])
    acknowledged = False
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if not acknowledged:
            sock.send(enable)
        got = recv(sock, 1000)
        if got == wire(address, [STREAM, 0xC1, 0x00]):
            acknowledged = True
        elif acknowledged and got and got[2] == SAMPLED and got[4] & 0x40:
            break
    else:
        fail("no batch of 10.%02X.%02X within 20 s" % (option, index))
    print("streaming", flush=True)
    time.sleep(seconds)
    sock.close()
    print("closed %.3f" % time.monotonic(), flush=True)


def main(argv):
    kind = argv[1] if len(argv) > 1 else ""
    if kind == "oversized":
        oversized(int(argv[2]), int(argv[3]), int(argv[4]))
    elif kind == "open-message":
        open_message(int(argv[2]), int(argv[3]))
    elif kind == "mismatch":
        mismatch(int(argv[2]), int(argv[3], 0), int(argv[4]))
    elif kind == "reuse":
        reuse(int(argv[2]), int(argv[3], 0), int(argv[4], 0), int(argv[5]))
    elif kind == "reuse-stream":
        reuse_stream(int(argv[2]), int(argv[3], 0), int(argv[4], 0))
    elif kind == "departure":
        departure(int(argv[2]), int(argv[3], 0), int(argv[4], 0), int(argv[5], 0), float(argv[6]))
    else:
        fail("unknown scenario " + kind)


if __name__ == "__main__":
    main(sys.argv)
