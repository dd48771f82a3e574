#!/usr/bin/python3
"""The program's own window with a fake phone, where the back end takes part: on a wired LAN without an
mDNS responder the first view gives the discovery warning and the log says why; a phone's edit shows in
the editor, also in an editor open on that button, and an edit made there keeps the phone's value;
a URL button stored without a scheme, as the editor stores it, opens as https in the desktop's
default handler (a recording one of the test's own); a failed macro step is written to stderr; a
hotkey is recorded from the keyboard alone (real key presses through XTest: Tab into the recorder,
then the combination); the title bar's close button hides the window, and the program, its tray
icon and its phones stay."""
import asyncio
import json
import os
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import websockets  # noqa: E402

from window_pairing_test import Page, add_lan, check, paired_window, run, with_prelude  # noqa: E402

HOME = {}
SHOTS = os.environ.get("VORPANE_SCREENSHOT_DIR")

PRELUDE = """
const q = (s) => document.querySelector(s);
const setInput = (el, value) => {
  Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', {bubbles: true}));
};
const invoke = (c, a) => window.__VORPANE__.invoke(c, a || {});
"""


def prepare(data_home):
    """A wired LAN without an mDNS responder (no avahi-daemon in the test's namespace), and a default
    handler for web addresses and folders that only writes down what it is given."""
    add_lan()
    home = os.path.dirname(os.path.dirname(data_home))
    HOME["dir"] = home
    opener = os.path.join(home, "fake-open")
    with open(opener, "w") as f:
        f.write(f"#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '{home}/opened.log'; done\n")
    os.chmod(opener, stat.S_IRWXU)
    os.makedirs(os.path.join(data_home, "applications"), exist_ok=True)
    with open(os.path.join(data_home, "applications", "fake-open.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Fake Opener\nExec={opener} %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;\n")
    config = os.path.join(home, ".config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=fake-open.desktop\n"
                "x-scheme-handler/https=fake-open.desktop\ninode/directory=fake-open.desktop\n")


def opened():
    try:
        with open(os.path.join(HOME["dir"], "opened.log")) as f:
            return f.read().splitlines()
    except OSError:
        return []


def program_output():
    with open(os.path.join(HOME["dir"], "out.log"), errors="replace") as f:
        return f.read()


def tray_items():
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
                          "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
                          "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"],
                         capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else None


async def until(fn):
    """`fn`'s value once it is true: what never comes is a hang for ctest's time-out."""
    while not (v := fn()):
        await asyncio.sleep(0.1)
    return v


async def phone_edit_shows(page, phone, run_js, until_js):
    buttons = await run_js("return await invoke('list_buttons');")
    target = buttons[0]
    await run_js("await invoke('set_show_labels', {value: true});")
    # The editor open on the button the phone is about to change.
    await run_js(f"q('[data-testid=cell-{target['position']}]').click();")
    check("the editor opens on the button", await until_js(
        "return q('[data-testid=label-field]') ? q('[data-testid=label-field]').value : null;"), target["label"])
    changed = dict(target, label="From the phone")
    await phone.send_secure({"type": "layout.upsert", "id": "phone-edit", "button": changed})
    await phone.recv_kind("layout.full")
    cell = f"q('.carousel-slot:first-child [data-testid=cell-{target['position']}]')"
    shown = await until_js(f"const t = {cell}.textContent; return t.includes('From the phone') ? t : null;")
    check("the grid shows the phone's edit", bool(shown), True)
    if not shown:
        print("the cell shows:", await run_js(f"return {cell}.textContent;"))
    check("the open editor shows it too", await until_js(
        "return q('[data-testid=label-field]').value === 'From the phone';"), True)
    # An edit in the editor is based on the phone's version: only the icon changes.
    await run_js("q('[data-testid=label-field]').focus(); setInput(q('[data-testid=label-field]'), 'From the desk');")
    stored = await until_js(
        f"const b = (await invoke('list_buttons')).find((x) => x.id === {json.dumps(target['id'])});"
        "return b && b.label === 'From the desk' ? b : null;")
    check("the desk's edit is stored over the phone's version", stored and
          [stored["actionType"], stored["actionValue"]], [target["actionType"], target["actionValue"]])
    await run_js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")


