"""Keys, text and media keys pressed on a fake phone reach windows on GNOME's compositor through the
desktop portal's keyboard: mutter runs headless on a private bus with xdg-desktop-portal and its
GNOME back end, the test answers the portal's dialog with keys of its own (the compositor's remote
desktop), and a GTK window, native Wayland or X11 under XWayland, writes down every key it gets."""

import asyncio
import json
import os
import subprocess
import sys
import unittest

import gnome_session
from fake_phone import Desktop, Phone

Shift_L, Alt_L, Escape, space = 0xffe1, 0xffe9, 0xff1b, 0x20

# Headless mutter has the US layout: these characters all have keys on it, with Shift where needed.
ON_LAYOUT = "Hello, World! 1+1=2 @#$%^&*()_-[]{};:'\"<>?/\\|`~"
# No key of the layout gives these ("€" only one past the X keycodes, which XWayland windows never
# get). Without XWayland nothing can paste them: the press fails before any key goes down, naming
# the character; with it they are pasted, which this window (no text field) never asks for.
NOT_ON_LAYOUT = [("é", "U+00E9"), ("ß", "U+00DF"), ("€", "U+20AC"), ("中", "U+4E2D")]
HOTKEY = ["press Control_L -", "press Shift_L ctrl", "press K ctrl+shift"]


class Dialogs:
    """Counts the portal's keyboard dialogs: the GNOME back end's Start calls, seen on the bus, with
    the application id the portal gives each (its third argument)."""

    def __init__(self, session):
        self.proc = subprocess.Popen(
            ["dbus-monitor", "--address", session.env["DBUS_SESSION_BUS_ADDRESS"],
             "type='method_call',interface='org.freedesktop.impl.portal.RemoteDesktop',member='Start'"],
            stdout=subprocess.PIPE, text=True)
        self.count = 0
        self.app_ids = []

    async def watch(self):
        loop = asyncio.get_running_loop()
        strings = None
        while line := await loop.run_in_executor(None, self.proc.stdout.readline):
            if "member=Start" in line:
                self.count += 1
                strings = []
            elif strings is not None and line.strip().startswith("string "):
                strings.append(json.loads(line.strip()[len("string "):]))
                if len(strings) == 1:
                    self.app_ids.append(strings[0])
                    strings = None

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class PortalKeys:
    """The compositor, the portals, the window and the test server; a mixin for the cases below."""

    xwayland = False
    backend = "wayland"
    limits = None

    def setUp(self):
        lack = gnome_session.missing(self.xwayland)
        if lack:
            self.skipTest(f"needs {lack}")
        self.session = gnome_session.Session.opened(xwayland=self.xwayland)
        self.addCleanup(self.session.close)
        # The test's own keyboard: with it the seat has one, and the window can take the focus.
        self.keys = gnome_session.Keys(self.session)
        self.addCleanup(self.keys.close)
        self.window = gnome_session.Window(self.session, backend=self.backend)
        self.addCleanup(self.window.close)
        self.keys.combo(Shift_L)
        self.window.wait_line(lambda l: l == "focus in")
        self.before_desktop()
        env = dict(self.session.env, LINK_TEST_SERVER=os.environ["LINK_TEST_SERVER"], LINK_TEST_DESKTOP_KEYS="1")
        self.desktop = Desktop(env=env, limits=self.limits)
        self.addCleanup(self.desktop.close)
        self.dialogs = Dialogs(self.session)
        self.addCleanup(self.dialogs.close)

    def before_desktop(self):
        pass

    async def asyncSetUp(self):
        self.watcher = asyncio.ensure_future(self.dialogs.watch())
        self.phone = Phone(self.desktop)
        await self.phone.login()
        self.assertEqual((await self.phone.recv_secure())["type"], "obs.update")

    async def asyncTearDown(self):
        await self.phone.close()
        self.watcher.cancel()

    async def wait_line(self, match, timeout=None):
        return await asyncio.to_thread(self.window.wait_line, match, timeout)

    async def settle(self):
        """Returns once every key sent so far has reached the window: a last key of the test's own
        has, and is left out of what the window got."""
        self.keys.combo(Shift_L)
        await self.wait_line(lambda l: l.startswith("release Shift_L"))
        for own in ("release Shift_L", "press Shift_L"):
            del self.window.lines[max(i for i, l in enumerate(self.window.lines) if l.startswith(own))]

    async def answer_dialog(self, grant, shown=False):
        """Waits for the dialog to take the keyboard, then answers it as a user would: Escape, or the
        switch that allows remote interaction (it has the focus) and Share once the switch has made
        Share sensitive (the switch moves over a few frames, so Share is tried until the dialog goes)."""
        if not shown:
            await self.wait_line(lambda l: l == "focus out")
        await asyncio.to_thread(self.session.dialog_has_keyboard)
        # The granted keys follow the answer at once: the window's lines are forgotten before it, and
        # no key of the test's own may come after it.
        self.window.mark()
        if not grant:
            self.keys.combo(Escape)
            await self.wait_line(lambda l: l == "focus in")
            await self.settle()
        else:
            self.keys.combo(space)
            while True:
                self.keys.combo(Alt_L, ord("s"))
                try:
                    await self.wait_line(lambda l: l == "focus in", 1)
                    break
                except AssertionError:
                    pass

    def button(self, ident, pos, kind, value):
        self.assertEqual(self.desktop.cmd(f"button {ident} {pos} {kind} {value}"), "ok")

    async def press(self, button, ident):
        await self.phone.send_secure({"type": "button.press", "id": ident, "buttonId": button})

    async def answer(self, ident):
        msg = await self.phone.recv_kind("error")
        self.assertEqual(msg["id"], ident)
        return msg["message"]

    async def grant_with_a_hotkey(self):
        self.button("hk", 1, "hotkey", "ctrl+shift+k")
        self.window.mark()
        await self.press("hk", "p1")
        await self.answer_dialog(grant=True)
        await self.wait_line(lambda l: l.startswith("release Control_L"))
        self.assertEqual(self.window.keys(), HOTKEY)


