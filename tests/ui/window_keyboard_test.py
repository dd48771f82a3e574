#!/usr/bin/python3
"""The keyboard in the program's own window (WebKitGTK) with real X keys and pointer, on a desktop set
to Japanese over an English locale (LANG=en_US.UTF-8 LANGUAGE=ja, as gettext programs read it): the
page is Japanese and tells the back end so; Escape from the settings (opened by a click and by the
tray's event), the Reset question, the pairing modal and the sign-in dialog leaves the focus on a
visible control; Ctrl+Z undoes typing in a text field and Ctrl+Shift+Z and Ctrl+Y redo it."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_pairing_test import check, focus_main_window, paired_window, run, xdotool  # noqa: E402

HELPERS = """
const q = (s) => document.querySelector(s);
const CONTROL = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';
const after = async () => {
  await new Promise((r) => setTimeout(r, 0));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
};
const focused = () => {
  const a = document.activeElement;
  if (!a || a === document.body || !a.matches(CONTROL) || a.getClientRects().length === 0) return 'body';
  return 'control';
};
const text = () => q('[data-key=text]').value;
"""


async def scenario(info):
    async with paired_window(info) as (page, _phone):
        run_ = lambda s: page.run(HELPERS + s)  # noqa: E731
        until = lambda s: page.until(HELPERS + s)  # noqa: E731
        win = await focus_main_window()

        check("navigator.languages start with the desktop's LANGUAGE", await run_("return navigator.languages[0];"), "ja")
        check("the page is Japanese", await run_("return document.documentElement.lang;"), "ja")
        check("its texts are Japanese", await run_("return q('.title-left .icon-button').title;"), "設定 (Ctrl+,)")

        async def click(selector):
            """A real pointer click in the middle of the element."""
            x, y = await until(f"q('{selector}')?.scrollIntoView({{block: 'center'}});"
                               f"const r = q('{selector}')?.getBoundingClientRect();"
                               "return r && r.width ? [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)] : null;")
            xdotool("mousemove", "--window", win, str(x), str(y))
            xdotool("click", "1")

        async def escape_from(what, dialog, expected="control"):
            await until(f"return !!q('{dialog}');")
            xdotool("key", "Escape")
            await until(f"return !q('{dialog}');")
            check(f"Escape from {what} leaves the focus on a visible control",
                  await run_("await after(); return focused();"), expected)

        # Opened by a click: WebKit gives the clicked button no focus.
        await click(".title-left .icon-button")
        await escape_from("the settings opened by a click", "[data-testid=settings-dialog]")
        # Opened as the tray's "Settings…" does.
        await run_("await window.__VORPANE__.emit('open-settings', null);")
        await until("return !!q('[data-testid=factory-reset]')?.getClientRects().length;")
        await click("[data-testid=factory-reset]")
        await escape_from("the Reset question", "[data-testid=confirm-dialog]")
        check("the focus stays in the settings", await run_(
            "return !!document.activeElement?.closest('[data-testid=settings-dialog]');"), True)
        await escape_from("the settings opened by the tray", "[data-testid=settings-dialog]")
        await run_("await window.__VORPANE__.emit('show-pairing-screen', null);")
        await escape_from("the pairing modal", ".pairing-dialog")
        await run_("await window.__VORPANE__.emit('open-claude-login', null);")
        await escape_from("the sign-in dialog", "[data-testid=claude-login]")

        # Ctrl+Z in a text field: a text button's field, typed with real keys.
        cell = await run_("return [...document.querySelectorAll('.grid-cell.is-empty')][0]?.dataset.testid ?? null;")
        await run_(f"q('[data-testid={cell}]').click();")
        await until("return !!q('[data-action=\"text\"]');")
        await run_("q('[data-action=\"text\"]').click();")
        await until("return document.activeElement === q('[data-key=text]');")
        xdotool("type", "--delay", "40", "hello")
        check("typed with real keys", await until("return text() === 'hello' ? 'hello' : null;"), "hello")
        for keys, want in (("ctrl+z", ""), ("ctrl+shift+z", "hello"), ("ctrl+z", ""), ("ctrl+y", "hello")):
            before = await run_("return text();")
            xdotool("key", keys)
            got = await until(f"return text() !== {before!r} ? [text()] : null;")
            check(f"{keys} in the text field", got[0], want)
        await run_("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")


def env_for(_home):
    return {"LANG": "en_US.UTF-8", "LANGUAGE": "ja", "LC_ALL": "", "LC_MESSAGES": ""}


if __name__ == "__main__":
    run("vorpane-ui-keyboard-", scenario, env_for=env_for)
