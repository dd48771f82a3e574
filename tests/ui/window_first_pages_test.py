#!/usr/bin/python3
"""The first editor shows every page of the default layout: ten first starts of the program, each
under a fresh HOME, each paired with a fake phone; the editor's page indicator reads "1/2" every
time (the default layout has two pages, the second made while the buttons are first listed)."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_pairing_test import check, failures, pair  # noqa: E402
from window_plugin_approval_test import one_life  # noqa: E402

STARTS = 10
INDICATOR = "return document.querySelector('[data-testid=page-indicator]')?.textContent ?? null;"


async def first_editor(page, seen):
    phone = await pair(page)
    # A page strip that missed the second page stays at "1/1" until the next start.
    shown = await page.until(f"const t = (() => {{ {INDICATOR} }})(); return t === '1/2' ? t : null;")
    shown = shown or await page.run(INDICATOR)
    stored = await page.run("return (await window.__VORPANE__.invoke('list_pages', {})).length;")
    seen.append((shown, stored))
    await phone.close()


def main():
    seen = []
    for n in range(STARTS):
        home = tempfile.mkdtemp(prefix="vorpane-ui-first-pages-")
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/.local/share", XDG_CONFIG_HOME=f"{home}/.config",
                   XDG_CACHE_HOME=f"{home}/.cache", NO_COLOR="1", VORPANE_TEST_BRIDGE_FILE=f"{home}/bridge.json")
        if not one_life(home, env, n + 1, first_editor, seen):
            break
    check(f"{STARTS} first starts show both pages of the stored layout", seen, [("1/2", 2)] * STARTS)
    print(f"{len(failures)} failed" if failures else "all passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
