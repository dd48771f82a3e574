"""The shortcut recorder on GNOME's compositor: while it records, the program's window (the real
window host) holds the keyboard with a seat grab, so Super+E and Alt+Tab typed on the compositor's
keyboard are recorded and neither the compositor (no window switch) nor another window gets them;
once it stops, Alt+Tab switches windows again. The window's placement and stacking calls, which
Wayland leaves to the compositor, run there without a warning."""

import os
import queue
import subprocess
import sys
import threading
import unittest

import gnome_session

Shift_L, Super_L, Alt_L, Tab = 0xffe1, 0xffeb, 0xffe9, 0xff09


class Probe:
    """tests/integration/window_capture_probe.cpp: the window host with one window and its capture."""

    def __init__(self, session):
        env = dict(session.env, WEBKIT_DISABLE_COMPOSITING_MODE="1")
        self.errors = open(os.path.join(session.dir.name, "probe.err"), "w+")
        self.proc = subprocess.Popen([os.environ["CAPTURE_PROBE"], os.environ["WINDOW_HOST"]], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def next(self, timeout=60):
        return self.lines.get(timeout=timeout)

    def wait(self, want):
        while (line := self.next()) != want:
            if line.startswith("fatal"):
                raise AssertionError(line)
        return line

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def warnings(self):
        self.errors.seek(0)
        return [l for l in self.errors.read().splitlines() if "WARNING" in l or "CRITICAL" in l or "WARN" in l]

    def close(self):
        self.errors.close()
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Recorder(unittest.TestCase):
    def setUp(self):
        if lack := gnome_session.missing():
            self.skipTest(f"needs {lack}")
        self.session = gnome_session.Session()
        self.addCleanup(self.session.close)
        self.keys = gnome_session.Keys(self.session)
        self.addCleanup(self.keys.close)
        self.other = gnome_session.Window(self.session, title="other")
        self.addCleanup(self.other.close)
        self.keys.combo(Shift_L)
        self.other.wait_line(lambda l: l == "focus in")
        self.probe = Probe(self.session)
        self.addCleanup(self.probe.close)
        self.probe.wait("ready")
        self.probe.wait("focus in")
        self.other.wait_line(lambda l: l == "focus out")

    def test_super_and_alt_tab_reach_the_recorder_only_until_it_stops(self):
        self.probe.send("start")
        self.assertEqual(self.probe.next(), "started")
        self.other.mark()
        self.keys.combo(Super_L, ord("e"))
        self.keys.combo(Alt_L, Tab)
        self.keys.combo(Shift_L, Alt_L, ord("k"))
        self.assertEqual([self.probe.next() for _ in range(3)], ["key cmd+e", "key alt+tab", "key alt+shift+k"])
        self.assertEqual(self.other.lines, [], "the other window keeps no focus and gets no key")

        self.probe.send("stop")
        self.assertEqual(self.probe.next(), "stopped")
        self.keys.combo(Alt_L, Tab)
        self.other.wait_line(lambda l: l == "focus in")
        self.assertEqual(self.probe.next(), "focus out")

    def test_placement_and_stacking_calls_warn_of_nothing(self):
        self.probe.send("rules")
        while (line := self.probe.next()).startswith("focus"):
            pass
        self.assertEqual(line, "done")
        self.assertEqual(self.probe.warnings(), [])


if __name__ == "__main__":
    if lack := gnome_session.missing():
        print(f"skipped: needs {lack}")
        sys.exit(77)
    unittest.main()
