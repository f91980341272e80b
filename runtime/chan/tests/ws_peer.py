#!/usr/bin/env python3
"""A WebSocket client that is not ours (the python3-websockets library), for
the channel layer's WebSocket tests.

    ws_peer.py PORT COUNT

Connects to ws://127.0.0.1:PORT/, sends COUNT binary messages of growing
sizes (0, 1, 125, 126, 65535, 65536, ...), reads back the same bytes (the
server echoes them, in frames of its own choosing; an empty message carries
no bytes to echo), then closes with 1000.
Prints "ok CODE" with the close status the server answered and exits 0, or
prints what went wrong and exits 1.
"""
import asyncio
import sys

import websockets

SIZES = [0, 1, 5, 125, 126, 127, 65535, 65536, 200000, 3]


def message(i):
    size = SIZES[i % len(SIZES)]
    return bytes((i * 7 + j) & 0xFF for j in range(size))


async def run(port, count):
    uri = "ws://127.0.0.1:%d/" % port
    async with websockets.connect(uri, compression=None, max_size=None, open_timeout=20,
                                  close_timeout=20) as ws:
        for i in range(count):
            sent = message(i)
            await ws.send(sent)
            got = b""
            while len(got) < len(sent):
                part = await ws.recv()
                if not isinstance(part, bytes):
                    print("a text message arrived")
                    return 1
                got += part
            if got != sent:
                print("message %d came back different (%d bytes)" % (i, len(got)))
                return 1
        await ws.close(1000)
    print("ok %s" % ws.close_code)
    return 0 if ws.close_code == 1000 else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(run(int(sys.argv[1]), int(sys.argv[2]))))
