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
import sys

from websockets.frames import Close, Frame, Opcode
from websockets.streams import StreamReader

from ws_client_open import open_client, read_to_end


def describe(frame):
    if frame.opcode is Opcode.CLOSE:
        return "CLOSE %d" % Close.parse(frame.data).code
    return "%s %r" % (frame.opcode.name, bytes(frame.data))


def main(port):
    opened = open_client(port)
    if opened is None:
        return 1
    sock, conn = opened
    conn.send_binary(b"question")
    conn.send_close(1000)
    sock.sendall(b"".join(conn.data_to_send()))
    reader = StreamReader()
    reader.feed_data(read_to_end(sock))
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
