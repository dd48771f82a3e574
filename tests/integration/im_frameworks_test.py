"""Text and hotkey buttons pressed on a fake phone reach a GTK text field on X11 whose input method
is fcitx5 or uim, switched to its own language as a Korean or Japanese user types: fcitx5 with
Hangul, fcitx5 with Anthy in Hiragana, uim with Anthy in Hiragana. Each text arrives exactly and
committed, a hotkey fires once, and the user's mode is as before afterwards (proved by typing with
it); under fcitx5 a press while the user's composition is open types after it, as a click elsewhere
commits it. The clipboard is left without an owner before the presses."""

import asyncio
import sys
import threading
import time
import unittest

import fcitx5_x11
import ibus_x11
import uim_x11
from fake_phone import Desktop, Phone

TEXTS = ["hello 123", "Grüße €", "日本語"]
# peer module, input method, the keys that switch it to its own language, keys that prove the mode
# and what they commit
SETUPS = {
    "fcitx5-hangul": (fcitx5_x11, "hangul", "ctrl+space", "rk", ("space",), "가 "),
    "fcitx5-anthy": (fcitx5_x11, "anthy", "ctrl+space", "ka", ("Return",), "か"),
    "uim-anthy": (uim_x11, "anthy-utf8", "shift+space", "ka", ("Return",), "か"),
}


def until(check, stop):
    """Waits for check() to give a true value, or for `stop` to be set; ctest's time-out is the limit."""
    while not stop.is_set():
        if check():
            return True
        time.sleep(0.05)
    return False


class ImFrameworks(unittest.IsolatedAsyncioTestCase):
    async def arrives(self, phone, window, expected, what):
        """Waits until the field holds `expected`; an error the phone is sent first fails the test."""
        stop = threading.Event()
        field = asyncio.ensure_future(asyncio.to_thread(until, lambda: window.entry() == expected, stop))
        error = asyncio.ensure_future(phone.recv_kind("error"))
        done, _ = await asyncio.wait({field, error}, return_when=asyncio.FIRST_COMPLETED)
        stop.set()
        await field
        if error in done:
            self.fail(f"{what}: {error.result()['message']!r}; the field holds {window.entry()!r}")
        error.cancel()
        await asyncio.gather(error, return_exceptions=True)

    def switch_mode(self, ime, mode_key):
        """Presses the mode key as the user does, until fcitx5 says its input method is on (uim
        cannot be asked: its proof is the typing that follows)."""
        if not hasattr(ime, "state"):
            ime.key(mode_key)
            return
        while ime.state() != "active":
            before = ime.state()
            ime.key(mode_key)
            ibus_x11.wait_for(lambda: ime.state() != before)

    async def run_setup(self, name):
        peer, im, mode_key, proof, commit, committed = SETUPS[name]
        ime = peer.Fcitx5(im) if peer is fcitx5_x11 else peer.Uim(im)
        self.addCleanup(ime.close)
        window = peer.window(ime)
        self.addCleanup(window.close)
        ibus_x11.focus(ime, window)
        await asyncio.to_thread(self.switch_mode, ime, mode_key)

        def prove(before):
            ime.type(proof)
            ime.key(*commit)
            ibus_x11.wait_for(lambda: window.entry() == before + committed)
            return before + committed

        written = await asyncio.to_thread(prove, "")

        desktop = Desktop(env=dict(ime.env, LINK_TEST_X11="1"))
        self.addCleanup(desktop.close)
        phone = Phone(desktop)
        await phone.login()
        self.addAsyncCleanup(phone.close)
        self.assertEqual((await phone.recv_secure())["type"], "obs.update")

        for n, text in enumerate(TEXTS):
            with self.subTest(setup=name, text=text):
                self.assertEqual(desktop.cmd(f"button t{n} {n + 1} text {text}"), "ok")
                await phone.send_secure({"type": "button.press", "id": f"p{n}", "buttonId": f"t{n}"})
                written += text
                await self.arrives(phone, window, written, f"{text!r} pressed")
                self.assertTrue(await phone.nothing_for(0.1), "a press that worked is not answered")

        with self.subTest(setup=name, hotkey="ctrl+s"):
            self.assertEqual(desktop.cmd("button hk 9 hotkey ctrl+s"), "ok")
            seen = len(ibus_x11.presses(window, "s"))
            await phone.send_secure({"type": "button.press", "id": "hk", "buttonId": "hk"})
            await asyncio.to_thread(ibus_x11.wait_for, lambda: len(ibus_x11.presses(window, "s")) > seen)
            self.assertEqual(set(ibus_x11.presses(window, "s")[seen:]), {"press s ctrl"})
            self.assertEqual(window.entry(), written, "ctrl+s types nothing")

        with self.subTest(setup=name, mode="as before"):
            if hasattr(ime, "state"):
                self.assertEqual((ime.state(), ime.current()), ("active", im))
            # Anything left uncommitted would be committed with the proof and show in the field.
            written = await asyncio.to_thread(prove, written)

        if peer is fcitx5_x11:
            with self.subTest(setup=name, composition="open"):
                # The user's composition is committed first, as a click elsewhere commits it.
                await asyncio.to_thread(ime.type, proof)
                self.assertEqual(desktop.cmd("button open 10 text abc"), "ok")
                await phone.send_secure({"type": "button.press", "id": "open", "buttonId": "open"})
                written += committed.strip() + "abc"
                await self.arrives(phone, window, written, "a press with a composition open")
                written = await asyncio.to_thread(prove, written)

    async def test_fcitx5_hangul(self):
        await self.run_setup("fcitx5-hangul")

    async def test_fcitx5_anthy_in_hiragana(self):
        await self.run_setup("fcitx5-anthy")

    async def test_uim_anthy_in_hiragana(self):
        await self.run_setup("uim-anthy")


if __name__ == "__main__":
    if lack := fcitx5_x11.missing() or uim_x11.missing():
        print(f"skipped: needs {lack}")
        sys.exit(77)
    unittest.main()
