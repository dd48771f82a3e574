"""Load driver for presses on GNOME Shell with and without its IBus: the time from a phone's press of a
text button ("Hello World, Mr. O'Neil!", six runs of Shift) and of a ctrl+s hotkey button until the
last key (the Shift or Ctrl let go) reaches a GTK text field (a native Wayland window), through the
back end, the desktop portal's keyboard and the Shell, which hands every key to IBus (its plain xkb
engine, as Debian's GNOME has it) and waits for the answer before the window gets it. Beside it, in
the same run, a floor: the same key codes sent straight through the compositor's remote desktop
(org.gnome.Mutter.RemoteDesktop) by a typist of this script's own that changes a modifier only once
IBus has answered the Shell for every key before it and the Shell's main loop has answered a question
sent after that (where IBus runs; without it, at once). Every text is checked to arrive exactly.
`--load N` runs N busy loops beside.
Run with the link's test server built:
  LINK_TEST_SERVER=<build>/tests/integration/link_test_server PYTHONPATH=tests/peers \\
      scripts/with-desktop /usr/bin/python3 bench/shell_ime_press_load.py [--presses 10] [--load 4]"""

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import threading
import time

from gi.repository import Gio, GLib

import gnome_session
from fake_phone import Desktop, Phone

TEXT = "Hello World, Mr. O'Neil!"
Shift_L, Control_L = 42, 29  # evdev codes, as the remote desktop's keycode call takes them
# The US layout's keys for the text, by evdev code, and whether Shift gives the character.
US = {c: (code, False) for code, c in enumerate("1234567890", 2)}
US.update({c: (code, False) for code, c in enumerate("qwertyuiop", 16)})
US.update({c: (code, False) for code, c in enumerate("asdfghjkl;'", 30)})
US.update({c: (code, False) for code, c in enumerate("zxcvbnm,./", 44)})
US.update({c.upper(): (code, True) for c, (code, _) in list(US.items()) if c.isalpha()})
US.update({" ": (57, False), "!": (2, True)})


class IBusAnswers:
    """Counts IBus's answers to the Shell's ProcessKeyEvent calls, seen on IBus's bus (its daemon
    hands every message to a match rule that asks for it)."""

    def __init__(self, session):
        address = subprocess.run(["ibus", "address"], env=session.env, capture_output=True, text=True).stdout.strip()
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.changed = threading.Condition()
        self.asked, self.answered = set(), 0
        self.bus.add_filter(self._filter)
        for rule in ("type='method_call',interface='org.freedesktop.IBus.InputContext',member='ProcessKeyEvent',"
                     "eavesdrop='true'", "type='method_return',eavesdrop='true'"):
            self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                               GLib.Variant("(s)", (rule,)), None, 0, -1, None)

    def _filter(self, bus, msg, incoming):
        if not incoming or msg.get_destination() == bus.get_unique_name():
            return msg
        with self.changed:
            if msg.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
                self.asked.add((msg.get_sender(), msg.get_serial()))
            elif (msg.get_destination(), msg.get_reply_serial()) in self.asked:
                self.asked.discard((msg.get_destination(), msg.get_reply_serial()))
                self.answered += 1
                self.changed.notify_all()
        return None

    def wait(self, n):
        with self.changed:
            self.changed.wait_for(lambda: self.answered >= n)


class Typist:
    """The floor: key codes through the compositor's remote desktop; with IBus, each modifier
    change waits for IBus's answers to every key sent before it, then for a round trip to the
    Shell's main loop, which hands those keys on once it has taken in the answers."""

    def __init__(self, session, keys, ibus):
        self.session, self.keys = session, keys
        self.answers = IBusAnswers(session) if ibus else None
        self.base = self.sent = 0

    def begin(self):
        """Counts answers from now on."""
        self.base = self.answers.answered if self.answers else 0
        self.sent = 0

    def all_in(self, events):
        """Waits until IBus has answered for the `events` key events since begin(), whoever sent them."""
        if self.answers:
            self.answers.wait(self.base + events)

    def send(self, code, down):
        self.keys._call(self.keys.path, self.keys.SESSION, "NotifyKeyboardKeycode", GLib.Variant("(ub)", (code, down)))
        self.sent += 1

    def modifier(self, code, down):
        if self.answers:
            self.answers.wait(self.base + self.sent)
            self.session.shell_property("ShellVersion")
        self.send(code, down)

    def key(self, code):
        self.send(code, True)
        self.send(code, False)

    def text(self, text):
        shifted = False
        for c in text:
            code, shift = US[c]
            if shift != shifted:
                self.modifier(Shift_L, shift)
                shifted = shift
            self.key(code)
        if shifted:
            self.modifier(Shift_L, False)

    def chord(self, modifier, code):
        self.modifier(modifier, True)
        self.key(code)
        self.modifier(modifier, False)


def shift_runs():
    """How often the text holds Shift down: once for each run of characters typed with it."""
    return sum(1 for a, b in zip(" " + TEXT, TEXT) if US[b][1] and not (a != " " and US[a][1]))


def spread(name, values):
    q = statistics.quantiles(values, n=4) if len(values) > 1 else values * 3
    return (f"{name}: p50 {statistics.median(values):.0f} ms (min {min(values):.0f}, q1 {q[0]:.0f}, "
            f"q3 {q[2]:.0f}, max {max(values):.0f})")


