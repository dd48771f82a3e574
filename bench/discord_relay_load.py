"""Load driver for the Discord relay: round trips through the real relay (WebSocket -> IPC socket ->
fake Discord echo -> WebSocket) and bulk transfer of the largest frames, with latency percentiles.
  DISCORD_RELAY_HOST=<build>/tests/integration/discord_relay_test_host \
  PYTHONPATH=tests/peers /usr/bin/python3 bench/discord_relay_load.py [round_trips] [clients]"""

import asyncio
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import websockets

from fake_discord import FRAME, FakeDiscord


async def echo(client):
    try:
        while True:
            op, payload = await client.read_frame(timeout=None)
            if op == FRAME:
                await client.send(FRAME, payload)
    except (asyncio.IncompleteReadError, ConnectionError):
        pass


def start_relay(tmp):
    """The relay host on a free port with its IPC folder `tmp`: the process, its port and its key."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    env = dict(os.environ, XDG_RUNTIME_DIR=tmp, HOME=tmp, VORPANE_LOG="warn")
    proc = subprocess.Popen([os.environ["DISCORD_RELAY_HOST"], str(port)], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready, bound, key = proc.stdout.readline().split()
    assert ready == "ready"
    return proc, int(bound), key


async def stop_relay(proc, discord, tmp):
    await discord.stop()
    proc.stdin.close()
    proc.wait(5)
    proc.stdout.close()
    tmp.cleanup()


async def main(round_trips, clients):
    tmp = tempfile.TemporaryDirectory()
    proc, port, key = start_relay(tmp.name)
    discord = await FakeDiscord(tmp.name).start()
    echoes = []

    async def one_client(i):
        ws = await websockets.connect(f"ws://127.0.0.1:{port}/?client_id={i}&key={key}", max_size=None, ping_interval=None)
        c, _ = await discord.handshake(ready=False)
        echoes.append(asyncio.create_task(echo(c)))
        lat = []
        msg = '{"cmd":"SET_ACTIVITY","args":{"pid":1,"activity":{"state":"bench"}},"nonce":"%d"}' % i
        for _ in range(round_trips):
            t = time.perf_counter()
            await ws.send(msg)
            await ws.recv()
            lat.append(time.perf_counter() - t)
        big = "x" * (1 << 20)
        t = time.perf_counter()
        for _ in range(20):
            await ws.send(big)
            await ws.recv()
        bulk = 2 * 20 * len(big) / (time.perf_counter() - t) / 1e6
        await ws.close()
        return lat, bulk

    t0 = time.perf_counter()
    results = await asyncio.gather(*(one_client(i) for i in range(clients)))
    wall = time.perf_counter() - t0
    lat = sorted(x for r, _ in results for x in r)
    q = statistics.quantiles(lat, n=100)
    print(f"clients={clients} round_trips={len(lat)} wall={wall:.2f}s")
    print(f"latency p50={q[49]*1e6:.0f}us p99={q[98]*1e6:.0f}us")
    print(f"1 MiB frames: {statistics.mean(b for _, b in results):.0f} MB/s per client (both directions)")
    for e in echoes:
        e.cancel()
    await stop_relay(proc, discord, tmp)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000, int(sys.argv[2]) if len(sys.argv) > 2 else 4))
