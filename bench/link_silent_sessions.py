"""Load driver: a paired phone's silent sessions, with the program's own limits. The layout holds
24 MiB of icons; the phone opens 40 sessions one after another, and in each the window changes a
label first (so each fetch makes a new snapshot), the phone fetches the layout, stops reading and
sends an unasked pong every 10 s. Reports the server's resident memory before, after the 40 and
once the write time-out has passed, and how many sessions are still held.
  LINK_TEST_SERVER=<build>/tests/integration/link_test_server \\
  PYTHONPATH=tests/peers /usr/bin/python3 bench/link_silent_sessions.py [--distinct] [--sessions N]
With --distinct the sessions are of N phones paired one by one, each keeping its own session."""

import asyncio
import sys
import time

from fake_phone import Desktop, Phone
from proc_tree import memory_mib

SESSIONS = int(sys.argv[sys.argv.index("--sessions") + 1]) if "--sessions" in sys.argv else 40
DISTINCT = "--distinct" in sys.argv
ICON = 4 << 20  # six of them: a layout of 24 MiB


async def main():
    desktop = Desktop()
    try:
        assert desktop.cmd("setting grid_cols 8") == "ok"
        assert desktop.cmd("setting grid_rows 8") == "ok"
        page = desktop.cmd("seed").split()[1]
        for i in range(6):
            desktop.sql("INSERT INTO buttons (id, layout_key, page_id, position, label, icon, action_type, "
                        f"action_value, show_label) VALUES ('big{i}', '8x8', '{page}', {10 + i}, 'L', "
                        f"printf('%.*c', {ICON}, 'A'), 'test:x', '', 0)")
        first = Phone(desktop)
        await first.login()
        await first.recv_kind("obs.update")
        await first.send_secure({"type": "layout.fetch", "id": "warm"})  # the layout read once, as before
        await first.recv_kind("layout.full")
        await first.close()
        await asyncio.sleep(1)
        before = memory_mib(desktop.proc.pid)[0]
        print(f"before: {before} MiB", flush=True)

        phones, pongs = [], []

        async def pong(p):
            while True:
                await asyncio.sleep(10)
                try:
                    await p.ws.pong(b"unasked")
                except Exception:
                    return

        t0 = time.monotonic()
        for n in range(SESSIONS):
            phone = Phone(desktop)
            if DISTINCT:
                await asyncio.sleep(1)  # pairing requests of all addresses pass at one a second
                await phone.login()
            else:
                phone.keypair, phone.pubkey = first.keypair, first.pubkey
                assert (await phone.reconnect())["type"] == "auth.ok"
                await phone.noise()
            await phone.recv_kind("obs.update")
            assert desktop.cmd(f"button chg 20 test:x v{n}") == "ok"
            await phone.send_secure({"type": "layout.fetch", "id": "f"})
            phone.ws.transport.pause_reading()
            pongs.append(asyncio.create_task(pong(phone)))
            phones.append(phone)
            await asyncio.sleep(0.5)
        await asyncio.sleep(2)
        after = memory_mib(desktop.proc.pid)
        held = len(desktop.connected())
        print(f"after {SESSIONS} sessions ({time.monotonic() - t0:.0f} s): {after[0]} MiB (peak {after[1]} MiB), "
              f"{held} held", flush=True)
        await asyncio.sleep(45)  # past the 30 s write time-out
        later = memory_mib(desktop.proc.pid)
        print(f"45 s later: {later[0]} MiB (peak {later[1]} MiB), {len(desktop.connected())} held; "
              f"{after[0] / before:.2f}x and {later[0] / before:.2f}x the size before", flush=True)
        log = desktop.log_lines()
        for what in ("older session replaced", "connection ended while writing"):
            print(f"  log lines '{what}': {sum(what in l for l in log)}")
        for t in pongs:
            t.cancel()
        for p in phones:
            p.ws.transport.abort()
    finally:
        desktop.close()


if __name__ == "__main__":
    asyncio.run(main())
