#!/usr/bin/env python3
"""A WebSocket server that is not ours (the python3-websockets library), for
the tests of the framers in the client role.

    ws_server_peer.py [close-first]

Listens on a free loopback port and prints it on its first line. Serves one
connection: reads one binary message, pings the client with "server-ping",
echoes the message in three fragments, waits for the pong, reads a second
message ("bye"), then closes with 4001. The library refuses any frame from
the client that is not masked.
Prints "ok CODE" with the close status the client answered and exits 0 when
it is 4001, or prints what went wrong and exits 1.

With "close-first" the client is expected to close (1000) before it sends
anything: the server waits for the connection's end and prints "ok CODE"
with the status the client's close frame carried (1002 or 1006 when the
library failed the connection instead), exiting 0 when it is 1000.
"""
import asyncio
import sys

import websockets


async def main(close_first):
    done = asyncio.get_running_loop().create_future()
    expected = 1000 if close_first else 4001

    async def handler(ws, path=None):
        if close_first:
            try:
                msg = await ws.recv()
                done.set_exception(ValueError("a message came first: %r" % msg))
            except websockets.ConnectionClosed:
                done.set_result(ws.close_code)
            return
        try:
            msg = await ws.recv()
            pong = await ws.ping(b"server-ping")
            await ws.send([msg[:2], msg[2:4], msg[4:]])
            await asyncio.wait_for(pong, 10)
            bye = await ws.recv()
            if bye != b"bye":
                raise ValueError("second message %r" % bye)
            await ws.close(4001, "done")
            done.set_result(ws.close_code)
        except Exception as e:  # reported to the test through the output
            done.set_exception(e)

    async with websockets.serve(handler, "127.0.0.1", 0, compression=None, close_timeout=10) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        try:
            code = await asyncio.wait_for(done, 60)
        except Exception as e:
            print("failed: %r" % e, flush=True)
            return 1
    print("ok %s" % code, flush=True)
    return 0 if code == expected else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1:] == ["close-first"])))
