#!/usr/bin/python3
"""Idle cost of the whole program: CPU of the back end, the window host and WebKit's web and network
processes, summed over a window of seconds, in the states a desktop sits in all day. Run inside
scripts/with-desktop, in a network namespace of its own (port 8765 is then the program's alone); the
namespace has a LAN address for the QR states and none for nolan:

  unshare -n sh -c 'ip link set lo up && ip link add lan0 type veth peer name lan1 &&
    ip addr add 10.77.0.2/24 dev lan0 && ip link set lan1 up && ip link set lan0 up && scripts/with-desktop /usr/bin/python3 bench/idle_cpu.py build/src/vorpane qr editor hidden'
  unshare -n sh -c 'ip link set lo up && scripts/with-desktop /usr/bin/python3 bench/idle_cpu.py build/src/vorpane nolan'

States: nolan and qr (the first-start pairing view without and with an address for the QR code),
editor (a paired phone connected and idle), hidden (the same with the window closed to the tray).
Set IDLE_SECONDS (default 60) and IDLE_SETTLE, the seconds between the state being reached and the
measurement (default 5). The page compiles and collects its start-up garbage for about a minute
after the program starts, so a short settle counts that tail as well; IDLE_SETTLE=60 measures the
program at rest."""
import asyncio
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
from fake_phone import Phone  # noqa: E402
from proc_tree import descendants, process_table  # noqa: E402

SECONDS = float(os.environ.get("IDLE_SECONDS", "60"))
SETTLE = float(os.environ.get("IDLE_SETTLE", "5"))
TICK = os.sysconf("SC_CLK_TCK")


def tree(root):
    """The root and all its descendants: pid -> (name, utime + stime in ticks)."""
    table = process_table()
    return {p: (table[p][1], int(table[p][2][11]) + int(table[p][2][12])) for p in descendants(table, root)}


def kind(name):
    if name.startswith("vorpane-window"):
        return "window host"
    if "WebProces" in name:
        return "web"
    if "NetworkPr" in name:
        return "network"
    return "back end" if name == "vorpane" else "other:" + name


class Program:
    def __init__(self, exe, home):
        self.home = home
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/.local/share", XDG_CONFIG_HOME=f"{home}/.config",
                   XDG_CACHE_HOME=f"{home}/.cache", NO_COLOR="1")
        self.log = open(f"{home}/out.log", "a")
        start = self.log.tell()  # a second start appends: only its own lines count

        def text():
            with open(f"{home}/out.log") as f:
                f.seek(start)
                return f.read()
        self.proc = subprocess.Popen([exe], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        ready = ("first command", "websocket server listening")
        for _ in range(300):
            if all(r in text() for r in ready) or self.proc.poll() is not None:
                break
            time.sleep(0.1)
        if not all(r in text() for r in ready):
            sys.exit("the program did not reach its first command and phone port:\n" + text()[-2000:])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)


def database(home):
    for root, _, files in os.walk(home):
        if "vorpane.db" in files:
            return os.path.join(root, "vorpane.db")
    sys.exit("no database under " + home)


async def measure(prog, label):
    before = tree(prog.proc.pid)
    t0 = time.monotonic()
    await asyncio.sleep(SECONDS)
    after = tree(prog.proc.pid)
    dt = time.monotonic() - t0
    by_kind = {}
    for pid, (name, ticks) in after.items():
        used = ticks - before.get(pid, (name, 0))[1]
        by_kind[kind(name)] = by_kind.get(kind(name), 0) + used
    total = sum(by_kind.values())
    parts = ", ".join(f"{k} {100 * v / TICK / dt:.2f} %" for k, v in sorted(by_kind.items()))
    print(f"idle {label:8s}: {100 * total / TICK / dt:5.2f} % of one core over {dt:.0f} s ({parts})", flush=True)


class Desk:
    port = 8765


async def connect_idle(phone):
    """Reconnect with a stored key and the Noise handshake; the phone then stays silent."""
    ok = await phone.reconnect(platform="android", modelName="Pixel 8")
    assert ok["type"] == "auth.ok", ok
    await phone.noise(desktop_pub=ok["desktopNoisePub"])
    await phone.recv_secure()  # the first OBS state
    return phone


async def run_state(exe, state):
    home = tempfile.mkdtemp(prefix=f"vorpane-idle-{state}-")
    phone = None
    if state in ("editor", "hidden"):
        Program(exe, home).stop()  # creates the database; the phone is then on record as paired
        phone = Phone(Desk())
        db = sqlite3.connect(database(home))
        db.execute("INSERT INTO devices (pubkey, name, paired_at) VALUES (?, 'Idle phone', 0)", (phone.pubkey,))
        db.commit()
        db.close()
    prog = Program(exe, home)
    try:
        if phone:
            await connect_idle(phone)
        await asyncio.sleep(min(SETTLE, 5))  # the page settles: first polls, fonts, the first OBS state
        if state == "hidden":
            # Closing the main window only hides it. The window manager takes Alt+F4 only as a key
            # pressed while Alt is held, once the visible window (not the leader) is active.
            subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--limit", "1", "--name", "^Vorpane$",
                            "windowactivate", "--sync"], check=False, timeout=20)
            await asyncio.sleep(0.5)
            subprocess.run(["xdotool", "keydown", "alt", "key", "F4", "keyup", "alt"], check=False, timeout=20)
            await asyncio.sleep(3)
            shown = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Vorpane$"],
                                   capture_output=True, text=True, check=False).stdout.split()
            if shown:
                sys.exit("the main window did not hide")
        await asyncio.sleep(max(0.0, SETTLE - 5))
        # The web UI installs the built-in plug-ins as it starts; the placeholder page that a build
        # without ui/node_modules embeds does not, and idles at a fraction of the real page's cost.
        if not os.path.isdir(os.path.join(os.path.dirname(database(home)), "plugins")):
            sys.exit("the page installed no plug-ins: this program embeds the placeholder page, not the web UI")
        await measure(prog, state)
    finally:
        if phone and phone.ws:
            await phone.ws.close()
        prog.stop()


def main():
    exe, states = sys.argv[1], sys.argv[2:] or ["qr", "editor", "hidden"]
    for s in states:
        asyncio.run(run_state(exe, s))


if __name__ == "__main__":
    main()
