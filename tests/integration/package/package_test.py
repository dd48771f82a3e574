#!/usr/bin/env python3
"""The Debian package on this machine: lintian accepts it, `apt-get install ./vorpane_*.deb`, the
installed files pass desktop-file-validate, appstreamcli and man, the installed program starts under
the private desktop with its window, its phone port and its tray item, and `apt-get purge` leaves no
file of it behind; a start-at-login entry the program wrote before then is skipped by the session.

It changes the machine, so it runs only as root, only where the package is not installed already,
and never beside other tests."""
import glob
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../peers"))
from proc_tree import process_table  # noqa: E402
from tray_items import item_of, item_property  # noqa: E402

NETNS = os.path.join(HERE, "../../ui/in_own_netns.sh")
APP_ID = "com.vorpane.desktop"
ENTRY = "/usr/share/applications/com.vorpane.desktop.desktop"
PAGE_MODULE = "/usr/libexec/vorpane/page-extension/libvorpane-page.so"
METAINFO = "/usr/share/metainfo/com.vorpane.desktop.metainfo.xml"
MAN_PAGE = "/usr/share/man/man1/vorpane.1.gz"
AUTOSTART = ".config/autostart/com.vorpane.desktop.desktop"
# systemd's reading of the XDG autostart rules, which GNOME and KDE sessions start programs at login by.
AUTOSTART_GENERATOR = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator"
WEBDRIVER_PORT = 4444  # in the test's own network namespace
ICON_SIZES = ["16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512"]
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")


def expect(actual, wanted, what):
    if actual != wanted:
        raise AssertionError(f"{what}: expected {wanted!r}, got {actual!r}")
    print(f"ok: {what}")


# The waits have no deadline: what never comes is a hang for ctest's time-out, which a loaded machine
# cannot cause. `what` names the wait in the output, so that a hang shows where it stopped.
def until(predicate, what):
    print(f"   waiting: {what}", flush=True)
    while not (value := predicate()):
        time.sleep(0.2)
    return value


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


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


def program_env(home):
    env = dict(os.environ, HOME=home, NO_COLOR="1")
    for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_DIRS"):
        env.pop(k, None)
    return env


