"""What another user's flood costs the Discord relay's own user: the time from connecting a new client
to Discord's READY through the real relay, quiet (the floor, same run) and while uid 65534 opens
COUNT connections in SECONDS (half sending requests without the key, half silent), and the relay's
CPU time over the flood. Needs root (to flood as another user).
  DISCORD_RELAY_HOST=<build>/tests/integration/discord_relay_test_host \
  PYTHONPATH=tests/peers /usr/bin/python3 bench/discord_relay_flood.py [count] [seconds]"""

import asyncio
import os
import statistics
import sys
import tempfile
import time

import websockets

from discord_relay_load import start_relay, stop_relay
from fake_discord import FakeDiscord
from relay_flood import start as start_flood


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def one_session(port, key, discord):
    t = time.perf_counter()
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/?client_id=1&key={key}", ping_interval=None,
                                  open_timeout=120)
    await discord.handshake(timeout=120)
    await asyncio.wait_for(ws.recv(), 120)
    took = time.perf_counter() - t
    await ws.close()
    return took


def summary(name, xs):
    xs = sorted(xs)
    return (f"{name}: n={len(xs)} median={statistics.median(xs) * 1e3:.2f} ms "
            f"p90={xs[int(len(xs) * 0.9)] * 1e3:.2f} ms max={xs[-1] * 1e3:.2f} ms")


async def main(count, seconds):
    tmp = tempfile.TemporaryDirectory()
    proc, port, key = start_relay(tmp.name)
    discord = await FakeDiscord(tmp.name).start()

    quiet = []
    for _ in range(40):
        quiet.append(await one_session(port, key, discord))
        await asyncio.sleep(0.05)
    cpu0 = cpu_seconds(proc.pid)
    flood = start_flood(port, count, seconds)
    t0 = time.monotonic()
    busy = []
    while flood.poll() is None:
        busy.append(await one_session(port, key, discord))
        await asyncio.sleep(0.05)
    wall = time.monotonic() - t0
    done = flood.communicate()[0].strip()
    cpu = cpu_seconds(proc.pid) - cpu0
    print(f"flood of {count} connections in {seconds:g} s from uid 65534: {done}, lasted {wall:.1f} s")
    print(summary("connect to READY, quiet (floor)", quiet))
    print(summary("connect to READY, during the flood", busy))
    print(f"relay CPU during the flood: {cpu:.2f} s ({cpu / wall * 100:.0f} % of one core)")
    await stop_relay(proc, discord, tmp)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 4000, float(sys.argv[2]) if len(sys.argv) > 2 else 10))
