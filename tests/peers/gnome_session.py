"""A headless GNOME compositor for tests: a private session bus, mutter (headless, one virtual
monitor, with or without XWayland), the permission store, xdg-desktop-portal and its GNOME back end.
Every daemon is a child of the test and is stopped by its PID.

`Session(shell=True)` runs GNOME Shell itself as a user has it instead of bare mutter: an empty private
system bus beside the session bus, dconf as the settings store, the keyboard's input sources set as
given (with the UI language's layout that the Shell adds last), the welcome dialog taken as shown and
the overview left as it opens; dconf, the permission store and the portals are started on demand by
the session bus, as on a desktop, and write their output into the session's folder; where IBus is
installed and the machine lets the test make cgroups, the Shell runs in a unit of a stand-in user
systemd that has IBus's unit too, and the session starts ibus-daemon as that unit does, as on
Debian's GNOME. `Keys` gives input of the test's own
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

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
PROGRAMS = {
    "mutter": shutil.which("mutter"),
    "gnome-shell": shutil.which("gnome-shell"),
    "dconf-service": "/usr/libexec/dconf-service",
    "portal": "/usr/libexec/xdg-desktop-portal",
    "portal-gnome": "/usr/libexec/xdg-desktop-portal-gnome",
    "permission-store": "/usr/libexec/xdg-permission-store",
    "dbus-daemon": shutil.which("dbus-daemon"),
}
IBUS_DAEMON = shutil.which("ibus-daemon")
# The user units of Debian's GNOME: the Shell's own, IBus's (from the ibus package), and the one the
# Shell starts as XWayland comes up.
SHELL_UNIT = "org.gnome.Shell@wayland.service"
IBUS_UNIT = "org.freedesktop.IBus.session.GNOME.service"
X11_TARGET = "gnome-session-x11-services-ready.target"
SCREEN = (1024, 768)
# The portal dialog's Share button before and after the switch is on, and where its other controls
# are from its centre.
SHARE_OFF, SHARE_ON = (144, 183, 231), (53, 132, 228)
SWITCH_FROM_SHARE, CANCEL_FROM_SHARE = (-23, 51), 403
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir={dir}</listen>
  {services}
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
"""
SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir={dir}</listen>
  <policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy>