class Presses(PortalKeys):
    async def test_hotkey_text_and_media_key_reach_the_window_after_one_grant(self):
        await self.grant_with_a_hotkey()
        self.button("tx", 2, "text", ON_LAYOUT)
        self.button("md", 3, "media", "play")
        self.window.mark()
        await self.press("tx", "p2")
        await self.press("md", "p3")
        await self.press("hk", "p4")
        await self.wait_line(lambda l: l.startswith("release Control_L"))
        self.assertEqual(self.window.texts(), ON_LAYOUT)
        keys = [k for k in self.window.keys() if not k.startswith("text ")]
        self.assertEqual(keys[-4:], ["press AudioPlay -"] + HOTKEY)
        self.assertTrue(await self.phone.nothing_for(0.3), "a press that worked is not answered")

        for n, (char, code) in enumerate(NOT_ON_LAYOUT):
            with self.subTest(char=char):
                self.button(f"bad{n}", 10 + n, "text", f"ab{char}c")
                self.window.mark()
                await self.press(f"bad{n}", f"b{n}")
                message = await self.answer(f"b{n}")
                no_key = f'text input: "{char}" ({code}) cannot be typed: the keyboard layout has no key for it'
                await self.settle()
                if self.xwayland:
                    self.assertEqual(message, no_key + ", and the focused window did not take it pasted")
                    keys = [k for k in self.window.keys() if not k.startswith("press Shift_L")]
                    self.assertEqual(keys, ["press Insert shift"], "nothing of the text is typed, only the paste key")
                else:
                    self.assertEqual(message, no_key + "; nothing was typed")
                    self.assertEqual(self.window.keys(), [], "nothing of the text is typed")
        self.assertEqual(self.dialogs.count, 1, "the grant is kept for the program's life")


class NativeWayland(Presses, unittest.IsolatedAsyncioTestCase):
    pass


class XWayland(Presses, unittest.IsolatedAsyncioTestCase):
    xwayland = True
    backend = "x11"


