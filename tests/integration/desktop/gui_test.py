#!/usr/bin/python3
"""The real program under Xvfb with a window manager and a private session bus (scripts/with-desktop):
the start in order, the window rules, the tray item and its dbusmenu, the settings accelerator, a
second launch with links, desktop notifications and the factory reset."""
import asyncio
import os
import signal
import re
import shutil
import subprocess
import sys
import tempfile
import time

from output_lines import OutputLines
from tray_items import ITEM_PATH, item_of, item_property

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
# The source tree's icons as an installed theme: the tray names its icon only where a theme holds it.
ICON_DATA_DIR = os.path.normpath(os.path.join(HERE, "../../../resources"))
STEPS = ["shared state", "window frame", "application menu", "tray icon", "application data folder", "secret store",
         "language", "executor and key pair", "stored settings", "desktop name and server identity", "servers", "done"]


def expect(actual, wanted, what):
    if actual != wanted:
        raise AssertionError(f"{what}: got {actual!r}, wanted {wanted!r}")
    print(f"ok - {what}")


# The waits have no deadline: what never comes is a hang for ctest's time-out, which a loaded machine
# cannot cause. `what` names the wait in the output, so that a hang shows where it stopped.
def until(predicate, what):
    print(f"   waiting: {what}", flush=True)
    while not (value := predicate()):
        time.sleep(0.1)
    return value


