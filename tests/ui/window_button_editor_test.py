#!/usr/bin/python3
"""The button editor in the program's own window with a paired fake phone: an empty cell opens the
action picker, a picked media action is stored at once and reaches the phone, a label typed and the
editor closed before the save pause still reaches the phone, and a recorded hotkey is stored."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_pairing_test import check, free_cells, paired_window, run  # noqa: E402

HOST = sys.argv[1]
SHOTS = os.environ.get("VORPANE_SCREENSHOT_DIR")


def shot(name):
    if SHOTS:
        time.sleep(0.8)
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, f"{name}.png")], check=False)


async def layout_with(phone, pred):
    """The first button matching `pred` in the layouts the phone is pushed, however long they take."""
    while True:
        m = await phone.recv_kind("layout.full")
        hit = next((b for b in m["buttons"] if pred(b)), None)
        if hit:
            return hit


async def scenario(info):
    async with paired_window(info) as (page, phone):
        free, nxt = (await free_cells(page))[:2]
        await page.run(f"document.querySelector('[data-testid=cell-{free}]').click();")
        check("an empty cell opens the action picker", await page.until(
            "return !!document.querySelector('[data-testid=action-picker] [data-action=\"media:audio\"]');"), True)
        shot("1-picker")
        await page.run("document.querySelector('[data-action=\"media:audio\"]').click();")
        got = await layout_with(phone, lambda b: b["position"] == free)
        check("the picked media action reaches the phone", got and (got["actionType"], got["actionValue"], got["label"]),
              ("media", "volume_up", "Volume +"))
        shot("2-media-editor")

        # Relabel and close at once: the waiting save is written when the editor closes.
        await page.run(
            "const f = document.querySelector('[data-testid=label-field]');"
            "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, 'Louder');"
            "f.dispatchEvent(new Event('input', {bubbles: true}));"
            "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
        check("the editor closes", await page.until("return !document.querySelector('[data-testid=button-editor]');"), True)
        got = await layout_with(phone, lambda b: b["position"] == free and b["label"] == "Louder")
        check("a label typed just before closing reaches the phone", bool(got), True)

        # A hotkey through the recorder on the next free cell.
        await page.run(f"document.querySelector('[data-testid=cell-{nxt}]').click();")
        await page.until("return !!document.querySelector('[data-action=hotkey]');")
        await page.run("document.querySelector('[data-action=hotkey]').click();")
        await page.until("return !!document.querySelector('[data-testid=hotkey-recorder]');")
        await page.run("document.querySelector('[data-testid=hotkey-recorder]').focus();")
        # Recording shows at once; its key listener is in place from the frame after.
        await page.until("return !!document.querySelector('.hotkey-box.is-recording');")
        await page.run(
            "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
            "document.querySelector('[data-testid=hotkey-recorder]').dispatchEvent("
            "new KeyboardEvent('keydown', {code: 'KeyK', key: 'k', ctrlKey: true, shiftKey: true, bubbles: true}));")
        shot("3-hotkey")
        got = await layout_with(phone, lambda b: b["position"] == nxt)
        check("a recorded hotkey is stored and pushed", got and (got["actionType"], got["actionValue"]), ("hotkey", "ctrl+shift+k"))
        await page.run("document.querySelector('[data-testid=hotkey-recorder]')?.blur();")
        check("recording ends with the focus", await page.until(
            "return await window.__VORPANE__.invoke('list_buttons', {}).then(() => !document.querySelector('.hotkey-box.is-recording'));"), True)
        await phone.close()


def main():
    run("vorpane-ui-editor-", scenario)


if __name__ == "__main__":
    main()
