#!/usr/bin/env python3
"""The Debian package on this machine: `apt-get install ./vorpane_*.deb`, the installed files pass
desktop-file-validate and appstreamcli, the installed program starts under the private desktop with
its window and its phone port, and `apt-get purge` leaves no file of it behind.

It changes the machine, so it runs only as root, only where the package is not installed already,
and never beside other tests."""
import glob
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
NETNS = os.path.join(HERE, "../../ui/in_own_netns.sh")
ENTRY = "/usr/share/applications/com.vorpane.desktop.desktop"
METAINFO = "/usr/share/metainfo/com.vorpane.desktop.metainfo.xml"
ICON_SIZES = ["16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512"]
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")


def expect(actual, wanted, what):
    if actual != wanted:
        raise AssertionError(f"{what}: expected {wanted!r}, got {actual!r}")
    print(f"ok: {what}")


def until(predicate, what, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"timed out: {what}")


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=600, **kw)


def apt(*args, cwd=None):
    r = run("apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600", *args, env=APT_ENV, cwd=cwd)
    if r.returncode != 0:
        raise AssertionError(f"apt-get {' '.join(args)} failed:\n{r.stdout}\n{r.stderr}")


def installed():
    return "install ok installed" in run("dpkg-query", "-W", "-f=${Status}", "vorpane").stdout


def window_host(pid):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = open(f"/proc/{entry}/stat").read()
            except OSError:
                continue
            if stat[stat.index("(") + 1:stat.rindex(")")] == "vorpane-window" and \
                    int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
                return int(entry)
    return None


def listening_inodes(port):
    """Socket inodes listening on TCP `port` (IPv4 and IPv6) in this network namespace."""
    out = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in open(table).read().splitlines()[1:]:
            f = line.split()
            if f[1].endswith(f":{port:04X}") and f[3] == "0A":
                out.add(f[9])
    return out


def socket_inodes(pid):
    out = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            out.add(target[8:-1])
    return out


def look_at_installed_program():
    """Inside a network namespace of our own: start the installed program as a user would."""
    home = tempfile.mkdtemp(prefix="vorpane-installed-")
    env = dict(os.environ, HOME=home, NO_COLOR="1")
    for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_DIRS"):
        env.pop(k, None)
    log = open(os.path.join(home, "out.log"), "w")
    p = subprocess.Popen(["vorpane"], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        host = until(lambda: window_host(p.pid), "the window host starts")
        expect(os.readlink(f"/proc/{host}/exe"), "/usr/libexec/vorpane/vorpane-window", "the installed window host")
        wid = until(lambda: run("xdotool", "search", "--onlyvisible", "--pid", str(host), "--name", "^Vorpane$")
                    .stdout.split(), "the main window is shown")
        print(f"ok: window {wid[0]} shown")
        until(lambda: listening_inodes(8765) & socket_inodes(p.pid), "the program listens on port 8765")
        with socket.create_connection(("127.0.0.1", 8765), timeout=10):
            print("ok: port 8765 takes a connection on loopback")
        expect(os.path.exists(os.path.join(home, ".local/share/applications/com.vorpane.desktop.desktop")), False,
               "no run-time desktop entry beside the installed one")
        mime = run("gio", "mime", "x-scheme-handler/vorpane", env=env).stdout.splitlines()
        expect(mime[0].split(": ", 1)[-1] if mime else None, "com.vorpane.desktop.desktop",
               "the installed entry handles vorpane:// links")
        expect(p.poll(), None, "the program still runs")
        return 0
    finally:
        p.terminate()
        p.wait(timeout=30)
        shutil.rmtree(home, ignore_errors=True)


def main(deb_dir, version):
    if os.geteuid() != 0 or not shutil.which("apt-get"):
        print("skipped: installing a package needs root and apt-get")
        return SKIP
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("skipped: run under scripts/with-desktop")
        return SKIP
    if installed():
        print("skipped: vorpane is installed on this machine already")
        return SKIP
    debs = glob.glob(os.path.join(deb_dir, "vorpane_*.deb"))
    expect(len(debs), 1, "one package built")
    deb = debs[0]
    expect(os.path.basename(deb), f"vorpane_{version}_amd64.deb", "the package's file name")
    depends = run("dpkg-deb", "-f", deb, "Depends").stdout
    for d in ("avahi-daemon", "dbus", "librsvg2-common", "libwebkit2gtk-4.1-0", "libcurl3-gnutls", "libsodium23"):
        expect(d in depends, True, f"the package depends on {d}")

    files = []
    try:
        # Every dependency is installed by scripts/setup already: nothing is fetched.
        apt("install", "--no-install-recommends", f"./{os.path.basename(deb)}", cwd=deb_dir)
        expect(installed(), True, "apt-get installs the package")
        files = [f for f in run("dpkg", "-L", "vorpane").stdout.splitlines() if os.path.isfile(f)]
        wanted = ["/usr/bin/vorpane", "/usr/libexec/vorpane/vorpane-window", "/usr/libexec/vorpane/vorpane-fetch",
                  ENTRY, METAINFO,
                  "/usr/share/icons/hicolor/scalable/apps/com.vorpane.desktop.svg"]
        wanted += [f"/usr/share/icons/hicolor/{s}/apps/com.vorpane.desktop.png" for s in ICON_SIZES]
        expect([f for f in wanted if f not in files], [], "the installed files")
        expect(any(f.startswith("/usr/share/vorpane/bundled-plugins/") for f in files), True, "the built-in plug-ins")

        r = run("desktop-file-validate", ENTRY)
        expect((r.returncode, r.stdout + r.stderr), (0, ""), "desktop-file-validate passes the entry")
        r = run("appstreamcli", "validate", "--no-net", METAINFO)
        expect(r.returncode, 0, "appstreamcli validate passes the metainfo:\n" + r.stdout)
        entry = open(ENTRY).read()
        expect("NoDisplay" in entry or "Hidden" in entry, False, "the entry shows in the menu")
        expect("MimeType=x-scheme-handler/vorpane;" in entry, True, "the entry declares vorpane:// links")

        expect(run("vorpane", "--version").stdout, f"Vorpane {version}\n", "the installed program's version")
        with open("/usr/bin/vorpane", "rb") as f:
            expect(b"releases.vorpane.app" in f.read(), False, "the packaged program has no updater endpoint")

        r = subprocess.run([NETNS, sys.executable, os.path.abspath(__file__), "--look"], timeout=300)
        expect(r.returncode, 0, "the installed program starts with its window and port")
    finally:
        if installed():
            apt("purge", "vorpane")
    expect(installed(), False, "apt-get purge removes the package")
    expect([f for f in files if os.path.lexists(f)], [], "no file of the package is left")
    for d in ("/usr/libexec/vorpane", "/usr/share/vorpane"):
        expect(os.path.exists(d), False, f"{d} is gone")
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--look"]:
        sys.exit(look_at_installed_program())
    sys.exit(main(sys.argv[1], sys.argv[2]))
