#!/usr/bin/python3
"""Two toasts at the top of the pairing view on a machine without avahi-daemon, in the program's own
window (WebKitGTK) inside a network namespace of the test's own, in English, Japanese and Korean:
the discovery warning and the lock-out notice of wrong PINs leave the QR code, its refresh button
and the links clear of them and of each other, and the settings opened over the view show their
tabs and first row clear of them."""
import asyncio
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_pairing_test import Page, add_lan, check, focus_main_window, run, xdotool  # noqa: E402

import websockets  # noqa: E402

HELPERS = """
const q = (s) => document.querySelector(s);
const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
const boxes = (s) => [...document.querySelectorAll(s)].filter((e) => e.getClientRects().length).map(box);
const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const toasts = () => [...document.querySelectorAll('[data-sonner-toast]')].filter((t) => t.dataset.removed !== 'true');
const hits = (as, bs) => as.some((a) => bs.some((b) => overlaps(a, b)));
// Still: every toast in, no transition or animation of a set length running, then a frame more.
const still = async (n) => {
  await document.fonts.ready;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return toasts().length === n && toasts().every((t) => t.dataset.mounted === 'true') &&
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity);
};
"""

AVAHI = "toasts().some((t) => t.textContent.includes('avahi-daemon'))"
LOCKED = {"title": "Too many wrong PINs", "body": "Pairing is paused for a minute: someone nearby may be guessing."}
LANGUAGES = ("en", "ja", "ko")


async def scenario(info):
    async with websockets.connect(f"ws://127.0.0.1:{info['port']}/?token={info['token']}") as ws:
        page = Page(ws)
        pump = asyncio.create_task(page.pump())
        run_ = lambda s: page.run(HELPERS + s)  # noqa: E731
        until = lambda s: page.until(HELPERS + s)  # noqa: E731
        await until("return q('[data-view]')?.dataset.view === 'pairing';")
        add_lan()
        await until("return !!q('[data-testid=pair-qr]');")
        server = await run_("return await window.__VORPANE__.invoke('server_info', {});")
        if not server.get("discoveryError"):
            print("skipped: mDNS announces here (avahi-daemon runs), so there is no discovery warning")
            raise SystemExit(77)
        await until(f"return {AVAHI};")
        win = await focus_main_window()
        # The second toast; the pointer rests on the toasts, as a reader's does, so that the notice
        # waits for the checks instead of going after its 30 s.
        await run_(f"await window.__VORPANE__.emit('pairing-locked', {LOCKED!r});")
        await until("return toasts().length === 2;")
        for x in (199, 200):
            xdotool("mousemove", "--window", win, str(x), "60")

        for lang in LANGUAGES:
            tag = f"{lang}:"
            await run_("await window.__VORPANE__.emit('open-settings', null);")
            await until("return !!q('[data-testid=select-language]');")
            await run_(f"const s = q('[data-testid=select-language]'); s.value = '{lang}';"
                       "s.dispatchEvent(new Event('change', { bubbles: true }));")
            await until(f"return document.documentElement.lang === '{lang}' && {AVAHI};")
            await until("return await still(2);")
            got = await run_("""
                const t = toasts().map(box);
                const tabs = ['general', 'connection', 'info'].map((k) => box(q(`[data-testid=settings-tab-${k}]`)));
                const row = boxes('[data-testid=settings-dialog] .set-row').slice(0, 1);
                const panel = box(q('[data-testid=settings-dialog]'));
                return { two: t.length, tabs: hits(t, tabs), row: row.length === 1 && hits(t, row),
                         inside: panel.top >= 0 && panel.bottom <= innerHeight };""")
            check(f"{tag} the settings' tabs and first row are clear of the two toasts",
                  got, {"two": 2, "tabs": False, "row": False, "inside": True})
            xdotool("key", "Escape")
            await until("return !q('[data-testid=settings-dialog]');")
            await until("return await still(2);")
            got = await run_("""
                const t = toasts().map(box);
                const qr = boxes('.qr-tile'), refresh = boxes('[data-testid=pin-refresh]');
                const links = boxes('.pair-links button'), install = boxes('.pair-step .inline-button');
                return { two: t.length, qr: qr.length === 1 && hits(t, qr), refresh: hits(t, refresh),
                         install: hits(t, install), links: hits(t, links),
                         qrOverLinks: hits(qr.concat(refresh), links),
                         qrInside: qr.length === 1 && qr[0].top >= 0 && qr[0].bottom <= innerHeight };""")
            check(f"{tag} the QR code, its refresh button, the links and the install button are clear of"
                  " the two toasts and of each other", got,
                  {"two": 2, "qr": False, "refresh": False, "install": False, "links": False,
                   "qrOverLinks": False, "qrInside": True})
            shot = os.environ.get("VORPANE_SCREENSHOT_DIR")
            if shot:
                subprocess.run(["import", "-window", win, f"{shot}/pairing-two-toasts-{lang}.png"], check=False)
        pump.cancel()


def main():
    if os.environ.get("VORPANE_OWN_NETNS") != "1":
        print("skipped: adds an interface, so runs only in a network namespace of its own (as root)")
        sys.exit(77)
    run("vorpane-ui-toasts-", scenario)


if __name__ == "__main__":
    main()
