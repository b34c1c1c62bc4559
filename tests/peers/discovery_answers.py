#!/usr/bin/python3
"""A hostile answerer of module discovery, for tests inside a private network namespace.

It knows only the wire form of module discovery: a 16-byte query (byte 0 is 1) sent to
the group 232.2.2.2 port 9888, and 16-byte answers sent back to the querier's port 9889
(byte 1 the module address, bytes 2-3 the TCP port, bytes 4-7 the serial number, byte 12
the model; little-endian). It shares nothing with the library it tests.

Every answer comes from FROM (a second loopback address of the namespace) and names a
TCP port on FROM that accepts connections and never sends a byte.

  discovery_answers.py silent FROM N [--refused R] [--also ADDR:PORT:SERIAL ...]
                                           answers each query with N answers, each naming
                                           a silent port of its own; with --refused, R more
                                           naming ports on FROM where nothing listens; with
                                           --also, one more answer from ADDR naming PORT
                                           and SERIAL (hexadecimal), as a module heard twice
  discovery_answers.py flood FROM SECONDS  answers the first query, 0.3 s after it came
                                           (so real modules answer first), with distinct
                                           answers (serial numbers counting up) sent as fast
                                           as it can for SECONDS, naming 16 silent ports in turn

It prints "ready" once it listens and "answered N" after each burst of answers. It runs
until it is terminated, and at most 300 s.
"""

import argparse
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


def closed_ports(address, count):
    """Ports nothing listens on: taken from the system, then let go at once."""
    ports = []
    for _ in range(count):
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.bind((address, 0))
        ports.append(probe.getsockname()[1])
        probe.close()
    return ports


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

    def send(self, host, serial, port, sender=None):
        try:
            (sender or self.sender).sendto(answer(serial, port), (host, ANSWER_PORT))
            return True
        except OSError:
            return False


def run_silent(peer, refused, also):
    senders = []
    for address, port, serial in also:
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.bind((address, 0))
        senders.append((sender, port, serial))
    while True:
        if not peer.tend_connections(0.2):
            continue
        host = peer.take_query()
        if host is None:
            continue
        for port in peer.ports + refused:
            peer.send(host, peer.serial(), port)
        for sender, port, serial in senders:
            peer.send(host, serial, port, sender)
        say("answered %d" % (len(peer.ports) + len(refused) + len(senders)))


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


def also_answer(text):
    address, port, serial = text.split(":")
    return address, int(port), int(serial, 16)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=("silent", "flood"))
    parser.add_argument("address")
    parser.add_argument("amount", type=float)
    parser.add_argument("--refused", type=int, default=0)
    parser.add_argument("--also", type=also_answer, action="append", default=[])
    args = parser.parse_args()
    count = int(args.amount) if args.mode == "silent" else FLOOD_PORTS
    peer = Peer(args.address, silent_listeners(args.address, count))
    refused = closed_ports(args.address, args.refused)
    say("ready")
    signal.alarm(LIFETIME_S)
    if args.mode == "silent":
        run_silent(peer, refused, args.also)
    else:
        run_flood(peer, args.amount)
    return 0


if __name__ == "__main__":
    sys.exit(main())