async def presses(page, phone, run_js, until_js):
    page_id = (await run_js("return await invoke('list_pages');"))[0]["id"]
    for b in ({"id": "url-typed", "position": 4, "label": "Notes", "actionType": "url",
               "actionValue": "github.com/notifications"},
              {"id": "macro-bad", "position": 5, "label": "Macro", "actionType": "macro",
               "actionValue": json.dumps({"steps": [{"actionType": "image", "actionValue": ""},
                                                    {"actionType": "nope", "actionValue": "x"},
                                                    {"actionType": "image", "actionValue": ""}]})}):
        await run_js(f"await invoke('upsert_button', {{button: {json.dumps(dict(b, pageId=page_id, icon=None, showLabel=False))}}});")

    await phone.send_secure({"type": "button.press", "id": "press-url", "buttonId": "url-typed"})
    check("the address typed without a scheme opens as https",
          await until(lambda: "https://github.com/notifications" in opened()), True)
    await phone.send_secure({"type": "button.press", "id": "press-macro", "buttonId": "macro-bad"})
    line = "[macro] step 2 (nope) failed: unknown action type: nope"
    check("the failed macro step is written to stderr",
          await until(lambda: line in program_output().splitlines()), True)
    # A connection's requests are answered in turn: an error for either press comes before the
    # answer to a fetch sent after them.
    await phone.send_secure({"type": "layout.fetch", "id": "after-presses"})
    errors = []
    while not ((msg := await phone.recv_secure()).get("type") == "layout.full" and msg.get("id") == "after-presses"):
        if msg.get("type") == "error":
            errors.append(msg)
    check("both presses succeed", errors, [])
    for bid in ("url-typed", "macro-bad"):
        await run_js(f"await invoke('delete_button', {{id: '{bid}', pageId: {json.dumps(page_id)}}});")
    await run_js("await window.__VORPANE__.emit('buttons-changed');")


def keys(*names):
    """Real key presses into the program's window, as the X server delivers a keyboard's."""
    win = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Vorpane$"],
                         capture_output=True, text=True).stdout.split()
    if win:
        subprocess.run(["xdotool", "windowactivate", "--sync", win[0]], check=False)
    # Each caller waits for what its keys do.
    for n in names:
        subprocess.run(["xdotool", "key", "--delay", "80", n], check=True)


async def hotkey_from_keyboard(page, phone, run_js, until_js):
    buttons = await run_js("return await invoke('list_buttons');")
    used = {b["position"] for b in buttons}
    cell = next(p for p in range(6) if p not in used)
    await run_js(f"q('[data-testid=cell-{cell}]').click();")
    await until_js("return !!q('[data-action=hotkey]');")
    await run_js("q('[data-action=hotkey]').click();")
    check("the hotkey editor opens", await until_js("return !!q('[data-testid=hotkey-recorder]');"), True)
    await run_js("q('[data-testid=label-field]').focus();")
    keys("Tab")
    check("Tab moves into the recorder, which records", await until_js(
        "return document.activeElement === q('[data-testid=hotkey-recorder]') && "
        "q('[data-testid=hotkey-recorder]').classList.contains('is-recording');"), True)
    keys("ctrl+shift+k")
    stored = await until_js(
        f"return (await invoke('list_buttons')).find((b) => b.position === {cell} && b.actionType === 'hotkey') || null;")
    check("the combination pressed is stored", stored and stored["actionValue"], "ctrl+shift+k")
    await run_js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
    if stored:
        await run_js(f"await invoke('delete_button', {{id: {json.dumps(stored['id'])}, pageId: {json.dumps(stored['pageId'])}}});")


async def close_hides(page, phone, run_js, until_js):
    tray_before = tray_items()
    check("the window is shown", await run_js("return await invoke('plugin:window|is_visible');"), True)
    if SHOTS:
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, "close-before.png")], check=False)
    await run_js("q('.window-close').click();")
    check("the close button hides the window", await until_js(
        "return !(await invoke('plugin:window|is_visible'));"), True)
    check("its tray icon stays", tray_items(), tray_before)
    await phone.send_secure({"type": "layout.fetch", "id": "after-close"})
    answer = await phone.recv_kind("layout.full")
    while answer.get("id", "").startswith("push-"):  # layouts pushed after the edits above
        answer = await phone.recv_kind("layout.full")
    check("the phone is still served", answer.get("id"), "after-close")
    await run_js("await invoke('plugin:window|show');")
    check("the window comes back", await until_js("return await invoke('plugin:window|is_visible');"), True)


async def no_responder(info):
    """The first view says that discovery is not available, and the log says why."""
    async with websockets.connect(f"ws://127.0.0.1:{info['port']}/?token={info['token']}") as ws:
        page = Page(ws)
        pump = asyncio.create_task(page.pump())
        warning = await page.until(
            "const t = [...document.querySelectorAll('[data-sonner-toast]')].map(e => e.textContent).join('|');"
            "return t.includes('avahi-daemon') ? t : null;")
        check("without a responder the pairing view shows the discovery warning", bool(warning), True)
        check("and the log says the announcement failed",
              "WARN vorpane_desktop_lib: mDNS announcement failed" in program_output(), True)
        pump.cancel()


async def scenario(info):
    await no_responder(info)
    async with paired_window(info) as (page, phone):
        run_js, until_js = with_prelude(page, PRELUDE)
        await phone_edit_shows(page, phone, run_js, until_js)
        await presses(page, phone, run_js, until_js)
        await hotkey_from_keyboard(page, phone, run_js, until_js)
        await close_hides(page, phone, run_js, until_js)


def main():
    run("vorpane-ui-desktop-", scenario, prepare=prepare)


if __name__ == "__main__":
    main()
