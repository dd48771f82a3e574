#!/usr/bin/python3
"""A plug-in's file reads in the program's own window, through the window host to the back end and
back: readBytes gives exactly the file's bytes (every value, lengths around the encoders' and the
reader's blocks, a megabyte, several in flight at once), the back end's refusals arrive as they stand (over maxBytes, a missing
file, a file of the deny-list asked for directly or through a link in an allowed folder), and the
command itself answers the page with bytes, while the command of the numbers still answers numbers."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proc_tree import descendants, process_table  # noqa: E402
from window_pairing_test import check, paired_window, run  # noqa: E402

HOST = sys.argv[1]
PROBE = "com.example.files"
# Whether WebKit's web process has the window host's module, through which bytes come as a memory
# file (else as text); window_plugin_files_as_text_test.py runs the same checks without it.
WITH_MODULE = True
MODULE = "libvorpane-page.so"
SIZES = (0, 1, 2, 3, 4, 65535, 65536, 65537, (1 << 20) + 1)
where = {}

ENTRY = """
export default function register(ctx) {
  ctx.onReady((host) => { window.__filesHost = host; });
}
"""


def byte(i):
    return (i * 131 + 7 + (i >> 16)) & 0xFF


def prepare(data_home):
    home = os.path.dirname(os.path.dirname(data_home))
    folder = os.path.join(data_home, "com.vorpane.desktop", "plugins", "files")
    os.makedirs(folder, exist_ok=True)
    root = os.path.join(home, "blobs")
    os.makedirs(root, exist_ok=True)
    for n in SIZES:
        with open(os.path.join(root, f"blob-{n}.bin"), "wb") as f:
            f.write(bytes(byte(i) for i in range(n)))
    os.makedirs(os.path.join(home, ".ssh"), mode=0o700, exist_ok=True)
    with open(os.path.join(home, ".ssh", "id_ed25519"), "w") as f:
        f.write("-----BEGIN OPENSSH PRIVATE KEY-----\n")
    os.symlink(os.path.join(home, ".ssh", "id_ed25519"), os.path.join(root, "key.bin"))
    where.update(home=home, root=root)
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump({"id": PROBE, "name": "Files", "version": "1.0.0", "vorpaneApi": "1", "entry": "index.js",
                   "permissions": ["fsRead"], "fsRead": [os.path.join(root, "*.bin"), os.path.join(home, ".ssh", "*")]}, f)
    with open(os.path.join(folder, "index.js"), "w") as f:
        f.write(ENTRY)


# Every byte of the answer against the file's formula, in the page; the first wrong one named.
COMPARE = """
  const want = (i) => (i * 131 + 7 + (i >> 16)) & 0xFF;
  if (!(b instanceof Uint8Array)) return 'not bytes: ' + Object.prototype.toString.call(b);
  if (b.length !== size) return 'length ' + b.length;
  for (let i = 0; i < size; i++) if (b[i] !== want(i)) return 'byte ' + i + ' is ' + b[i];
  return 'same';
"""


def module_mapped():
    """Whether a process of the program (WebKit's web process) maps the window host's module."""
    for pid in descendants(process_table(), os.getpid()):
        try:
            with open(f"/proc/{pid}/maps") as f:
                if MODULE in f.read():
                    return True
        except OSError:
            continue
    return False


async def outcome(page, call):
    """What a plug-in's call gave: its value's kind, or the text it was refused with."""
    return await page.run(f"try {{ const v = await ({call}); return Object.prototype.toString.call(v); }}"
                          f" catch (e) {{ return 'refused: ' + String(e && e.message || e); }}")


async def scenario(info):
    async with paired_window(info) as (page, phone):
        await page.until("const b = document.querySelector('[data-testid=approval-approve]'); if (b) b.click(); return !!b;")
        check("the plug-in is ready", bool(await page.until("return !!window.__filesHost;")), True)
        root, home = where["root"], where["home"]
        for n in SIZES:
            path = json.dumps(os.path.join(root, f"blob-{n}.bin"))
            got = await page.run(f"const size = {n}; const b = await window.__filesHost.utils.fs.readBytes({path});"
                                 + COMPARE)
            check(f"readBytes of {n} bytes gives them all", got, "same")
        # Reads in flight together: each answer's bytes go to its own call, whichever arrives first.
        together = [n for n in SIZES if n][::-1]
        calls = ", ".join(f"window.__filesHost.utils.fs.readBytes({json.dumps(os.path.join(root, f'blob-{n}.bin'))})"
                          for n in together)
        check("reads in flight together each get their own bytes",
              await page.run(f"const got = await Promise.all([{calls}]); const sizes = {json.dumps(together)};"
                             "const out = []; for (let k = 0; k < got.length; k++) {"
                             " const b = got[k], size = sizes[k]; out.push((() => {" + COMPARE + "})()); }"
                             "return out.every((r) => r === 'same') ? 'same' : out.join(', ');"), "same")
        big = json.dumps(os.path.join(root, "blob-65537.bin"))
        check("a file over maxBytes is refused",
              await outcome(page, f"window.__filesHost.utils.fs.readBytes({big}, {{ maxBytes: 65536 }})"),
              "refused: file size 65537 exceeds maxBytes 65536")
        missing = json.dumps(os.path.join(root, "missing.bin"))
        check("a missing file is refused", await outcome(page, f"window.__filesHost.utils.fs.readBytes({missing})"),
              "refused: canonicalize: No such file or directory")
        for what, path in (("asked for directly", os.path.join(home, ".ssh", "id_ed25519")),
                           ("through a link in an allowed folder", os.path.join(root, "key.bin"))):
            check(f"a file of the deny-list {what} is refused",
                  await outcome(page, f"window.__filesHost.utils.fs.readBytes({json.dumps(path)})"),
                  "refused: path is in sensitive deny-list")
        key = json.dumps(os.path.join(home, ".ssh", "id_ed25519"))
        check("the command by its name refuses it too",
              await outcome(page, f"window.__VORPANE__.invoke('plugin_fs_read_bytes_binary', {{ path: {key} }})"),
              "refused: path is in sensitive deny-list")
        small = json.dumps(os.path.join(root, "blob-3.bin"))
        check("the command answers the page with bytes",
              await outcome(page, f"window.__VORPANE__.invoke('plugin_fs_read_bytes_binary', {{ path: {small} }})"),
              "[object Uint8Array]")
        check("the command of the numbers still answers numbers",
              await page.run(f"return JSON.stringify(await window.__VORPANE__.invoke('plugin_fs_read_bytes',"
                             f" {{ path: {small} }}));"), json.dumps([byte(i) for i in range(3)], separators=(",", ":")))
        check("a text answer after the byte answers is still read",
              await page.run("return typeof (await window.__VORPANE__.invoke('plugin_fs_home_dir'));"), "string")
        check("the web process has the window host's module" if WITH_MODULE else "no process has the module",
              module_mapped(), WITH_MODULE)
        await phone.close()


if __name__ == "__main__":
    run("vorpane-plugin-files-", scenario, prepare=prepare)
