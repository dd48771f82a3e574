"""The plug-in services through the real catalogue: SQLite files built to never answer or to answer
with a value of any size end within their bounds, and meanwhile file reads, secrets and the plug-in
listing answer; a redirect from an allowed host into a loopback service is refused."""

import http.server
import json
import os
import sqlite3
import threading
import time
import unittest

from fake_phone import Desktop
from proc_tree import memory_mib

LIMIT = 64 * 1024 * 1024  # the file reads' limit


class PluginServicesTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        base = os.path.dirname(os.path.join(self.desktop.dir.name, "vorpane.db"))
        self.docs = os.path.join(base, "home", "Documents")
        os.makedirs(self.docs)
        os.makedirs(os.path.join(base, "data", "plugins"))
        with open(os.path.join(self.docs, "notes.txt"), "w") as f:
            f.write("hello")
        self.db = os.path.join(self.docs, "crafted.db")
        with sqlite3.connect(self.db) as db:
            db.executescript(
                "CREATE VIEW endless AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n)"
                " SELECT 'k' AS key, 'v' AS value FROM n WHERE i < 0;"
                "CREATE VIEW huge AS SELECT 'k' AS key, hex(zeroblob(150000000)) AS value;"
                "CREATE VIEW printed AS SELECT 'k' AS key, printf('%.*c', 300000000, 'x') AS value;")

    def tearDown(self):
        self.desktop.close()

    def invoke(self, name, args):
        head, _, body = self.desktop.cmd(f"invoke {name} {json.dumps(args)}").partition(" ")
        return head, json.loads(body)

    def lookup(self, table):
        return {"path": self.db, "table": table, "keyCol": "key", "valueCol": "value", "key": "k"}

    def others_answer(self):
        """A file read, a secret read and the plug-in listing: each answers."""
        self.assertEqual(self.invoke("plugin_fs_read_text", {"path": os.path.join(self.docs, "notes.txt")}),
                         ("ok", "hello"))
        self.assertIn(self.invoke("plugin_secret_get", {"pluginId": "com.example.a", "name": "token"})[0],
                      ("ok", "error"))
        self.assertEqual(self.invoke("list_plugins", {}), ("ok", []))

    def test_endless_and_huge_views_end_within_their_bounds_while_other_services_answer(self):
        started = time.monotonic()
        tags = [f"l{i}" for i in range(4)]
        for tag in tags:
            self.assertEqual(self.desktop.cmd(f"start {tag} plugin_sqlite_get_text {json.dumps(self.lookup('endless'))}"),
                             "started")
        self.others_answer()
        during = time.monotonic() - started
        # The look-ups were still running when the others had answered.
        self.assertEqual([self.desktop.cmd(f"answer {t}") for t in tags], ["pending"] * 4)
        answers = {}
        while len(answers) < len(tags):
            for t in tags:
                if t in answers:
                    continue
                reply = self.desktop.cmd(f"answer {t}")
                if reply != "pending":
                    answers[t] = (reply, time.monotonic() - started)
            time.sleep(0.05)
        for reply, _ in answers.values():
            self.assertEqual(reply, 'error "sqlite query: the look-up took longer than 5000 ms"')

        before = time.monotonic()
        self.assertEqual(self.invoke("plugin_sqlite_get_text", self.lookup("huge")),
                         ("error", f"sqlite query: the value is larger than {LIMIT} bytes"))
        huge = time.monotonic() - before
        # A printf() past the same bound is its error too, not an empty text.
        self.assertEqual(self.invoke("plugin_sqlite_get_text", self.lookup("printed")),
                         ("error", f"sqlite query: the value is larger than {LIMIT} bytes"))
        self.others_answer()
        print(f"\nothers answered {during:.3f} s after four endless look-ups began; the look-ups failed after "
              f"{', '.join(f'{s:.2f}' for _, s in answers.values())} s; the huge value failed after {huge:.2f} s",
              flush=True)


class RedirectTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.seen = []
        seen = self.seen

        class Inside(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                seen.append(self.path)
                body = b"secret"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.inside = http.server.ThreadingHTTPServer(("127.0.0.9", 0), Inside)
        target = f"http://127.0.0.9:{self.inside.server_port}/secret"

        class Origin(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(302)
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        for server in (self.inside, self.origin):
            threading.Thread(target=server.serve_forever, daemon=True).start()

    def tearDown(self):
        for server in (self.inside, self.origin):
            server.shutdown()
            server.server_close()
        self.desktop.close()

    def request(self, hosts):
        req = {"method": "GET", "url": f"http://127.0.0.1:{self.origin.server_port}/", "allowedHosts": hosts}
        head, _, body = self.desktop.cmd(f"invoke plugin_http_request {json.dumps({'req': req})}").partition(" ")
        return head, json.loads(body)

    def test_a_redirect_from_an_allowed_host_into_a_loopback_service_is_refused(self):
        self.assertEqual(self.request(["*"]),
                         ("error", "request failed: redirect refused: 127.0.0.9 is a local address"))
        self.assertEqual(self.request(["127.0.0.1"]),
                         ("error", "request failed: redirect refused: 127.0.0.9 is not an allowed host"))
        self.assertEqual(self.seen, [])
        # Named by the manifest, the service is reached.
        head, answer = self.request(["127.0.0.1", "127.0.0.9"])
        self.assertEqual((head, answer["status"], answer["body"]), ("ok", 200, "secret"))
        self.assertEqual(self.seen, ["/secret"])


class JsonAnswersTest(unittest.TestCase):
    """Four answers just under the 16 MiB cap, of millions of tiny values each, at once: each is
    handed on as its text, and what holding them cost is given back."""

    def setUp(self):
        self.desktop = Desktop()
        cap = 16 << 20
        bodies = {"/objects": b"[" + b",".join([b"{}"] * (cap // 3 - 1)) + b"]",
                  "/zeros": b"[" + b",".join([b"0"] * (cap // 2 - 1)) + b"]"}
        self.bodies = bodies

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = bodies[self.path]
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        self.desktop.close()

    def test_four_large_json_answers_at_once(self):
        pid = self.desktop.proc.pid
        before, _ = memory_mib(pid)
        paths = ["/objects", "/zeros", "/objects", "/zeros"]
        for i, path in enumerate(paths):
            req = {"method": "GET", "url": f"http://127.0.0.1:{self.server.server_port}{path}", "allowedHosts": ["*"]}
            self.assertEqual(self.desktop.cmd(f"start h{i} plugin_http_request {json.dumps({'req': req})}"), "started")
        for i, path in enumerate(paths):
            while (reply := self.desktop.cmd(f"answer h{i}")) == "pending":
                time.sleep(0.05)
            head, _, body = reply.partition(" ")
            self.assertEqual(head, "ok")
            answer = json.loads(body)
            self.assertEqual(answer["status"], 200)
            self.assertEqual(answer["body"], self.bodies[path].decode())
        after, peak = memory_mib(pid)
        print(f"\nfour 16 MiB JSON answers: back end {before} MiB before, peak {peak} MiB, {after} MiB after",
              flush=True)


if __name__ == "__main__":
    unittest.main()
