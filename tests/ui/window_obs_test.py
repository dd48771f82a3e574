#!/usr/bin/python3
"""The built-in OBS plug-in against a real OBS Studio, in the program's own window: its settings page
connects to OBS, a button made with its "Switch scene" action (the scene picked from the list OBS
gives) is pressed on a fake phone, and OBS's program scene changes. The plug-in shows OBS's state on
the phone: the program scene's button is "On air", a mute button reads "Muted" while OBS has its
input muted, and loses it when the phone's press unmutes it. Run by
tests/integration/obs/run_obs_test.sh inside OBS's network namespace (OBS_PORT, OBS_PASSWORD) with
VORPANE_TEST_HOST naming the program."""
import asyncio
import base64
import hashlib
import json
import os
import sys

import websockets

HOST = os.environ["VORPANE_TEST_HOST"]
sys.argv[1:] = [HOST]  # the shared runner reads the program from the command line
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_pairing_test import check, paired_window, run, with_prelude  # noqa: E402

PORT = int(os.environ["OBS_PORT"])
PASSWORD = os.environ["OBS_PASSWORD"]
SCENE = "Vorpane scene B"
MIC = "Vorpane mic"

SET_INPUT = """
const setInput = (el, value) => {
  Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set.call(el, value);
  el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));
};
const q = (s) => document.querySelector(s);
"""


class Obs:
    """A small obs-websocket 5 client of the test's own, to lay out scenes and read the program scene."""

    async def open(self):
        self.ws = await websockets.connect(f"ws://127.0.0.1:{PORT}", subprotocols=["obswebsocket.json"])
        hello = json.loads(await self.ws.recv())["d"]
        a = hello["authentication"]
        secret = base64.b64encode(hashlib.sha256((PASSWORD + a["salt"]).encode()).digest()).decode()
        auth = base64.b64encode(hashlib.sha256((secret + a["challenge"]).encode()).digest()).decode()
        await self.ws.send(json.dumps({"op": 1, "d": {"rpcVersion": 1, "authentication": auth, "eventSubscriptions": 0}}))
        assert json.loads(await self.ws.recv())["op"] == 2
        self.n = 0
        return self

    async def request(self, kind, data=None):
        self.n += 1
        rid = f"t{self.n}"
        await self.ws.send(json.dumps({"op": 6, "d": {"requestType": kind, "requestId": rid, "requestData": data or {}}}))
        while True:
            m = json.loads(await self.ws.recv())
            if m["op"] == 7 and m["d"]["requestId"] == rid:
                return m["d"]


async def sub_label(phone, button_id, want):
    """The sub-label the phone is given for the button, once it is `want`: one that never comes is a
    hang for ctest's time-out."""
    while True:
        msg = await phone.recv_secure()
        if msg.get("type") in ("layout.patch", "layout.full"):
            for b in msg.get("buttons", []):
                if b.get("id") == button_id and b.get("subLabel") == want:
                    return want


async def scenario(info):
    obs = await Obs().open()
    for name in ("Vorpane scene A", SCENE):
        await obs.request("CreateScene", {"sceneName": name})
    await obs.request("SetCurrentProgramScene", {"sceneName": "Vorpane scene A"})
    async with paired_window(info) as (page, phone):
        run_, until = with_prelude(page, SET_INPUT)

        # Connect through the plug-in's settings page.
        # The plug-in's page exists once the plug-in host has loaded it, after the first view.
        form = "[data-testid=\"plugin-settings-com.vorpane.obs\"]"
        check("open-settings with the plug-in's id opens its page", await until(
            f"if (q('{form} input[data-key=port]')) return true;"
            "void window.__VORPANE__.emit('open-settings', 'com.vorpane.obs'); return false;"), True)
        await run_(f"setInput(q('{form} input[data-key=host]'), '127.0.0.1'); setInput(q('{form} input[data-key=port]'), '{PORT}');"
                   f"setInput(q('{form} input[data-key=password]'), '{PASSWORD}');"
                   f"[...q('{form}').querySelectorAll('button')].find(b => b.textContent === 'Save and connect').click();")
        check("the plug-in connects to OBS", await until(
            "const s = await window.__VORPANE__.invoke('obs_status', {}); return s.connected;"), True)
        await run_("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
        await until("return !q('[data-testid=settings-dialog]');")

        # A button of the plug-in's scene action, its scene picked from OBS's list.
        buttons = await page.run("return await window.__VORPANE__.invoke('list_buttons', {});")
        free = next(p for p in range(6) if p not in {b["position"] for b in buttons})
        await run_(f"q('[data-testid=cell-{free}]').click();")
        check("the picker offers the plug-in's scene action", await until(
            "return !!q('[data-action=\"com.vorpane.obs:scene\"]');"), True)
        await run_("q('[data-action=\"com.vorpane.obs:scene\"]').click();")
        check("the editor lists OBS's scenes", await until(
            f"return [...(q('select[data-key=target]')?.options ?? [])].some(o => o.value === '{SCENE}');"), True)
        await run_(f"setInput(q('select[data-key=target]'), '{SCENE}');")
        stored = await until(
            f"const b = (await window.__VORPANE__.invoke('list_buttons', {{}})).find(b => b.position === {free});"
            f"return b && b.actionValue === 'scene:{SCENE}' ? b : null;")
        check("the button is stored as the desktop's obs action", stored and (stored["actionType"], stored["label"]), ("obs", SCENE))
        await run_("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")

        await phone.send_secure({"type": "button.press", "id": "press-1", "buttonId": stored["id"]})
        while (scene := (await obs.request("GetCurrentProgramScene"))["responseData"].get("currentProgramSceneName")) != SCENE:
            await asyncio.sleep(0.1)
        check("the phone's press switches OBS's program scene", scene, SCENE)
        check("the phone shows the program scene's button as on air", await sub_label(phone, stored["id"], "On air"), "On air")

        # A mute button of an input with audio: OBS mutes it, the phone reads "Muted"; the phone's
        # press unmutes it and the sub-label goes.
        made = await obs.request("CreateInput", {"sceneName": SCENE, "inputName": MIC, "inputKind": "ffmpeg_source", "inputSettings": {}})
        check("OBS makes the audio input", made["requestStatus"]["result"], True)
        await run_("await window.__VORPANE__.invoke('upsert_button', {button: {id: 'obs-mute', pageId: %s, position: %d,"
                   " label: 'Mic', icon: 'phosphor:SpeakerSlash', actionType: 'obs', actionValue: 'mute:%s'}});"
                   % (json.dumps(stored["pageId"]), next(p for p in range(6) if p not in {b["position"] for b in buttons} | {free}), MIC))
        await obs.request("SetInputMute", {"inputName": MIC, "inputMuted": True})
        check("a muted input's button reads Muted on the phone", await sub_label(phone, "obs-mute", "Muted"), "Muted")
        await phone.send_secure({"type": "button.press", "id": "press-2", "buttonId": "obs-mute"})
        check("the phone's press unmutes it and the sub-label goes", await sub_label(phone, "obs-mute", ""), "")
        muted = (await obs.request("GetInputMute", {"inputName": MIC}))["responseData"]["inputMuted"]
        check("OBS has the input unmuted", muted, False)
        await phone.close()
    await obs.ws.close()


if __name__ == "__main__":
    run("vorpane-ui-obs-", scenario)
