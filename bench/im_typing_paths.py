"""Load driver for text presses into a GTK field on X11 whose input method is fcitx5 with Hangul on:
the time from a phone's press until the field holds the whole text, and whether it holds it exactly,
for the two ways the back end can take: keys typed while fcitx5 is paused (deactivated for the
press), and the text pasted whole (the way taken where an input method's state cannot be read; the
back end is told so by naming uim beside fcitx5 in its own variables). The floor in the same run: the
same presses with fcitx5 inactive, where keys pass as they are and nothing is paused. Run with the
link's test server built, under scripts/with-desktop:
  LINK_TEST_SERVER=<build>/tests/integration/link_test_server PYTHONPATH=tests/peers \\
      /usr/bin/python3 bench/im_typing_paths.py [presses]"""

import asyncio
import statistics
import sys
import time

import fcitx5_x11
import ibus_x11
from fake_phone import Desktop, Phone

PRESSES = int(sys.argv[1]) if len(sys.argv) > 1 else 20
TEXTS = ["hello 123", "Grüße €", "日本語", "The quick brown fox jumps over the lazy dog 0123456789"]
LATE = 5  # seconds after which a text that is not there counts as not exact
WAYS = {
    "floor (fcitx5 inactive, keys)": ("inactive", {}),
    "keys, fcitx5 paused": ("active", {}),
    "pasted whole": ("active", {"QT_IM_MODULE": "uim"}),
}


def switch(ime, state):
    while ime.state() != state:
        before = ime.state()
        ime.key("ctrl+space")
        ibus_x11.wait_for(lambda: ime.state() != before)


def typed(window, text):
    """When the field came to hold `text` exactly, or None when it holds something else a while."""
    deadline = time.monotonic() + LATE
    while window.entry() != text:
        try:
            window.wait_line(lambda l: l.startswith("entry "), max(0.01, deadline - time.monotonic()))
        except AssertionError:
            return None
    return window.arrived[max(i for i, l in enumerate(window.lines) if l.startswith("entry "))]


async def run_way(ime, window, state, extra):
    switch(ime, state)
    desktop = Desktop(env=dict(ime.env, LINK_TEST_X11="1", **extra))
    phone = Phone(desktop)
    try:
        await phone.login()
        await phone.recv_secure()
        results = {}
        for n, text in enumerate(TEXTS):
            assert desktop.cmd(f"button t{n} {n + 1} text {text}") == "ok"
            times, exact = [], 0
            for _ in range(PRESSES):
                window.mark()
                start = time.perf_counter()
                await phone.send_secure({"type": "button.press", "id": "p", "buttonId": f"t{n}"})
                arrived = await asyncio.to_thread(typed, window, text)
                if arrived is not None:
                    times.append(arrived - start)
                    exact += 1
                else:
                    print(f"  not exact: {window.entry()!r}", flush=True)
                # Empties the field for the next press (Ctrl+A, BackSpace) with fcitx5 as it was.
                ime.key("ctrl+a", "BackSpace")
                ibus_x11.wait_for(lambda: window.entry() == "")
            results[text] = (statistics.median(times or [0]) * 1000, max(times or [0]) * 1000, exact)
        return results
    finally:
        await phone.close()
        desktop.close()


async def main():
    if lack := fcitx5_x11.missing():
        print(f"skipped: needs {lack}")
        return
    ime = fcitx5_x11.Fcitx5("hangul")
    window = fcitx5_x11.window(ime, title="bench-window")
    try:
        ibus_x11.focus(ime, window)
        only = sys.argv[2:]  # ways to run, by the start of their names
        for way, (state, extra) in WAYS.items():
            if only and not any(way.startswith(o) for o in only):
                continue
            results = await run_way(ime, window, state, extra)
            print(way)
            for text, (median, worst, exact) in results.items():
                print(f"  {text!r:60} median {median:7.1f} ms  max {worst:7.1f} ms  exact {exact}/{PRESSES}")
    finally:
        window.close()
        ime.close()


if __name__ == "__main__":
    asyncio.run(main())
