"""A text button pressed on a fake phone types into a focused window on the test's X display."""

import asyncio
import os
import re
import shutil
import subprocess
import threading
import unittest

from fake_phone import Desktop, Phone

KEYSYM = re.compile(r"\(keysym 0x[0-9a-f]+, ([^)]+)\)")
MODIFIERS = {"Shift_L", "Shift_R", "Control_L", "Control_R", "Alt_L", "Alt_R", "Super_L", "Super_R",
             "ISO_Level3_Shift", "Caps_Lock", "Num_Lock"}


class Recorder:
    """xev in its own window: the names of the keys pressed while it has the focus."""

    def __init__(self):
        self.proc = subprocess.Popen(["xev", "-event", "keyboard", "-name", "typing-target"],
                                     stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.window = None
        first = self.proc.stdout.readline()
        m = re.search(r"Outer window is (0x[0-9a-f]+)", first)
        if m:
            self.window = m.group(1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def pressed(self):
        names, in_press = [], False
        for line in list(self.lines):
            if line.startswith("KeyPress"):
                in_press = True
            elif line.startswith("KeyRelease"):
                in_press = False
            elif in_press and (m := KEYSYM.search(line)):
                if m.group(1) not in MODIFIERS:
                    names.append(m.group(1))
                in_press = False
        return names

    def close(self):
        self.proc.kill()
        self.proc.wait()


@unittest.skipUnless(os.environ.get("DISPLAY") and shutil.which("xev") and shutil.which("xdotool"),
                     "needs an X display with xev and xdotool (run under scripts/with-desktop)")
class TypingTest(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.recorder = Recorder()

    def tearDown(self):
        self.recorder.close()
        self.desktop.close()

    async def test_text_button_types_into_the_focused_window(self):
        self.assertIsNotNone(self.recorder.window)
        subprocess.run(["xdotool", "windowactivate", "--sync", self.recorder.window], check=False)
        subprocess.run(["xdotool", "windowfocus", "--sync", self.recorder.window], check=True)
        self.assertTrue(self.desktop.cmd("text_button Hé 1!").startswith("ok"))

        phone = Phone(self.desktop)
        await phone.login()
        self.assertEqual((await phone.recv_secure())["type"], "obs.update")
        await phone.send_secure({"type": "button.press", "id": "t1", "buttonId": "btn-text"})
        self.assertTrue(await phone.nothing_for(0.3), "a press that worked is not answered")

        want = ["H", "eacute", "space", "1", "exclam"]
        # Until as many keys came as were typed; too few is a hang for ctest's time-out.
        while len(self.recorder.pressed()) < len(want):
            await asyncio.sleep(0.05)
        self.assertEqual(self.recorder.pressed(), want)


if __name__ == "__main__":
    unittest.main()
