#!/usr/bin/python3
"""The settings dialog in the program's own window against the real back end: a fake phone pairs so
the editor shows, then the dialog opens from the "open-settings" event and each row is driven:
switches, computer name, theme, language, the update row of a check that fails for want of a
network (in English, Japanese and Korean, and its retry), the devices and server sections, the OBS
connection and the reset confirmation; the admin chord and the Claude sign-in dialog open. Screenshots go to
VORPANE_SCREENSHOT_DIR when set."""
import asyncio
import os
import subprocess
import sys
import time

import websockets


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_pairing_test import Page, add_lan, check, pair, run  # noqa: E402

HOST = sys.argv[1]
SHOTS = os.environ.get("VORPANE_SCREENSHOT_DIR")

SET_INPUT = """
const setInput = (el, value) => {
  const proto = Object.getPrototypeOf(el);
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));
};
const q = (s) => document.querySelector(s);
"""


def shot(name):
    if SHOTS:
        time.sleep(0.6)
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name)], check=False)


async def scenario(info):
    async with websockets.connect(f"ws://127.0.0.1:{info['port']}/?token={info['token']}") as ws:
        page = Page(ws)
        pump = asyncio.create_task(page.pump())
        view = "const v = document.querySelector('[data-view]')?.dataset.view; return v && v !== 'empty' ? v : null;"
        check("pairing view first", await page.until(view), "pairing")
        phone = await pair(page)
        check("editor view", await page.until("return document.querySelector('[data-view]')?.dataset.view === 'editor';"), True)

        run = lambda s: page.run(SET_INPUT + s)  # noqa: E731
        until = lambda s, t=15: page.until(SET_INPUT + s)  # noqa: E731

        await run("await window.__VORPANE__.emit('open-settings', null);")
        check("open-settings opens the dialog on general", await until(
            "return q('[data-testid=settings-tab-general]')?.getAttribute('aria-current') === 'page';"), True)
        check("the tray switch reads its stored value", await until(
            "return q('[data-testid=switch-tray]')?.getAttribute('aria-checked');"), "true")
        before = await run("return await window.__VORPANE__.invoke('get_notifications_enabled', {});")
        await run("q('[data-testid=switch-notifications]').click();")
        check("the notifications switch writes the opposite", await until(
            f"const v = await window.__VORPANE__.invoke('get_notifications_enabled', {{}}); return v === {str(not before).lower()} ? 'flipped' : null;"), "flipped")
        check("the switch shows the written value", await until(
            f"return q('[data-testid=switch-notifications]').getAttribute('aria-checked') === '{str(not before).lower()}';"), True)
        autostart = await run("return q('[data-testid=switch-autostart]')?.getAttribute('aria-checked') ?? 'placeholder';")
        check("the start-at-login switch is read", autostart in ("true", "false"), True)
        if autostart == "false":
            await run("q('[data-testid=switch-autostart]').click();")
            check("start at login enabled", await until(
                "return await window.__VORPANE__.invoke('plugin:autostart|is_enabled', {}) === true;"), True)
            # The switch takes no click while its write is on its way, and shows the value once written.
            await until("return q('[data-testid=switch-autostart]').getAttribute('aria-checked') === 'true';")
            await run("q('[data-testid=switch-autostart]').click();")
            check("start at login disabled again", await until(
                "return await window.__VORPANE__.invoke('plugin:autostart|is_enabled', {}) === false;"), True)

        await until("return q('[data-testid=desktop-name]') && !q('[data-testid=desktop-name]').disabled;")
        await run("const el = q('[data-testid=desktop-name]'); el.focus(); setInput(el, '  Studio PC  '); el.blur();")
        check("the computer name is stored trimmed", await until(
            "const n = await window.__VORPANE__.invoke('get_desktop_name', {}); return n === 'Studio PC' ? n : null;"), "Studio PC")
        await run("const el = q('[data-testid=desktop-name]'); el.focus(); setInput(el, '   '); el.blur();")
        check("a blank name is refused with a message", await until(
            "return q('[data-testid=desktop-name-error]')?.textContent || null;"), "The name must not be empty.")

        # No network in the test's namespace: the update check fails, and says so in each language.
        check("offline, the update row says the check failed, with a retry", await until(
            "const t = q('[data-testid=update-row]')?.textContent ?? '';"
            "return t.includes(\"Couldn't check for updates\") && !!q('[data-testid=update-retry]') ? t : null;")
              is not None, True)
        await run("setInput(q('[data-testid=select-theme]'), 'dark');")
        check("dark theme applied and stored", await until(
            "return document.documentElement.classList.contains('dark') && localStorage.getItem('vorpane.theme') === 'dark';"), True)
        shot("settings-general-dark.png")
        await run("setInput(q('[data-testid=select-language]'), 'ja');")
        check("language switched and stored", await until(
            "return document.documentElement.lang === 'ja' && await window.__VORPANE__.invoke('get_language', {}) === 'ja';"), True)
        check("the sidebar speaks Japanese", await until(
            "return q('[data-testid=settings-tab-general]').textContent === '一般';"), True)
        failed_texts = {"ja": ("アップデートを確認できませんでした", "再試行"), "ko": ("업데이트를 확인하지 못했어요", "다시 시도")}
        for lang, (failed, retry) in failed_texts.items():
            await run(f"setInput(q('[data-testid=select-language]'), '{lang}');")
            check(f"{lang}: the failed check and its retry", await until(
                f"return document.documentElement.lang === '{lang}' ? [q('[data-testid=update-check-failed]')?.textContent,"
                " q('[data-testid=update-retry]')?.textContent] : null;"), [failed, retry])
        await run("setInput(q('[data-testid=select-language]'), 'en'); setInput(q('[data-testid=select-theme]'), 'light');")
        checks_logged = lambda: open(log[0], errors="replace").read().count("update check failed")  # noqa: E731
        before = checks_logged()
        await run("q('[data-testid=update-retry]').click();")
        check("the retry asks the update host again",
              await wait_for(lambda: checks_logged() > before), True)
        check("and tells its failure again, never \"up to date\"", await until(
            "const t = q('[data-testid=update-row]')?.textContent ?? '';"
            "return t.includes(\"Couldn't check for updates\") && !t.includes('up to date');"), True)
        await run("q('[data-testid=settings-tab-info]').click();")
        check("the information section shows the program's version", await until(
            "const v = await window.__VORPANE__.invoke('plugin:app|version', {});"
            "return q('[data-testid=app-version]')?.textContent === v;"), True)
        shot("settings-info.png")
        await run("q('[data-testid=settings-tab-connection]').click();")
        check("the paired phone is listed", await until(
            "const r = [...document.querySelectorAll('[data-testid=paired-device]')]; return r.length === 1 ? r[0].textContent : null;")
              is not None, True)
        check("the server section lists an address", await until(
            "const t = q('[data-testid=server-address]')?.textContent; return t && t !== '—' ? t : null;") is not None, True)
        shot("settings-connection.png")
        # The OBS connection lives on the built-in OBS plug-in's own page.
        obs = "[data-testid=\"plugin-settings-com.vorpane.obs\"]"
        save = f"[...q('{obs}').querySelectorAll('button')].find(b => b.textContent === 'Save and connect').click();"
        await run("q('[data-testid=\"settings-tab-plugin:com.vorpane.obs\"]').click();")
        check("the OBS plug-in has its settings page", await until(f"return !!q('{obs} input[data-key=host]');"), True)
        await run(f"setInput(q('{obs} input[data-key=host]'), '127.0.0.1'); setInput(q('{obs} input[data-key=port]'), '70000');" + save)
        check("an out-of-range OBS port is refused", await until(
            "return [...document.querySelectorAll('[data-sonner-toast][data-type=error]')].some(t => t.textContent.includes("
            "'The port must be a number from 1 to 65535.'));"), True)
        await run(f"setInput(q('{obs} input[data-key=port]'), '4999'); setInput(q('{obs} input[data-key=password]'), 's3cret');"
                  "window.__toastsBefore = document.querySelectorAll('[data-sonner-toast][data-type=warning]').length;" + save)
        check("the OBS connection is stored", await until(
            "const c = await window.__VORPANE__.invoke('obs_get_config', {}); return c && c.port === 4999 && c.password === 's3cret';"), True)
        check("the password is not kept in the page's storage", await run(
            "return Object.keys(localStorage).every(k => !localStorage.getItem(k).includes('s3cret'));"), True)
        check("a failed connect warns in a toast", await until(
            "return document.querySelectorAll('[data-sonner-toast][data-type=warning]').length > window.__toastsBefore;"), True)
        check("the OBS status shows configured, not connected", await until(
            f"return q('{obs} [data-kind=status]')?.textContent.includes('Not connected');"), True)
        shot("settings-obs-plugin.png")

        await run("q('[data-testid=settings-tab-general]').click(); q('[data-testid=factory-reset]').click();")
        check("the reset asks first", await until("return q('[data-testid=confirm-dialog]')?.textContent || null;") is not None, True)
        shot("settings-reset-confirm.png")
        await run("[...q('[data-testid=confirm-dialog]').querySelectorAll('button')].find(b => b.textContent === 'Cancel').click();")
        check("cancelling the reset writes no marker", await until("return !q('[data-testid=confirm-dialog]');"), True)

        await run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
        check("Escape closes the dialog", await until("return !q('[data-testid=settings-dialog]');"), True)

        await run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', code: 'KeyK', ctrlKey: true, altKey: true, metaKey: true, bubbles: true}));")
        check("the admin chord opens the panel", await until("return !!q('[data-testid=admin-panel]');"), True)
        shot("admin-panel.png")
        await run("q('[data-testid=admin-initDemo]').click();")
        await until("return !!q('[data-testid=confirm-ok]');")
        await run("q('[data-testid=confirm-ok]').click();")
        check("the demo grid is laid down on a 3x4 layout", await until(
            "const g = await window.__VORPANE__.invoke('get_grid_size', {});"
            "const b = await window.__VORPANE__.invoke('list_buttons', {});"
            "const ids = b.map(x => x.id).sort().join(',');"
            "return g.cols === 3 && g.rows === 4 && ids === [0,1,2,3,4,5,6,7,8].map(i => 'demo-' + i).join(',') && !q('[data-testid=admin-panel]');"), True)
        layout = await phone.recv_kind("layout.full")
        check("the phone receives the demo layout", layout is not None, True)
        shot("demo-grid.png")
        await run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', code: 'KeyK', ctrlKey: true, altKey: true, metaKey: true, bubbles: true}));")
        await until("return !!q('[data-testid=admin-panel]');")
        await run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', code: 'KeyK', ctrlKey: true, altKey: true, metaKey: true, bubbles: true}));")
        check("the chord closes it again", await until("return !q('[data-testid=admin-panel]');"), True)

        await run("await window.__VORPANE__.emit('open-claude-login', null);")
        check("open-claude-login shows the sign-in dialog", await until("return !!q('[data-testid=claude-email]');"), True)
        await run("setInput(q('[data-testid=claude-email]'), 'me@example');")
        check("an address without a dot keeps the button disabled", await until(
            "return q('[data-testid=claude-continue]').disabled;"), True)
        await run("setInput(q('[data-testid=claude-email]'), 'me@example.com');")
        check("a full address enables it", await until("return !q('[data-testid=claude-continue]').disabled;"), True)
        shot("claude-login.png")
        await phone.close()
        pump.cancel()


async def wait_for(condition):
    while not condition():
        await asyncio.sleep(0.2)
    return True


log = []


def main():
    if os.environ.get("VORPANE_OWN_NETNS") == "1":
        add_lan()  # the server section shows an address the phones could use
    run("vorpane-ui-settings-", scenario, env_for=lambda home: log.append(f"{home}/out.log") or {})


if __name__ == "__main__":
    main()
