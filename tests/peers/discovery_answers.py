#!/usr/bin/python3
"""A hostile answerer of module discovery, for tests inside a private network namespace.

It knows only the wire form of module discovery: a 16-byte query (byte 0 is 1) sent to
the group 232.2.2.2 port 9888, and 16-byte answers sent back to the querier's port 9889
(byte 1 the module address, bytes 2-3 the TCP port, bytes 4-7 the serial number, byte 12
the model; little-endian). It shares nothing with the library it tests.

Every answer comes from FROM (a second loopback address of the namespace) and names a
TCP port on FROM that accepts connections and never sends a byte.

  discovery_answers.py silent FROM N       answers each query with N answers, each naming
                                           a silent port of its own
  discovery_answers.py flood FROM SECONDS  answers the first query, 0.3 s after it came
                                           (so real modules answer first), with distinct
                                           answers (serial numbers counting up) sent as fast
                                           as it can for SECONDS, naming 16 silent ports in turn

It prints "ready" once it listens and "answered N" after each burst of answers. It runs
until it is terminated, and at most 300 s.
"""

import select
import signal
import socket
import struct
import sys
import time

GROUP = "232.2.2.2"
QUERY_PORT = 9888
ANSWER_PORT = 9889
MODEL = 13
LIFETIME_S = 300
FLOOD_PORTS = 16
FLOOD_DELAY_S = 0.3


def say(text):
    print(text, flush=True)


def query_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", QUERY_PORT))
    membership = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("0.0.0.0"))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    return sock


def silent_listeners(address, count):
    listeners = []
    for _ in range(count):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind((address, 0))
        listener.listen(64)
        listener.setblocking(False)
        listeners.append(listener)
    return listeners


def answer(serial, port):
    datagram = bytearray(16)
    datagram[1] = 4
    struct.pack_into("<HI", datagram, 2, port, serial)
    datagram[12] = MODEL
    return bytes(datagram)


class Peer:
    def __init__(self, address, listeners):
        self.address = address
        self.listeners = listeners
        self.ports = [listener.getsockname()[1] for listener in listeners]
        self.queries = query_socket()
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sender.bind((address, 0))
        self.open = []
        self.next_serial = 0x5A000001

    def serial(self):
        value = self.next_serial
        self.next_serial += 1
        return value

    def tend_connections(self, timeout):
        """Accepts waiting connections and drops those the far end closed."""
        readable, _, _ = select.select(self.listeners + self.open + [self.queries], [], [], timeout)
        for sock in readable:
            if sock in self.listeners:
                try:
                    connection, _ = sock.accept()
                except BlockingIOError:
                    continue
                self.open.append(connection)
            elif sock in self.open:
                try:
                    gone = not sock.recv(4096)
                except OSError:
                    gone = True
                if gone:
                    self.open.remove(sock)
                    sock.close()
        return self.queries in readable

    def take_query(self):
        data, (host, _) = self.queries.recvfrom(64)
        if len(data) != 16 or data[0] != 1:
            return None
        return host

    def send(self, host, serial, port):
        try:
            self.sender.sendto(answer(serial, port), (host, ANSWER_PORT))
            return True
        except OSError:
            return False


def run_silent(peer):
    while True:
        if not peer.tend_connections(0.2):
            continue
        host = peer.take_query()
        if host is None:
            continue
        for port in peer.ports:
            peer.send(host, peer.serial(), port)
        say("answered %d" % len(peer.ports))


def run_flood(peer, seconds):
    flooded = False
    while True:
        if not peer.tend_connections(0.2):
            continue
        host = peer.take_query()
        if host is None or flooded:
            continue
        flooded = True
        time.sleep(FLOOD_DELAY_S)
        sent = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for _ in range(256):
                if peer.send(host, peer.serial(), peer.ports[sent % len(peer.ports)]):
                    sent += 1
            peer.tend_connections(0)
        say("answered %d" % sent)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("silent", "flood"):
        sys.stderr.write(__doc__)
        return 2
    mode, address, amount = sys.argv[1], sys.argv[2], float(sys.argv[3])
    count = int(amount) if mode == "silent" else FLOOD_PORTS
    peer = Peer(address, silent_listeners(address, count))
    say("ready")
    signal.alarm(LIFETIME_S)
    if mode == "silent":
        run_silent(peer)
    else:
        run_flood(peer, amount)
    return 0


if __name__ == "__main__":
    sys.exit(main())
