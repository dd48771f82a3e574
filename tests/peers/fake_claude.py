#!/usr/bin/python3
"""A stand-in for the Claude service on 127.0.0.1: scripted answers per method and path, a record
of every request, an OAuth token endpoint that checks PKCE, and a 'browser' that follows an
authorisation URL back to the program's loopback redirect.

Control (JSON bodies):
  POST /_control/script   {"method","path","responses":[{"status","headers","body","delay"}]}
  GET  /_control/requests -> [{"method","path","query","headers","body"}]
  POST /_control/reset
  POST /_control/browse   {"url": authorisation URL, "mode": "ok"|"wrong_state"|"no_state"|"denied"|"favicon_first"|
                           "others_first"|"none"}
  GET  /_control/browser  -> what the browser saw: {"authorize": {...query}, "answers": [[status, body], ...]}
Prints "PORT <n>" on its first line.

With --site CERT KEY it also serves the service's web site over TLS (second line "SITE <n>"): a login
page with an e-mail field and a continue button, a "check your e-mail" page that goes on once the
test completes the sign-in, a page after sign-in, and the account, organisation, usage and sign-out
answers of the web API, behind a session cookie.
  POST /_control/site     {"account": answer of /api/auth/current_account (status 500 when absent),
                           "organizations": answer of /api/organizations (status 404 when absent),
                           "usage": {org: usage answer}, "usage_delay": seconds, "cookie_org": id or null,
                           "page_report": fragment the page after sign-in writes itself}
  POST /_control/complete  the user follows the sign-in link in the window
  GET  /_control/site_log -> {"emails": [...], "requests": [{"method","path","cookies"}]}
"""
import base64
import hashlib
import html
import json
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
scripts = {}
requests_seen = []
browser = {"authorize": None, "answers": [], "done": False}
issued = {}  # code -> challenge
site = {"config": {}, "sessions": set(), "emails": [], "requests": [], "complete": False}


def reset():
    with lock:
        scripts.clear()
        requests_seen.clear()
        browser.update({"authorize": None, "answers": [], "done": False})
        issued.clear()
        site.update({"config": {}, "sessions": set(), "emails": [], "requests": [], "complete": False})


def visit(url):
    try:
        with urllib.request.urlopen(url) as r:  # no deadline: a listener that never answers is a hang
            return [r.status, r.read().decode("utf-8", "replace")]
    except urllib.error.HTTPError as e:
        return [e.code, e.read().decode("utf-8", "replace")]
    except Exception as e:  # noqa: BLE001 - the test reads what happened
        return [0, str(e)]


