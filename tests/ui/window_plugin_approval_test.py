#!/usr/bin/python3
"""Plug-in approval in the program's own window, with a fake phone: no code of a plug-in runs before
"추가" (its top-level code leaves a mark in the page's storage), neither for a folder there before
the start, asked on the pairing view, nor for one dropped in while the program runs; a later plug-in
is answered and loads while the first still waits; after "취소" the first never runs, also not at
the next start. A folder of another name claiming the OBS plug-in's id is not listed, not loaded and
shown as a failed card, while the real OBS plug-in loads as built-in. A plug-in whose registration
fails shows at once as a failed card with its reason and a toast, is tried again on the five-second
passes with its files unchanged, logged once a minute; a loaded plug-in's card lists its actions."""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_pairing_test import Page, check, failures, pair  # noqa: E402

HOST = sys.argv[1]
SHOTS = os.environ.get("VORPANE_SCREENSHOT_DIR")


def entry(name, gate=False):
    """A plug-in whose top-level code marks the page's storage; with `gate`, its registration fails
    until the page's window.__e2eGate is set, counting its tries."""
    guard = ("window.__e2eTries = (window.__e2eTries || 0) + 1;"
             "if (!window.__e2eGate) throw new Error('not ready yet');") if gate else ""
    return f"""
localStorage.setItem('e2e-ran:{name}', String(Date.now()));
export default function register(ctx) {{
  {guard}
  ctx.addI18nResources({{ en: {{ run: 'Run {name}' }}, ko: {{ run: 'Run {name}' }}, ja: {{ run: 'Run {name}' }} }});
  ctx.registerAction({{
    id: 'run', category: 'automation', label: 'run', pickerIcon: {{ kind: 'phosphor', name: 'Lightning' }},
    parse: (t) => ({{ v: t }}), serialize: (s) => s.v ?? '', createDefault: () => ({{ v: '' }}),
    schema: () => [{{ kind: 'text', key: 'v', label: 'run' }}],
  }});
  ctx.onReady(() => {{ window.__e2eReady = [...(window.__e2eReady || []), '{name}']; }});
}}
"""


def drop(plugins, folder, manifest, code):
    """Writes the entry first and the manifest last, as a copy that lands whole."""
    os.makedirs(os.path.join(plugins, folder), exist_ok=True)
    with open(os.path.join(plugins, folder, "index.js"), "w") as f:
        f.write(code)
    with open(os.path.join(plugins, folder, "manifest.json.part"), "w") as f:
        json.dump({"vorpaneApi": "1", "version": "1.0.0", "entry": "index.js", **manifest}, f)
    os.rename(os.path.join(plugins, folder, "manifest.json.part"), os.path.join(plugins, folder, "manifest.json"))


def shot(name):
    if SHOTS:
        time.sleep(0.6)
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name)], check=False)


MARKS = "return Object.keys(localStorage).filter(k => k.startsWith('e2e-ran:')).map(k => k.slice(8)).sort();"
READY = "return (window.__e2eReady || []).slice().sort();"
ASKED = "return document.querySelector('[data-testid=plugin-approval] .approval-plugin')?.textContent ?? null;"
VIEW = "return document.querySelector('[data-view]')?.dataset.view ?? null;"


def card(kind, plugin_id):
    return f'[data-testid={kind}][data-plugin="{plugin_id}"]'


def click(testid):
    return f"document.querySelector('[data-testid=plugin-approval] [data-testid={testid}]').click();"


