#!/usr/bin/python3
"""The web UI in the program's own window, end to end with a fake phone: the pairing view shows the
PIN that the back end issued for the phone, the phone pairs with it, the window turns into the
editor, a button duplicated in the editor reaches the phone as a fresh layout, the rotated preview
re-lays the grid and the label toggle reaches the phone."""
import asyncio
import contextlib
import json
import os
import stat
import subprocess
import sys
import tempfile
import time

import websockets

from bridge_program import bridge_environment, wait_for_bridge
from fake_phone import Phone
from proc_tree import descendants as descendants_of, process_table

HOST = sys.argv[1]
failures = []


def check(what, got, want):
    ok = got == want
    print(f"{'ok  ' if ok else 'FAIL'} {what}" + ("" if ok else f": got {got!r}, want {want!r}"))
    if not ok:
        failures.append(what)


class Page:
    """Scripts in the main window's page, through the test bridge."""

    def __init__(self, ws):
        self.ws, self.seq, self.waiting = ws, 0, {}

    async def pump(self):
        async for text in self.ws:
            m = json.loads(text)
            if m.get("id") in self.waiting:
                self.waiting.pop(m["id"]).set_result(m)

    async def run(self, script):
        self.seq += 1
        fut = asyncio.get_running_loop().create_future()
        self.waiting[self.seq] = fut
        await self.ws.send(json.dumps({"id": self.seq, "eval": script}))
        r = await fut
        if not r["ok"]:
            raise RuntimeError(f"page script failed: {r['value']}")
        return r["value"]

    async def until(self, script):
        """The script's value once it is true, asked again every 0.1 s: a page that never gets
        there is a hang for ctest's time-out, not a failure a loaded machine could cause."""
        while not (v := await self.run(script)):
            await asyncio.sleep(0.1)
        return v


class WindowDesktop:
    """What the fake phone needs of a desktop: its address, its key, and the PIN the window shows."""

    def __init__(self, page):
        self.port, self.pub, self.page, self.shown_pin = 8765, None, page, None

    def pin(self):
        return self.shown_pin


@contextlib.asynccontextmanager
async def paired_window(info):
    """The program's page through the test bridge, and a fake phone paired through it."""
    async with websockets.connect(f"ws://127.0.0.1:{info['port']}/?token={info['token']}") as ws:
        page = Page(ws)
        pump = asyncio.create_task(page.pump())
        try:
            yield page, await pair(page)
        finally:
            pump.cancel()


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True)


def main_window():
    """The X window of the program's main window, or None while it is not shown."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Vorpane$"], capture_output=True, text=True)
    ids = out.stdout.split()
    return ids[0] if ids else None


async def focus_main_window():
    """Gives the main window the focus once it is shown, as a user's click would; its X window."""
    while not (win := main_window()):
        await asyncio.sleep(0.1)
    xdotool("windowactivate", "--sync", win)
    return win


async def free_cells(page):
    """The positions of the first page's cells that hold no button, once the grid shows the first."""
    buttons = await page.run("return await window.__VORPANE__.invoke('list_buttons', {});")
    used = {b["position"] for b in buttons}
    free = [p for p in range(6) if p not in used]
    # The grid follows the editor view once the pages are in.
    await page.until(f"return !!document.querySelector('[data-testid=cell-{free[0]}]');")
    return free


def with_prelude(page, prelude):
    """The page's run and until with `prelude` (the test's own helpers) before every script."""
    return (lambda s: page.run(prelude + s)), (lambda s: page.until(prelude + s))


async def pair(page):
    """Pairs a fake phone through the PIN the window shows; the phone once the window shows the editor."""
    view = "const v = document.querySelector('[data-view]')?.dataset.view; return v && v !== 'empty' ? v : null;"
    await page.until(view)
    desktop = WindowDesktop(page)
    asker = Phone(desktop)
    await asker.connect()
    await asker.send({"type": "pair.request", "id": "p1", "deviceName": "Pixel 8"})
    await asker.recv()
    digits = await page.until(
        "const d = [...document.querySelectorAll('[data-testid=pin-dialog] .pin-digit')].map(e => e.textContent).join('');"
        "return d.length === 6 ? d : null;")
    phone = Phone(desktop)
    ok = await phone.handshake(digits, deviceName="Pixel 8", modelName="Pixel 8", platform="android")
    desktop.pub = ok.get("desktopNoisePub")
    await phone.noise()
    await page.until("return document.querySelector('[data-view]')?.dataset.view === 'editor';")
    return phone


