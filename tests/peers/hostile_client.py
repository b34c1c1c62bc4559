#!/usr/bin/python3
"""A randomized hostile client of the link server, written apart from the library it tests.

It draws from what a client may do to make the server cost more than its share: floods
of gets it does not read for a while, going deaf for the rest of its life, frames that
announce more bytes than any request (on a connection spoken by hand), frames that are no
packet (a size byte that claims fewer or more bytes than the frame holds, too short, too
long, empty, several frames in one message), connections with routing ids of their own,
one of them taking over the id of its previous one (each asks for an option of its own,
so an answer meant for the other is seen), and stream subscriptions on
connections that never read. At the end of its life it vanishes, closing its connections
with a FIN or (those spoken by hand) a reset; the test may also kill it sooner.

Its requests are gets of its own index TAG of the module's command 0x12; it checks every
frame it reads: a reply answers one of its own gets (the index names it), a batch comes
only on a connection that asked for a stream. Violations are printed as "fail ..." lines.

  hostile_client.py --port P --address A --tag T --seed S --seconds D [options]
    --host IP       the server's address (default 127.0.0.1)
    --ops LIST      the operations it draws from (default: all of them):
                    flood,deaf,oversized,malformed,identity,subscribe
    --stream O      option of command 0x10 its subscriptions ask for (default 7)
    --absent A      an address where no module answers (default 8)

Output, one line each, flushed: "want 10.OO.00 T" when it asks for a stream and "end
10.OO.00 T" when it vanishes (T: CLOCK_MONOTONIC seconds), "fail REASON", "stat NAME N"
and "done" at the end.
"""
import argparse
import os
import random
import sys
import time

import zmq

from zmtp_raw import RawDealer, frame, frame_header

SCRATCH = 0x12
ECHO = 0x17
ECHO_MARK = 0xEC
STREAM = 0x5D
SAMPLED = 0x10
OPS = ("flood", "deaf", "oversized", "malformed", "identity", "subscribe")
MAX_FAILS = 40


def now():
    return time.monotonic()


def wire(address, data):
    return bytes([address, len(data)]) + bytes(data)