def look_at_installed_program(home, test_host):
    """Inside a network namespace of our own: start the installed program as a user would."""
    env = dict(program_env(home), XDG_STATE_HOME=os.path.join(home, "state"))
    log = open(os.path.join(home, "out.log"), "w")
    p = subprocess.Popen(["vorpane"], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        host = until(lambda: window_host(p.pid), "the window host starts")
        expect(os.readlink(f"/proc/{host}/exe"), "/usr/libexec/vorpane/vorpane-window", "the installed window host")

        def main_window():
            # The window host of now: the program starts another when one ends. A program that ends
            # has no window to wait for.
            if p.poll() is not None:
                raise AssertionError(f"the program ended with {p.returncode}:\n" +
                                     open(os.path.join(home, "out.log")).read())
            now = window_host(p.pid)
            return now and run("xdotool", "search", "--onlyvisible", "--pid", str(now), "--name",
                               "^Vorpane$").stdout.split()

        wid = until(main_window, "the main window is shown")
        print(f"ok: window {wid[0]} shown")
        until(lambda: listening_inodes(8765) & socket_inodes(p.pid), "the program listens on port 8765")
        with socket.create_connection(("127.0.0.1", 8765)):
            print("ok: port 8765 takes a connection on loopback")
        expect(os.path.exists(os.path.join(home, ".local/share/applications/com.vorpane.desktop.desktop")), False,
               "no run-time desktop entry beside the installed one")
        mime = run("gio", "mime", "x-scheme-handler/vorpane", env=env).stdout.splitlines()
        expect(mime[0].split(": ", 1)[-1] if mime else None, "com.vorpane.desktop.desktop",
               "the installed entry handles vorpane:// links")
        item = until(lambda: item_of(p.pid), "the tray item is registered with the watcher")
        expect(item_property(item, "Id"), APP_ID, "the tray item's id is the application id")
        expect(item_property(item, "IconName"), APP_ID, "the tray item names the installed theme's icon")
        until(lambda: glob.glob(os.path.join(home, "state/vorpane/logs/vorpane.log.*")), "the log is in XDG_STATE_HOME")
        expect(os.path.exists(os.path.join(home, ".local/state/vorpane/logs")), False, "no log beneath the home's default")
        # The entry's id is its whole file name; the running program takes the second start's call.
        expect(run("gtk-launch", "com.vorpane.desktop.desktop", env=env).returncode, 0,
               "gtk-launch com.vorpane.desktop.desktop starts the entry")
        expect(p.poll(), None, "the program still runs")
    finally:
        p.terminate()
        p.wait(timeout=30)
    switch_start_at_login_on(home, env, test_host)
    return 0


def switch_start_at_login_on(home, env, test_host):
    """The program at /usr/bin/vorpane, driven by WebDriver, switches start at login on as its settings do.
    The installed program takes no automation switch, so the test build of the same program stands in for
    it, bound over /usr/bin/vorpane in a mount namespace of the driver's own: it names itself by that path
    and starts the installed window host."""
    driver = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               'mount --bind "$1" /usr/bin/vorpane && exec WebKitWebDriver --port="$2"', "sh",
                               test_host, str(WEBDRIVER_PORT)], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def call(method, path, body=None):
        r = urllib.request.Request(f"http://127.0.0.1:{WEBDRIVER_PORT}{path}", method=method,
                                   data=None if body is None else json.dumps(body).encode(),
                                   headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(r) as f:
            return json.load(f)["value"]

    def ready():
        try:
            return call("GET", "/status")["ready"]
        except OSError:
            return False

    program = None
    try:
        until(ready, "WebKitWebDriver answers")
        session = call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": "/usr/bin/vorpane", "args": ["--automation"]}}}})["sessionId"]
        program = next(int(pid) for pid, (ppid, name, _) in process_table().items()
                       if ppid == driver.pid and name == "vorpane")
        enabled = call("POST", f"/session/{session}/execute/async", {"args": [], "script": """
            const done = arguments[arguments.length - 1];
            const invoke = window.__VORPANE__.invoke;
            invoke('plugin:autostart|enable', {}).then(() => invoke('plugin:autostart|is_enabled', {}))
              .then((on) => done(on), (e) => done('error: ' + e));"""})
        expect(enabled, True, "the installed program switches start at login on")
    finally:
        driver.terminate()
        driver.wait(timeout=30)
        if program and os.path.exists(f"/proc/{program}"):
            os.kill(program, 15)
            until(lambda: not os.path.exists(f"/proc/{program}") or
                  process_table().get(program, (0, "", ["Z"]))[2][0] == "Z", "the driven program ends")


def autostart_units(home):
    """The units systemd makes at login from the autostart entries in `home`, and what it said."""
    out = tempfile.mkdtemp(prefix="vorpane-units-")
    try:
        r = run(AUTOSTART_GENERATOR, out, out, out,
                env={"HOME": home, "XDG_CONFIG_DIRS": os.path.join(home, "none"), "PATH": "/usr/bin:/bin",
                     "SYSTEMD_LOG_LEVEL": "debug", "SYSTEMD_LOG_TARGET": "console"})
        expect(r.returncode, 0, "the autostart generator runs")
        return sorted(f for f in os.listdir(out) if f.endswith(".service")), r.stdout + r.stderr
    finally:
        shutil.rmtree(out, ignore_errors=True)


def hardening(binary):
    """What Debian's hardening flags leave in an ELF file, read with readelf (stripped files keep these)."""
    dynamic = run("readelf", "--wide", "--dynamic", binary).stdout
    headers = run("readelf", "--wide", "--file-header", "--program-headers", binary).stdout
    symbols = run("readelf", "--wide", "--dyn-syms", binary).stdout
    return {
        "pie": "DYN (Position-Independent Executable" in headers,
        "relro": "GNU_RELRO" in headers,
        "bindnow": bool(re.search(r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b", dynamic)),
        "stack protector": "__stack_chk_fail" in symbols,
        "fortified calls": bool(re.search(r"\b__\w+_chk\b", symbols)),
    }


def pulled_in(deb, recommends):
    """The packages apt would install with `deb` on a Debian 12 root that has nothing installed yet:
    apt's own solver on this machine's package lists, with an empty dpkg status."""
    with tempfile.NamedTemporaryFile() as status:
        r = run("apt-get", "-s", "-q", "-o", f"Dir::State::status={status.name}",
                "-o", f"APT::Install-Recommends={'true' if recommends else 'false'}", "install", deb, env=APT_ENV)
    if r.returncode != 0:
        raise AssertionError(f"apt-get -s install failed:\n{r.stdout}\n{r.stderr}")
    return [line.split()[1] for line in r.stdout.splitlines() if line.startswith("Inst ")]


def names(field):
    """The package names of a Depends-style field, alternatives included, versions left out."""
    return [alt.split()[0] for part in field.split(",") if part.strip() for alt in part.split("|")]


def main(deb_dir, version, test_host):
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
    control = {f: run("dpkg-deb", "-f", deb, f).stdout.strip()
               for f in ("Depends", "Recommends", "Suggests", "Description")}
    depends = names(control["Depends"])
    for d in ("dbus", "librsvg2-common", "libwebkit2gtk-4.1-0", "libcurl3-gnutls", "libsodium23"):
        expect(d in depends, True, f"the package depends on {d}")
    expect("avahi-daemon" in depends, False, "pairing by QR code or address needs no avahi-daemon")
    expect(names(control["Recommends"]), ["avahi-daemon", "gnome-keyring", "fonts-noto-cjk"],
           "the package recommends discovery, the keyring and CJK glyphs")
    expect(names(control["Suggests"]),
           ["xdg-desktop-portal-gnome", "xdg-desktop-portal-kde", "gnome-shell-extension-appindicator"],
           "the package suggests the portal's remote keyboard and the GNOME tray host")
    # What a minimal root gets: the recommendations bring no desktop.
    if glob.glob("/var/lib/apt/lists/*_Packages"):
        bare, recommended = pulled_in(deb, False), pulled_in(deb, True)
        print(f"ok: on an empty root the package brings {len(bare)} packages, {len(recommended)} with its recommendations")
        desktops = ("gnome-shell", "mutter", "xserver-xorg", "network-manager", "plymouth", "pipewire", "plasma-workspace")
        expect([p for p in recommended if p in desktops], [], "the recommendations bring no desktop")
        expect([p for p in ("avahi-daemon", "gnome-keyring", "fonts-noto-cjk") if p not in recommended], [],
               "the recommendations are installed by default")
    else:
        print("skipped: no package lists for apt's solver (apt-get update makes them)")
    expect("pages of buttons; a press runs its action" in " ".join(control["Description"].split()), True,
           "the description keeps its text whole")
    # Tags lintian shows as errors or warnings; none is expected.
    r = run("lintian", "--tag-display-limit", "0", deb)
    tags = [line for line in r.stdout.splitlines() if line[:2] in ("E:", "W:")]
    expect(tags, [], "lintian reports no error and no warning")
    # Its hardening tags are only information: shown with --display-info.
    r = run("lintian", "--display-info", "--tag-display-limit", "0", deb)
    expect([line for line in r.stdout.splitlines() if " hardening-" in line], [], "lintian reports no hardening tag")

    home = tempfile.mkdtemp(prefix="vorpane-installed-")
    files = []
    try:
        # Every dependency is installed by scripts/setup already: nothing is fetched.
        apt("install", "--no-install-recommends", f"./{os.path.basename(deb)}", cwd=deb_dir)
        expect(installed(), True, "apt-get installs the package")
        files = [f for f in run("dpkg", "-L", "vorpane").stdout.splitlines() if os.path.isfile(f)]
        wanted = ["/usr/bin/vorpane", "/usr/libexec/vorpane/vorpane-window", PAGE_MODULE, ENTRY, METAINFO, MAN_PAGE,
                  "/usr/share/doc/vorpane/copyright", "/usr/share/doc/vorpane/changelog.gz",
                  "/usr/share/icons/hicolor/scalable/apps/com.vorpane.desktop.svg"]
        wanted += [f"/usr/share/icons/hicolor/{s}/apps/com.vorpane.desktop.png" for s in ICON_SIZES]
        expect([f for f in wanted if f not in files], [], "the installed files")
        expect(any(f.startswith("/usr/share/vorpane/bundled-plugins/") for f in files), True, "the built-in plug-ins")
        expect([f for f in files if "vorpane-fetch" in f], [], "no fetch helper without the updater")
        for binary in ("/usr/bin/vorpane", "/usr/libexec/vorpane/vorpane-window"):
            found = hardening(binary)
            expect([k for k, v in found.items() if not v], [], f"{binary} is built with Debian's hardening")
        # A module WebKit loads: no executable, and no call the fortified forms could check.
        found = hardening(PAGE_MODULE)
        expect([k for k in ("relro", "bindnow", "stack protector") if not found[k]], [],
               f"{PAGE_MODULE} is built with Debian's hardening")

        r = run("desktop-file-validate", ENTRY)
        expect((r.returncode, r.stdout + r.stderr), (0, ""), "desktop-file-validate passes the entry")
        r = run("appstreamcli", "validate", "--pedantic", "--no-net", METAINFO)
        expect(r.returncode, 0, "appstreamcli validate --pedantic passes the metainfo:\n" + r.stdout)
        entry = open(ENTRY).read()
        expect("NoDisplay" in entry or "Hidden" in entry, False, "the entry shows in the menu")
        expect("MimeType=x-scheme-handler/vorpane;" in entry, True, "the entry declares vorpane:// links")

        expect(run("vorpane", "--version").stdout, f"Vorpane {version}\n", "the installed program's version")
        with open("/usr/bin/vorpane", "rb") as f:
            expect(b"releases.vorpane.app" in f.read(), False, "the packaged program has no updater endpoint")
        r = run("man", "--warnings", "-l", "-P", "cat", MAN_PAGE, env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        expect((r.returncode, r.stderr), (0, ""), "man renders the man page without a warning")
        page = r.stdout
        expect(page.startswith("VORPANE(1)") and f"Vorpane {version}" in page, True, "the man page's title and version")
        options = re.findall(r"^\s+(-\w, --[\w-]+)", run("vorpane", "--help").stdout, re.M)
        expect(run("vorpane", "--automation").returncode, 2, "the installed program takes no automation switch")
        expect(bool(options) and [o for o in options if o not in page], [], "the man page names every option of --help")

        r = subprocess.run([NETNS, sys.executable, os.path.abspath(__file__), "--look", home, test_host])
        expect(r.returncode, 0, "the installed program starts with its window, port and tray item")
        entry = open(os.path.join(home, AUTOSTART)).read()
        expect("TryExec=/usr/bin/vorpane\n" in entry, True, "the start-at-login entry names the program in TryExec")
        expect(autostart_units(home)[0], [f"app-{APP_ID}@autostart.service"], "the session starts the installed program")
    finally:
        if installed():
            apt("purge", "vorpane")
    try:
        expect(installed(), False, "apt-get purge removes the package")
        expect([f for f in files if os.path.lexists(f)], [], "no file of the package is left")
        for d in ("/usr/libexec/vorpane", "/usr/share/vorpane", "/usr/share/doc/vorpane"):
            expect(os.path.exists(d), False, f"{d} is gone")
        units, said = autostart_units(home)
        expect(units, [], "the session skips the start-at-login entry of the removed program")
        expect("could not find TryExec= binary /usr/bin/vorpane" in said, True, "for its TryExec:\n" + said)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--look"]:
        sys.exit(look_at_installed_program(sys.argv[2], sys.argv[3]))
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