async def scenario(info):
    async with websockets.connect(f"ws://127.0.0.1:{info['port']}/?token={info['token']}") as ws:
        page = Page(ws)
        pump = asyncio.create_task(page.pump())
        # The page stays empty until the first accessibility answer and the paired list are in.
        view = "const v = document.querySelector('[data-view]')?.dataset.view; return v && v !== 'empty' ? v : null;"
        check("a fresh desktop shows the pairing view", await page.until(view), "pairing")
        check("the window takes the pairing view's width", await page.until("return window.innerWidth === 400;"), True)
        check_allocators()

        desktop = WindowDesktop(page)
        asker = Phone(desktop)
        await asker.connect()
        await asker.send({"type": "pair.request", "id": "p1", "deviceName": "Pixel 8"})
        check("pair.ack", await asker.recv(), {"type": "pair.ack", "id": "p1"})
        digits = await page.until(
            "const d = [...document.querySelectorAll('[data-testid=pin-dialog] .pin-digit')].map(e => e.textContent).join('');"
            "return d.length === 6 ? d : null;")
        check("the PIN dialog shows six digits", bool(digits and digits.isdigit()), True)
        phone = Phone(desktop)
        ok = await phone.handshake(digits, deviceName="Pixel 8", modelName="Pixel 8", platform="android")
        check("the phone pairs with the PIN shown in the window", ok.get("type"), "auth.ok")
        desktop.pub = ok.get("desktopNoisePub")
        await phone.noise()

        check("the window turns into the editor", await page.until(
            "return document.querySelector('[data-view]')?.dataset.view === 'editor' && window.innerWidth === 640;"), True)
        check("the devices button counts the phone", await page.until(
            "return document.querySelector('[data-testid=devices-trigger]')?.textContent === '1';"), True)

        # Duplicate the first preset from the keyboard: the phone receives a layout with one more button.
        before = await page.run("return (await window.__VORPANE__.invoke('list_buttons', {})).length;")
        await page.run("document.querySelector('[data-testid=cell-0]').click();")
        # Ctrl+D acts on the cell open in the editor, whose keys are listened to from the frame after.
        await page.until("return document.querySelector('[data-testid=cell-0]')?.getAttribute('aria-expanded') === 'true';")
        await page.run("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                       "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'd', ctrlKey: true, bubbles: true}));")
        after = await page.until(
            f"const n = (await window.__VORPANE__.invoke('list_buttons', {{}})).length; return n > {before} ? n : null;")
        check("duplicate stores a new button", after, before + 1)
        layout = await phone.recv_kind("layout.full")
        check("the phone is sent the new layout", len(layout["buttons"]), before + 1)
        check("the new button shows in the grid", await page.until(
            f"return document.querySelectorAll('.grid-cell.has-button').length >= {before + 1};"), True)

        # The phone-orientation preview: turned right, the top-left cell shows position 4 of a 2x3 grid.
        await page.run("document.querySelector('[aria-label=Right]').click();")
        check("rotated preview", await page.until(
            "const g = document.querySelector('.grid'); return g && g.firstElementChild.dataset.position === '4'"
            " && getComputedStyle(g).gridTemplateColumns.split(' ').length === 3;"), True)
        # The label toggle is stored and pushed to the phone.
        await page.run("document.querySelector('[data-testid=labels-on]').click();")
        check("labels switched on", await page.until("return await window.__VORPANE__.invoke('get_show_labels', {});"), True)
        # Layouts pushed before it (the editor opened on cell 0 may relabel that button) are skipped.
        pushed = await phone.recv_kind("layout.full")
        while not pushed.get("showLabels"):
            pushed = await phone.recv_kind("layout.full")
        check("the phone is told to show labels", pushed.get("showLabels"), True)
        await phone.close()
        pump.cancel()


def descendants():
    """This test's descendant processes: pid -> (command name, environment variables as bytes)."""
    table, out = process_table(), {}
    for pid in descendants_of(table, os.getpid()) - {os.getpid()}:
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                out[pid] = (table[pid][1], f.read().split(b"\0"))
        except OSError:
            continue
    return out