class Hostile:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.ctx = zmq.Context.instance()
        self.endpoint = "tcp://%s:%d" % (args.host, args.port)
        self.main = self.dealer()
        # DEALERs it reads from, and whether each asked for a stream.
        self.readers = {self.main: False}
        # The options of command 0x12 each DEALER asks for: a reply on it names one of them.
        self.options = {self.main: [1, 2, 3]}
        self.own_ids = []  # (socket, routing id) of its connections with ids of their own
        self.raw = []  # connections spoken by hand
        self.deaf = False
        self.wants = set()
        self.stats = {name: 0 for name in ("frames", "replies", "batches", "sent", "unsent", "fails") + OPS}

    def say(self, line):
        print(line, flush=True)

    def fail(self, reason):
        self.stats["fails"] += 1
        if self.stats["fails"] <= MAX_FAILS:
            self.say("fail hostile client %d: %s" % (self.args.tag, reason))

    def dealer(self, identity=None):
        sock = self.ctx.socket(zmq.DEALER)
        sock.setsockopt(zmq.LINGER, 0)
        if identity is not None:
            sock.setsockopt(zmq.ROUTING_ID, identity)
        sock.connect(self.endpoint)
        return sock

    def get(self, sock, address=None):
        option = self.rng.choice(self.options[sock])
        return self.send(sock, wire(address or self.args.address, [SCRATCH, 0x40 | option, 0x20 | self.args.tag]))

    def send(self, sock, data):
        try:
            sock.send(data, zmq.NOBLOCK)
            self.stats["sent"] += 1
            return True
        except zmq.Again:
            self.stats["unsent"] += 1
            return False

    # --- checks -----------------------------------------------------------------
    def read(self, seconds):
        end = now() + seconds
        while True:
            if self.deaf:
                time.sleep(max(0, end - now()))
                return
            poller = zmq.Poller()
            for sock in self.readers:
                poller.register(sock, zmq.POLLIN)
            for sock, _ in poller.poll(max(0, int((end - now()) * 1000))):
                while sock in self.readers and sock.poll(0, zmq.POLLIN):
                    self.check(sock.recv(), self.readers[sock], self.options[sock])
            if now() >= end:
                return

    def check(self, frame, subscribed, options):
        self.stats["frames"] += 1
        packets, i = [], 0
        while i < len(frame):
            if i + 2 > len(frame) or frame[i + 1] > 28 or i + 2 + frame[i + 1] > len(frame):
                self.fail("a frame that does not split into packets: " + frame.hex())
                return
            packets.append((frame[i], frame[i + 2:i + 2 + frame[i + 1]]))
            i += 2 + frame[i + 1]
        if not packets:
            self.fail("an empty frame")
            return
        for address, data in packets:
            if address != self.args.address:
                self.fail("a packet from address %d: %s" % (address, frame.hex()))
                return
        samples = [data for _, data in packets if len(data) > 4 and data[0] == SAMPLED and data[2] & 0x40]
        if samples:
            self.stats["batches"] += 1
            if len(samples) != len(packets) or not subscribed:
                self.fail("a batch on a connection that asked for no stream: " + frame[:40].hex())
            return
        if len(packets) != 1:
            self.fail("several replies in one frame: " + frame.hex())
            return
        data = packets[0][1]
        self.stats["replies"] += 1
        if len(data) >= 3 and data[0] == SCRATCH and data[2] & 0x1F == self.args.tag:
            if data[1] & 0x3F not in options:
                self.fail("an answer to a get of option %d, which this connection never sent (another "
                          "connection with its routing id did): %s" % (data[1] & 0x3F, frame.hex()))
            return
        if len(data) == 5 and data[0] == ECHO and data[1] == ECHO_MARK and data[2] == self.args.tag:
            return
        if len(data) >= 2 and data[0] == STREAM and subscribed:
            return
        self.fail("a reply to nothing it asked: " + frame.hex())

    # --- operations ---------------------------------------------------------------
    def flood(self):
        # Gets as fast as the server takes them for a while, reading nothing meanwhile.
        sock = self.asker()
        end = now() + self.rng.uniform(0.3, 2.0)
        while now() < end:
            if not self.get(sock):
                time.sleep(0.001)

    def asker(self):
        """One of its DEALERs that asks for values."""
        return self.rng.choice([sock for sock in self.readers if self.options[sock]])

    def go_deaf(self):
        self.deaf = True

    def oversized(self):
        try:
            peer = RawDealer(self.args.host, self.args.port)
        except OSError:
            return
        declared = self.rng.choice([31, 300, 513, 4096, 1 << 20, 1 << 30])
        sent, limit = 0, min(declared, self.rng.choice([0, 1024, 65536, 4 << 20]))
        if peer.send(frame_header(declared)):
            piece = bytes(65536)
            while sent < limit and peer.send(piece[:limit - sent]):
                sent += min(len(piece), limit - sent)
        self.raw.append(peer)

    def malformed(self):
        sock = self.asker()
        echo = [ECHO, ECHO_MARK, self.args.tag, 0, self.rng.randrange(256)]
        for _ in range(self.rng.randint(1, 20)):
            kind = self.rng.randrange(6)
            if kind == 0:  # a size byte that disagrees with the frame's size
                claim = self.rng.choice([n for n in range(256) if n != len(echo)])
                data = bytes([self.args.address, claim]) + bytes(echo)
            elif kind == 1:  # too short for a packet
                data = bytes([self.args.address])[:self.rng.randint(0, 1)]
            elif kind == 2:  # too long for a packet
                body = [self.rng.randrange(256) for _ in range(self.rng.randint(29, 200))]
                data = bytes([self.args.address, min(len(body), 255)]) + bytes(body)
            elif kind == 3:  # random bytes
                data = bytes(self.rng.randrange(256) for _ in range(self.rng.randint(0, 40)))
            elif kind == 4:  # a packet whose data size exceeds a packet's
                data = bytes([self.args.address, 29]) + bytes(29)
            else:  # several frames in one message; the first one is its own get
                option = self.rng.choice(self.options[sock])
                try:
                    sock.send_multipart([wire(self.args.address, [SCRATCH, 0x40 | option, 0x20 | self.args.tag]),
                                         wire(self.args.address, echo)], zmq.NOBLOCK)
                except zmq.Again:
                    pass
                continue
            self.send(sock, data)

    def identity(self):
        options = [1, 2, 3]
        if self.own_ids and self.rng.random() < 0.5:
            # A new connection takes over the id of its previous one, and asks for another
            # option than that one did.
            old, routing_id = self.own_ids.pop(self.rng.randrange(len(self.own_ids)))
            options.remove(self.options[old][0])
            self.drop(old)
            # ZeroMQ gives the id to the new connection once the server has read what the
            # old one sent.
            time.sleep(0.3)
        else:
            routing_id = bytes([self.rng.randrange(1, 256)] +
                               [self.rng.randrange(256) for _ in range(self.rng.randint(0, 254))])
        sock = self.dealer(routing_id)
        self.readers[sock] = False
        self.options[sock] = [self.rng.choice(options)]
        self.own_ids.append((sock, routing_id))
        if self.rng.random() < 0.2:
            # A get the module never answers: for the 2 s the server waits for it, nothing
            # is sent to this id, so the next answer owed to it may meet a connection that
            # took the id over meanwhile.
            self.get(sock, self.args.absent)
        for _ in range(self.rng.randint(1, 10)):
            self.get(sock)
        while len(self.own_ids) > 3:
            self.drop(self.own_ids.pop(0)[0])

    def drop(self, sock):
        self.readers.pop(sock, None)
        self.options.pop(sock, None)
        sock.close()

    def subscribe(self):
        option = self.args.stream
        enable = wire(self.args.address, [STREAM, 0x81, 0x20, self.args.address, SAMPLED, option, 0])
        if self.rng.random() < 0.5:
            # On a connection spoken by hand that never reads what it is sent.
            try:
                peer = RawDealer(self.args.host, self.args.port)
            except OSError:
                return
            if not peer.send(frame(enable)):
                return
            self.raw.append(peer)
        else:
            sock = self.dealer()
            self.readers[sock] = True
            self.options[sock] = []
            if not self.send(sock, enable):
                return
        key = "%02X.%02X.00" % (SAMPLED, option)
        if key not in self.wants:
            self.wants.add(key)
            self.say("want %s %.3f" % (key, now()))

    # --- the run ----------------------------------------------------------------
    def run(self):
        ops = [op for op in self.args.ops.split(",") if op]
        actions = {"flood": self.flood, "deaf": self.go_deaf, "oversized": self.oversized,
                   "malformed": self.malformed, "identity": self.identity, "subscribe": self.subscribe}
        end = now() + self.args.seconds
        while now() < end:
            op = self.rng.choice(ops)
            self.stats[op] += 1
            actions[op]()
            if self.rng.random() < 0.5:
                self.get(self.main)
            self.read(self.rng.uniform(0, 0.2))
        self.vanish()

    def vanish(self):
        at = now()
        for key in sorted(self.wants):
            self.say("end %s %.3f" % (key, at))
        for peer in self.raw:
            peer.close(reset=self.rng.random() < 0.5)
        for sock in self.readers:
            sock.close()
        for name in sorted(self.stats):
            self.say("stat %s %d" % (name, self.stats[name]))
        self.say("done")
        sys.stdout.flush()
        os._exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--address", type=lambda t: int(t, 0), required=True)
    parser.add_argument("--tag", type=int, required=True)
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--ops", default=",".join(OPS))
    parser.add_argument("--stream", type=int, default=7)
    parser.add_argument("--absent", type=lambda t: int(t, 0), default=8)
    args = parser.parse_args()
    if not 0 <= args.tag < 32:
        parser.error("--tag must be 0-31")
    unknown = [op for op in args.ops.split(",") if op and op not in OPS]
    if unknown or not any(args.ops.split(",")):
        parser.error("unknown operations: %s" % ",".join(unknown))
    Hostile(args).run()


if __name__ == "__main__":
    main()
