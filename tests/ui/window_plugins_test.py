#!/usr/bin/python3
"""Plug-ins in the program's own window with fake phones: a test plug-in dropped into the plug-in
folder is approved in the window, a phone's press of its button runs its onExecute in the page,
whose toast and popover reach the phone; a throwing onExecute gives every connected phone the
error toast naming the plug-in; switched off, a press reaches nothing. Screenshots go to
VORPANE_SCREENSHOT_DIR when set."""
import asyncio
import json
import os
import subprocess
import sys
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_phone import Phone  # noqa: E402
from window_pairing_test import Page, check, pair, run  # noqa: E402

HOST = sys.argv[1]
SHOTS = os.environ.get("VORPANE_SCREENSHOT_DIR")
PLUGIN_ID = "com.example.e2e"

ENTRY = """
const texts = { run: 'E2E run', fail: 'E2E fail', pressed: 'Pressed in the page' };
export default function register(ctx) {
  ctx.addI18nResources({ en: texts, ko: texts, ja: texts });
  const base = {
    category: 'automation', pickerIcon: { kind: 'phosphor', name: 'Lightning' }, defaultIcon: { kind: 'phosphor', name: 'Lightning' },
    parse: (t) => ({ v: t }), serialize: (s) => s.v ?? '', createDefault: () => ({ v: 'x' }),
    schema: () => [{ kind: 'text', key: 'v', label: 'run' }],
  };
  ctx.registerAction({ ...base, id: 'run', label: 'run', onExecute: async ({ state, host }) => {
    window.__e2eRuns = (window.__e2eRuns || 0) + 1;
    host.toast('pressed', { tone: 'success' });
    host.showPopover([{ label: 'Value', value: state.v, type: 'text' }]);
  } });
  ctx.registerAction({ ...base, id: 'fail', label: 'fail', onExecute: async () => { throw new Error('the service is down'); } });
  ctx.onReady(() => { window.__e2eReady = true; });
}
"""


def shot(name):
    if SHOTS:
        time.sleep(0.6)
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name)], check=False)


def drop_plugin(data_home):
    folder = os.path.join(data_home, "com.vorpane.desktop", "plugins", "e2e")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump({"id": PLUGIN_ID, "name": "E2E Probe", "version": "1.0.0", "vorpaneApi": "1", "entry": "index.js",
                   "httpHosts": ["api.example.com"]}, f)
    with open(os.path.join(folder, "index.js"), "w") as f:
        f.write(ENTRY)


async def next_of(phone, kind):
    """The next message of `kind`, waited for with no deadline of its own."""
    return await phone.recv_kind(kind)


async def scenario(info):
    async with websockets.connect(f"ws://127.0.0.1:{info['port']}/?token={info['token']}") as ws:
        page = Page(ws)
        pump = asyncio.create_task(page.pump())
        phone = await pair(page)
        check("the approval dialog asks for the dropped-in plug-in", await page.until(
            "return document.querySelector('[data-testid=plugin-approval] .approval-title')?.textContent;"),
            "플러그인을 추가할까요?")
        check("it shows the plug-in's id and hosts, not its actions: its code has not run yet", await page.run(
            "const t = document.querySelector('[data-testid=plugin-approval]').textContent;"
            "return [t.includes('com.example.e2e'), t.includes('api.example.com'), t.includes('E2E run'), window.__e2eReady ?? null];"),
            [True, True, False, None])
        shot("plugin-approval.png")
        await page.run("document.querySelector('[data-testid=approval-approve]').click();")
        check("approved, the plug-in is ready", await page.until("return window.__e2eReady === true;"), True)

        page_id = await page.run("return (await window.__VORPANE__.invoke('list_pages', {}))[0].id;")
        for bid, action, pos in (("e2e-run", "run", 4), ("e2e-fail", "fail", 5)):
            await page.run(f"""await window.__VORPANE__.invoke('upsert_button', {{ button: {{
                id: '{bid}', pageId: '{page_id}', position: {pos}, label: '{action}', icon: null,
                actionType: '{PLUGIN_ID}:{action}', actionValue: 'hello', showLabel: false }} }});""")
        await next_of(phone, "layout.full")

        await phone.send_secure({"type": "button.press", "id": "press-1", "buttonId": "e2e-run"})
        # The toast and the popover travel apart, so either may come first.
        got = await phone.recv_kinds(("toast", "popover"))
        toast, pop = got.get("toast"), got.get("popover")
        check("onExecute ran in the page", await page.until("return window.__e2eRuns === 1;"), True)
        check("its toast reaches the phone", (toast or {}).get("message"), "Pressed in the page")
        check("with its tone", (toast or {}).get("tone"), "success")
        check("its popover reaches the phone", ((pop or {}).get("buttonId"), [r.get("value") for r in (pop or {}).get("rows", [])]),
              ("e2e-run", ["hello"]))

        # The same phone connected again: the new session replaces the older one, and the error
        # toast of a press reaches it.
        other = Phone(phone.desktop)
        other.dh, other.keypair, other.pubkey = phone.dh, phone.keypair, phone.pubkey
        check("a new connection of the same phone is accepted", (await other.reconnect()).get("type"), "auth.ok")
        await other.noise()
        # Its session is up once it is sent the OBS state, as every new session is.
        await other.recv_kind("obs.update")
        await phone.close()
        phone = other
        await phone.send_secure({"type": "button.press", "id": "press-2", "buttonId": "e2e-fail"})
        t = await next_of(phone, "toast")
        check("the phone gets the error toast naming the plug-in",
              ((t or {}).get("message"), (t or {}).get("tone")), ("E2E Probe: the service is down", "error"))

        # Switched off: the next pass of the plug-in list unloads it, and a press reaches nothing. The
        # loader's log lines in the page say when each has happened.
        await page.run("window.__e2eLog = []; const info = console.info;"
                       "console.info = (...a) => { window.__e2eLog.push(String(a[0])); info.apply(console, a); };")
        await page.run(f"localStorage.setItem('plugin-enabled:{PLUGIN_ID}', 'false');")
        check("switched off, the plug-in is unloaded", await page.until(
            f"return window.__e2eLog.includes('[plugin] unloaded {PLUGIN_ID}');"), True)
        await phone.send_secure({"type": "button.press", "id": "press-3", "buttonId": "e2e-run"})
        check("the press reaches the page, which has nothing to run it with", await page.until(
            f"return window.__e2eLog.some((l) => l.startsWith('[plugin] dispatch: no loaded plugin \"{PLUGIN_ID}\"'));"),
            True)
        # A toast sent after the press comes after any the press would have caused.
        await page.run("await window.__VORPANE__.invoke('plugin_emit_toast',"
                       f" {{ message: 'after the press', tone: 'info', pluginId: '{PLUGIN_ID}' }});")
        quiet = await next_of(phone, "toast")
        check("switched off, the phone receives no toast", (quiet or {}).get("message"), "after the press")
        check("and onExecute did not run", await page.run("return window.__e2eRuns;"), 1)
        await phone.close()
        pump.cancel()


if __name__ == "__main__":
    run("vorpane-ui-plugins-", scenario, prepare=drop_plugin)
