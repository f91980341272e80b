#!/usr/bin/env python3
"""A WebSocket client that is not ours (the python3-websockets library) that
cuts its connection without a close frame, for the channel's reading of a
cut.

    ws_cut_peer.py PORT WHERE

Connects to ws://127.0.0.1:PORT/ with the library's own client connection
and sends the binary message "first" whole. Then, by WHERE:
  between   the message "second" whole, then the cut;
  header    the first 3 bytes of the next frame's header, then the cut;
  payload   the header and 100 of the 300 payload bytes of the next frame;
  fragment  the first fragment ("part") of a message whose rest never comes.
The cut ends the client's sending side without a close frame (the socket is
shut down for sending). It then reads what the server sends until the
server ends the connection and hands it to the library.
Prints "closed CODE" with the close code the library reports (1006: the
connection ended without a close frame) followed by the frames that came,
and exits 0; exits 1 when the opening handshake failed.
"""
import socket
import sys

from websockets.frames import Close, Frame, Opcode

from ws_client_open import open_client, read_to_end


def main(port, where):
    opened = open_client(port)
    if opened is None:
        return 1
    sock, conn = opened
    conn.send_binary(b"first")
    sock.sendall(b"".join(conn.data_to_send()))
    if where == "between":
        conn.send_binary(b"second")
        out = b"".join(conn.data_to_send())
    elif where == "header":
        conn.send_binary(b"never")
        out = b"".join(conn.data_to_send())[:3]
    elif where == "payload":
        conn.send_binary(bytes(range(100)) * 3)
        frame = b"".join(conn.data_to_send())
        out = frame[: len(frame) - 200]  # header, key and 100 payload bytes
    elif where == "fragment":
        conn.send_binary(b"part", fin=False)
        out = b"".join(conn.data_to_send())
    else:
        print("unknown cut %r" % where)
        return 1
    sock.sendall(out)
    sock.shutdown(socket.SHUT_WR)
    conn.receive_data(read_to_end(sock))
    conn.receive_eof()
    frames = []
    for event in conn.events_received():
        if isinstance(event, Frame):
            if event.opcode is Opcode.CLOSE:
                frames.append("CLOSE %d" % Close.parse(event.data).code)
            else:
                frames.append("%s %r" % (event.opcode.name, bytes(event.data)))
    print(" ".join(["closed %s" % conn.close_code] + frames))
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), sys.argv[2]))
