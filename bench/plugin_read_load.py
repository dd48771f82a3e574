"""Load driver for a plug-in's file reads in the real window: utils.fs.readBytes of 1 and 5 MiB, timed
in the page from the plug-in's call to its result (the host's checks, the command through the window
host to the back end, the file read, the answer back to the page and the bytes handed to the plug-in),
beside its floor in the same run: the same file fetched by the page from the asset scheme, WebKit's
own loader of the program's files, with no command, no check and no copy of ours. Also the same bytes
asked for by the command of their numbers (plugin_fs_read_bytes, a JSON array of numbers turned into
bytes as a caller must), and the CPU each process of the program spent per read. One clock: the
page's. Medians of the reads, which alternate between the forms.
Run under the private desktop:
  PYTHONPATH=tests/peers:tests/ui scripts/with-desktop /usr/bin/python3 bench/plugin_read_load.py \
      <build>/src/vorpane_test_host [reads]"""

import json
import os
import statistics
import sys

from proc_tree import descendants, process_table
from window_pairing_test import paired_window, run  # noqa: E402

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
    # Inside the plug-in's folder, where the asset scheme serves them too.
    root = os.path.join(folder, "blobs")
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


FORMS = ("host", "floor", "name")


def cpu_ms():
    """CPU time so far of each process of the program (the back end, the window host, the web
    view's processes), in ms, by command name."""
    table = process_table()
    out = {}
    tick = os.sysconf("SC_CLK_TCK")
    for pid in descendants(table, os.getpid()) - {os.getpid()}:
        _, name, rest = table[pid]
        out[name] = out.get(name, 0) + (int(rest[11]) + int(rest[12])) * 1000 / tick
    return out


async def timed(page, path, size, how):
    quoted = json.dumps(path)
    call = {
        "host": f"await window.__readHost.utils.fs.readBytes({quoted})",
        "floor": f"new Uint8Array(await (await fetch('asset://localhost/' + encodeURIComponent({quoted}))).arrayBuffer())",
        "name": f"Uint8Array.from(await window.__VORPANE__.invoke('plugin_fs_read_bytes', {{ path: {quoted}, maxBytes: null }}))",
    }[how]
    return await page.run(f"const size = {size}; const t0 = performance.now(); const b = {call};"
                          f"const ms = performance.now() - t0; {CHECK} return ms;")


async def scenario(info):
    async with paired_window(info) as (page, phone):
        await page.until("const b = document.querySelector('[data-testid=approval-approve]'); if (b) b.click(); return !!b;")
        await page.until("return !!window.__readHost;")
        print(f"readBytes from the plug-in's call to its result (page clock), median of {READS}:")
        for mib in SIZES:
            size = mib << 20
            times = {how: [] for how in FORMS}
            cpu = {how: {} for how in FORMS}
            for _ in range(READS):
                for how in FORMS:
                    before = cpu_ms()
                    times[how].append(await timed(page, blobs[mib], size, how))
                    for name, ms in cpu_ms().items():
                        cpu[how][name] = cpu[how].get(name, 0) + (ms - before.get(name, 0)) / READS
            row = {how: statistics.median(times[how]) for how in FORMS}
            print(f"  {mib} MiB: readBytes {row['host']:.1f} ms = {size / 1e3 / row['host']:.1f} MB/s; "
                  f"floor (asset-scheme fetch) {row['floor']:.1f} ms = {size / 1e3 / row['floor']:.1f} MB/s: "
                  f"{row['host'] / row['floor']:.2f}x; by name as an array of numbers {row['name']:.1f} ms = "
                  f"{size / 1e3 / row['name']:.1f} MB/s")
            for how in ("host", "floor"):
                spent = ", ".join(f"{name} {ms:.0f}" for name, ms in sorted(cpu[how].items()) if ms >= 0.5)
                print(f"    CPU per read, ms ({'readBytes' if how == 'host' else 'floor'}): {spent}")
        with open("/proc/loadavg") as f:
            print("load average:", " ".join(f.read().split()[:3]))
        await phone.close()


if __name__ == "__main__":
    run("vorpane-bench-read-", scenario, prepare=prepare)
