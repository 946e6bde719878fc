"""A minimal SMTP server on loopback that accepts every mail and keeps nothing: the
peer of the e-mail memory benchmark. Prints its port, then serves until killed."""

import asyncio
import os
import sys


async def session(reader, writer):
    writer.write(b"220 sink\r\n")
    while True:
        line = await reader.readline()
        if not line:
            break
        verb = line[:4].upper()
        if verb == b"DATA":
            writer.write(b"354 go\r\n")
            tail, size = b"", 0
            while True:
                chunk = await reader.read(1 << 20)
                if not chunk:
                    return
                size += len(chunk)
                tail = (tail + chunk)[-5:]
                if tail.endswith(b"\r\n.\r\n"):
                    break
            with open(sys.argv[1] + ".mails", "a") as f:
                f.write(f"{size}\n")
            writer.write(b"250 dropped\r\n")
        elif verb == b"QUIT":
            writer.write(b"221 bye\r\n")
            await writer.drain()
            break
        else:
            writer.write(b"250 ok\r\n")
        await writer.drain()
    writer.close()


async def main():
    server = await asyncio.start_server(session, "127.0.0.1", 0)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    async with server:
        await server.serve_forever()


asyncio.run(main())