async def first_life(page, plugins, log):
    check("the pairing view shows", await page.until(f"const v = (() => {{ {VIEW} }})(); return v === 'pairing' ? v : null;"),
          "pairing")
    check("the pairing view asks for the plug-in that was there before the start", await page.until(ASKED),
          "First v1.0.0")
    check("from its manifest: id, author and the hosts it reaches", await page.run(
        "const d = document.querySelector('[data-testid=plugin-approval]');"
        "return [d.querySelector('[data-testid=approval-id]').textContent, d.querySelector('[data-testid=approval-author]').textContent,"
        " d.textContent.includes('api.example.com')];"), ["com.example.first", "만든 이: Ann", True])
    shot("approval-pairing-view.png")
    check("while it waits, neither it nor the folder claiming the OBS id ran", await page.run(MARKS), [])

    phone = await pair(page)
    check("the question is still there on the editor", await page.until(ASKED), "First v1.0.0")

    # Dropped in while the first question waits: the pass asks for it behind the first one.
    drop(plugins, "second", {"id": "com.example.second", "name": "Second"}, entry("second"))
    check("a second question waits behind the first", await page.until(
        "return document.querySelector('[data-testid=approval-later]') ? true : null;"), True)
    check("and the second plug-in has not run either", await page.run(MARKS), [])
    await page.run(click("approval-later"))
    check("\"나중에\" shows the second one", await page.until(
        f"const a = (() => {{ {ASKED} }})(); return a === 'Second v1.0.0' ? a : null;"), "Second v1.0.0")
    shot("approval-second.png")
    await page.run(click("approval-approve"))
    check("approved, the second loads while the first is still undecided", await page.until(
        f"const r = (() => {{ {READY} }})(); return r.includes('second') ? r : null;"), ["second"])
    check("and only the second one's code ran", await page.run(MARKS), ["second"])
    check("the first is asked again", await page.until(
        f"const a = (() => {{ {ASKED} }})(); return a === 'First v1.0.0' ? a : null;"), "First v1.0.0")

    # The plug-in list: a loaded plug-in's card names its actions as the picker does.
    await page.run("await window.__VORPANE__.emit('open-settings', 'plugins');")
    check("the loaded plug-in's card lists its actions", await page.until(
        f"return document.querySelector('{card('plugin-card', 'com.example.second')} [data-testid=plugin-actions] li')?.textContent ?? null;"),
        "Run second")

    # A plug-in whose registration fails until the page is ready for it.
    drop(plugins, "flaky", {"id": "com.example.flaky", "name": "Flaky"}, entry("flaky", gate=True))
    await page.until("return document.querySelector('[data-testid=approval-later]') ? true : null;")
    await page.run(click("approval-later"))
    await page.until(f"const a = (() => {{ {ASKED} }})(); return a === 'Flaky v1.0.0' ? a : null;")
    await page.run(click("approval-approve"))
    reason = "[plugin com.example.flaky] register() threw: not ready yet"
    check("its register() throwing shows at once as a failed card with its reason, not as a switched-off one", await page.until(
        f"const r = document.querySelector('{card('plugin-failed-card', 'com.example.flaky')} [data-testid=plugin-failed-reason]');"
        f"return r ? [r.textContent, !!document.querySelector('{card('plugin-card', 'com.example.flaky')}')] : null;"),
        [reason, False])
    check("and its toast comes at that moment", await page.until(
        "return [...document.querySelectorAll('[data-sonner-toast]')].map(t => t.textContent)"
        f".find(t => t.includes('플러그인 로드 실패: com.example.flaky') && t.includes('{reason}')) ? true : null;"), True)
    shot("plugin-failed-card.png")
    check("a failed registration is tried again on the passes, its files unchanged", await page.until(
        "return (window.__e2eTries || 0) >= 3;"), True)
    with open(log, errors="replace") as f:
        lines = [line for line in f if "[plugin] reload failed for com.example.flaky: " in line]
    check("its failure is logged once in that minute", (len(lines), "register() threw: not ready yet" in "".join(lines)), (1, True))
    await page.run("window.__e2eGate = true;")
    check("once it can, a pass loads it", await page.until(
        f"const r = (() => {{ {READY} }})(); return r.includes('flaky') ? r : null;"), ["flaky", "second"])
    check("and its failed card gives way to its card", await page.until(
        f"return !document.querySelector('{card('plugin-failed-card', 'com.example.flaky')}')"
        f" && !!document.querySelector('{card('plugin-card', 'com.example.flaky')}');"), True)

    await page.run(click("approval-deny"))
    check("\"취소\" closes the dialog", await page.until(f"return (() => {{ {ASKED} }})() === null;"), True)
    # Two passes of the plug-in list after it, each seen by its reload of the flaky one, whose entry
    # is touched before it: by the second, the one before has gone over every folder.
    tries = await page.run("return window.__e2eTries;")
    entry_file = os.path.join(plugins, "flaky", "index.js")
    for n in (1, 2):
        later = os.stat(entry_file).st_mtime + 1
        os.utime(entry_file, (later, later))
        await page.until(f"return window.__e2eTries >= {tries + n};")
    check("after \"취소\" the first never ran", await page.run(MARKS), ["flaky", "second"])

    # The folder claiming the OBS plug-in's id is left out; the real one is listed as built-in.
    listed = await page.run("return (await window.__VORPANE__.invoke('list_plugins', {}))"
                            ".map(p => [p.id, p.entry_path.split('/plugins/')[1].split('/')[0], p.builtin]).sort();")
    check("the folder claiming the OBS id is not listed; the real one is, as built-in", listed,
          [["com.example.first", "first", False], ["com.example.flaky", "flaky", False], ["com.example.second", "second", False],
           ["com.vorpane.discord", "com.vorpane.discord", True], ["com.vorpane.obs", "com.vorpane.obs", True]])
    await page.run("await window.__VORPANE__.emit('open-settings', 'plugins');")
    check("the real OBS plug-in loads as built-in (its settings page is in the sidebar)", await page.until(
        "return document.querySelector('[data-testid=\"settings-tab-plugin:com.vorpane.obs\"]')?.textContent ?? null;"),
        "OBS Studio")
    check("the claiming folder shows as a failed card with its reason", await page.until(
        "return document.querySelector('[data-testid=plugin-failed-card][data-folder=evil] [data-testid=plugin-failed-reason]')?.textContent ?? null;"),
        'folder "evil" claims the id "com.vorpane.obs" of a built-in plug-in; built-in plug-ins load only from the folder the program installs')
    shot("approval-refused-card.png")
    with open(log, errors="replace") as f:
        refusals = [line for line in f if "plug-in folder refused" in line and '"evil"' in line]
    check("the refusal is logged once", len(refusals), 1)
    await phone.close()


