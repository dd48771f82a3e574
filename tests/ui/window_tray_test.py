#!/usr/bin/python3
"""Closing the program's window, on a session bus of the test's own:

- with no tray host (no StatusNotifierWatcher, or one where no host has registered), the × button
  quits the program, since nothing would bring a hidden window back; on GNOME the window says once
  how to get the icon;
- with a watcher and a host registered with it, the tray's "Settings…" opens the settings at once
  on the pairing view, and the × button hides the window and the program runs on behind its icon."""
import asyncio
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers"))
from window_keyring_test import Program, Session, run_scenario  # noqa: E402
from window_pairing_test import check  # noqa: E402
from tray_items import gdbus, item_of, item_property  # noqa: E402

PEERS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers")
VIEW = "const v = document.querySelector('[data-view]')?.dataset.view; return v && v !== 'empty' ? v : null;"
TOASTS = "return [...document.querySelectorAll('[data-sonner-toast]')].map(e => e.textContent).join('|');"
GNOME = {"XDG_CURRENT_DESKTOP": "ubuntu:GNOME"}
# What the title bar's × and the window manager's close do (the pairing view draws no title bar).
CLOSE = "void window.__VORPANE__.invoke('plugin:window|close', {}).catch(() => {});"


async def close_window(program):
    page = await program.page()
    check("the window shows its view", await page.until(VIEW), "pairing")
    await page.run(CLOSE)
    return page


async def exit_code_after_close(page, program):
    """Closes the window; the exit code of the program, which may end before the page answers. One
    that runs on is a hang for ctest's time-out."""
    closing = asyncio.get_running_loop().create_task(page.run(CLOSE))
    try:
        return await asyncio.to_thread(program.proc.wait)
    finally:
        closing.cancel()


async def tray_settings(program, session):
    """Clicks the tray menu's "Settings…" as a panel does, on the pairing view: the dialog is there at once."""
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = session.address  # for gdbus
    page = await program.page()
    check("the window shows its view", await page.until(VIEW), "pairing")
    while not (bus := item_of(program.proc.pid)):
        await asyncio.sleep(0.1)
    menu = item_property(bus, "Menu")
    layout = gdbus("--dest", bus, "--object-path", menu, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1",
                   "[]")
    items = {label: i for i, label in re.findall(r"\((\d+), \{[^}]*?'label': <'([^']*)'>", layout)}
    gdbus("--dest", bus, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event", items["Settings\u2026"],
          "clicked", "<0>", "0")
    check("the tray's Settings opens the settings on the pairing view", await page.until(
        "return !!document.querySelector('[data-testid=settings-dialog]') && "
        "document.querySelector('[data-view]').dataset.view;"), "pairing")
    await page.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
    check("and closes", await page.until("return !document.querySelector('[data-testid=settings-dialog]');"), True)
    return page


async def no_host(session, home, watcher):
    program = Program(session, home, GNOME)
    page = await program.page()
    check("the window shows its view", await page.until(VIEW), "pairing")
    hint = await page.until(f"const t = (() => {{ {TOASTS} }})(); return t.includes('Ubuntu AppIndicators') ? t : null;")
    check(f"on GNOME the window says how to get the icon ({watcher})", bool(hint), True)
    await page.run("[...document.querySelectorAll('[data-sonner-toast] button')]"
                   ".find(b => b.textContent === 'Got it')?.click();")
    check("the hint can be dismissed", await page.until(
        f"const t = (() => {{ {TOASTS} }})(); return !t.includes('Ubuntu AppIndicators');"), True)
    check(f"× quits the program ({watcher})", await exit_code_after_close(page, program), 0)
    program.stop()

    # Once: the next start says nothing, and × quits again.
    program = Program(session, home, GNOME)
    page = await program.page()
    check("the window shows its view again", await page.until(VIEW), "pairing")
    # The page keeps that the hint was said, and says it only where that is not kept (trayHint.test.ts).
    check("the hint is kept as said", await page.run("return localStorage.getItem('vorpane.trayHintShown');"), "1")
    check("the hint is not said again", "Ubuntu AppIndicators" in await page.run(TOASTS), False)
    check("× quits again", await exit_code_after_close(page, program), 0)
    program.stop()


async def scenario():
    root = tempfile.mkdtemp(prefix="vorpane-tray-bus-")
    session = Session(root)
    try:
        await no_host(session, tempfile.mkdtemp(prefix="vorpane-tray-none-"), "no watcher")
        watcher = subprocess.Popen(["status-notifier-watcher"], env=session.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        session.procs.append(watcher)
        await no_host(session, tempfile.mkdtemp(prefix="vorpane-tray-hostless-"), "a watcher without a host")

        host = subprocess.Popen(["/usr/bin/python3", os.path.join(PEERS, "tray_host.py")], env=session.env)
        session.procs.append(host)
        home = tempfile.mkdtemp(prefix="vorpane-tray-hosted-")
        program = Program(session, home, GNOME)
        try:
            await tray_settings(program, session)
            page = await close_window(program)
            check("with a host, × hides the window", await page.until(
                "return !(await window.__VORPANE__.invoke('plugin:window|is_visible', {}));"), True)
            # Still answering once the close is done: it did not quit on it.
            await page.run("await window.__VORPANE__.invoke('plugin:window|is_visible', {});")
            check("and the program runs on", program.proc.poll(), None)
            check("no hint where the icon is drawn", "Ubuntu AppIndicators" in await page.run(TOASTS), False)
        finally:
            program.stop()
    finally:
        session.close()


if __name__ == "__main__":
    run_scenario(scenario, ("dbus-daemon", "status-notifier-watcher"))
