"""A fake phone for the desktop's phone link, built only on independent libraries: python3-websockets
for the WebSocket client and python3-dissononce for Noise_KK_25519_ChaChaPoly_BLAKE2b (the phone is
the initiator). Also drives the test server binary that hosts the real desktop server."""

import asyncio
import base64
import hashlib
import hmac
import itertools
import json
import os
import queue
import re
import subprocess
import tempfile
import threading

import websockets
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2b import Blake2bHash
from dissononce.processing.handshakepatterns.interactive.KK import KKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

CHUNK = 60000


class Desktop:
    """The test server: the real WebSocket server on 127.0.0.1, commanded over stdin/stdout."""

    def __init__(self, port=0, limits=None, env=None, host=None, db=None):
        """`db`: a database file of the caller's, kept after close, for a start on what is stored."""
        self.dir = tempfile.TemporaryDirectory()
        self.db = db or os.path.join(self.dir.name, "vorpane.db")
        exe = os.environ["LINK_TEST_SERVER"]
        env = dict(env or os.environ, NO_COLOR="1")
        if host:
            env["LINK_TEST_HOST"] = host  # "::": phones from IPv6 sources reach it on ::1
        if limits:
            env["LINK_TEST_LIMITS"] = ",".join(f"{k}={v}" for k, v in limits.items())
        self.proc = subprocess.Popen([exe, self.db, str(port)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.log = []  # the server's log lines seen so far
        # Read as it comes, so that a flood of log lines never fills the pipe and stops the server.
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self._line("port"))
        self.pub = self._line("pub")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put("")

    def _line(self, prefix=None):
        while True:
            line = self.lines.get()
            if not line:
                self.lines.put("")
                raise RuntimeError("test server ended")
            line = line.rstrip("\n")
            if line[:1].isdigit() or line[:1] == "\x1b":  # a log line
                self.log.append(re.sub(r"\x1b\[[0-9;]*m", "", line))
                continue
            if prefix is None:
                return line
            head, _, rest = line.partition(" ")
            if head != prefix:
                raise AssertionError(f"expected {prefix!r}, got {line!r}")
            return rest

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self._line()

    def log_lines(self):
        """Every log line the server wrote before it answers a request made now."""
        self.cmd("status")
        return list(self.log)

    async def wait_log(self, text):
        """The log lines once one of them holds `text`: a connection's thread may write what ended
        it just after the peer saw the end. A line that never comes is a hang for ctest's time-out."""
        while True:
            log = self.log_lines()
            if any(text in l for l in log):
                return log
            await asyncio.sleep(0.02)

    def pin(self):
        reply = self.cmd("status")
        assert reply.startswith("pin "), reply
        return reply.split()[1]

    def events(self, name=None):
        evs = json.loads(self.cmd("events").partition(" ")[2])
        return [p for n, p in evs if n == name] if name else evs

    def notices(self):
        return json.loads(self.cmd("notices").partition(" ")[2])

    def connected(self):
        return json.loads(self.cmd("connected").partition(" ")[2])

    def sql(self, query):
        reply = self.cmd("sql " + query)
        if reply == "none":
            return None
        assert reply.startswith("row "), reply
        return json.loads(reply[4:])

    def close(self):
        """Asks the server to quit; one that then crashes or fails fails the test. A server that
        never ends is a hang for ctest's time-out."""
        asked = self.proc.poll() is None
        if asked:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
            except OSError:
                pass  # it ended meanwhile
        code = self.proc.wait()
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.dir.cleanup()
        if asked and code != 0:
            raise AssertionError(f"the test server ended with {code} as it quit")


_sources = itertools.count(1)


def next_source():
    """A loopback address of its own for each phone, as each real phone has: the desktop counts
    pending connections and PIN requests per address."""
    n = next(_sources)
    return f"127.0.{1 + n // 250 % 250}.{1 + n % 250}"


class Phone:
    def __init__(self, desktop, source=None):
        self.desktop = desktop
        self.source = source or next_source()
        self.dh = X25519DH()
        self.keypair = self.dh.generate_keypair()
        self.pubkey = self.keypair.public.data.hex()
        self.ws = None
        self.send_cs = self.recv_cs = None
        # More options of websockets.connect (a reader of one message at a time: max_queue=1).
        self.connect_options = {}

    # --- plain phase ---

    async def connect(self):
        host = "[::1]" if ":" in self.source else "127.0.0.1"
        self.ws = await websockets.connect(f"ws://{host}:{self.desktop.port}", max_size=None,
                                           ping_interval=None, open_timeout=None, local_addr=(self.source, 0),
                                           **self.connect_options)
        return self

    async def send(self, obj):
        await self.ws.send(json.dumps(obj) if not isinstance(obj, (str, bytes)) else obj)

    # The waits below have no deadline unless a caller gives one: what never comes is a hang for
    # ctest's time-out, so a loaded machine cannot fail a test that waits for its answer.

    async def recv(self, timeout=None):
        return json.loads(await asyncio.wait_for(self.ws.recv(), timeout))

    async def closed(self, timeout=None):
        """True when the desktop ends the connection (nothing else arrives first)."""
        try:
            extra = await asyncio.wait_for(self.ws.recv(), timeout)
        except websockets.ConnectionClosed:
            return True
        raise AssertionError(f"expected the connection to end, got {extra!r}")

    def proof(self, pin, nonce):
        return hmac.new(pin.encode(), (nonce + self.pubkey).encode(), hashlib.sha256).hexdigest()

    async def pair_request(self, **fields):
        await self.connect()
        await self.send({"type": "pair.request", "id": "p1", **fields})
        reply = await self.recv()
        assert reply == {"type": "pair.ack", "id": "p1"}, reply
        assert await self.closed()
        return self.desktop.pin()

    async def handshake(self, pin, nonce="n0nce", **fields):
        await self.connect()
        await self.send({"type": "auth.handshake", "id": "h1", "pubkey": self.pubkey,
                         "pinHmac": self.proof(pin, nonce), "nonce": nonce, **fields})
        return await self.recv()

    async def reconnect(self, **fields):
        await self.connect()
        await self.send({"type": "auth.reconnect", "id": "r1", "pubkey": self.pubkey, **fields})
        return await self.recv()

    # --- Noise ---

    def noise_init(self, desktop_pub=None):
        self.hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2bHash()), X25519DH())
        rs = PublicKey(bytes.fromhex(desktop_pub or self.desktop.pub))
        self.hs.initialize(KKHandshakePattern(), True, b"", s=self.keypair, rs=rs)
        buf = bytearray()
        self.hs.write_message(b"", buf)
        return bytes(buf)

    async def noise(self, desktop_pub=None, init_id="n1"):
        msg1 = self.noise_init(desktop_pub)
        await self.send({"type": "noise.init", "id": init_id, "data": base64.b64encode(msg1).decode()})
        resp = await self.recv()
        assert resp["type"] == "noise.resp" and resp["id"] == "", resp
        self.send_cs, self.recv_cs = self.hs.read_message(base64.b64decode(resp["data"]), bytearray())
        return resp

    async def login(self, **fields):
        """Pair with the shown PIN and finish the handshake."""
        pin = await Phone(self.desktop).pair_request()
        ok = await self.handshake(pin, **fields)
        assert ok["type"] == "auth.ok", ok
        await self.noise()
        return ok

    def seal(self, data):
        return base64.b64encode(self.send_cs.encrypt_with_ad(b"", data)).decode()

    async def send_secure(self, obj, chunk=CHUNK):
        data = obj if isinstance(obj, bytes) else json.dumps(obj).encode()
        pieces = [data[i:i + chunk] for i in range(0, len(data), chunk)] or [b""]
        for i, piece in enumerate(pieces):
            env = {"type": "noise.frame", "id": "", "data": self.seal(piece)}
            if i + 1 < len(pieces):
                env["more"] = True
            await self.send(env)
        return len(pieces)

    async def recv_secure(self, timeout=None):
        """One whole message; also returns the envelopes it came in."""
        joined, envelopes = b"", []
        while True:
            env = await self.recv(timeout)
            envelopes.append(env)
            assert env["type"] == "noise.frame" and env["id"] == "", env
            joined += self.recv_cs.decrypt_with_ad(b"", base64.b64decode(env["data"]))
            if not env.get("more"):
                msg = json.loads(joined.decode())
                self.last_envelopes = envelopes
                return msg

    async def recv_kind(self, kind, timeout=None):
        """The next message of `kind`, skipping pushes of other kinds (obs.update on connect, say)."""
        while True:
            msg = await self.recv_secure(timeout)
            if msg["type"] == kind:
                return msg

    async def recv_kinds(self, kinds, timeout=None):
        """The first message of each of `kinds`, in whatever order they come; with a `timeout`, a kind
        that does not come within it of the last message is missing from the result."""
        found = {}
        try:
            while len(found) < len(kinds):
                msg = await self.recv_secure(timeout)
                if msg["type"] in kinds:
                    found.setdefault(msg["type"], msg)
        except asyncio.TimeoutError:
            pass
        return found

    async def nothing_for(self, seconds):
        try:
            msg = await asyncio.wait_for(self.ws.recv(), seconds)
        except asyncio.TimeoutError:
            return True
        raise AssertionError(f"expected no frame, got {msg!r}")

    async def close(self):
        if self.ws is not None:
            await self.ws.close()


async def logged_in(case, env):
    """The test server started with `env` and a phone logged in to it, its first push (the OBS state)
    read; both are stopped by the cleanups of `case`, a unittest.IsolatedAsyncioTestCase."""
    desktop = Desktop(env=env)
    case.addCleanup(desktop.close)
    phone = Phone(desktop)
    await phone.login()
    case.addAsyncCleanup(phone.close)
    case.assertEqual((await phone.recv_secure())["type"], "obs.update")
    return desktop, phone