async def second_life(page):
    check("at the next start the approved plug-in loads", await page.until(
        f"const r = (() => {{ {READY} }})(); return r.length ? r : null;"), ["second"])
    # The flaky one fails again at the start (the page is not ready for it) and is tried on the passes.
    check("the one that failed at the start is tried again on the passes", await page.until(
        "return (window.__e2eTries || 0) >= 2;"), True)
    await page.run("window.__e2eGate = true;")
    check("and loads once it can", await page.until(
        f"const r = (() => {{ {READY} }})(); return r.length === 2 ? r : null;"), ["flaky", "second"])
    check("nothing is asked", await page.run(ASKED), None)
    check("and the denied plug-in and the claiming folder never ran", await page.run(MARKS), ["flaky", "second"])


def start(home, env):
    """The program under `home`; the bridge's address and token once it is up."""
    bridge = f"{home}/bridge.json"
    if os.path.exists(bridge):
        os.remove(bridge)
    log = open(f"{home}/out.log", "a")
    proc = subprocess.Popen([HOST], env=env, stdout=log, stderr=subprocess.STDOUT)
    while not os.path.exists(bridge) and proc.poll() is None:
        time.sleep(0.1)
    if not os.path.exists(bridge):
        proc.terminate()
        print(open(f"{home}/out.log").read())
        sys.exit("the program did not start")
    with open(bridge) as f:
        return proc, json.load(f)


async def with_page(info, scenario, *args):
    async with websockets.connect(f"ws://127.0.0.1:{info['port']}/?token={info['token']}") as ws:
        page = Page(ws)
        pump = asyncio.create_task(page.pump())
        try:
            await scenario(page, *args)
        finally:
            pump.cancel()


def one_life(home, env, life, scenario, *args):
    """One start of the program under `home` with `scenario` in its page; whether no check failed."""
    proc, info = start(home, env)
    try:
        asyncio.run(with_page(info, scenario, *args))
    except Exception as e:  # a broken step is a failure, with the program's log
        failures.append(repr(e))
        print(f"FAIL (start {life}) {e!r}")
        print(open(f"{home}/out.log", errors="replace").read()[-3000:])
    finally:
        proc.terminate()
        proc.wait()
    return not failures


def main():
    home = tempfile.mkdtemp(prefix="vorpane-ui-approval-")
    data = f"{home}/.local/share"
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=data, XDG_CONFIG_HOME=f"{home}/.config",
               XDG_CACHE_HOME=f"{home}/.cache", NO_COLOR="1", VORPANE_TEST_BRIDGE_FILE=f"{home}/bridge.json",
               VORPANE_PAGE_CONSOLE="1")
    plugins = os.path.join(data, "com.vorpane.desktop", "plugins")
    drop(plugins, "first", {"id": "com.example.first", "name": "First", "author": {"name": "Ann"},
                            "httpHosts": ["api.example.com"]}, entry("first"))
    drop(plugins, "evil", {"id": "com.vorpane.obs", "name": "OBS Studio", "system": True}, entry("evil"))
    for life, scenario, args in ((1, first_life, (plugins, f"{home}/out.log")), (2, second_life, ())):
        if not one_life(home, env, life, scenario, *args):
            break
    print(f"{len(failures)} failed" if failures else "all passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
