#!/usr/bin/python3
"""The real program under the private desktop: its fixed-size window with the page, the page's command
bridge (an unknown command refused with the dispatcher's text, framework calls, events to every page,
no bridge for other frames), and a second launch handing its link to the first instance. As root,
another user (uid 65534) first takes what it can of the single-instance socket's names (the abstract
name and the runtime folder the program is given, which is theirs): the program starts all the same
and the other user hears nothing."""
import asyncio
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import websockets

from bridge_program import bridge_environment, wait_for_bridge

HOST, RELEASE = sys.argv[1], sys.argv[2]
failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")
        print(f"FAIL {what}: got {got!r}, want {want!r}")
    else:
        print(f"ok   {what}")


def window_sizes():
    """The sizes ("WxH") of the top-level windows titled Vorpane, as the X server has them."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return [m.group(1) for l in tree.splitlines() if '"Vorpane"' in l for m in [re.search(r"(\d+x\d+)\+", l)] if m]


OTHER_USER = r"""
import select, socket, sys
name, folder = sys.argv[1], sys.argv[2]
held = []
for address in ("\0" + name, folder + "/" + name):
    s = socket.socket(socket.AF_UNIX)
    s.bind(address)
    s.listen()
    held.append(s)
print("holding", flush=True)
while True:
    for s in select.select(held, [], [])[0]:
        c, _ = s.accept()
        c.settimeout(2)
        try:
            print("heard", c.recv(65536).hex(), flush=True)
        except OSError:
            print("heard a connection", flush=True)
"""


def instance_name(data_folder):
    """The program's single-instance name for its data folder (FNV-1a, as the program makes it)."""
    h = 1469598103934665603
    for c in data_folder.encode():
        h = ((h ^ c) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return f"vorpane-{os.getuid()}-{h:016x}"


class OtherUser:
    """Uid 65534 holding the abstract name and the socket's name in a runtime folder of its own."""

    def __init__(self, home, env):
        self.folder = tempfile.mkdtemp(prefix="vorpane-other-run-")
        os.chown(self.folder, 65534, 65534)
        os.chmod(self.folder, 0o700)
        self.name = instance_name(f"{env['XDG_DATA_HOME']}/com.vorpane.desktop")
        self.proc = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
                                      "-c", OTHER_USER, self.name, self.folder], stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "holding":
            sys.exit("the other user's sockets did not start")
        self.heard = []
        threading.Thread(target=lambda: self.heard.extend(l.strip() for l in self.proc.stdout), daemon=True).start()
        env["XDG_RUNTIME_DIR"] = self.folder

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


class Client:
    def __init__(self, ws):
        self.ws, self.seq, self.events, self.waiting = ws, 0, [], {}

    async def pump(self):
        async for text in self.ws:
            m = json.loads(text)
            if "event" in m:
                self.events.append(m)
            elif m.get("id") in self.waiting:
                self.waiting.pop(m["id"]).set_result(m)

    async def request(self, **msg):
        self.seq += 1
        fut = asyncio.get_running_loop().create_future()
        self.waiting[self.seq] = fut
        await self.ws.send(json.dumps({"id": self.seq, **msg}))
        return await fut

    async def page(self, script):
        r = await self.request(eval=script)
        if not r["ok"]:
            raise RuntimeError(f"page script failed: {r['value']}")
        return r["value"]

    async def wait_event(self, name):
        """The first event of `name`; one that never comes is a hang for ctest's time-out."""
        while True:
            for e in self.events:
                if e["event"] == name:
                    return e
            await asyncio.sleep(0.05)

    async def until(self, script):
        """The page script's value once it is true, asked again every 0.1 s."""
        while not (value := await self.page(script)):
            await asyncio.sleep(0.1)
        return value


