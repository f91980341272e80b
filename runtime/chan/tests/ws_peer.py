#!/usr/bin/env python3
"""A WebSocket client that is not ours (the python3-websockets library), for
the channel layer's WebSocket tests.

    ws_peer.py PORT COUNT CLOSE

Connects to ws://127.0.0.1:PORT/ with the library's keepalive pinging every
fifth of a second, sends COUNT binary messages of growing sizes (0, 1, 125,
126, 65535, 65536, ...), reads back the same bytes (the server echoes them, in
frames of its own choosing; an empty message carries no bytes to echo), pings
and waits for the pong, sends one message in three fragments and reads it
back, then closes with the status CLOSE.
Prints "ok CODE" with the close status the server answered and exits 0 when
it is CLOSE, or prints what went wrong and exits 1.
"""
import asyncio
import sys

import websockets

SIZES = [0, 1, 5, 125, 126, 127, 65535, 65536, 200000, 3]


def message(i):
    size = SIZES[i % len(SIZES)]
    return bytes((i * 7 + j) & 0xFF for j in range(size))


async def echoed(ws, sent):
    got = b""
    while len(got) < len(sent):
        part = await ws.recv()
        if not isinstance(part, bytes):
            raise ValueError("a text message arrived")
        got += part
    return got


async def run(port, count, close):
    uri = "ws://127.0.0.1:%d/" % port
    async with websockets.connect(uri, compression=None, max_size=None, open_timeout=20,
                                  close_timeout=20, ping_interval=0.2, ping_timeout=10) as ws:
        for i in range(count):
            sent = message(i)
            await ws.send(sent)
            if await echoed(ws, sent) != sent:
                print("message %d came back different" % i)
                return 1
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 10)
        pieces = [b"frag-", b"ment", b"ed"]
        await ws.send(pieces)
        if await echoed(ws, b"".join(pieces)) != b"".join(pieces):
            print("the fragmented message came back different")
            return 1
        await ws.close(close)
    print("ok %s" % ws.close_code)
    return 0 if ws.close_code == close else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(run(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]))))