async def measure(ibus, presses):
    session = gnome_session.Session.opened(shell=True, ibus=ibus)
    keys = gnome_session.Keys(session)
    window = desktop = phone = None
    try:
        session.leave_overview(keys)
        if ibus:
            await asyncio.to_thread(gnome_session.wait_for, "IBus's engine", lambda: session.ibus_engine())
        window = gnome_session.Window(session, entry=True)
        keys.combo(0xffe1)
        window.wait_line(lambda l: l == "focus in")
        desktop = Desktop(env=dict(session.env, LINK_TEST_SERVER=os.environ["LINK_TEST_SERVER"],
                                   LINK_TEST_DESKTOP_KEYS="1"))
        phone = Phone(desktop)
        await phone.login()
        await phone.recv_secure()
        assert desktop.cmd(f"button tx 1 text {TEXT}") == "ok"
        assert desktop.cmd("button hk 2 hotkey ctrl+s") == "ok"
        # The first press asks: the dialog is answered with the pointer.
        await phone.send_secure({"type": "button.press", "id": "first", "buttonId": "hk"})
        await asyncio.to_thread(window.wait_line, lambda l: l == "focus out")
        await asyncio.to_thread(session.dialog_has_keyboard)
        await asyncio.to_thread(session.answer_dialog_by_pointer, keys, True)
        await asyncio.to_thread(window.wait_line, lambda l: l.startswith("press s ctrl"))
        typist = Typist(session, keys, ibus)
        written = window.entry()
        times = {"text": [], "text floor": [], "ctrl+s": [], "ctrl+s floor": []}

        def seen(match, nth=1):
            """When the window wrote its `nth` line since the mark that `match` accepts, and the line;
            read from its lines, since the floor's typist waits on the window's queue."""
            def found():
                hits = [(t, l) for t, l in zip(list(window.arrived), list(window.lines)) if match(l)]
                return hits[nth - 1] if len(hits) >= nth else None
            return gnome_session.wait_for("the window's line", found)

        async def text(send):
            """Until the text's last key, the Shift let go after "!", reaches the window."""
            nonlocal written
            window.mark()
            typist.begin()
            written += TEXT
            t0 = time.perf_counter()
            await send()
            at, _ = await asyncio.to_thread(seen, lambda l: l.startswith("release Shift_L"), shift_runs())
            await asyncio.to_thread(seen, lambda l: l.startswith("entry ") and len(json.loads(l[6:])) >= len(written))
            if window.entry() != written:
                raise AssertionError(f"typed {window.entry()[-len(TEXT):]!r} in place of {TEXT!r}; "
                                     f"keys: {window.keys()}")
            await asyncio.to_thread(typist.all_in, 2 * len(TEXT) + 2 * shift_runs())
            return (at - t0) * 1000

        async def chord(send):
            """Until the last key, Ctrl let go, reaches the window; the s must come with Ctrl."""
            window.mark()
            typist.begin()
            t0 = time.perf_counter()
            await send()
            _, line = await asyncio.to_thread(seen, lambda l: l.startswith("press s "))
            if line != "press s ctrl":
                raise AssertionError(f"the window saw {line!r} for ctrl+s")
            at, _ = await asyncio.to_thread(seen, lambda l: l.startswith("release Control_L"))
            await asyncio.to_thread(typist.all_in, 4)
            return (at - t0) * 1000

        for i in range(presses):
            times["text"].append(await text(lambda: phone.send_secure(
                {"type": "button.press", "id": f"t{i}", "buttonId": "tx"})))
            times["text floor"].append(await text(lambda: asyncio.to_thread(typist.text, TEXT)))
            times["ctrl+s"].append(await chord(lambda: phone.send_secure(
                {"type": "button.press", "id": f"h{i}", "buttonId": "hk"})))
            times["ctrl+s floor"].append(await chord(lambda: asyncio.to_thread(typist.chord, Control_L, 31)))
        if not await phone.nothing_for(0.3):
            raise AssertionError("a press was answered with an error")
        return times
    finally:
        if phone:
            await phone.close()
        if desktop:
            desktop.close()
        if window:
            window.close()
        keys.close()
        session.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--presses", type=int, default=10)
    parser.add_argument("--load", type=int, default=0, help="busy loops beside")
    parser.add_argument("--only", choices=("ibus", "plain"))
    args = parser.parse_args()
    if lack := gnome_session.missing(shell=True):
        print(f"skipped: needs {lack}")
        return
    if not gnome_session.IBUS_DAEMON:
        print("skipped: needs ibus-daemon")
        return
    load = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.load)]
    try:
        results = {}
        for ibus in (True, False):
            if args.only and args.only != ("ibus" if ibus else "plain"):
                continue
            results[ibus] = await measure(ibus, args.presses)
        print(f"press -> last key in a GTK field on GNOME Shell, {args.presses} presses each, "
              f"{args.load} busy loops beside")
        for ibus, times in results.items():
            print("with IBus (xkb engine):" if ibus else "without IBus:")
            for name, values in times.items():
                print("  " + spread(name, values))
        if len(results) == 2:
            for name in ("text", "ctrl+s"):
                a, b = statistics.median(results[True][name]), statistics.median(results[False][name])
                print(f"{name}: with IBus / without: {a / b:.1f}x")
    finally:
        for p in load:
            p.kill()
            p.wait()


if __name__ == "__main__":
    asyncio.run(main())
