"""Load driver for the paste way on X11: the time from a phone's press of a text button until a GTK
field has the whole text, where IBus Hangul composes (so the text is pasted: the selections kept,
the text offered, Shift+Insert, the window's fetch, the selections given back, with a GTK program's
rich text on the clipboard), beside the floor in the same run: the same text typed as keys into a
field without an input method, through a second test server that finds no IBus. Both are read on
the one clock of this process. Run under scripts/with-desktop with the link's test server built:
  LINK_TEST_SERVER=<build>/tests/integration/link_test_server PYTHONPATH=tests/peers \\
      /usr/bin/python3 bench/x11_paste_press_load.py [presses]"""

import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import types

import gnome_session
import ibus_x11
from fake_phone import Desktop, Phone

PRESSES = int(sys.argv[1]) if len(sys.argv) > 1 else 50
TEXT = "안녕"
PEER = os.path.join(os.path.dirname(ibus_x11.__file__), "selection_peer.py")
RICH = {"CLIPBOARD": [["text/html", "text/html", 8, "PGI+R3LDvMOfZTwvYj4="],
                      ["UTF8_STRING", "UTF8_STRING", 8, "R3LDvMOfZQ=="]]}


async def presses(phone, desktop, window, label):
    """Seconds from each press until the window's field holds the text once more."""
    assert desktop.cmd(f"button b 1 text {TEXT}") == "ok"
    took = []
    written = window.entry()
    for n in range(PRESSES + 1):
        written += TEXT
        sent = time.perf_counter()
        await phone.send_secure({"type": "button.press", "id": f"{label}{n}", "buttonId": "b"})
        await asyncio.to_thread(ibus_x11.wait_for, lambda: window.entry() == written)
        i = max(i for i, l in enumerate(window.lines) if l == "entry " + json.dumps(written))
        if n:  # the first press opens the X connections
            took.append(window.arrived[i] - sent)
    return took


async def connect(env):
    desktop = Desktop(env=dict(env, LINK_TEST_X11="1"))
    phone = Phone(desktop)
    await phone.login()
    await phone.recv_secure()
    return desktop, phone


def report(name, took):
    took = sorted(took)
    print(f"{name}: median {statistics.median(took) * 1000:.1f} ms, p90 {took[int(len(took) * 0.9)] * 1000:.1f} ms, "
          f"max {took[-1] * 1000:.1f} ms over {len(took)} presses")


async def main():
    if lack := ibus_x11.missing():
        print(f"skipped: needs {lack}")
        return
    ime = ibus_x11.Ime()
    closing = [ime.close]
    try:
        holding = os.path.join(ime.env["HOME"], "rich.json")
        with open(holding, "w") as f:
            json.dump(RICH, f)
        owner = subprocess.Popen([sys.executable, PEER, "hold", holding], env=ime.env, stdout=subprocess.PIPE, text=True)
        closing.append(lambda: gnome_session.stop([owner]))
        assert owner.stdout.readline().strip() == "held"

        # Typed as keys: no IBus to be found, GTK's own input method in the field.
        plain_env = dict(os.environ, GTK_IM_MODULE="gtk-im-context-simple", IBUS_ADDRESS="unix:path=/nonexistent",
                         NO_AT_BRIDGE="1", HOME=tempfile.mkdtemp(dir=ime.env["HOME"]))
        plain = gnome_session.Window(types.SimpleNamespace(env=plain_env), backend="x11", title="plain", entry=True)
        closing.append(plain.close)
        desktop, phone = await connect(plain_env)
        closing += [desktop.close]
        ibus_x11.focus(types.SimpleNamespace(env=plain_env), plain)
        keys = await presses(phone, desktop, plain, "k")
        await phone.close()
        assert not any(l.startswith("press Insert") for l in plain.lines), "the floor's text was pasted"

        window = ibus_x11.window(ime)
        closing.append(window.close)
        ibus_x11.focus(ime, window)
        ime.set_engine("hangul")
        ime.key("shift+space")
        desktop, phone = await connect(ime.env)
        closing += [desktop.close]
        pasted = await presses(phone, desktop, window, "p")
        await phone.close()
        assert any(l.startswith("press Insert") for l in window.lines), "the text was not pasted"

        report(f"pasted through the selections ({TEXT!r}, IBus Hangul)", pasted)
        report(f"floor: typed as keys ({TEXT!r}, no input method)", keys)
    finally:
        for close in reversed(closing):
            close()


if __name__ == "__main__":
    asyncio.run(main())
