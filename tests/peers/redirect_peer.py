"""Two loopback web servers, one on TLS and one plain, whose paths redirect between them:
/to/<scheme>/<rest> answers 302 to <scheme>://127.0.0.1:<that server's port>/<rest>, and every other
path answers 200 with a small HTML page. The TLS server's certificate (self-signed, for 127.0.0.1) is
made at start in FOLDER as cert.pem. Each request is appended to FOLDER/requests as
"<scheme> <path>" before it is answered. Prints "ready <https port> <http port>" once both listen.

    redirect_peer.py FOLDER
"""

import http.server
import os
import ssl
import subprocess
import sys
import threading

folder = sys.argv[1]
cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE"],
               check=True, capture_output=True)
log_lock = threading.Lock()
ports = {}


def handler(scheme):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self):
            with log_lock, open(os.path.join(folder, "requests"), "a") as log:
                log.write(f"{scheme} {self.path}\n")
            if self.path.startswith("/to/"):
                target, _, rest = self.path[len("/to/"):].partition("/")
                self.send_response(302)
                self.send_header("Location", f"{target}://127.0.0.1:{ports[target]}/{rest}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = b"<html><head><title>landed</title></head><body>landed</body></html>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        do_GET = do_POST = do_HEAD = answer

    return Handler


servers = {}
for scheme in ("https", "http"):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler(scheme))
    if scheme == "https":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    ports[scheme] = server.server_address[1]
    servers[scheme] = server
    threading.Thread(target=server.serve_forever, daemon=True).start()

print(f"ready {ports['https']} {ports['http']}", flush=True)
sys.stdin.read()  # runs until the test closes its end
