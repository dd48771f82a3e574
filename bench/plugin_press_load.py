"""Load driver for plug-in buttons in the real window: the time from a phone's press of a plug-in
button until the toast that the plug-in's onExecute sends at its start is back at the phone, on the
phone's one clock (the press to the back end, to the page, the plug-in's start, and the toast's way
back through the back end to the phone), beside a floor in the same run: the phone's round trip of a
message the back end answers itself (a layout fetch); and the idle CPU of every process of the
program (back end, window host, web and network processes) with three plug-ins loaded and with
none. Run under the private desktop:
  PYTHONPATH=tests/peers:tests/ui scripts/with-desktop /usr/bin/python3 bench/plugin_press_load.py \
      <build>/tests/vorpane_test_host [presses] [idle_seconds]"""

import asyncio
import json
import os
import statistics
import sys
import time

import websockets

from window_pairing_test import Page, pair, run  # noqa: E402

HOST = sys.argv[1]
PRESSES = int(sys.argv[2]) if len(sys.argv) > 2 else 200
IDLE = float(sys.argv[3]) if len(sys.argv) > 3 else 20
PROBE = "com.example.bench"

ENTRY = """
export default function register(ctx) {
  ctx.addI18nResources({ en: { run: 'Bench' } });
  ctx.registerAction({
    id: 'run', category: 'automation', label: 'run', parse: (t) => ({ v: t }), serialize: (s) => s.v ?? '',
    createDefault: () => ({ v: '' }), schema: () => [],
    onExecute: ({ host }) => { host.toast('started'); },
  });
  ctx.onReady(() => { window.__benchReady = true; });
}
"""


def drop_probe(data_home):
    folder = os.path.join(data_home, "com.vorpane.desktop", "plugins", "bench")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump({"id": PROBE, "name": "Bench", "version": "1.0.0", "vorpaneApi": "1", "entry": "index.js"}, f)
    with open(os.path.join(folder, "index.js"), "w") as f:
        f.write(ENTRY)


def tree_cpu_seconds(root):
    """User and system time of `root` and every process below it."""
    tick = os.sysconf("SC_CLK_TCK")
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append((int(pid), int(fields[11]) + int(fields[12])))
    total, todo = 0, [root]
    with open(f"/proc/{root}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    total += int(fields[11]) + int(fields[12])
    while todo:
        for pid, ticks in children.get(todo.pop(), []):
            total += ticks
            todo.append(pid)
    return total / tick


def program_pid():
    me = os.getpid()
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == me:
                    return int(pid)
            except OSError:
                pass
    raise RuntimeError("program not found")


async def idle_cpu(page, seconds):
    pid = program_pid()
    await asyncio.sleep(3)
    start, t0 = tree_cpu_seconds(pid), time.time()
    await asyncio.sleep(seconds)
    return 100 * (tree_cpu_seconds(pid) - start) / (time.time() - t0)


async def scenario(info):
    async with websockets.connect(f"ws://127.0.0.1:{info['port']}/?token={info['token']}") as ws:
        page = Page(ws)
        pump = asyncio.create_task(page.pump())
        phone = await pair(page)
        await page.until("const b = document.querySelector('[data-testid=approval-approve]'); if (b) b.click(); return !!b;", 20)
        await page.until("return window.__benchReady === true;", 20)
        page_id = await page.run("return (await window.__VORPANE__.invoke('list_pages', {}))[0].id;")
        await page.run(f"""await window.__VORPANE__.invoke('upsert_button', {{ button: {{ id: 'bench', pageId: '{page_id}',
            position: 5, label: 'b', icon: null, actionType: '{PROBE}:run', actionValue: 'x', showLabel: false }} }});""")
        await phone.recv_kind("layout.full", timeout=10)

        lat, floor = [], []
        for i in range(PRESSES):
            t0 = time.perf_counter()
            await phone.send_secure({"type": "button.press", "id": f"p{i}", "buttonId": "bench"})
            await phone.recv_kind("toast", timeout=10)
            lat.append((time.perf_counter() - t0) * 1000)
            t0 = time.perf_counter()
            await phone.send_secure({"type": "layout.fetch", "id": f"f{i}"})
            await phone.recv_kind("layout.full", timeout=10)
            floor.append((time.perf_counter() - t0) * 1000)
        q, f = statistics.quantiles(lat, n=100), statistics.quantiles(floor, n=100)
        print(f"press -> onExecute's toast back at the phone ({len(lat)} presses, phone's clock): "
              f"p50 {q[49]:.2f} ms, p90 {q[89]:.2f} ms, p99 {q[98]:.2f} ms; "
              f"floor (a layout fetch the back end answers itself): p50 {f[49]:.2f} ms, p99 {f[98]:.2f} ms")

        loaded = await idle_cpu(page, IDLE)
        print(f"idle CPU, 3 plug-ins loaded (OBS, Discord, probe): {loaded:.2f} % of one core")
        ids = ["com.vorpane.obs", "com.vorpane.discord", PROBE]
        # A fresh page with every plug-in switched off: none is ever loaded.
        await page.run("".join(f"localStorage.setItem('plugin-enabled:{i}', 'false');" for i in ids)
                       + "setTimeout(() => location.reload(), 50);")
        await asyncio.sleep(2)
        await page.until("return document.querySelector('[data-view]')?.dataset.view === 'editor';", 20)
        none = await idle_cpu(page, IDLE)
        print(f"idle CPU, no plug-ins loaded: {none:.2f} % of one core")
        await phone.close()
        pump.cancel()


if __name__ == "__main__":
    run("vorpane-bench-plugins-", scenario, prepare=drop_probe)
