"""uim on the test's X display, as a Japanese user has it: uim runs inside each client (GTK's uim
module), so there is no daemon; the session variables name it as im-config sets them, and the
user's settings (the input method, e.g. Anthy) are a file of the test's own, which uim reads instead
of ~/.uim (found through the password database, not HOME). `window` is tests/peers/key_window.py's
text field with that module."""

import os
import tempfile

import ibus_x11

SETTINGS = """(define default-im-name '{im})
(define enabled-im-list '({im} direct))
"""


def missing():
    """What this machine lacks, or None."""
    for path in ("/usr/bin/xdotool", "/usr/share/uim/anthy-utf8.scm",
                 "/usr/lib/x86_64-linux-gnu/gtk-3.0/3.0.0/immodules/im-uim.so"):
        if not os.path.exists(path):
            return path
    if not os.environ.get("DISPLAY"):
        return "an X display"
    return None


class Uim:
    def __init__(self, im):
        """uim with `im` ("anthy-utf8") its default input method, off until its key (Shift+Space)."""
        self.dir = tempfile.TemporaryDirectory(prefix="uim-x11-")
        root = self.dir.name
        settings = os.path.join(root, "uim.scm")
        with open(settings, "w") as f:
            f.write(SETTINGS.format(im=im))
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(root, "config"),
                        XDG_CACHE_HOME=os.path.join(root, "cache"), XDG_DATA_HOME=os.path.join(root, "data"),
                        HOME=os.path.join(root, "home"), LIBUIM_USER_SCM_FILE=settings, GTK_IM_MODULE="uim",
                        QT_IM_MODULE="uim", XMODIFIERS="@im=uim", GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1")
        os.makedirs(self.env["HOME"])

    key = ibus_x11.Ime.key
    type = ibus_x11.Ime.type

    def close(self):
        self.dir.cleanup()


def window(ime, title="uim-window"):
    """tests/peers/key_window.py's text field on X11, its keys going through uim (GTK's module)."""
    return ibus_x11.window(ime, title)
