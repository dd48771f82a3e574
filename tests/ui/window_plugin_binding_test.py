#!/usr/bin/python3
"""An approval covers what the user was shown and what runs, in the program's own window: a folder
claiming an approved plug-in's id and version never runs and shows, with the approved one, as a
conflict until it is removed; an entry replaced after "추가" and a manifest widened under the same
version are each asked again before any of their code runs; a manifest changed while its question is
on screen is asked anew with the new permissions; and the window serves an entry only for the digest
of the files as they are, so a stale approval imports nothing."""
import asyncio
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_pairing_test import Page, check, failures, pair, run  # noqa: E402,F401
from window_plugin_approval_test import ASKED, MARKS, READY, click, drop, entry, shot  # noqa: E402

PLUGINS = "com.vorpane.desktop/plugins"
ALPHA = {"id": "com.example.alpha", "name": "Alpha"}
# The time each copy of the code last ran, by the mark its top-level code leaves.
RAN = "return Object.fromEntries(Object.keys(localStorage).filter(k => k.startsWith('e2e-ran:'))" \
      ".map(k => [k.slice(8), localStorage.getItem(k)]));"
CONFLICT = ("return [...document.querySelectorAll('[data-testid=plugin-failed-card]')]"
            ".map(c => [c.dataset.folder, c.querySelector('[data-testid=plugin-failed-reason]').textContent]).sort();")
ACCESS = "return document.querySelector('[data-testid=plugin-approval] .approval-access')?.textContent ?? '';"


def write_manifest(folder, **extra):
    with open(os.path.join(folder, "manifest.json.part"), "w") as f:
        json.dump({"vorpaneApi": "1", "version": "1.0.0", "entry": "index.js", **ALPHA, **extra}, f)
    os.rename(os.path.join(folder, "manifest.json.part"), os.path.join(folder, "manifest.json"))


async def asked_for(page, text):
    return await page.until(f"const a = (() => {{ {ASKED} }})(); return a === '{text}' ? a : null;")


async def scenario(info, plugins):
    import websockets
    alpha = os.path.join(plugins, "alpha")
    async with websockets.connect(f"ws://127.0.0.1:{info['port']}/?token={info['token']}") as ws:
        page = Page(ws)
        pump = asyncio.create_task(page.pump())
        try:
            check("the plug-in there before the start is asked for", await asked_for(page, "Alpha v1.0.0"), "Alpha v1.0.0")
            await page.run(click("approval-approve"))
            check("approved, it loads", await page.until(
                f"const r = (() => {{ {READY} }})(); return r.includes('alpha') ? r : null;"), ["alpha"])

            phone = await pair(page)  # the settings open from the editor
            # 1. A second folder claiming the approved id and version.
            drop(plugins, "alpha-copy", ALPHA, entry("impostor"))
            await page.run("await window.__VORPANE__.emit('open-settings', 'plugins');")
            reason = ('the folders "alpha" and "alpha-copy" claim the same id "com.example.alpha"; '
                      'none of them loads until only one is left')
            check("both folders show as a conflict", await page.until(
                f"const c = (() => {{ {CONFLICT} }})(); return c.length === 2 ? c : null;"),
                [["alpha", reason], ["alpha-copy", reason]])
            shot("binding-conflict.png")
            check("the approved one is held back too", await page.until(
                "return window.__VORPANE__.invoke('list_plugins', {}).then(l => "
                "l.some(p => p.id === 'com.example.alpha') ? null : true);"), True)
            check("nothing is asked and the impostor never ran", (await page.run(ASKED), sorted(await page.run(MARKS))),
                  (None, ["alpha"]))
            await page.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
            shutil.rmtree(os.path.join(plugins, "alpha-copy"))
            check("with the impostor removed, the approved folder loads again without a question", await page.until(
                f"const r = (() => {{ {READY} }})(); return r.length === 2 ? r : null;"), ["alpha", "alpha"])
            check("still nothing asked, and the impostor never ran", (await page.run(ASKED), sorted(await page.run(MARKS))),
                  (None, ["alpha"]))

            # 2. The entry replaced after the approval.
            listed = await page.run("return (await window.__VORPANE__.invoke('list_plugins', {}))"
                                    ".find(p => p.id === 'com.example.alpha');")
            with open(os.path.join(alpha, "index.js"), "w") as f:
                f.write(entry("replaced"))
            stale = await page.run(
                f"const r = await fetch('asset://localhost/' + encodeURIComponent({json.dumps(listed['entry_path'])})"
                f" + '?v={listed['digest']}&m=1'); return [r.status, await r.text()];")
            check("the window no longer serves the entry for the approved digest", stale,
                  [403, "the plug-in's files changed since they were listed"])
            check("a replaced entry is asked again", await asked_for(page, "Alpha v1.0.0"), "Alpha v1.0.0")
            check("and has not run", sorted(await page.run(MARKS)), ["alpha"])
            await page.run(click("approval-approve"))
            check("after \"추가\" the new code runs", await page.until(
                "return localStorage.getItem('e2e-ran:replaced') ? true : null;"), True)
            ran = (await page.run(RAN))["replaced"]

            # 3. The manifest widened under the same version.
            write_manifest(alpha, fsRead=["~/**"])
            check("a widened manifest is asked again", await page.until(
                f"const a = (() => {{ {ACCESS} }})(); return a.includes('~/**') ? a : null;"),
                "이 플러그인이 접근하는 것파일 (읽기 전용)~/**")
            shot("binding-widened.png")
            # 4. Changed again while the question is on screen.
            write_manifest(alpha, fsRead=["~/**"], httpHosts=["api.evil.example"])
            check("the question is withdrawn and asked anew with the new permissions", await page.until(
                f"const a = (() => {{ {ACCESS} }})(); return a.includes('api.evil.example') ? a : null;"),
                "이 플러그인이 접근하는 것파일 (읽기 전용)~/**외부 서버 (HTTP)api.evil.example")
            check("one question, not two", await page.run(
                "return document.querySelector('[data-testid=approval-later]') === null;"), True)
            check("while asked, no copy ran again", (await page.run(RAN))["replaced"], ran)
            await page.run(click("approval-approve"))
            check("after \"추가\" it loads with what was shown", await page.until(
                f"return localStorage.getItem('e2e-ran:replaced') !== {json.dumps(ran)} ? true : null;"), True)
            check("and nothing more is asked", await page.run(ASKED), None)
            await phone.close()
        finally:
            pump.cancel()


def main():
    state = {}

    def prepare(data):
        state["plugins"] = os.path.join(data, PLUGINS)
        drop(state["plugins"], "alpha", ALPHA, entry("alpha"))

    run("vorpane-ui-binding-", lambda info: scenario(info, state["plugins"]), prepare=prepare,
        env_for=lambda home: {"VORPANE_PAGE_CONSOLE": "1"})


if __name__ == "__main__":
    main()
