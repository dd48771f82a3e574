"""Attackers with many addresses against the real desktop server: thousands of loopback addresses
(every local account has all of 127.0.0.0/8), and IPv6 addresses of one /64 in a network namespace
of the test's own (run under tests/ui/in_own_netns.sh; without it those tests are skipped). The
attackers speak WebSocket through a few lines of their own below; the user's phone is the fake phone."""

import asyncio
import collections
import hashlib
import hmac
import json
import os
import resource
import statistics
import subprocess
import time
import unittest

from fake_phone import Desktop, Phone
from link_test import LinkTest

UPGRADE = (b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def masked_text(data):
    mask = os.urandom(4)
    n = len(data)
    head = bytes([0x81, 0x80 | n]) if n < 126 else bytes([0x81, 0x80 | 126]) + n.to_bytes(2, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


async def read_text(reader):
    head = await reader.readexactly(2)
    n = head[1] & 0x7F
    if n == 126:
        n = int.from_bytes(await reader.readexactly(2), "big")
    elif n == 127:
        n = int.from_bytes(await reader.readexactly(8), "big")
    return json.loads(await reader.readexactly(n))


def server_host(source):
    return "::1" if ":" in source else "127.0.0.1"


async def upgraded(port, source, wait_before=0):
    """A connection from `source` that has finished its upgrade; None when the server closed it."""
    try:
        reader, writer = await asyncio.open_connection(server_host(source), port, local_addr=(source, 0))
    except OSError:
        return None
    try:
        if wait_before:
            await asyncio.sleep(wait_before)
        writer.write(UPGRADE)
        head = await reader.readuntil(b"\r\n\r\n")
        if b" 101 " not in head.split(b"\r\n")[0] + b" ":
            raise ConnectionError(head)
        return reader, writer
    except (OSError, asyncio.IncompleteReadError, ConnectionError):
        writer.close()
        return None


def handshake(pin, pubkey=None, nonce="n"):
    pubkey = pubkey or os.urandom(32).hex()
    mac = hmac.new(pin.encode(), (nonce + pubkey).encode(), hashlib.sha256).hexdigest()
    return json.dumps({"type": "auth.handshake", "id": "h", "pubkey": pubkey, "pinHmac": mac,
                       "nonce": nonce}).encode()


async def proof(port, source, pin="guess", wait_before=0):
    """One proof of `pin` from `source`, tried again at once while the server refuses the connection
    (as an attacker would), however long that takes on a loaded machine: "pin_mismatch",
    "pin_expired", "auth.ok", or "refused" when the server closed the connection before it answered."""
    while (conn := await upgraded(port, source, wait_before)) is None:
        await asyncio.sleep(0.01)
    reader, writer = conn
    try:
        writer.write(masked_text(handshake(pin)))
        reply = await read_text(reader)
        return reply.get("reason") or reply["type"]
    except (OSError, asyncio.IncompleteReadError):
        return "refused"
    finally:
        writer.close()


def loopback(prefix, n):
    """n loopback addresses of their own under 127.prefix."""
    return [f"127.{prefix}.{i // 250}.{1 + i % 250}" for i in range(n)]


class Holders:
    """Attacker addresses each holding `each` connections that finish their upgrade and stay silent,
    reopened (or tried again, when refused) the moment the server closes them."""

    def __init__(self, port, sources, each=1):
        self.port, self.held = port, collections.Counter()
        self.tasks = [asyncio.create_task(self.hold(s)) for s in sources for _ in range(each)]

    async def hold(self, source):
        while True:
            conn = await upgraded(self.port, source)
            if conn is None:
                await asyncio.sleep(0)
                continue
            reader, writer = conn
            self.held[source] += 1
            try:
                await reader.read(1)
            except OSError:
                pass
            finally:
                self.held[source] -= 1
                writer.close()

    def total(self):
        return sum(self.held.values())

    async def stop(self):
        for t in self.tasks:
            t.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)


class WindowPinTest(LinkTest):
    """Thousands of addresses guessing the PIN the window shows."""

    limits = {"proof_interval_ms": 0}  # each address's five tries at once: the test is about the totals

    # Half as many at once as the server keeps pending connections: every proof gets its answer.
    async def guess_from(self, sources, tries, pin="guess", parallel=32):
        replies = collections.Counter()
        gate = asyncio.Semaphore(parallel)

        async def one(source):
            async with gate:
                for _ in range(tries):
                    replies[await proof(self.desktop.port, source, pin)] += 1

        await asyncio.gather(*(one(s) for s in sources))
        return replies

    async def test_4095_addresses_meet_20_wrong_proofs_a_pin_and_60_an_hour(self):
        raise_fd_limit()
        first = self.desktop.cmd("pin").split()[1]
        t0 = time.monotonic()
        replies = await self.guess_from(loopback(34, 4095), 5)
        elapsed = time.monotonic() - t0
        print(f"\n4,095 addresses x 5 wrong proofs: {dict(replies)} in {elapsed:.1f} s")
        self.assertEqual(sum(replies.values()) - replies["refused"], 4095 * 5, "every proof was answered")
        self.assertEqual(replies["pin_mismatch"], 60, "wrong proofs checked against window PINs in the hour")
        self.assertEqual(replies["auth.ok"], 0)
        # The window showed three PINs: the first, and two drawn anew after 20 wrong proofs each;
        # after the third, none until the user asks.
        shown = [p for p in self.desktop.events("pairing-changed")]
        drawn = []
        for p in shown:
            if p and p["pin"] != first and p["pin"] not in drawn:
                self.assertTrue(p.get("wrongPinsTried"), p)
                drawn.append(p["pin"])
        self.assertEqual(len(drawn), 2, shown[-5:])
        self.assertIsNone(shown[-1])
        self.assertEqual(self.desktop.cmd("status"), "none")
        self.assertEqual(self.desktop.cmd("pin"), "waits")
        # Twelve lock-outs of the budget, told at most once a minute.
        notices = [n for n in self.desktop.notices() if n[0] == "Pairing paused"]
        self.assertGreaterEqual(len(notices), 1)
        self.assertLessEqual(len(notices), 1 + int(elapsed // 60), notices)
        self.assertEqual(len(self.desktop.events("pairing-locked")), len(notices))

        # An hour later on the pairing clock the window still asks the user; the user's word gives
        # one PIN's 20 wrong proofs, after which the PIN is drawn anew, and the user's phone pairs.
        self.desktop.cmd("advance 3700")
        self.assertEqual(self.desktop.cmd("pin"), "waits")
        confirmed = self.desktop.cmd("pin confirm").split()[1]
        replies = await self.guess_from(loopback(36, 20), 1)
        self.assertEqual(replies["pin_mismatch"], 20, dict(replies))
        pin = self.desktop.pin()
        self.assertNotEqual(pin, confirmed)
        self.assertTrue(self.desktop.events("pairing-changed")[-1]["wrongPinsTried"])
        phone = Phone(self.desktop)
        self.assertEqual((await phone.handshake(pin))["type"], "auth.ok")
        await phone.noise()
        self.assertEqual((await phone.recv_secure())["type"], "obs.update")


class AddressTableTest(LinkTest):
    # Lock-outs that outlast the filling of the table, and proofs at once.
    limits = {"proof_interval_ms": 0, "lockout_ms": 600000}

    async def test_a_lock_out_outlives_a_table_filled_with_lock_outs(self):
        raise_fd_limit()
        sources = loopback(37, 4096)
        gate = asyncio.Semaphore(32)

        async def lock_out(source):  # five wrong proofs while no PIN shows lock an address out
            async with gate:
                for _ in range(5):
                    self.assertEqual(await proof(self.desktop.port, source), "pin_expired")

        await asyncio.gather(*(lock_out(s) for s in sources))
        locked = [l for l in self.desktop.log_lines() if "address locked out after failed proofs" in l]
        self.assertEqual(len(locked), 4096)
        pin = self.desktop.cmd("pin").split()[1]
        # Newcomers past the full table: checked, but as one address together.
        newcomers = loopback(38, 3)
        self.assertEqual(await proof(self.desktop.port, newcomers[0]), "pin_mismatch")
        for source in sources[:3] + sources[-3:]:
            self.assertEqual(await proof(self.desktop.port, source, pin), "pin_expired", source)
        self.assertEqual(await proof(self.desktop.port, newcomers[1], pin), "auth.ok")


class NonStopTest(LinkTest):
    async def test_the_users_phone_pairs_while_one_address_sends_wrong_proofs_non_stop(self):
        pin = self.desktop.cmd("pin").split()[1]
        source = loopback(39, 1)[0]
        replies = collections.Counter()
        stop = asyncio.Event()

        async def guess():
            while not stop.is_set():
                replies[await proof(self.desktop.port, source)] += 1

        flood = asyncio.create_task(guess())
        try:
            await self.wait_until(lambda: replies["pin_mismatch"] >= 2)
            phone = Phone(self.desktop)
            self.assertEqual((await phone.handshake(pin))["type"], "auth.ok")
        finally:
            stop.set()
            await flood
        await phone.noise()
        self.assertEqual((await phone.recv_secure())["type"], "obs.update")
        self.assertLessEqual(replies["pin_mismatch"], 5, dict(replies))
        self.assertGreater(replies["pin_expired"], 10, dict(replies))


@unittest.skipUnless(os.environ.get("VORPANE_OWN_NETNS"), "needs a network namespace of its own")
class IPv6Test(LinkTest):
    """The server on "::": IPv6 peers of one /64 count as one address, IPv4 ones as their IPv4 address."""

    limits = {"proof_interval_ms": 0}

    @classmethod
    def setUpClass(cls):
        subprocess.run(["sysctl", "-qw", "net.ipv6.conf.lo.disable_ipv6=0"], check=True)
        subprocess.run(["sysctl", "-qw", "net.ipv6.ip_nonlocal_bind=1"], check=True)
        subprocess.run(["ip", "-6", "route", "replace", "local", "fd00:34::/48", "dev", "lo"], check=True)

    def setUp(self):
        self.desktop = Desktop(limits=self.limits, host="::")

    async def test_one_slash64_is_one_address_for_tries_lock_outs_places_and_log_lines(self):
        pin = self.desktop.cmd("pin").split()[1]
        for i in range(1, 6):
            self.assertEqual(await proof(self.desktop.port, f"fd00:34:0:1::{i:x}"), "pin_mismatch", i)
        # A sixth address of that /64, with the right PIN: locked out with the others.
        self.assertEqual(await proof(self.desktop.port, "fd00:34:0:1:ffff::9", pin), "pin_expired")
        log = self.desktop.log_lines()
        self.assertTrue(any("address locked out after failed proofs addr=fd00:34:0:1::/64" in l for l in log), log)
        self.assertTrue(any("pin proof failed" in l and "fd00:34:0:1::1" in l for l in log))
        self.assertEqual(len([l for l in log if "pin proof failed" in l]), 1, "one line a minute for the /64")
        # Pending places: 8 for the /64, whatever its addresses.
        held = [await upgraded(self.desktop.port, f"fd00:34:0:3::{i:x}") for i in range(1, 9)]
        self.assertTrue(all(held))
        self.assertIsNone(await upgraded(self.desktop.port, "fd00:34:0:3:1::1"), "a ninth place for the /64")
        other = await upgraded(self.desktop.port, "fd00:34:0:4::1")
        self.assertIsNotNone(other, "another /64 has places of its own")
        for _, writer in held + [other]:
            writer.close()
        # The user's phone on another /64 pairs.
        phone = Phone(self.desktop, "fd00:34:0:2::1")
        self.assertEqual((await phone.handshake(pin))["type"], "auth.ok")
        await phone.noise()
        self.assertEqual((await phone.recv_secure())["type"], "obs.update")

    async def test_an_ipv4_peer_on_the_dual_stack_listener_counts_as_ipv4(self):
        source = "127.0.0.77"
        self.desktop.cmd("pin")
        for _ in range(5):
            self.assertEqual(await proof(self.desktop.port, source), "pin_mismatch")
        asker = Phone(self.desktop, "127.0.0.78")
        await asker.connect()
        await asker.send({"type": "pair.request", "id": "p"})
        self.assertEqual(await asker.recv(), {"type": "pair.ack", "id": "p"})
        log = self.desktop.log_lines()
        self.assertTrue(any("address locked out after failed proofs addr=127.0.0.77 " in l for l in log), log)
        self.assertFalse(any("::ffff:" in l for l in log), [l for l in log if "::ffff:" in l])
        self.assertTrue(self.desktop.events("pair-requested")[-1]["addr"].startswith("127.0.0.78:"))


class HeldPlacesTest(LinkTest):
    """Attackers holding every pending place with silent upgraded connections, reopened at once."""

    async def test_64_and_254_addresses_holding_places_keep_no_phone_out(self):
        raise_fd_limit()
        for n in (64, 254):
            with self.subTest(addresses=n):
                self.desktop.close()
                self.desktop = Desktop(limits=self.limits)
                self.desktop.cmd("seed")
                paired = await self.ready_phone()
                await paired.close()
                await self.wait_until(lambda: self.desktop.connected() == [])
                holders = Holders(self.desktop.port, loopback(40 + n % 7, n))
                pair_ms, reconnect_ms = [], []
                try:
                    await self.wait_until(lambda: holders.total() >= 64)
                    for _ in range(10):
                        t0 = time.monotonic()
                        phone = await self.window_pin_phone()
                        pair_ms.append((time.monotonic() - t0) * 1000)
                        await phone.close()
                        t0 = time.monotonic()
                        self.assertEqual((await paired.reconnect())["type"], "auth.ok")
                        await paired.noise()
                        self.assertEqual((await paired.recv_secure())["type"], "obs.update")
                        reconnect_ms.append((time.monotonic() - t0) * 1000)
                        await paired.close()
                    self.assertGreater(holders.total(), 0, "the attack went on")
                finally:
                    await holders.stop()
                self.assertTrue(any("connection evicted" in l for l in self.desktop.log_lines()))
                print(f"\n{n} addresses holding places: paired in {statistics.median(pair_ms):.0f} ms "
                      f"(max {max(pair_ms):.0f}), reconnected in {statistics.median(reconnect_ms):.0f} ms "
                      f"(max {max(reconnect_ms):.0f}), 10 of 10")

    async def test_a_slow_phone_and_a_phone_behind_an_attackers_address_get_in(self):
        raise_fd_limit()
        holders = Holders(self.desktop.port, loopback(47, 254))
        try:
            await self.wait_until(lambda: holders.total() >= 64)
            # Its upgrade 3 s after it connected, as on a slow network.
            pin = self.desktop.cmd("pin").split()[1]
            self.assertEqual(await proof(self.desktop.port, loopback(49, 1)[0], pin, wait_before=3), "auth.ok")
        finally:
            await holders.stop()
        # Eight addresses holding their 8 places each; a phone behind the first of them (NAT), once
        # that attacker's connections have been silent a while, as they are until their deadline.
        attackers = loopback(48, 8)
        holders = Holders(self.desktop.port, attackers, each=8)
        try:
            await self.wait_until(lambda: holders.held[attackers[0]] == 8 and holders.total() >= 60)
            await asyncio.sleep(2.5)
            await self.window_pin_phone(attackers[0])
        finally:
            await holders.stop()
