"""The shortcut recorder on GNOME's compositor: while it records, the program's window (the real
window host) inhibits the compositor's shortcuts, so Super+E and Alt+Tab typed on the compositor's
keyboard are recorded and neither the compositor (no window switch) nor another window gets them;
once it stops, Alt+Tab switches windows again. Bare mutter grants at once; GNOME Shell first asks the
user, and the capture says so, holds the keys only once allowed, and fails when denied. The window's
placement and stacking calls, which Wayland leaves to the compositor, run there without a warning."""

import os
import queue
import signal
import subprocess
import sys
import threading
import unittest

import gnome_session

Shift_L, Super_L, Alt_L, Tab, Return, Escape = 0xffe1, 0xffeb, 0xffe9, 0xff09, 0xff0d, 0xff1b


class Probe:
    """tests/integration/window_capture_probe.cpp: the window host with one window and its capture."""

    def __init__(self, session):
        env = dict(session.env, WEBKIT_DISABLE_COMPOSITING_MODE="1")
        self.errors = open(os.path.join(session.dir.name, "probe.err"), "w+")
        # A process group of its own, with the window host in it: what is left of it goes at the end.
        self.proc = subprocess.Popen([os.environ["CAPTURE_PROBE"], os.environ["WINDOW_HOST"]], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors, text=True,
                                     start_new_session=True)
        self.lines = queue.Queue()
        self.last = None  # the last line read
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next(self):
        """The probe's next line: one that never comes is a hang for ctest's time-out."""
        line = gnome_session.next_line(self.lines, lambda: f"the probe's next line after {self.last!r}")
        self.last = line
        if line is None:
            self.lines.put(None)
            raise AssertionError("the probe ended")
        return line

    def wait(self, want):
        return self.wait_prefix(want, whole=True)

    def wait_prefix(self, prefix, whole=False):
        """The next line that is `prefix` (or starts with it), skipping focus changes."""
        while True:
            line = self.next()
            if line == prefix or (not whole and line.startswith(prefix)):
                return line
            if not line.startswith("focus "):
                raise AssertionError(f"expected {prefix!r}, got {line!r}")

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
        # A window host still waiting on the compositor would outlive the probe, and spin in GTK's wait
        # once the compositor has gone.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Desktop:
    """The compositor, the test's keyboard, another window and the probe, the probe's window focused."""

    shell = False

    def setUp(self):
        if lack := gnome_session.missing(shell=self.shell):
            self.skipTest(f"needs {lack}")
        self.session = gnome_session.Session.opened(shell=self.shell)
        self.addCleanup(self.session.close)
        self.keys = gnome_session.Keys(self.session)
        self.addCleanup(self.keys.close)
        if self.shell:
            self.session.leave_overview(self.keys)
        self.other = gnome_session.Window(self.session, title="other")
        self.addCleanup(self.other.close)
        self.keys.combo(Shift_L)
        self.other.wait_line(lambda l: l == "focus in")
        self.probe = Probe(self.session)
        self.addCleanup(self.probe.close)
        self.probe.wait("ready")
        self.probe.wait("focus in")
        self.other.wait_line(lambda l: l == "focus out")

    def recorded_only_by_the_probe(self):
        self.other.mark()
        self.keys.combo(Super_L, ord("e"))
        self.keys.combo(Alt_L, Tab)
        self.keys.combo(Shift_L, Alt_L, ord("k"))
        self.assertEqual([self.probe.wait_prefix("key ") for _ in range(3)],
                         ["key cmd+e", "key alt+tab", "key alt+shift+k"])
        self.assertEqual(self.other.lines, [], "the other window keeps no focus and gets no key")

    def alt_tab_switches_again(self):
        self.keys.combo(Alt_L, Tab)
        self.other.wait_line(lambda l: l == "focus in")
        self.assertEqual(self.probe.next(), "focus out")


class Recorder(Desktop, unittest.TestCase):
    def test_super_and_alt_tab_reach_the_recorder_only_until_it_stops(self):
        self.probe.send("start")
        self.assertEqual(self.probe.next(), "started", "mutter alone grants at once")
        self.recorded_only_by_the_probe()
        self.probe.send("stop")
        self.assertEqual(self.probe.next(), "stopped")
        self.alt_tab_switches_again()

    def test_placement_and_stacking_calls_warn_of_nothing(self):
        self.probe.send("rules")
        while (line := self.probe.next()).startswith("focus"):
            pass
        self.assertEqual(line, "done")
        self.assertEqual(self.probe.warnings(), [])


class ShellRecorder(Desktop, unittest.TestCase):
    """GNOME Shell first asks the user ("Allow inhibiting shortcuts"): the capture says it is asking,
    takes keys only once the Shell has allowed it, and says so when the user denies."""

    shell = True

    def asked(self):
        self.probe.send("start")
        self.assertEqual(self.probe.wait("asking"), "asking")
        # The Shell's dialog has taken the keyboard from the window when the window knows it asks.
        self.assertEqual(self.probe.next(), "focus out")

    def answer(self, allow):
        """As a user at the keyboard: the dialog's default button is Allow, and Escape is Deny."""
        self.keys.combo(Return if allow else Escape)

    def test_after_allow_super_and_alt_tab_reach_the_recorder_only(self):
        self.asked()
        self.answer(allow=True)
        self.assertEqual(self.probe.wait("started"), "started")
        self.recorded_only_by_the_probe()
        # Super+Escape, which the dialog names, gives the Shell its shortcuts back: the capture says so.
        self.keys.combo(Super_L, Escape)
        self.assertEqual(self.probe.wait_prefix("lost "), "lost the desktop gave its shortcuts back")
        self.alt_tab_switches_again()

    def test_after_deny_it_says_so_and_the_shortcuts_stay(self):
        self.asked()
        self.answer(allow=False)
        line = self.probe.wait_prefix("error ")
        self.assertEqual(line, "error the desktop did not allow the recorder to take its shortcuts")
        self.alt_tab_switches_again()


if __name__ == "__main__":
    if lack := gnome_session.missing():
        print(f"skipped: needs {lack}")
        sys.exit(77)
    unittest.main()