def check_allocators():
    """The window host runs on the system allocator; the web processes, which run pages and plug-ins,
    keep WebKit's hardened one."""
    procs = descendants().values()
    hosts = [env for name, env in procs if name.startswith("vorpane-window")]
    webs = [env for name, env in procs if "WebProces" in name]
    check("the window host runs on the system allocator", bool(hosts) and all(b"Malloc=1" in e for e in hosts), True)
    check("the web processes keep WebKit's allocator",
          bool(webs) and not any(v.startswith(b"Malloc=") for e in webs for v in e), True)


def add_lan(address="10.77.0.1"):
    """Gives the test's own network namespace a wired-looking interface: a veth pair whose end named
    eth0 holds `address` (the "veth" end counts as virtual). Never outside such a namespace."""
    if os.environ.get("VORPANE_OWN_NETNS") != "1":
        raise RuntimeError("interfaces are changed only in a network namespace of the test's own")
    for args in (["link", "add", "eth0", "type", "veth", "peer", "name", "veth-lan0"],
                 ["addr", "add", f"{address}/24", "dev", "eth0"], ["link", "set", "veth-lan0", "up"],
                 ["link", "set", "eth0", "up"]):
        subprocess.run(["ip", *args], check=True)


def run(prefix, scenario, after=None, prepare=None, env_for=None):
    """Starts the program with the test bridge under a fresh HOME (laid out by `prepare`, given the
    data folder, when set; with the further variables that `env_for(home)` gives), runs `scenario`
    with the bridge's address and token, then `after`; exits with the outcome of every check."""
    home = tempfile.mkdtemp(prefix=prefix)
    env = bridge_environment(home, **(env_for(home) if env_for else {}))
    if prepare:
        prepare(env["XDG_DATA_HOME"])
    proc = subprocess.Popen([HOST], env=env, stdout=open(f"{home}/out.log", "w"), stderr=subprocess.STDOUT)
    try:
        asyncio.run(scenario(wait_for_bridge(home, proc)))
        if after:
            after()
    except Exception as e:  # a broken step is a failure, with the program's log
        failures.append(repr(e))
        print(f"FAIL {e!r}")
        print(open(f"{home}/out.log").read()[-3000:])
    finally:
        proc.terminate()
        proc.wait()
    print(f"{len(failures)} failed" if failures else "all passed")
    sys.exit(1 if failures else 0)


def web_view_folders(data_home):
    """The web view's data folder (cookies, page storage) and its cache folder, for `data_home`."""
    home = data_home[: -len("/.local/share")]
    return [f"{data_home}/com.vorpane.desktop/webview", f"{home}/.cache/vorpane/webview"]


def lay_out_loose_web_view_folders(data_home):
    """The web view's folders as an older version left them: readable by everyone."""
    for folder in web_view_folders(data_home):
        os.makedirs(f"{folder}/older", exist_ok=True)
        for f in (f"{folder}/older.txt", f"{folder}/older/inside.txt"):
            with open(f, "w") as out:
                out.write("x")
            os.chmod(f, 0o644)
        for d in (folder, f"{folder}/older"):
            os.chmod(d, 0o755)


def check_web_view_modes(data_home):
    """Every folder of the web view 0700 and every file 0600, what WebKit wrote this run included."""
    loose, files = [], 0
    for folder in web_view_folders(data_home):
        for d, dirs, names in os.walk(folder):
            if os.stat(d).st_mode & 0o777 != 0o700:
                loose.append((d, oct(os.stat(d).st_mode & 0o777)))
            for n in names:
                st = os.lstat(os.path.join(d, n))
                files += 1
                if stat.S_ISREG(st.st_mode) and st.st_mode & 0o777 != 0o600:
                    loose.append((os.path.join(d, n), oct(st.st_mode & 0o777)))
    check("the web view's folders are 0700 and their files 0600, the older ones and WebKit's own", loose, [])
    check("the page wrote files of its own there", files > 4, True)


def main():
    data_home = []

    def after():
        check_web_view_modes(data_home[0])
        shot = os.environ.get("VORPANE_SCREENSHOT")
        if shot:
            time.sleep(1.5)  # let animations and toasts settle
            subprocess.run(["import", "-window", "root", shot], check=False)

    def prepare(d):
        data_home.append(d)
        lay_out_loose_web_view_folders(d)
    run("vorpane-ui-window-", scenario, after, prepare)


if __name__ == "__main__":
    main()
