#!/usr/bin/python3
"""The built-in Discord plug-in's sign-in through the program's real relay, in its own window: the
settings page takes the application's id and client secret, "Sign in with Discord" sends AUTHORIZE
through the relay to a fake Discord client (tests/peers/fake_discord.py, serving its IPC socket in
the program's runtime folder), the code goes to Discord's token endpoint (a local TLS stand-in for
discord.com, named in a mount namespace of the test's own) and the link authenticates with the
access token; the client secret and tokens stay out of the page's local storage. Then a fake
phone's press of the mute button reaches the fake Discord as SET_VOICE_SETTINGS and its toast comes
back to the phone. Another user (uid 65534) holds all five of the relay's ports before the program
starts: the relay listens on another free port, the plug-in connects only where the program says, and
the other user's listeners hear nothing. Needs root (for the namespaces and the other user); skips otherwise."""
import asyncio
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from fake_discord import FRAME, FakeDiscord  # noqa: E402
from test_names import enter_namespace  # noqa: E402
from window_pairing_test import check, paired_window, run, with_prelude  # noqa: E402

CLIENT_ID = "424242"
SECRET = "s3cret-of-the-app"
SET_INPUT = """
const setInput = (el, value) => {
  Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', {bubbles: true}));
};
const q = (s) => document.querySelector(s);
const form = '[data-testid="plugin-settings-com.vorpane.discord"]';
const button = (text) => [...(q(form)?.querySelectorAll('button') ?? [])].find(b => b.textContent === text);
"""


class TokenEndpoint:
    """discord.com's OAuth2 token endpoint, on 127.0.0.1:443 with the test's certificate."""

    def __init__(self, work):
        self.forms = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
                form = dict(urllib.parse.parse_qsl(body))
                outer.forms.append((self.path, self.headers.get("Content-Type"), form))
                ok = self.path == "/api/oauth2/token" and form.get("code") == "c0de-1" and form.get("client_secret") == SECRET
                answer = ({"access_token": "tok-1", "refresh_token": "ref-1", "token_type": "Bearer", "expires_in": 604800}
                          if ok else {"error": "invalid_grant"})
                data = json.dumps(answer).encode()
                self.send_response(200 if ok else 400)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *a):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 443), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(f"{work}/site.pem", f"{work}/site.key")
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


class Rpc:
    """Answers the RPC commands the relay carries from the page, as Discord does; remembers them."""

    def __init__(self, client):
        self.client, self.seen, self.voice = client, [], {"mute": False, "deaf": False}
        self.task = asyncio.create_task(self.serve())

    async def serve(self):
        while True:
            _op, payload = await self.client.read_frame()
            m = json.loads(payload)
            self.seen.append(m)
            cmd = m.get("cmd")
            if cmd == "AUTHORIZE":
                data = {"code": "c0de-1"}
            elif cmd == "AUTHENTICATE":
                ok = m["args"].get("access_token") == "tok-1"
                data = {"user": {"id": "1", "username": "tester"}, "scopes": ["rpc"]} if ok else {"code": 4009, "message": "Invalid token"}
                if not ok:
                    await self.client.send(FRAME, json.dumps({"cmd": cmd, "evt": "ERROR", "data": data, "nonce": m["nonce"]}))
                    continue
            elif cmd == "GET_VOICE_SETTINGS":
                data = dict(self.voice)
            elif cmd == "SET_VOICE_SETTINGS":
                self.voice.update(m["args"])
                data = dict(self.voice)
            else:
                data = {}
            await self.client.send(FRAME, json.dumps({"cmd": cmd, "evt": None, "data": data, "nonce": m["nonce"]}))

    def commands(self):
        return [m.get("cmd") for m in self.seen]


RUNTIME = tempfile.mkdtemp(prefix="vorpane-discord-run-")
os.chmod(RUNTIME, 0o700)

SQUATTER = r"""
import socket, sys, threading
held = []
for port in range(6450, 6455):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen()
    held.append(s)
print("listening", flush=True)
def serve(c):
    while True:
        data = c.recv(65536)
        if not data:
            return
        print("heard", data.hex(), flush=True)
def accept(s):
    while True:
        c, _ = s.accept()
        print("connection", flush=True)
        threading.Thread(target=serve, args=(c,), daemon=True).start()
for s in held[1:]:
    threading.Thread(target=accept, args=(s,), daemon=True).start()
accept(held[0])
"""


class Squatter:
    """Listeners of another user on 127.0.0.1:6450 to 6454, the relay's ports: what they hear."""

    def __init__(self):
        self.proc = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      sys.executable, "-c", SQUATTER], stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "listening":
            sys.exit("the other user's listener did not start")
        self.heard = []
        threading.Thread(target=lambda: self.heard.extend(l.strip() for l in self.proc.stdout), daemon=True).start()

    def stop(self):
        self.proc.kill()
        self.proc.wait()


async def next_of(phone, kind):
    return await phone.recv_kind(kind)


