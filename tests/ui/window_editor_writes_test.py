#!/usr/bin/python3
"""The button editor in the program's own window with a paired fake phone: opening and closing the
editor of every built-in kind (labels and icons the user chose, a folder with a dot in its name, a
right-click on a media button) writes nothing and sends the phone nothing; one edit writes once and
reaches the phone; a paste and a duplicate leave the editor on the filled cell.

Nothing sent is shown with a marker: after the editors are closed the label toggle is switched, and
the phone's next layout must be that switch's."""
import asyncio
import os
import sys

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_pairing_test import Page, check, pair, run  # noqa: E402
from window_button_editor_test import shot  # noqa: E402

# (position, action type, value, label, icon): what a user made of each kind.
BUTTONS = [
    (0, "media", "mute", "Quiet", "phosphor:Bell|blue"),
    (1, "url", "https://example.org", "Docs", "phosphor:Book|green"),
    (2, "openPath", "/home/u/Project.Files/", "Project", "phosphor:FolderSimple"),
    (3, "openPath", "/home/u/notes.txt", "My notes", "phosphor:Star|yellow"),
    (4, "launch", "/usr/share/applications/none.desktop", "Editor", "phosphor:Pencil"),
    (5, "text", "hello", "Greeting", "phosphor:ChatCircle"),
    (6, "hotkey", "ctrl+shift+k", "Kill line", "phosphor:Scissors|red"),
    (7, "media", "play", "Pause it", "phosphor:Pause"),
    # A folder stored without its closing "/" opens as a file, and still writes nothing.
    (10, "openPath", "/home/u/Old.Folder", "Old", "phosphor:FolderSimple"),
]
STORED = ("id", "position", "label", "icon", "actionType", "actionValue", "subLabel", "toggleIcon")


def stored(buttons):
    return sorted(tuple(b.get(k) for k in STORED) for b in buttons)


async def marker(page, phone, value):
    """Switches the label toggle and returns the first layout the phone gets after it."""
    await page.run(f"await window.__VORPANE__.invoke('set_show_labels', {{value: {str(value).lower()}}});")
    return await phone.recv_kind("layout.full")


async def drain(page, phone, value):
    """Reads pushes until the marker's."""
    await page.run(f"await window.__VORPANE__.invoke('set_show_labels', {{value: {str(value).lower()}}});")
    while True:
        m = await phone.recv_kind("layout.full")
        if bool(m.get("showLabels")) == value:
            return


def open_cell(p, how="click"):
    if how == "right":
        return (f"const c = document.querySelector('[data-testid=cell-{p}]');"
                "c.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 10, clientY: 10}));")
    return f"document.querySelector('[data-testid=cell-{p}]').click();"


# Counts the lookups the open editor has answered: its preview's spinner goes as the answer shows.
WATCH_LOOKUPS = (
    "window.__lookups = 0;"
    "new MutationObserver((ms) => { for (const m of ms) for (const n of m.removedNodes)"
    " if (n.nodeType === 1 && (n.matches('.spinner') || n.querySelector('.spinner'))"
    " && m.target.closest('[data-testid=button-editor]')) window.__lookups++; })"
    ".observe(document.body, {childList: true, subtree: true});")
ESCAPE = "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"