def run(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout


class Program(OutputLines):
    def __init__(self, exe, home, *args):
        self.env = dict(os.environ, HOME=home, VORPANE_LOG="debug", NO_COLOR="1",
                        XDG_DATA_DIRS=ICON_DATA_DIR + ":" + os.environ.get("XDG_DATA_DIRS", "/usr/local/share:/usr/share"))
        for k in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
            self.env.pop(k, None)
        self.exe = exe
        self.p = subprocess.Popen([exe, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, env=self.env)
        self.read_lines(self.p.stdout)
        self.wait(lambda l: l == "ready", "program ready")
        self.pub = next(l.split()[1] for l in self.lines if l.startswith("pub "))

    def wait(self, predicate, what, start=0):
        print(f"   waiting: {what}", flush=True)
        found = self.first_line(predicate, start)
        if found is None:
            raise AssertionError(f"the program ended before: {what}\n" + "\n".join(self.lines[-20:]))
        return found

    def events(self, name):
        with self.cv:
            return [l.split(" ", 2)[2] for l in self.lines if l.startswith(f"event {name} ")]

    def call(self, command, args="{}"):
        with self.cv:
            start = len(self.lines)
        self.p.stdin.write(f"{command} {args}\n")
        self.p.stdin.flush()
        line = self.wait(lambda l: l.startswith("reply "), f"reply to {command}", start)
        with self.cv:
            self.lines.remove(line)
        _, status, payload = line.split(" ", 2)
        import json
        return status, json.loads(payload)

    def logs(self, needle):
        with self.cv:
            return [l for l in self.lines if needle in l]


def item_call(bus, method, *args):
    return run("gdbus", "call", "--session", "--dest", bus, "--object-path", ITEM_PATH, "--method",
               f"org.kde.StatusNotifierItem.{method}", *args)


def seed_log_folder(home, names, days_back):
    """Dated log files, oldest first (the first `days_back` days old, one day apart), plus a file and a
    folder that are no log files."""
    folder = os.path.join(home, ".local/state/vorpane/logs")
    os.makedirs(os.path.join(folder, "archive"), exist_ok=True)
    open(os.path.join(folder, "notes.txt"), "w").write("kept")
    now = time.time()
    for i, name in enumerate(names):
        path = os.path.join(folder, name)
        open(path, "w").write("old\n")
        t = now - 86400 * (days_back - i)
        os.utime(path, (t, t))
    return folder


def today_log():
    return time.strftime("vorpane.log.%Y-%m-%d", time.gmtime())


def log_files(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("vorpane.log"))


def holders(pids, path):
    """The processes among `pids` that have `path` open."""
    out = []
    for pid in pids:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                    out.append(pid)
                    break
            except OSError:
                pass
    return out


def menu_items(bus, menu_path):
    out = run("gdbus", "call", "--session", "--dest", bus, "--object-path", menu_path, "--method",
              "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
    return out, {label: int(i) for i, label in re.findall(r"\((\d+), \{[^}]*?'label': <'([^']*)'>", out)}


def click(bus, menu_path, item):
    run("gdbus", "call", "--session", "--dest", bus, "--object-path", menu_path, "--method",
        "com.canonical.dbusmenu.Event", str(item), "clicked", "<0>", "0")


def window_host(pid):
    """The window host process that the program started (it owns the program's windows)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        if name == "vorpane-window" and int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            return int(entry)
    return -1


def main_window(pid):
    out = run("xdotool", "search", "--onlyvisible", "--pid", str(window_host(pid)), "--name", "^Vorpane$")
    ids = out.split()
    return ids[0] if ids else None


def mapped(wid):
    return "IsViewable" in run("xwininfo", "-id", wid)


class Shim:
    """What the fake phone needs of a desktop: its port, its public key and the PIN it shows."""

    def __init__(self, program):
        self.program, self.port, self.pub = program, 8765, program.pub

    def pin(self):
        status, pin = self.program.call("pairing_status")
        return pin["pin"]


async def visit_phone(program):
    """A phone that pairs, logs in and leaves."""
    from fake_phone import Phone
    phone = Phone(Shim(program))
    await phone.login()
    await phone.close()
    return phone


def main(exe):
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("skipped: run under scripts/with-desktop")
        return SKIP
    home = tempfile.mkdtemp(prefix="vorpane-gui-")
    monitor_log = os.path.join(home, "notify.log")
    monitor = subprocess.Popen(["dbus-monitor", "--session", "interface='org.freedesktop.Notifications',member='Notify'"],
                               stdout=open(monitor_log, "w"), stderr=subprocess.DEVNULL)
    app = None
    try:
        # Nine older log files: the start keeps the seven newest, then opens today's.
        old = [f"vorpane.log.2020-01-{d:02}" for d in range(1, 10)]
        logs = seed_log_folder(home, old, 20)
        app = Program(exe, home)
        steps = [l.split("step=", 1)[1] for l in app.logs("set-up step")]
        expect(steps, STEPS, "set-up runs its steps in order")
        order = [i for i, l in enumerate(app.lines) if "opening database" in l or "step=language" in l
                 or "step=application data folder" in l]
        expect(len(order) == 3 and "opening database" in app.lines[order[1]], True, "database opened between them")
        app.wait(lambda l: "websocket server listening" in l, "websocket server started")

        wid = until(lambda: main_window(app.p.pid), "main window shown")
        expect(log_files(logs), sorted(old[2:] + [today_log()]), "seven newest old logs kept beside today's")
        expect(sorted(os.listdir(logs)), sorted(old[2:] + [today_log(), "archive", "notes.txt"]),
               "other entries of the log folder left alone")
        today = os.path.join(logs, today_log())
        expect(holders([app.p.pid, window_host(app.p.pid)], today), [app.p.pid],
               "only the back end has the daily file open")
        run("xdotool", "windowactivate", "--sync", wid)
        run("xdotool", "key", "--clearmodifiers", "alt+F4")
        until(lambda: not mapped(wid), "closing hides the window")
        # Answering after the close was handled: it did not quit on it.
        expect(app.call("server_info")[0], "ok", "the program answers after a close")
        expect(app.p.poll(), None, "the process lives on after a close")

        bus = until(lambda: item_of(app.p.pid), "tray item registered with the watcher")
        expect(item_property(bus, "Title"), "Vorpane", "tray item title")
        expect(item_property(bus, "Id"), "com.vorpane.desktop", "the tray item's id is the application id")
        expect(item_property(bus, "IconName"), "com.vorpane.desktop", "the tray item names the theme's icon")
        expect("<false>" in run("gdbus", "call", "--session", "--dest", bus, "--object-path", ITEM_PATH, "--method",
                               "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "ItemIsMenu"),
               True, "tray item is no menu: a left click activates it")
        item_call(bus, "Activate", "0", "0")
        until(lambda: mapped(wid), "Activate (a left click) shows the hidden window")
        run("xdotool", "windowactivate", "--sync", wid)
        run("xdotool", "key", "--clearmodifiers", "alt+F4")
        until(lambda: not mapped(wid), "hidden again by a close")
        expect(item_property(bus, "Status"), "Active", "tray item shown")
        menu = item_property(bus, "Menu")
        layout, items = menu_items(bus, menu)
        expect(list(items), ["Show Vorpane", "Settings\u2026", "Quit"], "tray menu entries in order")
        expect("'shortcut': <[['Control', 'comma']]>" in layout, True, "Settings shows its Ctrl+, accelerator")
        click(bus, menu, items["Show Vorpane"])
        until(lambda: mapped(wid), "tray Show brings the window back")

        run("xdotool", "windowactivate", "--sync", wid)
        run("xdotool", "key", "--clearmodifiers", "ctrl+comma")
        until(lambda: app.events("open-settings"), "Ctrl+, emits open-settings")
        expect(app.events("open-settings"), ["null"], "one open-settings with a null payload")
        click(bus, menu, items["Settings\u2026"])
        until(lambda: len(app.events("open-settings")) == 2, "tray Settings emits open-settings")

        run("xdotool", "windowactivate", "--sync", wid)
        run("xdotool", "key", "--clearmodifiers", "alt+F4")
        until(lambda: not mapped(wid), "hidden again")
        second = subprocess.run([exe, "vorpane://install-plugin?id=x", "https://example.com/", "VORPANE://no",
                                 "vorpane:x", "vorpane://b"], env=app.env, capture_output=True)
        expect(second.returncode, 0, "a second launch hands over and ends")
        until(lambda: len(app.events("single-instance-url")) == 2, "links forwarded")
        expect(app.events("single-instance-url"), ['"vorpane://install-plugin?id=x"', '"vorpane://b"'],
               "exactly the vorpane links, in order")
        until(lambda: mapped(wid), "a second launch brings the window forward")

        expect(app.call("set_tray_visible", '{"visible":false}'), ("ok", None), "set_tray_visible false")
        until(lambda: item_property(bus, "Status") == "Passive", "tray item hidden")
        expect(app.call("set_tray_visible", '{"visible":true}'), ("ok", None), "set_tray_visible true")
        until(lambda: item_property(bus, "Status") == "Active", "tray item shown again")

        # A window host that dies costs the window for a moment, never the program: a new host shows
        # the window again, with its menu accelerator.
        old_host = window_host(app.p.pid)
        os.kill(old_host, signal.SIGKILL)
        until(lambda: window_host(app.p.pid) not in (-1, old_host), "a new window host started")
        wid = until(lambda: main_window(app.p.pid), "the main window is back")
        expect(app.p.poll(), None, "the program lives on")
        run("xdotool", "windowactivate", "--sync", wid)
        run("xdotool", "key", "--clearmodifiers", "ctrl+comma")
        until(lambda: len(app.events("open-settings")) == 3, "Ctrl+, works in the new host")

        # Notifications follow the flag: a phone connecting while on is announced, while off it is not.
        # Each phone's end is waited for by the window's word of it, which comes after any notice of
        # it; the program's notices reach the server in the order it sends them, so once the last
        # phone's is there, one for the phone that came while they were off would be there too.
        def notices():
            return open(monitor_log).read().split("member=Notify")[1:]

        def visit():
            gone = len(app.events("mobile-disconnected"))
            phone = asyncio.run(visit_phone(app))
            until(lambda: len(app.events("mobile-disconnected")) > gone, "the phone's end is handled")
            return phone

        first = visit()
        until(lambda: any(first.source in n for n in notices()), "a notice reaches the notification server")
        hint = re.search(r'string "desktop-entry"\s+variant\s+string "([^"]*)"', open(monitor_log).read())
        expect(hint and hint.group(1), "com.vorpane.desktop", "the notice names the program's desktop entry")
        expect(app.call("set_notifications_enabled", '{"enabled":false}'), ("ok", None), "notifications off")
        unseen = visit()
        expect(app.call("set_notifications_enabled", '{"enabled":true}'), ("ok", None), "notifications on")
        last = visit()
        until(lambda: any(last.source in n for n in notices()), "notices again once they are on")
        expect([n for n in notices() if unseen.source in n], [], "no notice while notifications are off")

        # Factory reset: marker now, wipe on the next start, plug-ins kept.
        expect(app.call("set_desktop_name", '{"name":"Before Reset"}'), ("ok", "Before Reset"), "name stored")
        data = os.path.join(home, ".local/share/com.vorpane.desktop")
        plugin = os.path.join(data, "plugins/com.example.kept/manifest.json")
        os.makedirs(os.path.dirname(plugin))
        open(plugin, "w").write("{}")
        expect(app.call("factory_reset"), ("ok", None), "factory_reset answers null")
        expect(os.path.getsize(os.path.join(data, ".factory-reset-pending")), 0, "empty marker written")
        click(bus, menu, items["Quit"])
        expect(app.p.wait(), 0, "tray Quit ends the process with code 0")

        # Today's file is the newest of nine: the next start keeps exactly seven, today's among them.
        older = [f"vorpane.log.2019-12-{d:02}" for d in (30, 31)]
        seed_log_folder(home, older, 40)
        expect(len(log_files(logs)), 9, "nine log files before the next start")
        app = Program(exe, home)
        until(lambda: main_window(app.p.pid), "main window after restart")
        expect(log_files(logs), sorted(old[3:] + [today_log()]), "exactly the seven newest remain, today's included")
        expect(len(app.logs("factory reset sentinel found")), 1, "the next start sees the marker")
        expect(os.path.exists(os.path.join(data, ".factory-reset-pending")), False, "marker consumed")
        status, name = app.call("get_desktop_name")
        expect(name != "Before Reset", True, "the database was wiped")
        expect(os.path.exists(plugin), True, "the plug-in folder is kept")
        expect(app.call("get_notifications_enabled"), ("ok", True), "settings back to their defaults")
        bus = until(lambda: item_of(app.p.pid), "tray item after restart")
        click(bus, item_property(bus, "Menu"), menu_items(bus, item_property(bus, "Menu"))[1]["Quit"])
        expect(app.p.wait(), 0, "quit again with code 0")
        app = None
        print("1 passed, 0 failed")
        return 0
    except Exception:
        if app:
            print("program output (last 60 lines):\n" + "\n".join(app.lines[-60:]))
        raise
    finally:
        if app and app.p.poll() is None:
            app.p.kill()
            app.p.wait()
        monitor.kill()
        monitor.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1]))
    except AssertionError as e:
        print(f"not ok - {e}")
        sys.exit(1)