async def scenario(info):
    discord = await FakeDiscord(RUNTIME).start()
    async with paired_window(info) as (page, phone):
        run_, until = with_prelude(page, SET_INPUT)

        # The plug-in's page exists once the plug-in host has loaded it, after the first view.
        check("the plug-in's settings page opens", await until(
            "if (q(form + ' input[data-key=clientId]')) return true;"
            "void window.__VORPANE__.emit('open-settings', 'com.vorpane.discord'); return false;"), True)
        await run_("setInput(q(form + ' input[data-key=clientSecret]'), '%s');" % SECRET)
        await run_("setInput(q(form + ' input[data-key=clientId]'), '%s');" % CLIENT_ID)
        relay = await page.run("return await window.__VORPANE__.invoke('discord_relay_endpoint', {});")
        check("with 6450 to 6454 taken by another user the relay listens on another port",
              relay.get("port") not in (0, None, *range(6450, 6455)), True)
        client, hello = await discord.handshake()
        check("the plug-in reaches Discord through the port the program names, and the relay hands it the "
              "application id", json.loads(hello), {"client_id": CLIENT_ID, "v": 1})
        rpc = Rpc(client)
        check("with no token yet the page offers the sign-in",
              await until("const b = button('Sign in with Discord'); return !!b && !b.disabled;"), True)
        check("and says it is not signed in", await until("return q(form).textContent.includes('Not signed in');"), True)

        # Checked and clicked in one step: the button is disabled whenever the link to the relay is
        # not ready, and a click on a disabled button does nothing.
        await until("const b = button('Sign in with Discord'); if (!b || b.disabled) return false; b.click(); return true;")
        signed_in = await until("return q(form).textContent.includes('Connected to Discord');")
        if not signed_in:  # what the page said instead
            print("     page:", await run_("return [q(form).textContent, ...[...document.querySelectorAll('[data-sonner-toast]')].map(t => t.textContent)];"))
        check("signed in, the page shows the connection", signed_in, True)
        authorize = next((m for m in rpc.seen if m.get("cmd") == "AUTHORIZE"), {})
        check("Discord is asked to authorise the application for voice control",
              authorize.get("args"), {"client_id": CLIENT_ID, "scopes": ["rpc", "rpc.voice.read", "rpc.voice.write"]})
        path, kind, form = TOKEN.forms[0] if TOKEN.forms else (None, None, {})
        check("the code is traded at discord.com's token endpoint", (path, kind), ("/api/oauth2/token", "application/x-www-form-urlencoded"))
        check("with the application's id and secret", {k: form.get(k) for k in ("client_id", "client_secret", "grant_type", "code")},
              {"client_id": CLIENT_ID, "client_secret": SECRET, "grant_type": "authorization_code", "code": "c0de-1"})
        check("the link authenticates with the access token", [m["args"] for m in rpc.seen if m.get("cmd") == "AUTHENTICATE"],
              [{"access_token": "tok-1"}])
        stored = await page.run("return JSON.stringify(Object.fromEntries(Object.entries(localStorage)));")
        check("neither the client secret nor a token is in the page's local storage",
              [x for x in (SECRET, "tok-1", "ref-1") if x in stored], [])
        await run_("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")

        # A phone presses the plug-in's mute button: Discord mutes, the phone is told.
        buttons = await page.run("return await window.__VORPANE__.invoke('list_buttons', {});")
        free = next(p for p in range(6) if p not in {b["position"] for b in buttons})
        await run_("await window.__VORPANE__.invoke('upsert_button', {button: {id: 'discord-mute', pageId: %s, position: %d,"
                   " label: 'Mute', icon: 'phosphor:MicrophoneSlash', actionType: 'com.vorpane.discord:mute', actionValue: 'mute'}});"
                   % (json.dumps(buttons[0]["pageId"]), free))
        await phone.send_secure({"type": "button.press", "id": "press-1", "buttonId": "discord-mute"})
        toast = await next_of(phone, "toast")
        check("the press toggles Discord's mute", rpc.voice["mute"], True)
        check("through GET and SET of the voice settings", [c for c in rpc.commands() if c.endswith("VOICE_SETTINGS")],
              ["GET_VOICE_SETTINGS", "SET_VOICE_SETTINGS"])
        check("and the phone is told", (toast or {}).get("message"), "Microphone muted")

        await phone.close()
        rpc.task.cancel()
    await discord.stop()
    check("the other user's listeners on 6450 to 6454 heard nothing, the token least of all", SQUAT.heard, [])


if __name__ == "__main__":
    WORK = enter_namespace("VORPANE_DISCORD_WORK", "discord.com")
    TOKEN = TokenEndpoint(WORK)
    SQUAT = Squatter()
    try:
        run("vorpane-ui-discord-", scenario, env_for=lambda home: {"XDG_RUNTIME_DIR": RUNTIME})
    finally:
        SQUAT.stop()
