#!/usr/bin/python3
"""The pairing view follows the network without a restart, in the program's own window inside a
network namespace of the test's own: started with loopback only it shows the no-LAN warning clear of
the logo and the first step; an Ethernet interface added afterwards brings the QR code (the time it
took is printed); the interface removed brings the warning back. Once a phone is paired, the pairing
dialog opened from the editor moves down clear of the warning."""
import asyncio
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_pairing_test import Page, add_lan, check, pair, run  # noqa: E402

import websockets  # noqa: E402

LAN_ADDRESS = "10.77.0.1"

WARNING = "[...document.querySelectorAll('[data-sonner-toast]')].find(t => t.textContent.includes('No LAN connection available'))"
QR = "document.querySelector('[data-testid=pair-qr]')"
PLACEHOLDER = "document.querySelector('[data-testid=pair-qr-placeholder]')"
OVERLAPS = """
const overlaps = (a, b) => { const r = a.getBoundingClientRect(), s = b.getBoundingClientRect();
  return r.left < s.right && s.left < r.right && r.top < s.bottom && s.top < r.bottom; };
"""


def ip(*args):
    subprocess.run(["ip", *args], check=True)


async def scenario(info):
    async with websockets.connect(f"ws://127.0.0.1:{info['port']}/?token={info['token']}") as ws:
        page = Page(ws)
        pump = asyncio.create_task(page.pump())
        view = "const v = document.querySelector('[data-view]')?.dataset.view; return v && v !== 'empty' ? v : null;"
        check("a fresh desktop shows the pairing view", await page.until(view), "pairing")
        check("without a LAN the view warns", await page.until(f"return !!{WARNING};"), True)
        check("and shows no QR code", await page.run(f"return !!{PLACEHOLDER} && !{QR};"), True)
        check("the warning takes the logo's place, clear of the first step", await page.until(
            OVERLAPS + f"const w = {WARNING}; const first = document.querySelector('.pair-step');"
            "return !!(w && first && !document.querySelector('.pairing-logo') && !overlaps(w, first));"), True)

        started = time.monotonic()
        add_lan(LAN_ADDRESS)
        shown = await page.until(f"return !!{QR};")
        print(f"     QR code shown {time.monotonic() - started:.2f} s after the interface came up")
        check("an interface added after start brings the QR code", shown, True)
        check("the warning goes", await page.until(f"return !{WARNING};"), True)
        addresses = await page.run("return (await window.__VORPANE__.invoke('server_info', {})).addresses;")
        check("the new address is offered", LAN_ADDRESS in (addresses or []), True)

        ip("link", "del", "eth0")
        check("the interface removed brings the warning back", await page.until(f"return !!{WARNING} && !!{PLACEHOLDER};"), True)

        # Paired, the pairing dialog opened from the editor puts the warning above it.
        phone = await pair(page)
        check("the pairing dialog opens from the devices list", await page.until(
            "if (document.querySelector('.pairing-dialog')) return true;"
            "const more = document.querySelector('[data-radix-popper-content-wrapper] button.secondary-button.wide');"
            "(more ?? document.querySelector('[data-testid=devices-trigger]'))?.click(); return false;"), True)
        check("its warning sits clear of the dialog", await page.until(
            OVERLAPS + f"const w = {WARNING}; const d = document.querySelector('.pairing-dialog');"
            "return !!(w && d && !overlaps(w, d));"), True)
        shot = os.environ.get("VORPANE_SCREENSHOT")
        if shot:
            await asyncio.sleep(1.5)
            subprocess.run(["import", "-window", "root", shot], check=False)
        await phone.close()
        pump.cancel()


def main():
    if os.environ.get("VORPANE_OWN_NETNS") != "1":
        print("skipped: adds and removes interfaces, so runs only in a network namespace of its own (as root)")
        sys.exit(77)
    run("vorpane-ui-network-", scenario)


if __name__ == "__main__":
    main()
