"""The opening of a WebSocket connection by the python3-websockets library's
own client connection (no event loop), for the peers of this folder that
write the frames themselves.
"""
import socket

from websockets.client import ClientConnection
from websockets.http11 import Response
from websockets.uri import parse_uri


def open_client(port):
    """Connects to ws://127.0.0.1:PORT/ and agrees the opening handshake.

    Returns the socket and the library's connection, or prints what went
    wrong and returns None.
    """
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    conn = ClientConnection(parse_uri("ws://127.0.0.1:%d/" % port))
    conn.send_request(conn.connect())
    sock.sendall(b"".join(conn.data_to_send()))
    head = b""
    while b"\r\n\r\n" not in head:
        part = sock.recv(1)
        if not part:
            print("the server ended during the opening handshake")
            return None
        head += part
    conn.receive_data(head)
    if not any(isinstance(e, Response) and e.status_code == 101 for e in conn.events_received()):
        print("no upgrade: %r" % head)
        return None
    return sock, conn


def read_to_end(sock):
    """What the server sends until it ends the connection."""
    parts = []
    while True:
        part = sock.recv(65536)
        if not part:
            return b"".join(parts)
        parts.append(part)
