"""A stand-in for the Discord desktop client's local IPC side, written from Discord's published framing:
Unix sockets named discord-ipc-N in a runtime folder, each frame an 8-byte header (opcode, payload
length, both unsigned 32-bit little-endian) and the payload."""

import asyncio
import json
import os
import struct

HANDSHAKE, FRAME, CLOSE, PING, PONG = range(5)


def encode(op, payload=b""):
    if isinstance(payload, str):
        payload = payload.encode()
    return struct.pack("<II", op, len(payload)) + payload


class Client:
    """One connection the relay opened to the fake Discord. Its reads wait without a deadline unless
    given one: what never comes is a hang for ctest's time-out."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer

    async def read_frame(self, timeout=None):
        header = await asyncio.wait_for(self.reader.readexactly(8), timeout)
        op, length = struct.unpack("<II", header)
        payload = await asyncio.wait_for(self.reader.readexactly(length), timeout)
        return op, payload

    async def send(self, op, payload=b""):
        await self.send_raw(encode(op, payload))

    async def send_raw(self, data):
        self.writer.write(data)
        await self.writer.drain()

    async def read_to_end(self, timeout=None):
        """Everything the relay still sends before it closes its end."""
        return await asyncio.wait_for(self.reader.read(), timeout)

    def close(self):
        self.writer.close()


class FakeDiscord:
    """Serves discord-ipc-<index> in `folder` (or a sub-folder of it, as Flatpak and Snap builds do)."""

    def __init__(self, folder, index=0, subfolder=""):
        self.path = os.path.join(folder, subfolder, f"discord-ipc-{index}")
        self.clients = asyncio.Queue()
        self.server = None
        self.open_clients = []

    async def start(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self.server = await asyncio.start_unix_server(self._accepted, path=self.path)
        return self

    async def _accepted(self, reader, writer):
        client = Client(reader, writer)
        self.open_clients.append(client)
        await self.clients.put(client)

    async def next_client(self, timeout=None):
        return await asyncio.wait_for(self.clients.get(), timeout)

    async def handshake(self, ready=True, timeout=None):
        """Takes the next connection, reads its handshake and, like Discord, answers READY."""
        client = await self.next_client(timeout)
        op, payload = await client.read_frame(timeout)
        if op != HANDSHAKE:
            raise AssertionError(f"first frame has opcode {op}, not HANDSHAKE")
        if ready:
            ready_msg = {"cmd": "DISPATCH", "evt": "READY", "data": {"v": 1, "user": {"id": "1", "username": "tester"}}}
            await client.send(FRAME, json.dumps(ready_msg))
        return client, payload

    async def stop(self):
        if self.server:
            self.server.close()
            await self.server.wait_closed()
        for c in self.open_clients:
            c.close()
        if os.path.exists(self.path):
            os.unlink(self.path)
