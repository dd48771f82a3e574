#!/usr/bin/python3
"""What watching IBus for open compositions costs the back end: its wake-ups (context switches of every
thread) and CPU time while nobody types, beside a floor in the same run: the same server where no IBus
runs, so that no watch opens. Then the same while the user composes in the focused window (Anthy in
Hiragana, "ka" and Return, 20 times), which is when the watch takes messages in. Run inside
scripts/with-desktop with the test server built:

  LINK_TEST_SERVER=build/test/tests/integration/link_test_server scripts/with-desktop /usr/bin/python3 \\
    bench/ibus_watch_idle.py

Set IDLE_SECONDS (default 30)."""
import glob
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import ibus_x11  # noqa: E402
from fake_phone import Desktop  # noqa: E402

SECONDS = float(os.environ.get("IDLE_SECONDS", "30"))


def sample(pid):
    """Context switches of every thread, and CPU milliseconds, of the process so far."""
    switches = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as f:
                switches += sum(int(l.split()[1]) for l in f if l.startswith(("voluntary_ctxt", "nonvoluntary_ctxt")))
        except FileNotFoundError:
            pass
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return switches, (int(fields[11]) + int(fields[12])) * 1000 // os.sysconf("SC_CLK_TCK")


def idle(desktop):
    time.sleep(3)  # past its start
    a = sample(desktop.proc.pid)
    time.sleep(SECONDS)
    b = sample(desktop.proc.pid)
    return b[0] - a[0], b[1] - a[1]


def composing(ime, desktop):
    a = sample(desktop.proc.pid)
    for _ in range(20):
        ime.type("ka")
        ime.key("Return")
    b = sample(desktop.proc.pid)
    return b[0] - a[0], b[1] - a[1]


def main():
    if lack := ibus_x11.missing():
        print(f"needs {lack}")
        return 1
    ime = ibus_x11.Ime()
    window = ibus_x11.window(ime)
    try:
        ibus_x11.focus(ime, window)
        ime.set_engine("anthy")
        ime.key("ctrl+j")
        with tempfile.TemporaryDirectory() as empty:
            # No IBus address where the server looks: no watch.
            floor = Desktop(env=dict(ime.env, LINK_TEST_X11="1", XDG_CONFIG_HOME=empty))
            try:
                switches, cpu = idle(floor)
                print(f"floor, no IBus found, idle {SECONDS:.0f} s: {switches} context switches, {cpu} ms CPU")
                switches, cpu = composing(ime, floor)
                print(f"floor, the user composing 20 times: {switches} context switches, {cpu} ms CPU")
            finally:
                floor.close()
        desktop = Desktop(env=dict(ime.env, LINK_TEST_X11="1"))
        try:
            switches, cpu = idle(desktop)
            print(f"IBus watched, idle {SECONDS:.0f} s: {switches} context switches, {cpu} ms CPU")
            switches, cpu = composing(ime, desktop)
            print(f"IBus watched, the user composing 20 times: {switches} context switches, {cpu} ms CPU")
        finally:
            desktop.close()
    finally:
        window.close()
        ime.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
