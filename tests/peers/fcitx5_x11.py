"""fcitx5 on the test's X display, as a Korean or Japanese user has it: a private session bus, its own
configuration folder whose profile names the keyboard and the input method (so only processes given
`env` find this daemon), and the session variables as im-config sets them. Its IBus front end is on,
so it also writes the IBus address file a desktop with fcitx5 has. `window` is
tests/peers/key_window.py's text field with GTK's fcitx5 module. Every daemon is a child of the test."""

import os
import subprocess
import tempfile

import ibus_x11

PROFILE = """[Groups/0]
Name=Default
Default Layout=us
DefaultIM={im}

[Groups/0/Items/0]
Name=keyboard-us
Layout=

[Groups/0/Items/1]
Name={im}
Layout=

[GroupOrder]
0=Default
"""
# What a desktop's fcitx5 runs for typing (its panel, clipboard and notifications left out).
ADDONS = "dbus,dbusfrontend,ibusfrontend,xcb,keyboard,hangul,anthy"
CONTROLLER = ("org.fcitx.Fcitx5", "/controller", "org.fcitx.Fcitx.Controller1")
STATES = {0: "closed", 1: "inactive", 2: "active"}


def missing():
    """What this machine lacks, or None."""
    for path in ("/usr/bin/fcitx5", "/usr/bin/xdotool", "/usr/lib/x86_64-linux-gnu/fcitx5/hangul.so",
                 "/usr/lib/x86_64-linux-gnu/fcitx5/anthy.so",
                 "/usr/lib/x86_64-linux-gnu/gtk-3.0/3.0.0/immodules/im-fcitx5.so"):
        if not os.path.exists(path):
            return path
    if not os.environ.get("DISPLAY"):
        return "an X display"
    return None


class Fcitx5:
    def __init__(self, im):
        """fcitx5 with the keyboard "us" and the input method `im` ("hangul", "anthy") in its group."""
        self.dir = tempfile.TemporaryDirectory(prefix="fcitx5-x11-")
        root = self.dir.name
        self.procs = []
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(root, "config"),
                        XDG_CACHE_HOME=os.path.join(root, "cache"), XDG_DATA_HOME=os.path.join(root, "data"),
                        HOME=os.path.join(root, "home"), GTK_IM_MODULE="fcitx", QT_IM_MODULE="fcitx",
                        XMODIFIERS="@im=fcitx", GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1")
        os.makedirs(self.env["HOME"])
        os.makedirs(os.path.join(self.env["XDG_CONFIG_HOME"], "fcitx5"))
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "fcitx5", "profile"), "w") as f:
            f.write(PROFILE.format(im=im))
        ibus_x11.session_bus(root, self.env, self.procs)
        self.log = os.path.join(root, "fcitx5.log")
        with open(self.log, "w") as log:
            self.procs.append(subprocess.Popen(["fcitx5", "--replace", "--disable=all", "--enable=" + ADDONS,
                                                "--verbose=" + os.environ.get("FCITX5_X11_VERBOSE", "default=4")],
                                               env=self.env, stdout=log, stderr=subprocess.STDOUT))
        # Up once its controller answers and its IBus front end has written the address file.
        ibus_x11.wait_for(lambda: self._call("State") is not None and self._ibus_address())

    def _ibus_address(self):
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "ibus", "bus")
        return os.path.isdir(folder) and os.listdir(folder)

    def _call(self, method):
        r = subprocess.run(["gdbus", "call", "--session", "--dest", CONTROLLER[0], "--object-path", CONTROLLER[1],
                            "--method", f"{CONTROLLER[2]}.{method}"], env=self.env, capture_output=True, text=True)
        return r.stdout.strip() if r.returncode == 0 else None

    def state(self):
        """"closed", "inactive" or "active", for the focused input context."""
        answer = self._call("State") or ""
        return STATES.get(int(answer.strip("(,)") or -1), answer)

    def current(self):
        """The focused input context's input method ("hangul", "keyboard-us")."""
        return (self._call("CurrentInputMethod") or "").strip("(',)")

    key = ibus_x11.Ime.key
    type = ibus_x11.Ime.type
    close = ibus_x11.Ime.close


def window(ime, title="fcitx5-window"):
    """tests/peers/key_window.py's text field on X11, its keys going through fcitx5 (GTK's module)."""
    return ibus_x11.window(ime, title)
