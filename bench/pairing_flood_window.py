#!/usr/bin/python3
"""Load driver: pairing requests from many addresses against the program's own window. A phone pairs
through the window (the editor then shows), then N addresses (127.x.y.z, default 2,000) each send one
`pair.request` with a device name of 60,000 characters, while the user opens the pairing dialog and
a phone pairs with the PIN it shows. Reports the window's processes' resident memory (the window
host and WebKit's processes) before and after, the toasts and PIN dialogs the page holds, and how long
the user's phone took to pair. Run as root in a network namespace of its own, on a test desktop:
  scripts/with-desktop tests/ui/in_own_netns.sh /usr/bin/python3 bench/pairing_flood_window.py \\
      <build>/tests/integration/vorpane_test_host [--addresses N]
(PYTHONPATH=tests/peers)."""

import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ui"))
import window_pairing_test as w  # noqa: E402  (its HOST is argv[1])

from fake_phone import Phone  # noqa: E402
from proc_tree import memory_mib  # noqa: E402

ADDRESSES = int(sys.argv[sys.argv.index("--addresses") + 1]) if "--addresses" in sys.argv else 2000
NAME = "n" * 60000
AT_ONCE = 64  # requests in flight together


def window_mib():
    """Resident MiB of the window's processes: the window host and WebKit's web and network processes."""
    total, names = 0, []
    for pid, (name, _) in w.descendants().items():
        if name.startswith("vorpane-window") or "WebKit" in name or "WebProces" in name or "NetworkPro" in name:
            try:
                total += memory_mib(pid)[0]
            except OSError:
                continue
            names.append(name)
    return total, sorted(names)


def source(i):
    return f"127.{10 + i // 62500}.{i // 250 % 250}.{1 + i % 250}"


async def ask(desktop, i):
    phone = Phone(desktop, source(i))
    try:
        await phone.connect()
        await phone.send({"type": "pair.request", "id": "p", "deviceName": NAME})
        await phone.recv()
        await phone.close()
        return True
    except Exception:
        return False


async def flood(desktop):
    sem = asyncio.Semaphore(AT_ONCE)

    async def one(i):
        async with sem:
            return await ask(desktop, i)

    return await asyncio.gather(*(one(i) for i in range(ADDRESSES)))


TOASTS = "return document.querySelectorAll('[data-sonner-toast]').length;"
DIGITS = ("const d = [...document.querySelectorAll('[data-testid=pin-dialog] .pin-digit')].map(e => e.textContent)"
          ".join(''); return d.length === 6 ? d : null;")


async def scenario(info):
    async with w.paired_window(info) as (page, phone):
        await phone.close()
        await asyncio.sleep(5)  # settled in the editor
        before, names = window_mib()
        print(f"window processes before: {before} MiB ({', '.join(names)})", flush=True)
        t0 = time.monotonic()
        flooding = asyncio.create_task(flood(w.WindowDesktop(page)))
        await asyncio.sleep(2)
        toasts_during = await page.run(TOASTS)
        # The user opens the pairing dialog from the devices button while the requests come in.
        await page.run("document.querySelector('[data-testid=devices-trigger]').click();")
        await page.until("return [...document.querySelectorAll('button')].some(b => /another device/i.test(b.textContent));")
        await page.run("[...document.querySelectorAll('button')].find(b => /another device/i.test(b.textContent)).click();")
        t_user = time.monotonic()
        digits = await page.until(DIGITS)
        user = Phone(w.WindowDesktop(page))
        ok = await user.handshake(digits, deviceName="Users phone")
        took = time.monotonic() - t_user
        print(f"user's phone: {ok.get('type')} {took:.2f} s after opening the pairing dialog", flush=True)
        sent = await flooding
        span = time.monotonic() - t0
        await asyncio.sleep(3)
        after, _ = window_mib()
        toasts = await page.run(TOASTS)
        texts = await page.run("return [...document.querySelectorAll('[data-sonner-toast]')].map(t => t.textContent);")
        print(f"{sum(sent)} of {ADDRESSES} requests acked in {span:.1f} s; toasts in the page: {toasts_during} "
              f"during, {toasts} after", flush=True)
        print(f"window processes after: {after} MiB ({after / before:.2f}x); toasts: {texts}", flush=True)
        w.check("the user's phone paired", ok.get("type"), "auth.ok")


if __name__ == "__main__":
    w.run("vorpane-pair-flood-", scenario)
