#!/usr/bin/python3
"""The program started without a display (no DISPLAY, no Wayland socket) but with a session bus of
its own: it fails with "cannot open the display" before its phone port listens and before it claims
the vorpane:// handler, so it leaves no handler entry, no database and no listening line behind.
Usage: no_display_test.py <vorpane>."""
import os
import subprocess
import sys
import tempfile

failures = []


def check(what, got, want):
    ok = got == want
    print(f"{'ok  ' if ok else 'FAIL'} {what}" + ("" if ok else f": got {got!r}, want {want!r}"))
    if not ok:
        failures.append(what)


exe = sys.argv[1]
home = tempfile.mkdtemp(prefix="vorpane-no-display-")
runtime = os.path.join(home, "run")
os.mkdir(runtime, 0o700)
bus = os.path.join(home, "bus")
os.makedirs(os.path.join(bus, "services"))
with open(os.path.join(bus, "session.conf"), "w") as f:
    f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir={bus}</listen><servicedir>{bus}/services</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
</policy></busconfig>""")
env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "XDG_RUNTIME_DIR": runtime,
       "NO_AT_BRIDGE": "1", "NO_COLOR": "1", "LANG": "C.UTF-8"}
r = subprocess.run(["dbus-run-session", f"--config-file={bus}/session.conf", "--", exe], env=env,
                   capture_output=True, text=True, timeout=600)
check("it fails", r.returncode, 101)
said = [line for line in r.stderr.splitlines() if not line.startswith("dbus-daemon")]
check("saying why", said[-1:], ["error while running application: cannot open the display"])
logs = os.path.join(home, ".local/state/vorpane/logs")
log = "".join(open(os.path.join(logs, n)).read() for n in os.listdir(logs)) if os.path.isdir(logs) else ""
check("no server listened first", [line for line in log.splitlines() if "listening" in line], [])
left = sorted(os.path.relpath(os.path.join(d, n), home) for d, _, names in os.walk(home) for n in names
              if not d.startswith((logs, runtime, bus, os.path.join(home, ".local/state/vorpane/run"))))
check("no handler entry, database or key written", left, [])
print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)
