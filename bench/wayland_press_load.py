"""Load driver for key presses on GNOME's compositor: the time from a phone's press of a one-key text
button until a native Wayland window gets the key (through the back end, the desktop portal's
keyboard and the compositor), for presses after the first one, beside the compositor's own floor in
the same run: the same key injected straight through the compositor's remote desktop
(org.gnome.Mutter.RemoteDesktop), timed to the same window. Both are read on the one clock of this
process. Run with the link's test server built:
  LINK_TEST_SERVER=<build>/tests/integration/link_test_server PYTHONPATH=tests/peers \\
      /usr/bin/python3 bench/wayland_press_load.py [presses]"""

import asyncio
import os
import statistics
import sys
import time

import gnome_session
from fake_phone import Desktop, Phone

PRESSES = int(sys.argv[1]) if len(sys.argv) > 1 else 200
Shift_L, Alt_L, space, x = 0xffe1, 0xffe9, 0x20, 0x78


def wait_press(window, since):
    """When the window read its next "press x" line after `since` lines."""
    window.wait_line(lambda l: l.startswith("press x"), 10)
    i = next(i for i in range(since, len(window.lines)) if window.lines[i].startswith("press x"))
    return window.arrived[i]


async def main():
    if lack := gnome_session.missing():
        print(f"skipped: needs {lack}")
        return
    session = gnome_session.Session()
    keys = gnome_session.Keys(session)
    window = gnome_session.Window(session)
    desktop = Desktop(env=dict(session.env, LINK_TEST_SERVER=os.environ["LINK_TEST_SERVER"],
                               LINK_TEST_DESKTOP_KEYS="1"))
    try:
        keys.combo(Shift_L)
        window.wait_line(lambda l: l == "focus in")
        phone = Phone(desktop)
        await phone.login()
        await phone.recv_secure()
        assert desktop.cmd("button bx 1 text x") == "ok"
        # The first press asks: the dialog is answered on the test's keyboard.
        await phone.send_secure({"type": "button.press", "id": "first", "buttonId": "bx"})
        await asyncio.to_thread(window.wait_line, lambda l: l == "focus out")
        await asyncio.to_thread(session.dialog_has_keyboard)
        keys.combo(space)
        while True:
            keys.combo(Alt_L, ord("s"))
            try:
                await asyncio.to_thread(window.wait_line, lambda l: l == "focus in", 0.2)
                break
            except AssertionError:
                pass
        await asyncio.to_thread(window.wait_line, lambda l: l.startswith("release x"))

        lat, floor = [], []
        for i in range(PRESSES):
            window.mark()
            t0 = time.perf_counter()
            await phone.send_secure({"type": "button.press", "id": f"p{i}", "buttonId": "bx"})
            lat.append((await asyncio.to_thread(wait_press, window, 0) - t0) * 1000)
            await asyncio.to_thread(window.wait_line, lambda l: l.startswith("release x"))
            window.mark()
            t0 = time.perf_counter()
            keys.combo(x)
            floor.append((await asyncio.to_thread(wait_press, window, 0) - t0) * 1000)
            await asyncio.to_thread(window.wait_line, lambda l: l.startswith("release x"))
        q, f = statistics.quantiles(lat, n=100), statistics.quantiles(floor, n=100)
        print(f"later press -> key in a native Wayland window ({len(lat)} presses): "
              f"p50 {q[49]:.2f} ms, p99 {q[98]:.2f} ms; floor (the key injected through the compositor): "
              f"p50 {f[49]:.2f} ms, p99 {f[98]:.2f} ms; over the floor: p50 {q[49] - f[49]:.2f} ms, "
              f"p99 {q[98] - f[98]:.2f} ms")
        await phone.close()
    finally:
        desktop.close()
        window.close()
        keys.close()
        session.close()


if __name__ == "__main__":
    asyncio.run(main())
