#!/usr/bin/python3
"""A raw HTTP server on loopback that answers every request with the same bytes, for tests.

  raw_http_reply.py BODY_FILE

It prints its URL (http://127.0.0.1:PORT/cgi/u) once it listens, then answers each
request, whatever it asks, with status 200 and the bytes of BODY_FILE as they stand
(control sequences, bytes 0x80-0xFF, anything), and closes the connection. It shares
nothing with the program it tests, and runs until terminated, at most 300 s.
"""

import signal
import socket
import sys

LIFETIME_S = 300


def read_request(connection):
    request = b""
    while b"\r\n\r\n" not in request and len(request) < 65536:
        piece = connection.recv(4096)
        if not piece:
            break
        request += piece


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[1], "rb") as source:
        body = source.read()
    reply = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("http://127.0.0.1:%d/cgi/u" % listener.getsockname()[1], flush=True)
    signal.alarm(LIFETIME_S)
    while True:
        connection, _ = listener.accept()
        with connection:
            read_request(connection)
            connection.sendall(reply + body)


if __name__ == "__main__":
    sys.exit(main())
