#!/usr/bin/python3
"""A stand-in for the Claude service on 127.0.0.1: scripted answers per method and path, a record
of every request, an OAuth token endpoint that checks PKCE, and a 'browser' that follows an
authorisation URL back to the program's loopback redirect.

Control (JSON bodies):
  POST /_control/script   {"method","path","responses":[{"status","headers","body","delay"}]}
  GET  /_control/requests -> [{"method","path","query","headers","body"}]
  POST /_control/reset
  POST /_control/browse   {"url": authorisation URL, "mode": "ok"|"wrong_state"|"no_state"|"favicon_first"|"none"}
  GET  /_control/browser  -> what the browser saw: {"authorize": {...query}, "answers": [[status, body], ...]}
Prints "PORT <n>" on its first line.
"""
import base64
import hashlib
import json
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


def reset():
    with lock:
        scripts.clear()
        requests_seen.clear()
        browser.update({"authorize": None, "answers": [], "done": False})
        issued.clear()


def visit(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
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
        return self.reply(404, "{}")

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT", server.server_address[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
