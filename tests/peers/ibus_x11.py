"""IBus on the test's X display, as a Korean or Japanese user has it: a private session bus, its own
configuration folder (so only processes given `env` find this daemon) and ibus-daemon with the
engine the test switches to. `window` is tests/peers/key_window.py's text field with GTK's IBus
module, so keys reach it through the input method like a user's. Keys of the test's own are typed
with xdotool (XTest), as the user's keyboard would. Every daemon is a child of the test."""

import os
import subprocess
import tempfile
import time
import types

import gnome_session


def missing():
    """What this machine lacks, or None."""
    for path in ("/usr/bin/ibus-daemon", "/usr/bin/xdotool", "/usr/libexec/ibus-engine-hangul",
                 "/usr/libexec/ibus-engine-anthy"):
        if not os.path.exists(path):
            return path
    if not os.environ.get("DISPLAY"):
        return "an X display"
    return None


def session_bus(root, env, procs):
    """Starts a session bus of the test's own in the folder `root` (one that lets every client
    eavesdrop), adds it to `procs` and names it in `env`."""
    with open(os.path.join(root, "bus.conf"), "w") as f:
        f.write(gnome_session.BUS_CONFIG.format(dir=root, services=""))
    bus = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address=1",
                            "--config-file=" + os.path.join(root, "bus.conf")], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    procs.append(bus)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()


def wait_for(check):
    """Waits for check() to give a true value; ctest's time-out is the limit."""
    while True:
        value = check()
        if value:
            return value
        time.sleep(0.05)


class Ime:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="ibus-x11-")
        root = self.dir.name
        self.procs = []
        # The engines are scripts that run "python3": Debian's, with its GObject bindings.
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(root, "config"),
                        XDG_CACHE_HOME=os.path.join(root, "cache"), HOME=os.path.join(root, "home"),
                        PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""), GTK_IM_MODULE="ibus",
                        GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1")
        os.makedirs(self.env["HOME"])
        session_bus(root, self.env, self.procs)
        self.log = os.path.join(root, "ibus.log")
        with open(self.log, "w") as log:
            self.procs.append(subprocess.Popen(["ibus-daemon", "--panel", "disable", "--replace"], env=self.env,
                                               stdout=log, stderr=subprocess.STDOUT))
        wait_for(lambda: self._ibus("address").strip() not in ("", "(null)"))

    def _ibus(self, *args):
        return subprocess.run(["ibus", *args], env=self.env, capture_output=True, text=True).stdout

    def engine(self):
        return self._ibus("engine").strip()

    def set_engine(self, name):
        """Switches to the engine `name`; a Python engine takes a moment to start, and `ibus engine`
        may give up before it has, so it is asked again until it is on."""
        while True:
            subprocess.run(["ibus", "engine", name], env=self.env, capture_output=True)
            for _ in range(40):
                if self.engine() == name:
                    return
                time.sleep(0.05)

    def key(self, *combos):
        subprocess.run(["xdotool", "key", "--delay", "30", *combos], env=self.env, check=True)

    def type(self, text):
        subprocess.run(["xdotool", "type", "--delay", "30", text], env=self.env, check=True)

    def close(self):
        gnome_session.stop(self.procs)
        self.dir.cleanup()


def window(ime, title="ime-window"):
    """tests/peers/key_window.py's text field on X11, its keys going through IBus (GTK's module)."""
    return gnome_session.Window(types.SimpleNamespace(env=ime.env), backend="x11", title=title, entry=True)


def focus(ime, window):
    """Gives `window` the focus through the window manager and waits until it has it."""
    # A search fails when a window it walks past (an input method's popup) goes away meanwhile: the
    # search is made again.
    wait_for(lambda: subprocess.run(["xdotool", "search", "--sync", "--name", f"^{window.title}$", "windowactivate",
                                     "--sync"], env=ime.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL).returncode == 0)
    wait_for(lambda: "focus in" in window.lines)


def presses(window, name):
    """The window's presses of the key `name`, with their modifiers ("press s ctrl")."""
    return [l for l in window.lines if l.startswith(f"press {name} ")]