async def scenario(info):
    async with websockets.connect(f"ws://127.0.0.1:{info['port']}/?token={info['token']}") as ws:
        page = Page(ws)
        pump = asyncio.create_task(page.pump())
        phone = await pair(page)
        await page.run("await window.__VORPANE__.invoke('set_grid_size', {cols: 3, rows: 4});"
                       "await window.__VORPANE__.emit('buttons-changed');")
        # The last cell of a 3 x 4 page is there (the carousel holds every page's cells).
        await page.until("return !!document.querySelector('[data-testid=cell-11]');")
        page_id = await page.run("return (await window.__VORPANE__.invoke('list_pages', {}))[0].id;")
        for b in await page.run("return await window.__VORPANE__.invoke('list_buttons', {});"):
            await page.run(f"await window.__VORPANE__.invoke('delete_button', {{id: '{b['id']}', pageId: '{b['pageId']}'}});")
        for pos, kind, value, label, icon in BUTTONS:
            await page.run(
                "await window.__VORPANE__.invoke('upsert_button', {button: {"
                f"id: 'u{pos}', pageId: '{page_id}', position: {pos}, label: {label!r}, icon: {icon!r},"
                f"actionType: {kind!r}, actionValue: {value!r}, showLabel: false}}}});")
        await page.run("await window.__VORPANE__.emit('buttons-changed');")
        check("the grid shows the user's buttons", await page.until(
            f"return document.querySelectorAll('.grid-cell.has-button').length === {len(BUTTONS)};"), True)
        await drain(page, phone, True)
        before = stored(await page.run("return await window.__VORPANE__.invoke('list_buttons', {});"))

        # Open and close every editor, each after its own lookups (the address's page) have answered.
        await page.run(WATCH_LOOKUPS)
        for pos, kind, *_ in BUTTONS:
            lookups = await page.run("return window.__lookups;")
            await page.run(open_cell(pos))
            check(f"cell {pos} opens the editor of its {kind} button", await page.until(
                "return document.querySelector('[data-testid=button-editor]')?.dataset.action ?? null;") is not None, True)
            if kind == "url":
                await page.until(f"return window.__lookups > {lookups};")
            await page.run(ESCAPE)
            await page.until("return !document.querySelector('[data-testid=button-editor]');")
        await page.run(open_cell(0, "right"))
        await page.until("return !!document.querySelector('.context-menu');")
        await page.run(ESCAPE)
        await page.run(ESCAPE)
        await page.until("return !document.querySelector('.context-menu') && !document.querySelector('[data-testid=button-editor]');")
        shot("writes-1-closed")
        await page.run(open_cell(2))
        check("the folder with a dot opens as a folder", await page.until(
            "return document.querySelector('[data-testid=button-editor]')?.dataset.action;"), "openFolder")
        await page.run(ESCAPE)
        await page.until("return !document.querySelector('[data-testid=button-editor]');")

        after = stored(await page.run("return await window.__VORPANE__.invoke('list_buttons', {});"))
        check("opening and closing the editors stored nothing", after, before)
        # Read while the labels show: the marker hides them, and the window follows it at once.
        faces = await page.run("return [...document.querySelectorAll('.grid-cell.has-button')].map(c => c.getAttribute('aria-label') ?? c.textContent);")
        check("the faces keep the user's labels", all(any(b[3] in f for f in faces) for b in BUTTONS), True)
        first = await marker(page, phone, False)
        check("and the phone was sent nothing before the marker",
              (bool(first.get("showLabels")), stored(first["buttons"])), (False, before))

        # One edit: the label of the media button, typed and closed at once.
        await page.run(open_cell(0))
        await page.until("return !!document.querySelector('[data-testid=label-field]');")
        await page.run(
            "const f = document.querySelector('[data-testid=label-field]');"
            "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, 'Quieter');"
            "f.dispatchEvent(new Event('input', {bubbles: true}));" + ESCAPE)
        got = await phone.recv_kind("layout.full")
        edited = next((b for b in got["buttons"] if b["id"] == "u0"), None)
        check("the edit reaches the phone", edited and (edited["label"], edited["actionValue"], edited["icon"]),
              ("Quieter", "mute", "phosphor:Bell|blue"))
        check("and is written once", bool((await marker(page, phone, True)).get("showLabels")), True)

        # Paste and duplicate: the editor opens on the filled cell, not the picker of the empty one.
        # The text editor takes the focus into its field; the grid's keys wait until it leaves.
        await page.run(open_cell(5))
        await page.until("return document.activeElement?.closest('.cell-editor') && document.activeElement.tagName === 'TEXTAREA';")
        await page.run("document.activeElement.blur();"
                       "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'c', ctrlKey: true, bubbles: true}));"
                       "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowDown', bubbles: true}));")
        check("the empty cell below opens the picker dialog", await page.until(
            "return document.querySelector('[data-testid=cell-8]')?.classList.contains('is-selected')"
            " && !!document.querySelector('[data-testid=action-picker-dialog]');"), True)
        await page.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'v', ctrlKey: true, bubbles: true}));")
        check("after a paste the editor shows the pasted button", await page.until(
            "return document.querySelector('[data-testid=cell-8]')?.classList.contains('has-button')"
            " && document.querySelector('[data-testid=button-editor]')?.dataset.action === 'text'"
            " && !document.querySelector('[data-testid=action-picker-dialog]');"), True)
        shot("writes-2-pasted")
        await page.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'd', ctrlKey: true, bubbles: true}));")
        check("after a duplicate the editor shows the copy", await page.until(
            "return document.querySelector('[data-testid=cell-9]')?.classList.contains('is-selected')"
            " && document.querySelector('[data-testid=cell-9]')?.classList.contains('has-button')"
            " && document.querySelector('[data-testid=button-editor]')?.dataset.action === 'text'"
            " && !document.querySelector('[data-testid=action-picker-dialog]');"), True)
        await phone.close()
        pump.cancel()


def main():
    run("vorpane-ui-writes-", scenario)


if __name__ == "__main__":
    main()
