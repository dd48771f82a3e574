"""Text and hotkey buttons pressed on a fake phone reach a GTK text field on X11 whose input method
(IBus, with GTK's IBus module) is switched to its own language, as a Korean or Japanese user types:
Hangul in Hangul mode, Anthy in Hiragana mode. Each text arrives exactly and committed, a hotkey
fires once, and the user's mode is as before afterwards (the mode is proved by typing with it). The
primary selection is held by a client that offers nothing, which a paste cannot lose; a clipboard
holding an image is pasted over and holds the image, every form of it, afterwards. A line break in
a pasted text is pressed as the Return key between the runs. A composition the user left open is
committed first where the engine commits it as the focus moves (Hangul); where it keeps it
(Anthy), the press fails before any key, telling why, and the presses after it type exactly."""

import asyncio
import json
import os
import subprocess
import sys
import unittest

import ibus_x11
from im_buttons import ButtonPresses

# An X11 client of the user's whose clipboard holds an image.
HOLD_IMAGE = """import gi
gi.require_version("Gtk", "3.0"); gi.require_version("Gdk", "3.0"); gi.require_version("GdkPixbuf", "2.0")
from gi.repository import Gdk, GdkPixbuf, Gtk
Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_image(GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, 4, 4))
print("held", flush=True)
Gtk.main()"""
TEXTS = ["hello 123", "안녕하세요", "日本語のテキスト", "abc 안녕 xyz", "é中😀"]
# engine, the keys that switch it to its own language, keys that prove the mode and what they commit
ENGINES = {
    "hangul": (("shift+space",), "rk", ("space",), "가 "),
    "anthy": (("ctrl+j",), "ka", ("Return",), "か"),
    # Mozc takes no mode key here (its converter may not start without a desktop): in its direct
    # mode it passes keys on, and a text is still pasted whole.
    "mozc-jp": ((), "ka", ("Return",), "ka"),
}
# The keys that leave a composition open, what it shows, and whether the engine commits it first.
OPEN_COMPOSITIONS = {
    "hangul": ("rk", "가", True),
    "anthy": ("ka", "か", False),
}


def read_selections(env):
    """Every form of both selections, as a GTK program reads them (tests/peers/selection_peer.py)."""
    peer = os.path.join(os.path.dirname(ibus_x11.__file__), "selection_peer.py")
    return json.loads(subprocess.run([sys.executable, peer, "read"], env=env, capture_output=True, text=True,
                                     check=True).stdout)


