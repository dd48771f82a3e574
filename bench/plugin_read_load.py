"""Load driver for a plug-in's file reads in the real window: utils.fs.readBytes of 1 and 5 MiB, timed
in the page from the plug-in's call to its result (the host's checks, the command through the window
host to the back end, the file read, the answer back to the page and the bytes handed to the plug-in),
beside the same bytes asked for by the command's name (plugin_fs_read_bytes, its JSON array of numbers
turned into bytes as a caller must), in the same run. One clock: the page's.
Run under the private desktop:
  PYTHONPATH=tests/peers:tests/ui scripts/with-desktop /usr/bin/python3 bench/plugin_read_load.py \
      <build>/src/vorpane_test_host [reads]"""

import asyncio
import json
import os
import statistics
import sys

import websockets

from window_pairing_test import Page, pair, run  # noqa: E402

READS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
PROBE = "com.example.readbench"
SIZES = (1, 5)
blobs = {}

ENTRY = """
export default function register(ctx) {
  ctx.onReady((host) => { window.__readHost = host; });
}
"""


def prepare(data_home):
    folder = os.path.join(data_home, "com.vorpane.desktop", "plugins", "readbench")
    os.makedirs(folder, exist_ok=True)
    root = os.path.join(os.path.dirname(data_home), "blobs")
    os.makedirs(root, exist_ok=True)
    chunk = bytes((i * 131 + 7) & 0xFF for i in range(1 << 20))
    for mib in SIZES:
        blobs[mib] = os.path.join(root, f"blob-{mib}.bin")
        with open(blobs[mib], "wb") as f:
            f.write(chunk * mib)
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump({"id": PROBE, "name": "Read bench", "version": "1.0.0", "vorpaneApi": "1", "entry": "index.js",
                   "permissions": ["fsRead"], "fsRead": [os.path.join(root, "*.bin")]}, f)
    with open(os.path.join(folder, "index.js"), "w") as f:
        f.write(ENTRY)


# The bytes' length and a few of them, checked in the page so that a wrong answer is no fast one.
CHECK = """
  const want = (i) => (i * 131 + 7) & 0xFF;
  if (!(b instanceof Uint8Array) || b.length !== size) throw new Error('got ' + (b && b.length) + ' bytes');
  for (const i of [0, 1, 4097, size - 1]) if (b[i] !== want(i % 1048576)) throw new Error('wrong byte at ' + i);
"""


async def timed(page, path, size, how):
    call = {
        "host": f"await window.__readHost.utils.fs.readBytes({json.dumps(path)})",
        "name": f"Uint8Array.from(await window.__VORPANE__.invoke('plugin_fs_read_bytes', {{ path: {json.dumps(path)}, maxBytes: null }}))",
    }[how]
    return await page.run(f"const size = {size}; const t0 = performance.now(); const b = {call};"
                          f"const ms = performance.now() - t0; {CHECK} return ms;")


async def scenario(info):
    async with websockets.connect(f"ws://127.0.0.1:{info['port']}/?token={info['token']}") as ws:
        page = Page(ws)
        pump = asyncio.create_task(page.pump())
        phone = await pair(page)
        await page.until("const b = document.querySelector('[data-testid=approval-approve]'); if (b) b.click(); return !!b;", 20)
        await page.until("return !!window.__readHost;", 20)
        print(f"readBytes from the plug-in's call to its result (page clock), median of {READS}:")
        for mib in SIZES:
            size = mib << 20
            row = {}
            for how in ("host", "name"):
                times = [await timed(page, blobs[mib], size, how) for _ in range(READS)]
                row[how] = statistics.median(times)
            print(f"  {mib} MiB: host object {row['host']:.1f} ms = {size / 1e3 / row['host']:.1f} MB/s; "
                  f"by name as an array of numbers {row['name']:.1f} ms = {size / 1e3 / row['name']:.1f} MB/s")
        with open("/proc/loadavg") as f:
            print("load average:", " ".join(f.read().split()[:3]))
        await phone.close()
        pump.cancel()


if __name__ == "__main__":
    run("vorpane-bench-read-", scenario, prepare=prepare)