def browse(url, mode):
    q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query, keep_blank_values=True))
    with lock:
        browser["authorize"] = q
    redirect = q.get("redirect_uri", "").replace("localhost", "127.0.0.1", 1)
    code = "code-" + base64.urlsafe_b64encode(hashlib.sha256(url.encode()).digest()[:9]).decode()
    with lock:
        issued[code] = q.get("code_challenge")
    answers = []
    if mode == "favicon_first":
        base = redirect.rsplit("/callback", 1)[0]
        answers.append(visit(base + "/favicon.ico"))
    if mode in ("ok", "favicon_first"):
        answers.append(visit(redirect + "?code=" + code + "&state=" + urllib.parse.quote(q.get("state", ""), safe="")))
    elif mode == "wrong_state":
        answers.append(visit(redirect + "?code=" + code + "&state=other"))
    elif mode == "no_state":
        answers.append(visit(redirect + "?code=" + code))
    elif mode == "denied":
        answers.append(visit(redirect + "?error=access_denied&state=" + urllib.parse.quote(q.get("state", ""), safe="")))
    elif mode == "others_first":
        # Another sign-in's answer, one without a state and a connection that never speaks, then ours.
        answers.append(visit(redirect + "?code=" + code + "&state=other"))
        answers.append(visit(redirect + "?code=" + code))
        port = int(urllib.parse.urlsplit(redirect).port)
        silent = socket.create_connection(("127.0.0.1", port))
        answers.append(visit(redirect + "?code=" + code + "&state=" + urllib.parse.quote(q.get("state", ""), safe="")))
        try:
            answers.append(["silent connection closed", silent.recv(1) == b""])
        except OSError as e:
            answers.append(["silent connection closed", str(e)])
        silent.close()
    with lock:
        browser["answers"] = answers
        browser["done"] = True


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self, method):
        split = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        if split.path.startswith("/_control/"):
            return self.control(method, split.path, body)
        with lock:
            requests_seen.append({"method": method, "path": split.path, "query": split.query,
                                  "headers": [[k, v] for k, v in self.headers.items()], "body": body})
            queue = scripts.get((method, split.path))
            scripted = queue.pop(0) if queue else None
        if scripted is None and method == "POST" and split.path == "/v1/oauth/token":
            return self.token(body)
        if scripted is None:
            return self.reply(404, json.dumps({"error": {"type": "not_found", "message": "nothing scripted"}}))
        if scripted.get("delay"):
            time.sleep(scripted["delay"])
        body_out = scripted.get("body", "")
        if not isinstance(body_out, str):
            body_out = json.dumps(body_out)
        self.reply(scripted.get("status", 200), body_out, scripted.get("headers"))

    def token(self, body):
        try:
            req = json.loads(body)
        except ValueError:
            return self.reply(400, json.dumps({"error": "invalid_request"}))
        if req.get("grant_type") == "authorization_code":
            with lock:
                challenge = issued.get(req.get("code"))
            verifier = req.get("code_verifier", "")
            computed = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")
            if challenge is None or computed != challenge:
                return self.reply(400, json.dumps({"error": "invalid_grant"}))
            return self.reply(200, json.dumps({"access_token": "at-signed-in", "refresh_token": "rt-signed-in",
                                               "expires_in": 28800}))
        return self.reply(400, json.dumps({"error": "unsupported_grant_type"}))

    def control(self, method, path, body):
        if path == "/_control/script":
            s = json.loads(body)
            with lock:
                scripts.setdefault((s["method"], s["path"]), []).extend(s["responses"])
            return self.reply(200, "{}")
        if path == "/_control/requests":
            with lock:
                return self.reply(200, json.dumps(requests_seen))
        if path == "/_control/reset":
            reset()
            return self.reply(200, "{}")
        if path == "/_control/browse":
            s = json.loads(body)
            if s.get("mode", "ok") != "none":
                threading.Thread(target=browse, args=(s["url"], s.get("mode", "ok")), daemon=True).start()
            else:
                q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(s["url"]).query))
                with lock:
                    browser.update({"authorize": q, "done": True})
            return self.reply(200, "{}")
        if path == "/_control/browser":
            with lock:
                return self.reply(200, json.dumps(browser))
        if path == "/_control/site":
            with lock:
                site["config"] = json.loads(body)
                site["complete"] = False
            return self.reply(200, "{}")
        if path == "/_control/complete":
            with lock:
                site["complete"] = True
            return self.reply(200, "{}")
        if path == "/_control/site_log":
            with lock:
                return self.reply(200, json.dumps({"emails": site["emails"], "requests": site["requests"]}))
        return self.reply(404, "{}")

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


# Every page listens for the program's events the way the program's own page does.
PAGE = ("<!doctype html><html><head><meta charset=utf-8><title>{title}</title><script>window.__events = [];"
        "window.__VORPANE_INTERNAL__ = {{emit: (e, p) => window.__events.push(e)}};</script></head>"
        "<body>{body}</body></html>")
LOGIN = """<h1>Sign in</h1>
<form action="/login/email" method="post" novalidate>
  <input type="email" name="email" placeholder="Email address" autocomplete="email">
  <button type="submit">Continue with email</button>
</form>"""
CHECK = """<p>Check your e-mail: {email}</p>
<script>setInterval(async () => {{
  const r = await fetch('/login/poll'); const j = await r.json(); if (j.go) location.href = j.go;
}}, 100);</script>"""
SIGNED_IN = """<h1>Signed in</h1><script>{report}</script>"""


