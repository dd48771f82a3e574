"""A headless GNOME compositor for tests: a private session bus, mutter (headless, one virtual
monitor, with or without XWayland), the permission store, xdg-desktop-portal and its GNOME back end.
Every daemon is a child of the test and is stopped by its PID. `Keys` gives input of the test's own
through the compositor's remote desktop (org.gnome.Mutter.RemoteDesktop on that bus), as a user at
the keyboard would, e.g. to answer the portal's dialog. `Window` is tests/peers/key_window.py."""

import glob
import json
import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import time

from gi.repository import Gio, GLib

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
PROGRAMS = {
    "mutter": shutil.which("mutter"),
    "portal": "/usr/libexec/xdg-desktop-portal",
    "portal-gnome": "/usr/libexec/xdg-desktop-portal-gnome",
    "permission-store": "/usr/libexec/xdg-permission-store",
    "dbus-daemon": shutil.which("dbus-daemon"),
}
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir={dir}</listen>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
"""


def missing(xwayland=False):
    """What this machine lacks to run the session, or None."""
    need = dict(PROGRAMS)
    if xwayland:
        need["xwayland"] = shutil.which("Xwayland")
    for name, path in need.items():
        if not path or not os.path.exists(path):
            return name
    return None


def wait_for(what, check, timeout=60):
    """Waits for check() to give a true value (ctest's time-out is the real limit)."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


class Session:
    def __init__(self, xwayland=False):
        self.dir = tempfile.TemporaryDirectory(prefix="gnome-session-")
        self.procs = []
        self.logs = {}
        root = self.dir.name
        run = os.path.join(root, "run")
        home = os.path.join(root, "home")
        for d in (run, home):
            os.makedirs(d, mode=0o700)
        with open(os.path.join(root, "bus.conf"), "w") as f:
            f.write(BUS_CONFIG.format(dir=root))
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY")}
        self.env.update(XDG_RUNTIME_DIR=run, HOME=home, XDG_CURRENT_DESKTOP="GNOME", NO_AT_BRIDGE="1",
                        GSETTINGS_BACKEND="memory", XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local/share"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"))
        try:
            self._start(xwayland)
        except BaseException:
            self.close()
            raise

    def _spawn(self, name, argv, env=None):
        log = open(os.path.join(self.dir.name, name + ".log"), "w")
        self.logs[name] = log.name
        p = subprocess.Popen(argv, env=env or self.env, stdout=log, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def log(self, name):
        with open(self.logs[name]) as f:
            return f.read()

    def _start(self, xwayland):
        bus = subprocess.Popen([PROGRAMS["dbus-daemon"], "--nofork", "--print-address=1",
                                "--config-file=" + os.path.join(self.dir.name, "bus.conf")],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=self.env)
        self.procs.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)

        name = "wayland-test"
        argv = [PROGRAMS["mutter"], "--headless", "--wayland", "--virtual-monitor", "1024x768",
                "--wayland-display", name]
        if not xwayland:
            argv.insert(3, "--no-x11")
        self._spawn("mutter", argv)
        wait_for("mutter's remote desktop", lambda: self.has_name("org.gnome.Mutter.RemoteDesktop")
                 and self.has_name("org.gnome.Mutter.ScreenCast"))
        self.env["WAYLAND_DISPLAY"] = name
        if xwayland:
            # mutter names its X display in its log once XWayland is up.
            m = wait_for("XWayland", lambda: re.search(r"Using public X11 display (:\d+)", self.log("mutter")))
            self.env["DISPLAY"] = m.group(1)
            auth = wait_for("XWayland's cookie", lambda: glob.glob(os.path.join(
                self.env["XDG_RUNTIME_DIR"], ".mutter-Xwaylandauth.*")))
            self.env["XAUTHORITY"] = auth[0]

        self._spawn("permission-store", [PROGRAMS["permission-store"], "--replace"])
        wait_for("the permission store", lambda: self.has_name("org.freedesktop.impl.portal.PermissionStore"))
        # Its Wayland traffic in its log tells when its dialog has the keyboard.
        self._spawn("portal-gnome", [PROGRAMS["portal-gnome"], "--replace"],
                    env=dict(self.env, WAYLAND_DEBUG="client", GTK_A11Y="none"))
        wait_for("the GNOME portal", lambda: self.has_interface(
            "org.freedesktop.impl.portal.desktop.gnome", "org.freedesktop.impl.portal.RemoteDesktop"))
        self._spawn("portal", [PROGRAMS["portal"], "--replace"])
        wait_for("the desktop portal", lambda: self.has_interface(
            "org.freedesktop.portal.Desktop", "org.freedesktop.portal.RemoteDesktop"))

    def dialog_has_keyboard(self):
        """Waits until the portal's newest dialog has the keyboard and has drawn itself."""
        def ready():
            log = self.log("portal-gnome")
            enter = max((m.start() for m in re.finditer(r"wl_keyboard@\d+\.enter\(", log)), default=-1)
            leave = max((m.start() for m in re.finditer(r"wl_keyboard@\d+\.leave\(", log)), default=-1)
            return enter > leave and re.search(r"wl_callback@\d+\.done", log[enter:])
        wait_for("the portal's dialog", ready)

    def has_name(self, name):
        r = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", GLib.Variant("(s)", (name,)), None, 0, -1, None)
        return r.unpack()[0]

    def has_interface(self, name, interface):
        if not self.has_name(name):
            return False
        try:
            xml = self.bus.call_sync(name, "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Introspectable",
                                     "Introspect", None, None, 0, -1, None).unpack()[0]
        except GLib.Error:
            return False
        return f'interface name="{interface}"' in xml

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []
        self.dir.cleanup()