async def scenario(info, home, env):
    async with websockets.connect(f"ws://127.0.0.1:{info['port']}/?token={info['token']}") as ws:
        c = Client(ws)
        pump = asyncio.create_task(c.pump())
        # Wait for the page's own first call to have set it up.
        await c.until("return document.readyState === 'complete' && !!window.__VORPANE__;")
        invoke = "return await window.__VORPANE__.invoke(%s, %s).then(v => ({ok: v}), e => ({err: e}));"
        check("unknown command from the page",
              await c.page(invoke % ("'no_such_command'", "{}")), {"err": "Command no_such_command not found"})
        check("a name differing in case", await c.page(invoke % ("'Plugin:app|version'", "{}")),
              {"err": "Command Plugin:app|version not found"})
        check("framework call from the page", await c.page(invoke % ("'plugin:app|version'", "{}")), {"ok": "1.2.0"})
        check("argument error from the page", await c.page(invoke % ("'plugin:opener|open_url'", "{url: 5}")),
              {"err": "invalid args `url` for command `plugin:opener|open_url`: invalid type: integer `5`, expected a string"})
        # The page fills its window at whatever size its view asks for, and the window follows a
        # new size down as well as up although the user cannot resize it.
        size = await c.page("return [window.innerWidth, window.innerHeight];")
        check("the page fills its window", window_sizes().count(f"{size[0]}x{size[1]}") >= 1, True)
        for w, h in [(640, 640), (330, 550)]:
            await c.page(f"await window.__VORPANE__.invoke('plugin:window|set_size', {{width: {w}, height: {h}}});")
            # Until both have the size: one never reached is a hang for ctest's time-out.
            while True:
                got = await c.page("return [window.innerWidth, window.innerHeight];")
                if got == [w, h] and f"{w}x{h}" in window_sizes():
                    break
                await asyncio.sleep(0.1)
            check(f"page and window resized to {w}x{h}", (got, f"{w}x{h}" in window_sizes()), ([w, h], True))
        check("page origin", await c.page("return location.origin;"), "app://localhost")
        check("no bridge handler in the page's own script world",
              await c.page("return !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorpane);"),
              False)
        check("no page API in a frame",
              await c.page("""const f = document.createElement('iframe'); f.srcdoc = '<p>x</p>';
                 document.body.appendChild(f); await new Promise(r => f.onload = r);
                 const w = f.contentWindow; const r = [!!w.__VORPANE__,
                   !!(w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.vorpane)];
                 f.remove(); return r;"""), [False, False])
        # Events: a page's emit reaches every page and the bridge; the payload is data, not script.
        await c.page("window.__got = []; await window.__VORPANE__.listen('theme-changed', e => window.__got.push(e.payload));"
                     "await window.__VORPANE__.listen('deep-link://new-url', e => window.__got.push(e.payload));")
        await c.page("await window.__VORPANE__.emit('theme-changed', \"');alert(1);//\");")
        e = await c.wait_event("theme-changed")
        check("event from the page reaches the bridge", e and e["payload"], "');alert(1);//")
        check("event from the page reaches the page", await c.page("return window.__got;"), ["');alert(1);//"])
        # Native dialogs open in the window host, and the page's call answers once the user is done.
        async def dialog(cmd, args, title, keys):
            call = asyncio.create_task(c.page(invoke % (f"'{cmd}'", args)))
            while not (found := subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                                               capture_output=True, text=True).stdout.split()):
                await asyncio.sleep(0.1)
            wid = found[0]
            # Once the dialog is the active window the keys go to it. The X server queues them in
            # order and GTK handles each before the next: Ctrl+L shows the chooser's location entry
            # and gives it the focus while handling that key, so the path typed after it lands there.
            subprocess.run(["xdotool", "windowactivate", "--sync", wid], check=True)
            *before, last = keys
            for k in before:
                subprocess.run(["xdotool", *k], check=True)
            # The chooser looks the typed path up in the background and lets a Return made before
            # that is done go by, with nothing outside it to show when it is: the last key is given
            # again while the dialog is still there and the call has not answered.
            while True:
                subprocess.run(["xdotool", *last], check=True)
                await asyncio.wait({call}, timeout=1)
                if call.done() or not subprocess.run(
                        ["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                        capture_output=True, text=True).stdout.split():
                    return await call
        check("message dialog answers true on OK",
              await dialog("plugin:dialog|message", "{message: 'Saved.', title: 'Dialog test'}", "Dialog test",
                           [["key", "Return"]]), {"ok": True})
        picked = os.path.join(home, "pick me.txt")
        open(picked, "w").write("x")
        check("open dialog gives the chosen file",
              await dialog("plugin:dialog|open", "{options: {title: 'Pick a file'}}", "Pick a file",
                           [["key", "ctrl+l"], ["type", "--delay", "20", picked], ["key", "Return"]]), {"ok": picked})
        check("a dismissed open dialog gives null",
              await dialog("plugin:dialog|open", "{options: {title: 'Pick nothing'}}", "Pick nothing",
                           [["key", "Escape"]]), {"ok": None})
        # A second launch hands over its link and ends.
        t0 = time.time()
        second = subprocess.run([HOST, "vorpane://x"], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check("second launch exit code", second.returncode, 0)
        print(f"     second launch took {time.time() - t0:.2f}s")
        e = await c.wait_event("deep-link://new-url")
        check("first instance receives the link", e and e["payload"], ["vorpane://x"])
        check("the page hears the link", await c.until("return window.__got.some(p => Array.isArray(p)) && window.__got;"),
              ["');alert(1);//", ["vorpane://x"]])
        check("the link is the current one", await c.page(invoke % ("'plugin:deep-link|get_current'", "{}")),
              {"ok": ["vorpane://x"]})
        pump.cancel()


def main():
    home = tempfile.mkdtemp(prefix="vorpane-shell-")
    env = bridge_environment(home)
    other = OtherUser(home, env) if os.geteuid() == 0 else None
    proc = subprocess.Popen([HOST], env=env, stdout=open(f"{home}/out.log", "w"), stderr=subprocess.STDOUT)
    try:
        asyncio.run(scenario(wait_for_bridge(home, proc), home, env))
        # The window as a desktop user sees it.
        check("a 330x550 window titled Vorpane", "330x550" in window_sizes(), True)
        shot = os.environ.get("VORPANE_SCREENSHOT", os.path.join(os.getcwd(), "shell_window.png"))
        subprocess.run(["import", "-window", "root", shot], check=False)
        print(f"     screenshot: {shot}")
        log_dir = f"{home}/.local/state/vorpane/logs"
        logs = os.listdir(log_dir) if os.path.isdir(log_dir) else []
        check("one daily log file", len([n for n in logs if n.startswith("vorpane.log.")]), 1)
        if other:
            run_dir = f"{home}/.local/state/vorpane/run"
            check("with the runtime folder another user's, the socket is in a private folder of the program's",
                  (os.path.exists(f"{run_dir}/{other.name}"), oct(os.stat(run_dir).st_mode & 0o777)), (True, "0o700"))
            check("the other user's sockets heard nothing", other.heard, [])
    finally:
        if other:
            other.stop()
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        if failures:
            print(open(f"{home}/out.log").read())
        shutil.rmtree(home, ignore_errors=True)
    # A set-up that fails ends the process with its reason, before the window is usable.
    bad = tempfile.mkdtemp(prefix="vorpane-shell-bad-")
    env = bridge_environment(bad)
    with open(f"{bad}/not-a-folder", "w") as f:
        f.write("x")
    env["XDG_DATA_HOME"] = f"{bad}/not-a-folder"
    r = subprocess.run([HOST], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    check("failed set-up exit code is not 0", r.returncode != 0, True)
    check("failed set-up message", r.stderr.splitlines()[-1:] and r.stderr.splitlines()[-1].startswith("Failed to setup app: "),
          True)
    shutil.rmtree(bad, ignore_errors=True)
    # The release program carries no test bridge.
    with open(RELEASE, "rb") as f:
        check("no test bridge in the release program", b"VORPANE_TEST_BRIDGE_FILE" in f.read(), False)
    sys.exit(1 if failures else 0)


main()