class Refusal(PortalKeys, unittest.IsolatedAsyncioTestCase):
    async def test_presses_made_while_the_dialog_is_up_take_its_refusal_and_the_next_asks_again(self):
        self.button("hk", 1, "hotkey", "ctrl+shift+k")
        self.button("md", 2, "media", "mute")
        other = Phone(self.desktop)
        await other.login()
        self.addAsyncCleanup(other.close)
        self.window.mark()
        # While the dialog is up: the same phone presses again and another phone presses. Each takes
        # the dialog's answer: no second dialog, also not for the same phone's press waiting behind.
        await self.press("hk", "r1")
        await self.wait_line(lambda l: l == "focus out")
        await self.press("md", "r2")
        await other.send_secure({"type": "button.press", "id": "r3", "buttonId": "md"})
        await self.answer_dialog(grant=False, shown=True)
        self.assertEqual(await self.answer("r1"), "hotkey: keyboard access was refused in the desktop's dialog")
        self.assertEqual(await self.answer("r2"), "media: keyboard access was refused in the desktop's dialog")
        r3 = await other.recv_kind("error")
        self.assertEqual((r3["id"], r3["message"]), ("r3", "media: keyboard access was refused in the desktop's dialog"))
        self.assertEqual(self.window.keys(), [])
        logged = [l for l in self.desktop.log_lines() if "portal" in l]
        self.assertEqual(len(logged), 1, logged)
        self.assertEqual(self.dialogs.count, 1)

        await self.grant_with_a_hotkey()
        self.assertEqual(self.dialogs.count, 2)


class LongDialog(PortalKeys, unittest.IsolatedAsyncioTestCase):
    limits = {"ping_ms": 5000}

    async def test_a_phone_pressing_while_the_dialog_stays_up_keeps_its_link(self):
        self.button("hk", 1, "hotkey", "ctrl+shift+k")
        self.window.mark()
        await self.press("hk", "w1")
        await self.wait_line(lambda l: l == "focus out")
        # A minute with the dialog up and a keep-alive of 5 s: the phone's pings are answered while it
        # is up (one left unanswered is a hang, and the link would end with the keep-alive).
        for _ in range(12):
            await (await self.phone.ws.ping())
            await asyncio.sleep(5)
        self.assertEqual([d["pubkey"] for d in self.desktop.connected()], [self.phone.pubkey])
        await self.answer_dialog(grant=True, shown=True)
        await self.wait_line(lambda l: l.startswith("release Control_L"))
        self.assertEqual(self.window.keys(), HOTKEY)
        self.assertTrue(await self.phone.nothing_for(0.3), "the press that waited worked")
        self.assertEqual(self.dialogs.count, 1)


class AppId(PortalKeys, unittest.IsolatedAsyncioTestCase):
    """With a user systemd on the bus, the program places itself in a scope named for its id, and the
    portal (reading the caller's cgroup) names the program in its dialog; without one, it stays where
    it was and the dialog names no application."""

    def before_desktop(self):
        self.systemd = subprocess.Popen([sys.executable, os.path.join(gnome_session.HERE, "fake_systemd.py")],
                                        env=self.session.env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.systemd.wait)
        self.addCleanup(self.systemd.terminate)
        first = self.systemd.stdout.readline().strip()
        if first != "ready":
            self.skipTest(f"the stand-in systemd is {first}")
        # The desktop entry the portal's dialog takes the name from.
        apps = os.path.join(self.session.env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "com.vorpane.desktop.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Vorpane\nExec=vorpane\n")

    async def test_the_portal_knows_the_program_by_its_scope(self):
        unit = self.systemd.stdout.readline().split()
        self.assertEqual(unit[1], f"app-com.vorpane.desktop-{self.desktop.proc.pid}.scope")
        self.assertEqual(unit[2:], [str(self.desktop.proc.pid)])
        with open(f"/proc/{self.desktop.proc.pid}/cgroup") as f:
            self.assertIn(f"/app.slice/{unit[1]}\n", f.read())
        await self.grant_with_a_hotkey()
        self.assertEqual(self.dialogs.app_ids, ["com.vorpane.desktop"])


class NoUserSystemd(PortalKeys, unittest.IsolatedAsyncioTestCase):
    async def test_without_a_user_systemd_the_program_stays_where_it_was(self):
        with open("/proc/self/cgroup") as f:
            ours = f.read()
        with open(f"/proc/{self.desktop.proc.pid}/cgroup") as f:
            self.assertEqual(f.read(), ours)
        await self.grant_with_a_hotkey()
        self.assertEqual(self.dialogs.app_ids, [""])


if __name__ == "__main__":
    if lack := gnome_session.missing(xwayland=True):
        print(f"skipped: needs {lack}")
        sys.exit(77)
    unittest.main()
