"""A stand-in for the user's systemd on a test's private session bus. StartTransientUnit of a scope
does what systemd's user manager does with it: the processes named by its PIDs property move into a
cgroup of the unit's name under user@UID.service/app.slice, so that a program reading
/proc/PID/cgroup (libsystemd's sd_pid_get_user_unit, which the desktop portal uses) finds them in it.
Needs a cgroup2 hierarchy it may write to, on a machine that runs no systemd of its own. Prints "ready" (or "unavailable REASON" and ends), then
"unit NAME PID..." for each scope started. On SIGTERM it moves what is left back to the root and
removes its cgroups.

`--session-unit NAME` makes the cgroup of a session service (under session.slice) and names its
cgroup.procs after "ready": a process that writes its PID there runs in that unit, as GNOME Shell does
on a desktop whose user systemd manages the session. `--unit NAME` (repeated) names further units it
has: GetUnit finds them, and StartUnit and StopUnit of them answer with a job that is done at once
(GNOME Shell asks for IBus's unit that way, and spawns ibus-daemon itself only when it finds none;
it starts the X11 services' target as XWayland comes up, and waits for that job)."""

import argparse
import os
import signal
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.systemd1.Manager">
  <method name="StartTransientUnit">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a(sv)" direction="in"/>
    <arg type="a(sa(sv))" direction="in"/><arg type="o" direction="out"/>
  </method>
  <method name="GetUnit"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
  <method name="StartUnit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
  <method name="StopUnit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
</interface></node>"""


def cgroup2_root():
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split()
            if fields[2] == "cgroup2":
                return fields[1]
    return None


def unit_path(name):
    """systemd's object path for a unit: characters other than ASCII letters and digits as _XX."""
    return "/org/freedesktop/systemd1/unit/" + "".join(
        c if c.isascii() and c.isalnum() else f"_{ord(c):02x}" for c in name)


class Manager:
    def __init__(self, root):
        self.root = root
        uid = os.getuid()
        self.user = os.path.join(root, f"user.slice/user-{uid}.slice/user@{uid}.service")
        self.made = []
        self.jobs = 0

    def make(self, slice_, name):
        """The cgroup of unit `name` in `slice_`, made with what it lacks above it."""
        path = os.path.join(self.user, slice_, name)
        parts = []
        head = path
        while head != self.root and not os.path.isdir(head):
            parts.append(head)
            head = os.path.dirname(head)
        for d in reversed(parts):
            os.mkdir(d)
            self.made.append(d)
        return path

    def job(self):
        self.jobs += 1
        return f"/org/freedesktop/systemd1/job/{self.jobs}"

    def start_scope(self, name, props):
        pids = next((v for k, v in props if k == "PIDs"), [])
        path = self.make("app.slice", name)
        for pid in pids:
            with open(os.path.join(path, "cgroup.procs"), "w") as f:
                f.write(str(pid))
        print("unit", name, *pids, flush=True)
        return self.job()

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
    parser = argparse.ArgumentParser()
    parser.add_argument("--session-unit")
    parser.add_argument("--unit", action="append", default=[])
    args = parser.parse_args()
    if os.path.exists("/run/systemd/system"):
        # The machine's own systemd manages the cgroup tree: no cgroups are made behind its back.
        print("unavailable the machine runs systemd", flush=True)
        return
    root = cgroup2_root()
    if not root or not os.access(root, os.W_OK):
        print("unavailable no cgroup2 hierarchy to write to", flush=True)
        return
    manager = Manager(root)
    units = set(args.unit)
    ready = "ready"
    if args.session_unit:
        units.add(args.session_unit)
        ready += " " + os.path.join(manager.make("session.slice", args.session_unit), "cgroup.procs")
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def call(conn, sender, path, iface, method, params, invocation):
        if method != "StartTransientUnit":
            name = params.unpack()[0]
            if name not in units:
                invocation.return_dbus_error("org.freedesktop.systemd1.NoSuchUnit", f"Unit {name} not found.")
            elif method == "GetUnit":
                invocation.return_value(GLib.Variant("(o)", (unit_path(name),)))
            else:
                # The job is done at once; its caller waits for the signal that says so.
                job = manager.job()
                invocation.return_value(GLib.Variant("(o)", (job,)))
                conn.emit_signal(None, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "JobRemoved",
                                 GLib.Variant("(uoss)", (manager.jobs, job, name, "done")))
            return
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
        print(ready, flush=True)

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.systemd1", Gio.BusNameOwnerFlags.NONE, owned, None)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    try:
        loop.run()
    finally:
        manager.clean()


if __name__ == "__main__":
    sys.exit(main())
