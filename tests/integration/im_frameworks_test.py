"""Text and hotkey buttons pressed on a fake phone reach a GTK text field on X11 whose input method
is fcitx5 or uim, switched to its own language as a Korean or Japanese user types: fcitx5 with
Hangul, fcitx5 with Anthy in Hiragana, uim with Anthy in Hiragana. Each text arrives exactly and
committed, a hotkey fires once, and the user's mode is as before afterwards (proved by typing with
it); under fcitx5 a press while the user's composition is open types after it, as a click elsewhere
commits it. The clipboard is left without an owner before the presses."""

import asyncio
import sys
import unittest

import fcitx5_x11
import ibus_x11
import uim_x11
from im_buttons import ButtonPresses

TEXTS = ["hello 123", "Grüße €", "日本語"]
# peer module, input method, the keys that switch it to its own language, keys that prove the mode
# and what they commit
SETUPS = {
    "fcitx5-hangul": (fcitx5_x11, "hangul", "ctrl+space", "rk", ("space",), "가 "),
    "fcitx5-anthy": (fcitx5_x11, "anthy", "ctrl+space", "ka", ("Return",), "か"),
    "uim-anthy": (uim_x11, "anthy-utf8", "shift+space", "ka", ("Return",), "か"),
}


class ImFrameworks(ButtonPresses, unittest.IsolatedAsyncioTestCase):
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
        window = self.focused_field(peer, ime)
        await asyncio.to_thread(self.switch_mode, ime, mode_key)
        prove = self.prover(ime, window, proof, commit, committed)
        written = await asyncio.to_thread(prove, "")

        desktop, phone = await self.phone_for(ime)
        written = await self.texts_arrive(desktop, phone, window, TEXTS, written, setup=name)
        await self.hotkey_fires_once(desktop, phone, window, written, setup=name)

        with self.subTest(setup=name, mode="as before"):
            if hasattr(ime, "state"):
                self.assertEqual((ime.state(), ime.current()), ("active", im))
            # Anything left uncommitted would be committed with the proof and show in the field.
            written = await asyncio.to_thread(prove, written)

        if peer is fcitx5_x11:
            with self.subTest(setup=name, composition="open"):
                # The user's composition is committed first, as a click elsewhere commits it.
                await asyncio.to_thread(ime.type, proof)
                await self.press(desktop, phone, "open", "10 text abc")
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