class SiteHandler(Handler):
    """The service's web site: pages for the sign-in window and the web API behind a session."""

    def cookies(self):
        out = {}
        for part in (self.headers.get("Cookie") or "").split(";"):
            if "=" in part:
                k, v = part.strip().split("=", 1)
                out[k] = v
        return out

    def page(self, title, body, headers=None):
        h = {"Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store"}
        h.update(headers or {})
        self.reply(200, PAGE.format(title=title, body=body), h)

    def json_reply(self, status, value, headers=None):
        h = {"Content-Type": "application/json"}
        h.update(headers or {})
        self.reply(status, json.dumps(value), h)

    def handle_any(self, method):
        split = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        path, jar = split.path, self.cookies()
        with lock:
            site["requests"].append({"method": method, "path": path, "cookies": jar})
            config = dict(site["config"])
            signed_in = jar.get("sessionKey") in site["sessions"]
        domain = "; Domain=" + self.headers.get("Host", "").split(":")[0] + "; Path=/; Secure"
        if path == "/login":
            return self.page("Sign in", LOGIN)
        if path == "/login/email" and method == "POST":
            email = urllib.parse.parse_qs(body).get("email", [""])[0]
            with lock:
                site["emails"].append(email)
            return self.reply(303, "", {"Location": "/login/check?email=" + urllib.parse.quote(email)})
        if path == "/login/check":
            email = urllib.parse.parse_qs(split.query).get("email", [""])[0]
            return self.page("Check your e-mail", CHECK.format(email=html.escape(email)))
        if path == "/login/poll":
            with lock:
                go = "/magic?token=" + secrets.token_hex(8) if site["complete"] else None
            return self.json_reply(200, {"go": go})
        if path == "/magic":
            key = secrets.token_hex(16)
            with lock:
                site["sessions"].add(key)
            org = config.get("cookie_org")
            cookies = ["sessionKey=" + key + domain + "; HttpOnly; SameSite=Lax",
                       ("lastActiveOrg=" + org + domain) if org else ("lastActiveOrg=" + domain + "; Max-Age=0")]
            self.send_response(302)
            for c in cookies:
                self.send_header("Set-Cookie", c)
            self.send_header("Location", "/new")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        if path == "/new":
            report = config.get("page_report")
            script = "location.hash = " + json.dumps(report) + ";" if report else ""
            return self.page("Claude", SIGNED_IN.format(report=script))
        if path == "/":
            return self.page("Claude", "<h1>Claude</h1>")
        if path == "/api/auth/logout" and method == "POST":
            with lock:
                site["sessions"].discard(jar.get("sessionKey"))
            return self.json_reply(200, {"success": True}, {"Set-Cookie": "sessionKey=" + domain + "; Max-Age=0"})
        if path.startswith("/api/"):
            if not signed_in:
                return self.reply(401, "<html>Unauthorized</html>", {"Content-Type": "text/html"})
            if path == "/api/auth/current_account":
                if "account" not in config:
                    return self.json_reply(500, {"error": {"type": "api_error"}})
                return self.json_reply(200, config["account"])
            if path == "/api/organizations":
                if "organizations" not in config:
                    return self.json_reply(404, {"error": {"type": "not_found_error"}})
                return self.json_reply(200, config["organizations"])
            parts = path.split("/")
            if len(parts) == 5 and parts[2] == "organizations" and parts[4] == "usage":
                if config.get("usage_delay"):
                    time.sleep(config["usage_delay"])
                org = urllib.parse.unquote(parts[3])
                usage = config.get("usage", {})
                if org in usage:
                    return self.json_reply(200, usage[org])
                return self.json_reply(403, {"error": {"type": "permission_error", "message": "no such organization"}})
        return self.reply(404, "not found", {"Content-Type": "text/plain"})


def serve_site(cert, key):
    server = ThreadingHTTPServer(("127.0.0.1", 0), SiteHandler)
    server.daemon_threads = True
    server.handle_error = lambda request, address: None  # a window closed while its request was answered
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT", server.server_address[1], flush=True)
    if len(sys.argv) >= 4 and sys.argv[1] == "--site":
        print("SITE", serve_site(sys.argv[2], sys.argv[3]), flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
