#!/usr/bin/env python3
"""A WebSocket client that is not ours (the python3-websockets library), for
the order of the server's last frames.

    ws_last_word_peer.py PORT

Connects to ws://127.0.0.1:PORT/ with the library's own client connection,
sends one binary message ("question") and its close frame (1000) in one
write, then reads what the server sends until the server ends the
connection and takes it apart frame by frame with the library's frame
parser. The server is expected to answer the message before it answers the
close: a binary message, then its close frame, and nothing after it (no data
frame may follow a close frame).
Prints "ok" and the frames and exits 0 when that is what came, or prints the
frames seen and exits 1.
"""
import socket
import sys

from websockets.client import ClientConnection
from websockets.frames import Close, Frame, Opcode
from websockets.http11 import Response
from websockets.streams import StreamReader
from websockets.uri import parse_uri


def describe(frame):
    if frame.opcode is Opcode.CLOSE:
        return "CLOSE %d" % Close.parse(frame.data).code
    return "%s %r" % (frame.opcode.name, bytes(frame.data))


def main(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    conn = ClientConnection(parse_uri("ws://127.0.0.1:%d/" % port))
    conn.send_request(conn.connect())
    sock.sendall(b"".join(conn.data_to_send()))
    head = b""
    while b"\r\n\r\n" not in head:
        part = sock.recv(1)
        if not part:
            print("the server ended during the opening handshake")
            return 1
        head += part
    conn.receive_data(head)
    if not any(isinstance(e, Response) and e.status_code == 101 for e in conn.events_received()):
        print("no upgrade: %r" % head)
        return 1
    conn.send_binary(b"question")
    conn.send_close(1000)
    sock.sendall(b"".join(conn.data_to_send()))
    reader = StreamReader()
    while True:
        part = sock.recv(65536)
        if not part:
            break
        reader.feed_data(part)
    reader.feed_eof()
    frames = []
    while reader.buffer:
        parser = Frame.parse(reader.read_exact, mask=False)
        try:
            next(parser)
        except StopIteration as done:
            frames.append(describe(done.value))
            continue
        except EOFError:
            frames.append("a cut frame")
        break
    seen = ", ".join(frames)
    if frames == ["BINARY b'answer:question'", "CLOSE 1000"]:
        print("ok " + seen)
        return 0
    print("frames: " + seen)
    return 1


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1])))
