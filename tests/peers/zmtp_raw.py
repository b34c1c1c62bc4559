"""A ZeroMQ DEALER spoken by hand over a plain TCP socket (ZMTP 3.0, NULL mechanism),
for the peers that must send what a ZeroMQ library never would: a frame that announces
more bytes than it brings, a message of many frames left open, a handshake cut short.
Written from the wire protocol alone; shares nothing with the library it tests.
"""
import socket
import struct

GREETING_SIGNATURE = b"\xff" + b"\x00" * 8 + b"\x7f"
MORE = 0x01
LONG = 0x02
COMMAND = 0x04


def greeting():
    return GREETING_SIGNATURE + b"\x03\x00" + b"NULL".ljust(20, b"\x00") + b"\x00" + b"\x00" * 31


def frame_header(size, flags=0):
    if size > 255:
        return bytes([flags | LONG]) + struct.pack(">Q", size)
    return bytes([flags, size])


def frame(body, more=False):
    return frame_header(len(body), MORE if more else 0) + body


def ready_command(identity=b""):
    def prop(name, value):
        return bytes([len(name)]) + name + struct.pack(">I", len(value)) + value

    body = b"\x05READY" + prop(b"Socket-Type", b"DEALER") + prop(b"Identity", identity)
    return frame_header(len(body), COMMAND) + body


class RawDealer:
    """One TCP connection that has done the handshake of a DEALER (or only part of it)."""

    def __init__(self, host, port, identity=b"", handshake=True, timeout=5.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if handshake:
            self.sock.sendall(greeting())
            self._read_exactly(64)
            self.sock.sendall(ready_command(identity))
            flags, size = self._read_header()
            self._read_exactly(size)
            if not flags & COMMAND:
                raise ConnectionError("the server's READY is not a command")

    def _read_exactly(self, count):
        data = b""
        while len(data) < count:
            got = self.sock.recv(count - len(data))
            if not got:
                raise ConnectionError("closed by the server")
            data += got
        return data

    def _read_header(self):
        flags = self._read_exactly(1)[0]
        if flags & LONG:
            return flags, struct.unpack(">Q", self._read_exactly(8))[0]
        return flags, self._read_exactly(1)[0]

    def send(self, data):
        """Sends raw bytes; False once the server has closed the connection."""
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def closed_by_server(self, seconds):
        """True when the server closes the connection within `seconds` (whatever it sent
        before that is read and dropped)."""
        self.sock.settimeout(seconds)
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except socket.timeout:
            return False
        except OSError:
            return True

    def close(self, reset=False):
        if reset:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()
