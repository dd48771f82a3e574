"""A stand-in for the user's systemd on a test's private session bus. StartTransientUnit of a scope
does what systemd's user manager does with it: the processes named by its PIDs property move into a
cgroup of the unit's name under user@UID.service/app.slice, so that a program reading
/proc/PID/cgroup (libsystemd's sd_pid_get_user_unit, which the desktop portal uses) finds them in it.
Needs a cgroup2 hierarchy it may write to, on a machine that runs no systemd of its own. Prints "ready" (or "unavailable REASON" and ends), then
"unit NAME PID..." for each scope started. On SIGTERM it moves what is left back to the root and
removes its cgroups."""

import os
import signal
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.systemd1.Manager">
  <method name="StartTransientUnit">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a(sv)" direction="in"/>
    <arg type="a(sa(sv))" direction="in"/><arg type="o" direction="out"/>
  </method>
</interface></node>"""


def cgroup2_root():
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split()
            if fields[2] == "cgroup2":
                return fields[1]
    return None


class Manager:
    def __init__(self, root):
        self.root = root
        uid = os.getuid()
        self.base = os.path.join(root, f"user.slice/user-{uid}.slice/user@{uid}.service/app.slice")
        self.made = []
        self.jobs = 0

    def start_scope(self, name, props):
        pids = next((v for k, v in props if k == "PIDs"), [])
        path = os.path.join(self.base, name)
        parts = []
        head = path
        while head != self.root and not os.path.isdir(head):
            parts.append(head)
            head = os.path.dirname(head)
        for d in reversed(parts):
            os.mkdir(d)
            self.made.append(d)
        for pid in pids:
            with open(os.path.join(path, "cgroup.procs"), "w") as f:
                f.write(str(pid))
        print("unit", name, *pids, flush=True)
        self.jobs += 1
        return f"/org/freedesktop/systemd1/job/{self.jobs}"

    def clean(self):
        for d in reversed(self.made):
            try:
                with open(os.path.join(d, "cgroup.procs")) as f:
                    left = f.read().split()
                for pid in left:
                    with open(os.path.join(self.root, "cgroup.procs"), "w") as f:
                        f.write(pid)
                os.rmdir(d)
            except OSError:
                pass


def main():
    if os.path.exists("/run/systemd/system"):
        # The machine's own systemd manages the cgroup tree: no cgroups are made behind its back.
        print("unavailable the machine runs systemd", flush=True)
        return
    root = cgroup2_root()
    if not root or not os.access(root, os.W_OK):
        print("unavailable no cgroup2 hierarchy to write to", flush=True)
        return
    manager = Manager(root)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def call(conn, sender, path, iface, method, params, invocation):
        name, mode, props, aux = params.unpack()
        if not name.endswith(".scope"):
            invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "scopes only")
            return
        try:
            job = manager.start_scope(name, props)
        except OSError as e:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", str(e))
            return
        invocation.return_value(GLib.Variant("(o)", (job,)))

    bus.register_object("/org/freedesktop/systemd1", node.interfaces[0], call, None, None)
    loop = GLib.MainLoop()

    def owned(*_):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.systemd1", Gio.BusNameOwnerFlags.NONE, owned, None)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    try:
        loop.run()
    finally:
        manager.clean()


if __name__ == "__main__":
    sys.exit(main())