</busconfig>
"""
# Started by the session bus when first called, each writing to <name>.log in the session's folder.
ON_DEMAND = {
    "ca.desrt.dconf": "dconf-service",
    "org.freedesktop.impl.portal.PermissionStore": "permission-store",
    "org.freedesktop.portal.Desktop": "portal",
    # Its Wayland traffic in its log tells when its dialog has the keyboard.
    "org.freedesktop.impl.portal.desktop.gnome": "portal-gnome",
}


def missing(xwayland=False, shell=False):
    """What this machine lacks to run the session, or None."""
    need = {k: v for k, v in PROGRAMS.items() if shell or k not in ("gnome-shell", "dconf-service")}
    if shell:
        need.pop("mutter")
    if xwayland:
        need["xwayland"] = shutil.which("Xwayland")
    for name, path in need.items():
        if not path or not os.path.exists(path):
            return name
    return None


def next_line(lines, what):
    """The next item of the queue `lines`, however long it takes; after each minute without one it
    says what it waits for (`what()`), so that a hang shows where it is."""
    while True:
        try:
            return lines.get(timeout=60)
        except queue.Empty:
            print(f"   still waiting for {what()}", flush=True)


def wait_for(what, check, timeout=None):
    """Waits for check() to give a true value. Without a `timeout` ctest's time-out is the limit;
    one is given only where a stall is told apart from a slow start and answered otherwise. Like
    `next_line`, it says what it waits for after each minute."""
    start = time.monotonic()
    deadline = None if timeout is None else start + timeout
    minutes = 0
    while True:
        value = check()
        if value:
            return value
        now = time.monotonic()
        if deadline is not None and now > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        if now - start >= 60 * (minutes + 1):
            minutes += 1
            print(f"   still waiting for {what}", flush=True)
        time.sleep(0.05)


def stop(procs):
    """Stops the daemons, last started first, killing one that does not end when asked."""
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
    for p in reversed(procs):
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


class StartStalled(AssertionError):
    """The compositor was spawned but never said its start was over."""


class Session:
    def __init__(self, xwayland=False, shell=False, sources=("us",), recent=(), language="C.UTF-8", settings=(),
                 ibus=True):
        """`sources`: the input sources, XKB layouts ("de") or input method engines ("ibus:hangul"),
        `recent` those used last (most recent first), `language` the UI's (the Shell adds its layout
        to the keymap), `settings` (schema, key, value) set before the Shell starts; these only with
        the Shell, beside which IBus runs where it is installed, started as its user unit does, unless
        `ibus` is false (a user who has removed IBus)."""
        self.shell = shell
        self.with_ibus = ibus
        self.ibus_by_unit = False
        self.dir = tempfile.TemporaryDirectory(prefix="gnome-session-")
        self.procs = []
        self.logs = {}
        root = self.dir.name
        run = os.path.join(root, "run")
        home = os.path.join(root, "home")
        for d in (run, home):
            os.makedirs(d, mode=0o700)
        services = ""
        if shell:
            services = f"<servicedir>{self._services(root)}</servicedir>"
        with open(os.path.join(root, "bus.conf"), "w") as f:
            f.write(BUS_CONFIG.format(dir=root, services=services))
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY",
                                 "DBUS_SYSTEM_BUS_ADDRESS", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "GTK_IM_MODULE")}
        self.env.update(XDG_RUNTIME_DIR=run, HOME=home, XDG_CURRENT_DESKTOP="GNOME", NO_AT_BRIDGE="1",
                        GSETTINGS_BACKEND="dconf" if shell else "memory",
                        XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local/share"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"))
        if shell:
            self.env["LANG"] = language
            # IBus's Python engines run "python3": Debian's, with its bindings.
            self.env["PATH"] = "/usr/bin:/bin:" + self.env.get("PATH", "")
        try:
            if shell:
                self._start_shell(xwayland, sources, recent, settings)
            else:
                self._start(xwayland)
        except BaseException:
            self.close()
            raise

    @classmethod
    def opened(cls, attempts=2, **kw):
        """A session, started again when its compositor never finished starting: on a loaded machine
        the Shell's start now and then stalls before it writes that it has started, which says nothing
        of the program under test."""
        for attempt in range(1, attempts + 1):
            try:
                return cls(**kw)
            except StartStalled as e:
                if attempt == attempts:
                    raise
                print(f"gnome_session: starting again: {e}", flush=True)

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

    def _services(self, root):
        folder = os.path.join(root, "services")
        os.makedirs(folder)
        for name, program in ON_DEMAND.items():
            log = os.path.join(root, program + ".log")
            self.logs[program] = log
            open(log, "w").close()
            extra = "WAYLAND_DEBUG=client GTK_A11Y=none " if program == "portal-gnome" else ""
            with open(os.path.join(folder, name + ".service"), "w") as f:
                f.write(f"[D-BUS Service]\nName={name}\n"
                        f"Exec=/bin/sh -c 'exec env {extra}{PROGRAMS[program]} >>{log} 2>&1'\n")
        return folder

    def _start_bus(self, config="bus.conf", variable="DBUS_SESSION_BUS_ADDRESS"):
        bus = subprocess.Popen([PROGRAMS["dbus-daemon"], "--nofork", "--print-address=1",
                                "--config-file=" + os.path.join(self.dir.name, config)],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=self.env)
        self.procs.append(bus)
        self.env[variable] = bus.stdout.readline().strip()
        if variable != "DBUS_SESSION_BUS_ADDRESS":
            return
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)

    def gsettings(self, *args):
        subprocess.run(["gsettings", *args], env=self.env, check=True, stdout=subprocess.DEVNULL)

    def set_sources(self, key, sources):
        def pair(source):
            kind, _, name = source.rpartition(":")
            return f"('{kind or 'xkb'}', '{name}')"
        self.gsettings("set", "org.gnome.desktop.input-sources", key,
                       "[" + ", ".join(pair(s) for s in sources) + "]" if sources else "@a(ss) []")

    def _start_shell(self, xwayland, sources, recent, settings):
        # An empty system bus: the Shell gives up without one.
        system = os.path.join(self.dir.name, "system")
        os.makedirs(system)
        with open(os.path.join(self.dir.name, "system.conf"), "w") as f:
            f.write(SYSTEM_BUS_CONFIG.format(dir=system))
        self._start_bus("system.conf", "DBUS_SYSTEM_BUS_ADDRESS")
        self._start_bus()
        # As on Debian's GNOME, the user's systemd runs the Shell as a unit and has IBus's, so the Shell
        # leaves IBus to it. Without them the Shell spawns ibus-daemon itself, and its forked child
        # runs script before the exec: when another of the Shell's threads held a lock at the fork,
        # the child waits for it for ever, and so does the Shell, for the exec.
        in_unit = []
        if IBUS_DAEMON:
            units = subprocess.Popen([PYTHON, os.path.join(HERE, "fake_systemd.py"), "--session-unit", SHELL_UNIT,
                                      "--unit", IBUS_UNIT, "--unit", X11_TARGET],
                                     env=self.env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
            said = units.stdout.readline().split()
            if said[:1] == ["ready"]:
                self.procs.append(units)
                self.ibus_by_unit = True
                in_unit = ["/bin/sh", "-c", 'echo $$ >"$0" && exec "$@"', said[1]]
            else:
                units.wait()
        self.gsettings("set", "org.gnome.shell", "welcome-dialog-last-shown-version", "999")
        self.set_sources("sources", list(sources))
        self.set_sources("mru-sources", list(recent))
        for schema, key, value in settings:
            self.gsettings("set", schema, key, value)

        name = "wayland-test"
        argv = [PROGRAMS["gnome-shell"], "--headless", "--wayland", "--virtual-monitor", "1024x768",
                "--wayland-display", name]
        if not xwayland:
            argv.insert(3, "--no-x11")
        shell = self._spawn("gnome-shell", in_unit + argv)
        # The Shell now and then crashes as it starts (in its dconf worker): that is a start to make
        # again, not a wait for ever.
        wait_for("the Shell", lambda: shell.poll() is not None or (self.has_name(
            "org.gnome.Mutter.RemoteDesktop") and self.has_name("org.gnome.Shell")))
        if shell.poll() is not None:
            raise StartStalled(f"the Shell ended as it started (status {shell.returncode})")
        self.env["WAYLAND_DISPLAY"] = name
        if xwayland:
            self._find_xwayland("gnome-shell")
        # It writes this once its start (which opens the overview) is over; slowly on a busy machine.
        try:
            wait_for("the Shell's start", lambda: "GNOME Shell started at" in self.log("gnome-shell"), 180)
        except AssertionError as e:
            raise StartStalled(str(e)) from None
        # What the programs the bus starts need to find the compositor.
        self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "UpdateActivationEnvironment", GLib.Variant("(a{ss})", ({
                               k: self.env[k] for k in ("WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY", "LANG",
                                                        "GSETTINGS_BACKEND", "XDG_CURRENT_DESKTOP", "NO_AT_BRIDGE")
                               if k in self.env},)), None, 0, -1, None)
        if self.ibus_by_unit and self.with_ibus:
            # What IBus's unit runs once the session is up (on Wayland: no XIM).
            self._spawn("ibus-daemon", [IBUS_DAEMON, "--panel", "disable"])

    def ibus_engine(self):
        """The engine of the session's IBus, or "" while none is on."""
        r = subprocess.run(["ibus", "engine"], env=self.env, capture_output=True, text=True)
        return r.stdout.strip() if r.returncode == 0 else ""

    def leave_overview(self, keys):
        """The Shell starts in its overview; Escape on the test's keyboard leaves it."""
        wait_for("the Shell to answer", lambda: self.shell_property("OverviewActive") is not None)
        if self.shell_property("OverviewActive"):
            keys.combo(0xff1b)
        wait_for("the overview to close", lambda: self.shell_property("OverviewActive") is False)

    def shell_property(self, name):
        """The Shell's property, or None while the Shell is too busy to answer (it starts slowly)."""
        try:
            r = self.bus.call_sync("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", ("org.gnome.Shell", name)), None, 0, 5000, None)
        except GLib.Error:
            return None
        return r.unpack()[0]

    def _find_xwayland(self, log):
        # The compositor names its X display in its log once XWayland is up.
        m = wait_for("XWayland", lambda: re.search(r"Using public X11 display (:\d+)", self.log(log)))
        self.env["DISPLAY"] = m.group(1)
        auth = wait_for("XWayland's cookie", lambda: glob.glob(os.path.join(
            self.env["XDG_RUNTIME_DIR"], ".mutter-Xwaylandauth.*")))
        self.env["XAUTHORITY"] = auth[0]

    def _start(self, xwayland):
        self._start_bus()
        name = "wayland-test"
        argv = [PROGRAMS["mutter"], "--headless", "--wayland", "--virtual-monitor", "1024x768",
                "--wayland-display", name]
        if not xwayland:
            argv.insert(3, "--no-x11")
        compositor = self._spawn("mutter", argv)
        wait_for("mutter's remote desktop", lambda: compositor.poll() is not None or (self.has_name(
            "org.gnome.Mutter.RemoteDesktop") and self.has_name("org.gnome.Mutter.ScreenCast")))
        if compositor.poll() is not None:
            raise StartStalled(f"mutter ended as it started (status {compositor.returncode})")
        self.env["WAYLAND_DISPLAY"] = name
        if xwayland:
            self._find_xwayland("mutter")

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

    def screenshot(self):
        """The screen as the Shell draws it, as (pixel at x, y) -> (r, g, b). The Shell lets only a few
        names take one: the test's connection owns one of them."""
        if not getattr(self, "_shooter", None):
            self._shooter = Gio.DBusConnection.new_for_address_sync(
                self.env["DBUS_SESSION_BUS_ADDRESS"],
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
            self._shooter.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", GLib.Variant("(su)", ("org.gnome.Screenshot", 0)), None, 0, -1, None)
        path = os.path.join(self.dir.name, "screen.png")
        self._shooter.call_sync("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                                "org.gnome.Shell.Screenshot", "Screenshot",
                                GLib.Variant("(bbs)", (False, False, path)), None, 0, -1, None)
        pb = GdkPixbuf.Pixbuf.new_from_file(path)
        px, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
        return lambda x, y: tuple(px[y * stride + x * n:y * stride + x * n + 3])

    def window_titles(self):
        """The titles of the Shell's windows. The Shell tells them only a few names: the test's
        connection owns one (a portal back end this session does not run)."""
        if not getattr(self, "_introspector", None):
            self._introspector = Gio.DBusConnection.new_for_address_sync(
                self.env["DBUS_SESSION_BUS_ADDRESS"],
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
            self._introspector.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "RequestName", GLib.Variant("(su)", ("org.freedesktop.impl.portal.desktop.gtk", 0)),
                                         None, 0, -1, None)
        windows = self._introspector.call_sync("org.gnome.Shell", "/org/gnome/Shell/Introspect",
                                               "org.gnome.Shell.Introspect", "GetWindows", None, None, 0, -1,
                                               None).unpack()[0]
        return [w.get("title", "") for w in windows.values()]

    def _share_button(self, colour):
        """The centre of the portal dialog's Share button drawn in `colour`, or None: rows of the
        screen with a stretch of that colour as wide as the button (the switch is narrower, a focus
        ring's edge wider)."""
        at = self.screenshot()
        rows = []
        for y in range(SCREEN[1]):
            run = 0
            for x in range(SCREEN[0] + 1):
                if x < SCREEN[0] and all(abs(a - b) <= 8 for a, b in zip(at(x, y), colour)):
                    run += 1
                    continue
                if 60 <= run <= 120:
                    rows.append((x - run // 2, y))
                run = 0
        if len(rows) < 10:
            return None
        return (sorted(r[0] for r in rows)[len(rows) // 2], (rows[0][1] + rows[-1][1]) // 2)

    def answer_dialog_by_pointer(self, keys, grant):
        """Answers the portal's remote desktop dialog with the pointer, as a user would: Cancel, or the
        switch "Allow remote interaction" and then Share, which the switch makes clickable. The
        places are found on the screen from the Share button (Adwaita's suggested-action blue)."""
        share = wait_for("the dialog's Share button", lambda: self._share_button(SHARE_OFF))
        if not grant:
            keys.click(share[0] - CANCEL_FROM_SHARE, share[1])
        else:
            keys.click(share[0] + SWITCH_FROM_SHARE[0], share[1] + SWITCH_FROM_SHARE[1])
            share = wait_for("Share to be clickable", lambda: self._share_button(SHARE_ON))
            keys.click(*share)
        wait_for("the dialog to close", lambda: not self._share_button(SHARE_ON) and not self._share_button(SHARE_OFF))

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
        stop(self.procs)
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

    def press(self, keysym, down=True):
        self._call(self.path, self.SESSION, "NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, down)))

    def combo(self, *keysyms):
        """Presses the keysyms in order and releases them in reverse."""
        for k in keysyms:
            self.press(k)
        for k in reversed(keysyms):
            self.press(k, False)

    def chord(self, window, modifiers, keysym, seen):
        """Presses `keysym` with `modifiers` held until `window` has seen the press `seen` (a line
        such as "press a ctrl"): where IBus runs, the Shell holds each key until IBus answers, and a
        modifier let go sooner would not reach the window with it."""
        window.from_now()
        for m in modifiers:
            self.press(m)
        self.combo(keysym)
        window.wait_line(lambda l: l == seen)
        for m in reversed(modifiers):
            self.press(m, False)

    def click(self, x, y, button=0x110):
        """Clicks (BTN_LEFT) at x, y of the screen. Without a screen cast the pointer moves only by
        steps: first right, then down to the bottom-right corner (never near the top-left one, the
        Shell's hot corner), then to the place."""
        for step in ((4000.0, 0.0), (0.0, 4000.0), (float(x - SCREEN[0] + 1), float(y - SCREEN[1] + 1))):
            self._call(self.path, self.SESSION, "NotifyPointerMotionRelative", GLib.Variant("(dd)", step))
        # A window takes a press only once it has seen the pointer arrive.
        time.sleep(0.3)
        for pressed in (True, False):
            self._call(self.path, self.SESSION, "NotifyPointerButton", GLib.Variant("(ib)", (button, pressed)))
            time.sleep(0.05)

    def close(self):
        try:
            self._call(self.path, self.SESSION, "Stop")
        except GLib.Error:
            pass


class Window:
    """tests/peers/key_window.py on the session's display; `lines` is what it wrote so far."""

    def __init__(self, session, backend="wayland", title="key-window", entry=False):
        env = dict(session.env, GDK_BACKEND=backend)
        # A Wayland window takes the compositor's input method; on X11 fcitx5's and uim's modules
        # claim every locale as IBus's does, so IBus's is named unless the session names one.
        if backend == "x11":
            env.setdefault("GTK_IM_MODULE", "ibus")
        self.title = title
        self.proc = subprocess.Popen([PYTHON, os.path.join(HERE, "key_window.py"), title] + ["--entry"] * entry, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.arrived = []  # when each line was read (time.perf_counter)
        self._new = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_line(lambda l: l.startswith("ready"))

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.arrived.append(time.perf_counter())
            self.lines.append(line)
            self._new.put(line)

    def wait_line(self, match, timeout=None):
        """Waits for a line (from now on) that `match` accepts, and returns it; a line that never
        comes is ctest's time-out. A `timeout` is for a caller that acts again when nothing came."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            try:
                line = (next_line(self._new, lambda: f"a line of the window {self.title!r}; it wrote {self.lines}")
                        if deadline is None else self._new.get(timeout=max(0.01, deadline - time.monotonic())))
            except queue.Empty:
                raise AssertionError(f"the window wrote no such line; it wrote {self.lines}")
            if match(line):
                return line

    def from_now(self):
        """Later waits see only lines that come after this."""
        while not self._new.empty():
            self._new.get_nowait()

    def mark(self):
        """Forgets the lines so far, so later waits and reads see only what comes after."""
        self.from_now()
        self.lines = []
        self.arrived = []

    def keys(self):
        """The key presses and texts it reported since the last mark, focus changes left out."""
        return [l for l in self.lines if l.startswith(("press ", "text "))]

    def texts(self):
        return "".join(json.loads(l[5:]) for l in self.lines if l.startswith("text "))

    def entry(self):
        """The text field's text (with --entry) at its last change."""
        return next((json.loads(l[6:]) for l in reversed(self.lines) if l.startswith("entry ")), "")

    def clear_entry(self, keys):
        """Empties the field as a user would: Ctrl+A, then BackSpace."""
        keys.chord(self, (0xffe3,), ord("a"), "press a ctrl")
        keys.combo(0xff08)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
