"""Load driver for the phone link under attack, on loopback with the program's own limits: 2,000 idle
TCP connections and 500 upgraded connections holding half-sent frames (half of them announcing
1 MiB), from more attacker addresses than the table of pending connections has places for (so that
newcomers evict older ones), while a real phone pairs and presses. Reports the server's resident
memory, how many attacker connections were closed at once or after their deadline, and the phone's
round trips.
  LINK_TEST_SERVER=<build>/tests/integration/link_test_server \\
  PYTHONPATH=tests/peers /usr/bin/python3 bench/link_attack_load.py [--no-targets]
Exits 2 when a target is missed (resident memory under 40 MB, a press answered within 1 s); with
--no-targets (the integration test) only what must hold on any machine is checked. With
--attackers N the idle connections come from N addresses of their own, one each."""

import asyncio
import os
import resource
import sys
import time

from fake_phone import Desktop, Phone

IDLE, HALF = 2000, 500
IDLE_SOURCES = [f"127.0.200.{i}" for i in range(1, 11)]  # 8 places each: more than the 64 in all
if "--attackers" in sys.argv:
    _n = int(sys.argv[sys.argv.index("--attackers") + 1])
    IDLE_SOURCES = [f"127.{200 + i // 62500}.{i // 250 % 250}.{1 + i % 250}" for i in range(_n)]
    IDLE = max(IDLE, _n)
HALF_SOURCES = [f"127.0.201.{i}" for i in range(1, 5)]
UPGRADE = (b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def frame_head(length):
    """A masked text frame's header announcing `length` bytes."""
    if length < 126:
        return bytes([0x81, 0x80 | length]) + b"mask"
    if length < 65536:
        return bytes([0x81, 0x80 | 126]) + length.to_bytes(2, "big") + b"mask"
    return bytes([0x81, 0x80 | 127]) + length.to_bytes(8, "big") + b"mask"


async def open_idle(port, source):
    try:
        return await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
    except OSError:
        return None


async def open_half(port, source, i):
    conn = await open_idle(port, source)
    if conn is None:
        return None
    reader, writer = conn
    writer.write(UPGRADE)
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 15)
    except (asyncio.IncompleteReadError, asyncio.TimeoutError, OSError):
        return conn  # refused at once: the driver sees its end below
    if b" 101 " in head:
        big = i % 2 == 0
        writer.write(frame_head(1 << 20 if big else 60000) + b"x" * 30000)
    return conn


async def ended(conn, timeout):
    """True when the server closed the connection within the time-out (None: however long it takes)."""
    reader, writer = conn
    try:
        while await asyncio.wait_for(reader.read(65536), timeout):
            pass
        return True
    except (asyncio.TimeoutError,):
        return False
    except OSError:
        return True
    finally:
        writer.close()


async def phone_round_trips(desktop):
    """Pairs a phone, then presses a failing button and fetches the layout; the round trips in ms."""
    t0 = time.monotonic()
    phone = Phone(desktop)
    await phone.login()
    paired_ms = (time.monotonic() - t0) * 1000
    await phone.recv_kind("obs.update")
    presses = []
    for i in range(20):
        t = time.monotonic()
        await phone.send_secure({"type": "button.press", "id": f"b{i}", "buttonId": "btn-fail"})
        reply = await phone.recv_kind("error")
        assert reply["code"] == "exec_error", reply
        presses.append((time.monotonic() - t) * 1000)
    await phone.close()
    return paired_ms, sorted(presses)


async def main(targets):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    desktop = Desktop()
    try:
        assert desktop.cmd("seed").startswith("ok"), "seed"
        pid = desktop.proc.pid
        await asyncio.sleep(0.3)
        rss0 = rss_kib(pid)
        peak = rss0
        t_attack = time.monotonic()
        idle = await asyncio.gather(*(open_idle(desktop.port, IDLE_SOURCES[i % len(IDLE_SOURCES)])
                                      for i in range(IDLE)))
        half = await asyncio.gather(*(open_half(desktop.port, HALF_SOURCES[i % len(HALF_SOURCES)], i)
                                      for i in range(HALF)))
        peak = max(peak, rss_kib(pid))
        paired_ms, presses = await phone_round_trips(desktop)
        peak = max(peak, rss_kib(pid))
        conns = [c for c in idle + half if c is not None]
        # As a test (no targets) it waits for every end: the server closing them is what it checks, not
        # how soon on a loaded machine; the benchmark gives them a minute.
        results = await asyncio.gather(*(ended(c, 60 if targets else None) for c in conns))
        gone_s = time.monotonic() - t_attack
        peak = max(peak, rss_kib(pid))
        still_open = results.count(False)
        log = desktop.log_lines()
        refused_lines = [l for l in log if "connection refused" in l]
        evicted_lines = [l for l in log if "connection evicted" in l]
        print(f"attack: {IDLE} idle TCP + {HALF} half-sent frames from {len(IDLE_SOURCES) + len(HALF_SOURCES)} "
              f"addresses; {len(conns)} opened, all but {still_open} ended by the server within {gone_s:.1f} s")
        print(f"memory: server RSS {rss0} KiB before, peak {peak} KiB during the attack (target < 40960)")
        print(f"phone: paired in {paired_ms:.0f} ms; press round trip p50 {presses[len(presses) // 2]:.1f} ms, "
              f"max {presses[-1]:.1f} ms (target < 1000)")
        print(f"log: {len(refused_lines)} 'connection refused' and {len(evicted_lines)} 'connection evicted' "
              f"lines for the whole flood")
        sources = len(IDLE_SOURCES + HALF_SOURCES)
        ok = still_open == 0 and len(refused_lines) <= 2 * sources and len(evicted_lines) <= 2 * sources
        if targets:
            ok = ok and peak < 40960 and presses[-1] < 1000 and paired_ms < 1000
        return 0 if ok else 2
    finally:
        desktop.close()


if __name__ == "__main__":
    sys.exit(asyncio.run(main("--no-targets" not in sys.argv)))
