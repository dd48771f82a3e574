#!/usr/bin/python3
"""A status-notifier host that draws nothing: it registers with the session's watcher, as a panel
that shows tray icons does, and stays until it is stopped."""
import os
import signal
import sys
import time

import dbus

WATCHER = "org.kde.StatusNotifierWatcher"


def main():
    bus = dbus.SessionBus()
    name = f"org.kde.StatusNotifierHost-{os.getpid()}"
    bus.request_name(name)
    # A watcher may take its name a moment before its object is there.
    for _ in range(100):
        try:
            watcher = bus.get_object(WATCHER, "/StatusNotifierWatcher")
            watcher.RegisterStatusNotifierHost(name, dbus_interface=WATCHER)
            break
        except dbus.DBusException:
            time.sleep(0.05)
    else:
        print("no status notifier watcher took the host", file=sys.stderr)
        sys.exit(1)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