class Keys:
    """Keys of the test's own, pressed through the compositor's remote desktop. While it is open the
    seat has a keyboard, so the compositor gives windows the focus."""

    SESSION = "org.gnome.Mutter.RemoteDesktop.Session"

    def __init__(self, session):
        self.bus = session.bus
        self.path = self._call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                               "CreateSession").unpack()[0]
        self._call(self.path, self.SESSION, "Start")

    def _call(self, path, iface, method, args=None):
        return self.bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, iface, method, args, None, 0, -1, None)

    def combo(self, *keysyms):
        """Presses the keysyms in order and releases them in reverse."""
        for k in keysyms:
            self._call(self.path, self.SESSION, "NotifyKeyboardKeysym", GLib.Variant("(ub)", (k, True)))
        for k in reversed(keysyms):
            self._call(self.path, self.SESSION, "NotifyKeyboardKeysym", GLib.Variant("(ub)", (k, False)))

    def close(self):
        try:
            self._call(self.path, self.SESSION, "Stop")
        except GLib.Error:
            pass


class Window:
    """tests/peers/key_window.py on the session's display; `lines` is what it wrote so far."""

    def __init__(self, session, backend="wayland", title="key-window"):
        env = dict(session.env, GDK_BACKEND=backend)
        self.proc = subprocess.Popen([PYTHON, os.path.join(HERE, "key_window.py"), title], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self._new = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_line(lambda l: l.startswith("ready"))

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.lines.append(line)
            self._new.put(line)

    def wait_line(self, match, timeout=60):
        """Waits for a line (from now on) that `match` accepts, and returns it."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._new.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"the window wrote no such line; it wrote {self.lines}")
            if match(line):
                return line

    def mark(self):
        """Forgets the lines so far, so later waits and reads see only what comes after."""
        while not self._new.empty():
            self._new.get_nowait()
        self.lines = []

    def keys(self):
        """The key presses and texts it reported since the last mark, focus changes left out."""
        return [l for l in self.lines if l.startswith(("press ", "text "))]

    def texts(self):
        return "".join(json.loads(l[5:]) for l in self.lines if l.startswith("text "))

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
