"""The Discord relay end to end: the real relay between a WebSocket client (python3-websockets) and a
fake Discord client serving IPC sockets in a temporary runtime folder."""

import asyncio
import json
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import websockets

from fake_discord import CLOSE, FRAME, HANDSHAKE, PING, PONG, FakeDiscord, encode

HOST_BINARY = os.environ["DISCORD_RELAY_HOST"]


def free_ports(n):
    held = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        held.append(s)
    ports = [s.getsockname()[1] for s in held]
    for s in held:
        s.close()
    return ports


def hold(port):
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen()
    return s


class Relay:
    """The relay host process: its port once listening, and its log lines."""

    def __init__(self, runtime_dir, ports, origins=()):
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime_dir, HOME=runtime_dir, VORPANE_LOG="debug")
        self.proc = subprocess.Popen([HOST_BINARY, ",".join(map(str, ports)), *origins], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.port = None
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("ready "):
                _, port, self.key = line.split()
                self.port = int(port)
                self.ready.set()
            self.lines.append(line.rstrip("\n"))

    # The waits have no deadline: what never comes is a hang for ctest's time-out.
    def wait_ready(self):
        self.ready.wait()
        return self.port

    async def wait_log(self, text):
        while not (found := [l for l in self.lines if text in l]):
            await asyncio.sleep(0.02)
        return found

    def url(self, path="/?client_id=123", key=True):
        """The relay's address with `path`, and the key of this start in its query unless `key` is False."""
        if key:
            path += ("&" if "?" in path else "?") + "key=" + self.key
        return f"ws://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class RelayTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.relay = Relay(self.dir, free_ports(5))
        self.relay.wait_ready()
        self.fakes = []

    async def asyncTearDown(self):
        for f in self.fakes:
            await f.stop()
        self.relay.stop()
        self.tmp.cleanup()

    async def discord(self, index=0, subfolder=""):
        fake = await FakeDiscord(self.dir, index, subfolder).start()
        self.fakes.append(fake)
        return fake

    async def connect(self, path="/?client_id=123", key=True, **kw):
        return await websockets.connect(self.relay.url(path, key), max_size=None, ping_interval=None, **kw)

    async def session(self, discord, path="/?client_id=123"):
        """A relayed WebSocket whose handshake and Discord's READY answer have gone through."""
        ws = await self.connect(path, open_timeout=None)
        client, hello = await discord.handshake()
        ready = json.loads(await ws.recv())
        self.assertEqual(ready["evt"], "READY")
        return ws, client

    async def assert_dropped(self, ws):
        """The relay ended the connection without a WebSocket close frame."""
        with self.assertRaises(websockets.ConnectionClosed) as cm:
            await ws.recv()
        self.assertIsNone(cm.exception.rcvd)


class HandshakeTest(RelayTest):
    async def test_client_id_from_the_query_reaches_discord_unchanged_whatever_the_path(self):
        discord = await self.discord()
        cases = [("/?client_id=123", "123"), ("/rpc?v=1&client_id=abc%20d", "abc%20d"),
                 ("/?a=1&client_id=x=y", "x=y"), ("/?client_id&client_id=7", "7"),
                 ("/?client_id=1&client_id=2", "1"), ("/?client_id=", "")]
        for path, want in cases:
            ws = await self.connect(path)
            client, hello = await discord.handshake(ready=False)
            self.assertEqual(hello, json.dumps({"client_id": want, "v": 1}, separators=(",", ":")).encode(), path)
            await ws.close()

    async def test_without_client_id_the_upgrade_succeeds_then_the_connection_drops(self):
        discord = await self.discord()
        for path in ["/", "/?CLIENT_ID=1", "/?a=1"]:
            ws = await self.connect(path)
            await self.assert_dropped(ws)
        await self.relay.wait_log("discord relay connection ended error=missing client_id in relay URL")
        self.assertTrue(discord.clients.empty())

    async def test_discord_not_running(self):
        ws = await self.connect()
        await self.assert_dropped(ws)
        await self.relay.wait_log("discord relay connection ended error=no discord-ipc socket found")

    async def test_first_socket_that_accepts_is_used_including_flatpak_and_snap_folders(self):
        stale = socket.socket(socket.AF_UNIX)
        stale.bind(os.path.join(self.dir, "discord-ipc-0"))  # bound, nobody accepting
        self.addCleanup(stale.close)
        snap = await self.discord(3, "snap.discord")
        later = await self.discord(5)
        ws, client = await self.session(snap)
        self.assertTrue(later.clients.empty())
        await ws.close()
        await snap.stop()
        flatpak = await self.discord(4, "app/com.discordapp.Discord")
        ws, client = await self.session(flatpak)
        await ws.close()

    async def test_two_clients_get_their_own_socket_connection_and_handshake(self):
        discord = await self.discord()
        ws1 = await self.connect("/?client_id=1")
        c1, h1 = await discord.handshake(ready=False)
        ws2 = await self.connect("/?client_id=2")
        c2, h2 = await discord.handshake(ready=False)
        self.assertEqual({json.loads(h1)["client_id"], json.loads(h2)["client_id"]}, {"1", "2"})
        await c1.send(FRAME, "to-first")
        await c2.send(FRAME, "to-second")
        got = {await ws1.recv(), await ws2.recv()}
        self.assertEqual(got, {"to-first", "to-second"})
        await ws1.close()
        self.assertEqual(await c1.read_to_end(), b"")
        await ws2.send("still here")
        self.assertEqual(await c2.read_frame(), (FRAME, b"still here"))

    async def test_not_a_websocket_upgrade_is_answered_by_the_codec_and_logged(self):
        reader, writer = await asyncio.open_connection("127.0.0.1", self.relay.port)
        writer.write(f"GET /?client_id=1&key={self.relay.key} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        await writer.drain()
        answer = await reader.read()
        self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer)
        writer.close()
        await self.relay.wait_log("discord relay connection ended error=")


class OriginTest(RelayTest):
    async def test_a_foreign_web_page_is_refused_before_discord_is_reached(self):
        discord = await self.discord()
        for origin in ["https://evil.example", "null", "http://127.0.0.1:8000"]:
            with self.assertRaises(websockets.InvalidStatusCode) as cm:
                await self.connect(origin=origin)
            self.assertEqual(cm.exception.status_code, 403)
        await self.relay.wait_log("websocket origin not allowed: https://evil.example")
        self.assertTrue(discord.clients.empty())

    async def test_the_app_page_and_native_clients_pass(self):
        discord = await self.discord()
        ws = await self.connect(origin="app://localhost")
        await discord.handshake(ready=False)
        await ws.close()
        ws = await self.connect()  # no Origin header
        await discord.handshake(ready=False)
        await ws.close()


class KeyTest(RelayTest):
    async def test_a_client_without_the_key_of_this_start_never_reaches_discord(self):
        discord = await self.discord()
        for path in ["/?client_id=123", "/?client_id=123&key=guess", f"/?client_id=123&key={self.relay.key[:-1]}"]:
            with self.assertRaises(websockets.InvalidStatusCode) as cm:
                await self.connect(path, key=False)
            self.assertEqual(cm.exception.status_code, 403, path)
        await self.relay.wait_log("discord relay connection ended error=relay client without the relay's key")
        self.assertTrue(discord.clients.empty())
        ws = await self.connect(origin="app://localhost")  # the app's page with the key
        await discord.handshake(ready=False)
        await ws.close()

    async def test_each_start_makes_a_new_key(self):
        other = Relay(self.dir, free_ports(5))
        try:
            other.wait_ready()
            self.assertNotEqual(other.key, self.relay.key)
            self.assertRegex(other.key, r"^[A-Za-z0-9_-]{43}$")
        finally:
            other.stop()


class PumpTest(RelayTest):
    async def test_messages_both_ways(self):
        discord = await self.discord()
        ws, client = await self.session(discord)
        cmd = json.dumps({"cmd": "AUTHORIZE", "nonce": "n1", "args": {"client_id": "123", "scopes": ["rpc"]}})
        await ws.send(cmd)
        self.assertEqual(await client.read_frame(), (FRAME, cmd.encode()))
        await ws.send("héllo ✓")
        self.assertEqual(await client.read_frame(), (FRAME, "héllo ✓".encode()))
        await ws.send(b"\x00\xffbinary")
        self.assertEqual(await client.read_frame(), (FRAME, b"\x00\xffbinary"))
        for payload in [b'{"evt":"X"}', b"", b"bad \xff\xe2\x82 utf8 \xed\xa0\x80"]:
            await client.send(FRAME, payload)
            self.assertEqual(await ws.recv(), payload.decode("utf-8", "replace"))

    async def test_ping_is_answered_on_the_socket_and_other_opcodes_are_skipped(self):
        discord = await self.discord()
        ws, client = await self.session(discord)
        for payload in [b'{"p":1}', b""]:
            await client.send(PING, payload)
            self.assertEqual(await client.read_frame(), (PONG, payload))
        for op in [HANDSHAKE, PONG, 7]:
            await client.send(op, b"skip me")
        await client.send(FRAME, "after")
        self.assertEqual(await ws.recv(), "after")

    async def test_largest_frame_passes_both_ways_and_a_larger_one_ends_the_relay(self):
        discord = await self.discord()
        ws, client = await self.session(discord)
        big = ("x" * (1 << 20)).encode()
        await client.send(FRAME, big)
        self.assertEqual(len(await ws.recv()), 1 << 20)
        huge = "y" * (3 << 20)
        await ws.send(huge)
        self.assertEqual(await client.read_frame(10), (FRAME, huge.encode()))
        # Announce one byte too many: the relay stops before any payload arrives.
        await client.send_raw(struct.pack("<II", FRAME, (1 << 20) + 1))
        await self.assert_dropped(ws)
        self.assertEqual(await client.read_to_end(), b"")

    async def test_discord_closing_or_going_away_drops_the_websocket(self):
        discord = await self.discord()
        ws, client = await self.session(discord)
        await client.send(CLOSE, json.dumps({"code": 4000, "message": "Invalid Client ID"}))
        await self.assert_dropped(ws)

        ws, client = await self.session(discord)
        client.close()
        await self.assert_dropped(ws)

    async def test_socket_ending_inside_a_frame_drops_the_websocket(self):
        discord = await self.discord()
        for cut in [b"\x01\x00\x00", encode(FRAME, b"abcdef")[:11]]:
            ws, client = await self.session(discord)
            await client.send_raw(cut)
            client.writer.write_eof()
            await self.assert_dropped(ws)
            # A frame split over several writes is still one frame.
        ws, client = await self.session(discord)
        frame = encode(FRAME, b"split-frame")
        for i in range(0, len(frame), 3):
            await client.send_raw(frame[i:i + 3])
            await asyncio.sleep(0.01)
        self.assertEqual(await ws.recv(), "split-frame")

    async def test_pongs_and_frames_written_at_once_never_mix_their_bytes(self):
        discord = await self.discord()
        ws, client = await self.session(discord)
        messages = [f"{i:03d}" * 60000 for i in range(20)]
        pings = [bytes([i]) * 50000 for i in range(50)]

        async def send_messages():
            for m in messages:
                await ws.send(m)

        async def send_pings():
            for p in pings:
                await client.send(PING, p)

        senders = asyncio.gather(send_messages(), send_pings())
        frames, pongs = [], []
        while len(frames) < len(messages) or len(pongs) < len(pings):
            op, payload = await client.read_frame()
            self.assertIn(op, (FRAME, PONG))
            (frames if op == FRAME else pongs).append(payload)
        await senders
        self.assertEqual(frames, [m.encode() for m in messages])
        self.assertEqual(pongs, pings)

    async def test_websocket_close_ends_the_socket_without_a_close_frame(self):
        discord = await self.discord()
        ws, client = await self.session(discord)
        await ws.send("last")
        await ws.close()
        self.assertEqual(await client.read_frame(), (FRAME, b"last"))
        self.assertEqual(await client.read_to_end(), b"")


class ListenerTest(unittest.IsolatedAsyncioTestCase):
    async def test_busy_ports_are_skipped_and_with_all_busy_any_free_port_serves(self):
        with tempfile.TemporaryDirectory() as d:
            ports = free_ports(5)
            held = [hold(p) for p in ports[:2]]
            relay = Relay(d, ports)
            try:
                self.assertEqual(relay.wait_ready(), ports[2])
                await relay.wait_log(f"discord relay listening addr=127.0.0.1:{ports[2]}")
            finally:
                relay.stop()
            held += [hold(p) for p in ports[2:]]
            relay = Relay(d, ports)
            try:
                port = relay.wait_ready()
                self.assertNotIn(port, ports)
                await relay.wait_log(f"discord relay listening addr=127.0.0.1:{port}")
                fake = await FakeDiscord(d).start()
                ws = await websockets.connect(relay.url(), ping_interval=None)
                await fake.handshake()
                self.assertEqual(json.loads(await ws.recv())["evt"], "READY")
                await ws.close()
                await fake.stop()
            finally:
                relay.stop()
                for s in held:
                    s.close()


@unittest.skipUnless(os.geteuid() == 0, "needs root to flood as another user (uid 65534)")
class FloodTest(RelayTest):
    async def test_another_users_flood_leaves_this_users_clients_served(self):
        from relay_flood import start

        discord = await self.discord()
        flood = start(self.relay.port, 4000, 10)
        waits = []
        try:
            # A new client of this user every half second while the flood lasts: each gets Discord's
            # answer. At least 15 of them, also where a slow machine ends the flood before.
            while (flood.poll() is None and len(waits) < 40) or len(waits) < 15:
                t = time.monotonic()
                ws, client = await self.session(discord)  # waits for the answer, however long
                waits.append(time.monotonic() - t)
                await ws.close()
                await asyncio.sleep(0.5)
        finally:
            done = flood.communicate()[0]
        opened = int(done.split()[1])
        self.assertGreater(opened, 3000, done)  # the flood did reach the relay
        self.assertGreaterEqual(len(waits), 15)
        self.assertTrue(discord.clients.empty())  # and none of it reached Discord
        print(f"\n  {len(waits)} clients served during the flood ({done.strip()}); "
              f"wait median {sorted(waits)[len(waits) // 2] * 1e3:.1f} ms, max {max(waits) * 1e3:.1f} ms")


if __name__ == "__main__":
    unittest.main()
