"""What the input-method tests share around a framework peer (ibus_x11, fcitx5_x11, uim_x11): the text
field on X11 focused through the window manager, the user's mode proved by typing with it, a fake phone
logged in to the test server started with the framework's environment, and buttons written, pressed
and looked for in the field. A mixin of unittest.IsolatedAsyncioTestCase: everything it starts is
stopped by the test's cleanups."""

import asyncio
import threading
import time

import ibus_x11
from fake_phone import logged_in


def until(check, stop):
    """Waits for check() to give a true value, or for `stop` to be set; ctest's time-out is the limit."""
    while not stop.is_set():
        if check():
            return True
        time.sleep(0.05)
    return False


class ButtonPresses:
    def focused_field(self, peer, ime):
        """The peer's text field, given the focus."""
        window = peer.window(ime)
        self.addCleanup(window.close)
        ibus_x11.focus(ime, window)
        return window

    @staticmethod
    def prover(ime, window, proof, commit, committed):
        """A function that types `proof` and the keys `commit` as the user does and waits until the
        field holds what it held before (its argument) and `committed`, which it returns: the mode
        is as it should be and nothing was left uncommitted."""
        def prove(before):
            ime.type(proof)
            ime.key(*commit)
            ibus_x11.wait_for(lambda: window.entry() == before + committed)
            return before + committed

        return prove

    async def phone_for(self, ime):
        """The test server on the framework's display and bus, and a fake phone logged in to it."""
        return await logged_in(self, dict(ime.env, LINK_TEST_X11="1"))

    async def press(self, desktop, phone, button, line, press_id=None, command="button"):
        """Writes the button `button` with the server's `command` and its `line` ("9 hotkey ctrl+s"),
        and presses it."""
        self.assertEqual(desktop.cmd(f"{command} {button} {line}"), "ok")
        await phone.send_secure({"type": "button.press", "id": press_id or button, "buttonId": button})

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

    async def texts_arrive(self, desktop, phone, window, texts, written, **case):
        """Each text pressed as a text button arrives after what the field held, exactly and committed,
        and the press is not answered; returns what the field holds then."""
        for n, text in enumerate(texts):
            with self.subTest(**case, text=text):
                await self.press(desktop, phone, f"t{n}", f"{n + 1} text {text}", f"p{n}")
                written += text
                await self.arrives(phone, window, written, f"{text!r} pressed")
                self.assertTrue(await phone.nothing_for(0.1), "a press that worked is not answered")
        return written

    async def hotkey_fires_once(self, desktop, phone, window, written, **case):
        """Ctrl+S pressed as a hotkey button reaches the window once, with Ctrl, and types nothing."""
        with self.subTest(**case, hotkey="ctrl+s"):
            seen = len(ibus_x11.presses(window, "s"))
            await self.press(desktop, phone, "hk", "9 hotkey ctrl+s")
            await asyncio.to_thread(ibus_x11.wait_for, lambda: len(ibus_x11.presses(window, "s")) > seen)
            # The input method's GTK module hands a key it passed on back to the window, which sees it again.
            self.assertEqual(set(ibus_x11.presses(window, "s")[seen:]), {"press s ctrl"})
            self.assertEqual(window.entry(), written, "ctrl+s types nothing")