class ImeTyping(ButtonPresses, unittest.IsolatedAsyncioTestCase):
    async def run_engine(self, name):
        mode_keys, proof, commit, committed = ENGINES[name]
        ime = ibus_x11.Ime()
        self.addCleanup(ime.close)
        window = self.focused_field(ibus_x11, ime)
        ime.set_engine(name)
        if mode_keys:
            ime.key(*mode_keys)
        prove = self.prover(ime, window, proof, commit, committed)
        written = await asyncio.to_thread(prove, "")
        owner = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(ibus_x11.__file__), "empty_selection.py"),
                                  "PRIMARY"], env=ime.env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(owner.wait)
        self.addCleanup(owner.kill)
        self.assertEqual(owner.stdout.readline().strip(), "owned")

        desktop, phone = await self.phone_for(ime)
        written = await self.texts_arrive(desktop, phone, window, TEXTS, written, engine=name)

        with self.subTest(engine=name, text="a line break"):
            # Pasted in runs with Return pressed between them, as typing presses it: the field
            # takes the first run, then the key, then the second run.
            seen = len(window.lines)
            await self.press(desktop, phone, "lb", "7 text 안녕\\n하세요", command="button_escaped")
            await asyncio.to_thread(ibus_x11.wait_for, lambda: window.entry() == written + "안녕하세요")
            after = window.lines[seen:]
            first = after.index("entry " + json.dumps(written + "안녕"))
            key = next(i for i, l in enumerate(after) if l.startswith("press Return "))
            self.assertLess(first, key, after)
            self.assertLess(key, after.index("entry " + json.dumps(written + "안녕하세요")), after)
            written += "안녕하세요"
            self.assertTrue(await phone.nothing_for(0.1), "a press that worked is not answered")

        await self.hotkey_fires_once(desktop, phone, window, written, engine=name)

        with self.subTest(engine=name, mode="as before"):
            self.assertEqual(ime.engine(), name)
            written = await asyncio.to_thread(prove, written)

        if name in OPEN_COMPOSITIONS:
            with self.subTest(engine=name, composition="open"):
                keys, shown, commits = OPEN_COMPOSITIONS[name]
                seen = len(window.lines)
                window.from_now()
                ime.type(keys)
                await asyncio.to_thread(window.wait_line, lambda l: l == "preedit " + json.dumps(shown))
                pressed = len(window.lines)
                await self.press(desktop, phone, "oc", "10 text abc 日本")
                if commits:
                    written += shown + "abc 日本"
                    await asyncio.to_thread(ibus_x11.wait_for, lambda: window.entry() == written)
                    self.assertTrue(await phone.nothing_for(0.1), "a press that worked is not answered")
                else:
                    msg = await phone.recv_kind("error")
                    self.assertEqual((msg["id"], msg["code"]), ("oc", "exec_error"))
                    self.assertEqual(msg["message"], f'text input: the input method "{name}" has a composition open '
                                     "in the focused window: finish it first; nothing was typed")
                    # The user finishes it; the engine took nothing of the press into it, and the window,
                    # having read the user's key, has read any key of ours sent before it.
                    ime.key(*commit)
                    written += shown
                    await asyncio.to_thread(ibus_x11.wait_for, lambda: window.entry() == written)
                    ours = [l for l in window.lines[pressed:] if l.startswith("press ") and not l.startswith("press Return ")]
                    self.assertEqual(ours, [], "no key of the press went out")
                self.assertEqual(window.entry(), written, window.lines[seen:])
            with self.subTest(engine=name, composition="the presses after it"):
                for n, (button, text) in enumerate([("oc", "abc 日本"), ("t1", TEXTS[1])]):
                    await phone.send_secure({"type": "button.press", "id": f"after{n}", "buttonId": button})
                    written += text
                    await asyncio.to_thread(ibus_x11.wait_for, lambda: window.entry() == written)
                    self.assertTrue(await phone.nothing_for(0.1), "a press that worked is not answered")

        with self.subTest(engine=name, clipboard="an image"):
            # The image is kept through the paste, in every form GTK offered it.
            holder = subprocess.Popen([sys.executable, "-c", HOLD_IMAGE], env=ime.env, stdout=subprocess.PIPE, text=True)
            self.addCleanup(holder.wait)
            self.addCleanup(holder.kill)
            self.assertEqual(holder.stdout.readline().strip(), "held")
            before = read_selections(ime.env)
            self.assertIn("image/png", [f[0] for f in before["CLIPBOARD"]])
            await self.press(desktop, phone, "img", "8 text 안녕")
            written += "안녕"
            await asyncio.to_thread(ibus_x11.wait_for, lambda: window.entry() == written)
            self.assertTrue(await phone.nothing_for(0.1), "a press that worked is not answered")
            self.assertEqual(read_selections(ime.env)["CLIPBOARD"], before["CLIPBOARD"])

    async def test_hangul_in_hangul_mode(self):
        await self.run_engine("hangul")

    async def test_anthy_in_hiragana_mode(self):
        await self.run_engine("anthy")

    async def test_mozc(self):
        await self.run_engine("mozc-jp")


if __name__ == "__main__":
    if lack := ibus_x11.missing():
        print(f"skipped: needs {lack}")
        sys.exit(77)
    unittest.main()
