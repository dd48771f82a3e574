#!/usr/bin/python3
"""The LAN announcement against a real avahi-daemon, in a network namespace of its own.

Outside the namespace it only checks that it may create one and re-runs itself inside
`unshare --net --mount`; inside it mounts a private /run, brings up loopback and a few dummy
interfaces with chosen names, starts a system D-Bus and avahi-daemon, then drives the desktop's
commands through desktop_probe and looks at the result with avahi-browse."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77


def outer(probe):
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("avahi-daemon"):
        print("skipped: needs root, unshare and avahi-daemon")
        return SKIP
    return subprocess.call(["unshare", "--net", "--mount", "--", sys.executable, __file__, "--inner", probe])


def sh(*args):
    subprocess.run(args, check=True)


def unescape(text):
    # avahi-browse -p writes special bytes of names as \DDD (decimal); together they are UTF-8.
    raw = re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), text)
    try:
        return raw.encode("latin-1").decode("utf-8")
    except (UnicodeEncodeError, UnicodeDecodeError):
        return raw


def browse():
    out = subprocess.run(["avahi-browse", "-rpt", "_vorpane._tcp"], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        f = line.split(";")
        if f[0] == "=" and len(f) >= 10 and f[2] == "IPv4":
            found.append({"name": unescape(f[3]), "host": unescape(f[6]), "address": f[7], "port": int(f[8]),
                          "txt": f[9]})
    return found


def wait_for(predicate, what):
    """What avahi-browse sees once `predicate` holds; a hang for ctest's time-out if it never does,
    with the last sight printed as it changes."""
    last = None
    while not predicate(seen := browse()):
        if seen != last:
            print(f"   waiting: {what}; avahi-browse sees {seen}", flush=True)
            last = seen
        time.sleep(0.5)
    return seen


class Probe:
    def __init__(self, path, data):
        self.p = subprocess.Popen([path, data], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.p.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.server_id = ready[1]

    def call(self, command, args=None):
        self.p.stdin.write(f"{command} {json.dumps(args or {})}\n")
        self.p.stdin.flush()
        while True:  # log lines share the output
            line = self.p.stdout.readline()
            if not line:
                raise AssertionError(f"desktop_probe ended during {command}")
            status, _, payload = line.strip().partition(" ")
            if status in ("ok", "err"):
                return status, json.loads(payload)
            print(line.rstrip())

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def expect(actual, wanted, what):
    if actual != wanted:
        raise AssertionError(f"{what}: got {actual!r}, wanted {wanted!r}")
    print(f"ok - {what}")


def inner(probe_path):
    # A time-out's SIGTERM still runs the clean-up below, so no daemon outlives the test.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sh("mount", "-t", "tmpfs", "tmpfs", "/run")
    os.makedirs("/run/dbus")
    os.makedirs("/run/avahi-daemon")
    sh("ip", "link", "set", "lo", "up", "multicast", "on")
    # Chosen interfaces (veth pairs: the kernel here may lack the dummy type): two physical-looking
    # names of equal rank, one lower, two virtual ones.
    for a, b in [("wlan0", "eth0"), ("eth1", "docker0"), ("veth7", "vp7")]:
        sh("ip", "link", "add", a, "type", "veth", "peer", "name", b)
    for name, addr in [("wlan0", "192.168.50.2/24"), ("eth0", "10.0.0.9/24"), ("eth1", "10.0.0.10/24"),
                       ("docker0", "172.17.0.1/16"), ("veth7", "172.30.0.1/24"), ("vp7", None)]:
        if addr:
            sh("ip", "addr", "add", addr, "dev", name)
        sh("ip", "link", "set", name, "up", "multicast", "on")
    sh("ip", "addr", "add", "169.254.7.7/16", "dev", "eth1")
    daemons = []
    data = tempfile.mkdtemp(prefix="vorpane-mdns-")
    probe = None
    try:
        # Without a running responder the start fails with Avahi's own text.
        probe = Probe(probe_path, data)
        status, answer = probe.call("local_network_request")
        expect((status, answer.startswith("dns-sd: ")), ("err", True), "start without a daemon fails")
        status, info = probe.call("server_info")
        expect(info["discoveryError"], answer, "server_info keeps the failure")

        sh("dbus-daemon", "--system", "--fork")
        sh("avahi-daemon", "-D", "--no-chroot")
        while subprocess.run(["avahi-daemon", "--check"]).returncode != 0:
            time.sleep(0.1)

        status, running = probe.call("local_network_status")
        expect((status, running), ("ok", False), "not running before the request")
        status, answer = probe.call("local_network_request")
        expect((status, answer), ("ok", True), "local_network_request starts the announcement")
        status, answer = probe.call("local_network_request")
        expect((status, answer), ("ok", True), "a second request answers true")
        status, info = probe.call("server_info")
        expect(info["discoveryError"], None, "a successful start clears the error")

        status, name = probe.call("get_desktop_name")
        seen = wait_for(lambda s: any(e["name"] == name for e in s), "service visible")
        entry = next(e for e in seen if e["name"] == name)
        expect(entry["port"], 8765, "announced port")
        expect(entry["txt"], f'"serverId={probe.server_id}"', "TXT property serverId")

        status, stored = probe.call("set_desktop_name", {"name": "  Studio PC #2 "})
        expect((status, stored), ("ok", "Studio PC #2"), "set_desktop_name answers the trimmed name")
        seen = wait_for(lambda s: any(e["name"] == "Studio PC #2" for e in s) and not any(e["name"] == name for e in s),
                        "re-registered under the new name")
        renamed = [e for e in seen if e["name"] == "Studio PC #2"]
        expect(renamed[0]["host"], "Studio-PC--2.local", "host name made from the desktop name")
        expect({e["address"] for e in renamed} <= {"10.0.0.10", "10.0.0.9", "192.168.50.2"}, True,
               "only usable addresses are announced")

        status, stored = probe.call("set_desktop_name", {"name": "스튜디오"})
        seen = wait_for(lambda s: any(e["name"] == "스튜디오" for e in s), "non-ASCII name announced")
        host = next(e["host"] for e in seen if e["name"] == "스튜디오")
        expect(host, f"vorpane-{probe.server_id.replace('-', '')[:8]}.local", "non-ASCII name uses the identity host")

        status, info = probe.call("server_info")
        expect(status, "ok", "server_info answers")
        expect(info["addresses"], ["10.0.0.9", "192.168.50.2", "10.0.0.10", "172.17.0.1", "172.30.0.1"],
               "addresses in rank order")
        expect((info["port"], info["hasPhysicalLan"], info["bindError"]), (8765, True, None), "server_info fields")

        # A name another program holds: the renaming fails, the announcement stops, the error is kept.
        other = subprocess.Popen(["avahi-publish", "-s", "Taken Desk", "_vorpane._tcp", "9999"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda s: any(e["name"] == "Taken Desk" for e in s), "the other program's service")
            status, stored = probe.call("set_desktop_name", {"name": "Taken Desk"})
            expect((status, stored), ("ok", "Taken Desk"), "renaming answers the name even when announcing fails")
            while probe.call("local_network_status")[1]:
                time.sleep(0.2)
            expect(probe.call("local_network_status"), ("ok", False), "a collision stops the announcement")
            status, info = probe.call("server_info")
            expect(info["discoveryError"], "dns-sd: Local name collision", "the collision is kept as the error")
        finally:
            other.kill()
            other.wait()
        status, answer = probe.call("local_network_request")
        expect((status, answer), ("ok", True), "once the name is free a start succeeds again")

        status, err = probe.call("set_desktop_name", {"name": "   "})
        expect((status, err), ("err", "name must not be empty"), "blank name refused")
        print("1 passed, 0 failed")
        return 0
    finally:
        if probe:
            probe.close()
        for pidfile in ("/run/avahi-daemon/pid", "/run/dbus/pid"):
            if os.path.exists(pidfile):
                try:
                    os.kill(int(open(pidfile).read().strip()), signal.SIGTERM)
                except (ValueError, ProcessLookupError):
                    pass
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--inner":
        try:
            sys.exit(inner(sys.argv[2]))
        except AssertionError as e:
            print(f"not ok - {e}")
            sys.exit(1)
    sys.exit(outer(sys.argv[1]))
