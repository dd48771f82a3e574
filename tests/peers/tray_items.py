"""The tray items on the session bus as a status-notifier host reads them, with gdbus."""
import re
import subprocess

ITEM_PATH = "/StatusNotifierItem"
ITEM = "org.kde.StatusNotifierItem"


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, timeout=20).stdout


def item_of(pid):
    """The bus name of the item that process `pid` registered with the watcher, or None."""
    out = gdbus("--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher", "--method",
                "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
    for name in re.findall(r"'([^']+)'", out):
        bus = name.split("/")[0]
        if bus.startswith(f"{ITEM}-{pid}-"):
            return bus
    return None


def item_property(bus, name):
    """A string or object-path property as its text; any other value as gdbus prints it."""
    out = gdbus("--dest", bus, "--object-path", ITEM_PATH, "--method", "org.freedesktop.DBus.Properties.Get", ITEM,
                name)
    m = re.search(r"<(?:objectpath )?'([^']*)'>", out)
    return m.group(1) if m else out
