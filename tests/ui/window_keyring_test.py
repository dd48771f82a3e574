#!/usr/bin/python3
"""The program's own window with a real gnome-keyring on a session bus of the test's own, whose
prompts are the desktop's real prompter (gcr-prompter) answered from the keyboard (xdotool):

- a first start whose keyring has no login collection asks nothing, keeps its keys in a private key
  file, says so once, and serves phones;
- a start whose keys are in the login keyring while it is locked asks nothing either: the window
  says the keyring is locked and phones get no answer; Unlock opens the desktop's prompt, whose
  Cancel leaves the program running and locked; unlocking the keyring elsewhere lets the phone that
  paired before in again, with the same key pair; after a restart, Unlock answered with the
  password does the same;
- a keyring daemon that is not running when the program starts, but that D-Bus can start (slowly:
  the first answer fails): the program starts it, the window says locked, Unlock opens the prompt
  and the password lets the phone in; no collection is ever made (dbus-monitor, and the daemon's
  own list);
- a keyring that cannot start at all: Unlock says so within 5 s, with what to do;
- a first start while the login keyring is locked keeps the keys in a key file; once the keyring
  is unlocked, they move into it (one log line), the files are gone, and the phone paired before
  logs in with the same key pair, also after a restart."""
import asyncio
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import dbus
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_phone import Phone  # noqa: E402
from window_pairing_test import Page, check, failures, pair  # noqa: E402

HOST = sys.argv[1]
PASSWORD = "keyring-pw"
SHOTS = os.environ.get("VORPANE_SCREENSHOT_DIR")
LOCKED = "return document.querySelector('[data-view]')?.dataset.view === 'locked';"
VIEW = "const v = document.querySelector('[data-view]')?.dataset.view; return v && v !== 'empty' ? v : null;"


def shot(name):
    if SHOTS:
        time.sleep(0.8)
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name)], check=False)


class Session:
    """A private session bus whose only activatable service is the desktop's prompter, and a
    gnome-keyring daemon on it keeping its keyrings under `data`."""

    def __init__(self, root):
        self.root, self.procs = root, []
        services = os.path.join(root, "services")
        os.makedirs(services, exist_ok=True)
        shutil.copy("/usr/share/dbus-1/services/org.gnome.keyring.SystemPrompter.service", services)
        conf = os.path.join(root, "session.conf")
        with open(conf, "w") as f:
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir={root}</listen><servicedir>{services}</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>""")
        bus = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address=1", f"--config-file={conf}"],
                               stdout=subprocess.PIPE, text=True)
        self.procs.append(bus)
        self.address = bus.stdout.readline().strip()
        self.services = services
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address, XDG_DATA_HOME=os.path.join(root, "data"))
        self.keyring = None

    def activatable(self, command):
        """Lets the bus start the Secret Service with `command` (a shell command line)."""
        with open(os.path.join(self.services, "org.freedesktop.secrets.service"), "w") as f:
            f.write(f"[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sh -c '{command}'\n")
        self.reload()

    def not_activatable(self):
        os.unlink(os.path.join(self.services, "org.freedesktop.secrets.service"))
        self.reload()

    def daemon_command(self):
        data = self.env["XDG_DATA_HOME"]
        return f"XDG_DATA_HOME={data} exec gnome-keyring-daemon --foreground --components=secrets"

    def reload(self):
        with self.connected() as b:
            bus_daemon(b).ReloadConfig(dbus_interface="org.freedesktop.DBus")

    def stop_activated(self):
        """Ends the daemon that the bus started, by its PID."""
        os.kill(self.pid_of("org.freedesktop.secrets"), 15)
        while self.has_name("org.freedesktop.secrets"):
            time.sleep(0.1)

    def collections(self):
        with self.connected() as b:
            svc = b.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
            return sorted(str(c) for c in svc.Get("org.freedesktop.Secret.Service", "Collections",
                                                  dbus_interface="org.freedesktop.DBus.Properties"))

    def monitor(self, path):
        """Records every call that makes or unlocks a collection, until the session closes."""
        m = subprocess.Popen(["dbus-monitor", "--address", self.address,
                              "type='method_call',interface='org.freedesktop.Secret.Service'"],
                             stdout=open(path, "w"), stderr=subprocess.DEVNULL)
        self.procs.append(m)
        # It writes the bus's greeting once it listens: from then on it sees every call.
        while os.path.getsize(path) == 0 and m.poll() is None:
            time.sleep(0.05)
        return m

    def start_keyring(self, unlock_with=None):
        args = ["gnome-keyring-daemon", "--foreground", "--components=secrets"]
        if unlock_with is not None:
            args.append("--unlock")
        k = subprocess.Popen(args, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, text=True)
        if unlock_with is not None:
            k.stdin.write(unlock_with)
        k.stdin.close()
        self.keyring = k
        self.procs.append(k)
        while not self.has_name("org.freedesktop.secrets"):
            if k.poll() is not None:
                raise RuntimeError("gnome-keyring ended before it took its name")
            time.sleep(0.1)

    def stop_keyring(self):
        self.keyring.terminate()
        self.keyring.wait(10)
        self.procs.remove(self.keyring)

    def bus(self):
        return dbus.bus.BusConnection(self.address)

    @contextlib.contextmanager
    def connected(self):
        b = self.bus()
        try:
            yield b
        finally:
            b.close()

    def has_name(self, name):
        with self.connected() as b:
            return bool(b.name_has_owner(name))

    def pid_of(self, name):
        with self.connected() as b:
            return int(bus_daemon(b).GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus"))

    def login_locked(self):
        with self.connected() as b:
            try:
                obj = b.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login")
                return bool(obj.Get("org.freedesktop.Secret.Collection", "Locked",
                                    dbus_interface="org.freedesktop.DBus.Properties"))
            except dbus.DBusException:
                return None

    def unlock_elsewhere(self):
        """Unlocks the login keyring the way a session's login does: with its password, no prompt."""
        with self.connected() as b:
            svc = b.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
            _, session = svc.OpenSession("plain", dbus.String("", variant_level=1),
                                         dbus_interface="org.freedesktop.Secret.Service")
            svc.UnlockWithMasterPassword(
                dbus.ObjectPath("/org/freedesktop/secrets/collection/login"),
                dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(PASSWORD.encode()), "text/plain"),
                            signature="oayays"),
                dbus_interface="org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface")

    def prompter_pid(self):
        if not self.has_name("org.gnome.keyring.SystemPrompter"):
            return None
        return self.pid_of("org.gnome.keyring.SystemPrompter")

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        # The prompter was started by our bus; it ends with it, or here by its PID.
        self.procs = []


def bus_daemon(b):
    return b.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")


def prompt_windows():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "gcr-prompter"],
                         capture_output=True, text=True)
    return out.stdout.split()


def prompt_shown():
    return bool(prompt_windows())


def prompt_window():
    """The X window of the desktop's password prompt, once it shows."""
    while not (ids := prompt_windows()):
        time.sleep(0.1)
    return ids[-1]


def answer_prompt(keys):
    """Types into the prompt: `keys` is a password to enter, or None for Cancel (Escape)."""
    win = prompt_window()
    if win is None:
        return False
    time.sleep(0.5)  # the dialog maps, then takes the keyboard
    subprocess.run(["xdotool", "windowactivate", "--sync", win], check=False)
    subprocess.run(["xdotool", "windowfocus", "--sync", win], check=False)
    if keys is None:
        subprocess.run(["xdotool", "key", "Escape"], check=True)
    else:
        subprocess.run(["xdotool", "type", "--delay", "30", keys], check=True)
        subprocess.run(["xdotool", "key", "Return"], check=True)
    return True


class Program:
    """The program under `home`, on the session's bus."""

    def __init__(self, session, home, extra_env=None):
        self.session, self.home = session, home
        env = dict(session.env, **(extra_env or {}), HOME=home, XDG_DATA_HOME=f"{home}/.local/share", XDG_CONFIG_HOME=f"{home}/.config",
                   XDG_CACHE_HOME=f"{home}/.cache", NO_COLOR="1", VORPANE_TEST_BRIDGE_FILE=f"{home}/bridge.json")
        if os.path.exists(f"{home}/bridge.json"):
            os.unlink(f"{home}/bridge.json")
        self.log = open(f"{home}/out.log", "a")
        self.pages = []
        self.proc = subprocess.Popen([HOST], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        while not os.path.exists(f"{home}/bridge.json") and self.proc.poll() is None:
            time.sleep(0.1)
        if not os.path.exists(f"{home}/bridge.json"):
            raise RuntimeError("the program did not start:\n" + self.output())
        with open(f"{home}/bridge.json") as f:
            self.info = json.load(f)

    def output(self):
        with open(f"{self.home}/out.log", errors="replace") as f:
            return f.read()

    async def page(self):
        ws = await websockets.connect(f"ws://127.0.0.1:{self.info['port']}/?token={self.info['token']}")
        page = Page(ws)
        self.pages.append((ws, asyncio.get_running_loop().create_task(page.pump())))
        return page

    def stop(self):
        for ws, pump in self.pages:
            pump.cancel()
        self.pages = []
        self.proc.terminate()
        self.proc.wait()
        self.log.close()


async def phone_answer():
    """Whether a phone gets an answer from the phone link (port 8765): a loopback connection is taken
    or refused at once, however loaded the machine."""
    try:
        r, w = await asyncio.open_connection("127.0.0.1", 8765)
        w.close()
        return True
    except OSError:
        return False


async def reconnects(phone):
    """The phone paired before logs in again: the desktop still has the key pair it paired with
    (the Noise handshake is made with the key the phone learnt when it paired)."""
    try:
        ok = await phone.reconnect()
        if ok.get("type") != "auth.ok":
            return ok
        if ok.get("desktopNoisePub") != phone.desktop.pub:
            return "a new key pair"
        await phone.noise()
        return "auth.ok"
    except Exception as e:  # a refused or failed login is the answer
        return repr(e)


async def unlock_with_password(page, phone):
    """Unlock, the password typed into the keyring's prompt: the window shows its view, and the
    port opens for the phone paired before, with the same key pair."""
    await page.run("document.querySelector('[data-testid=keyring-unlock]').click();")
    check("Unlock opens the keyring's prompt, which takes the password", answer_prompt(PASSWORD), True)
    check("unlocked on the user's word, the window shows its view", await page.until(
        "const v = document.querySelector('[data-view]')?.dataset.view; return v === 'editor' || v === 'pairing';"), True)
    check("the paired phone logs in again", await reconnects(phone), "auth.ok")
    await phone.close()


async def first_start(session):
    """No login keyring at all: key files, said once, phones served, no prompt."""
    session.start_keyring()
    home = tempfile.mkdtemp(prefix="vorpane-keyring-first-")
    program = Program(session, home)
    try:
        page = await program.page()
        check("a first start shows its view without a prompt", await page.until(VIEW), "pairing")
        check("no prompt was opened", session.prompter_pid(), None)
        notice = await page.until(
            "const t = [...document.querySelectorAll('[data-sonner-toast]')].map(e => e.textContent).join('|');"
            "return t.includes('private file') ? t : null;")
        check("the window says the keys are kept in a private file", bool(notice), True)
        check("the key file is there", sorted(os.listdir(f"{home}/.local/share/com.vorpane.desktop/keys")) != [], True)
        check("phones are served", await phone_answer(), True)
        shot("keyring-first-start.png")
    finally:
        program.stop()
    # Once only: a second start says nothing, and keeps the key files.
    program = Program(session, home)
    try:
        page = await program.page()
        check("the second start shows its view", await page.until(VIEW), "pairing")
        # The notice is raised, when it is, before the view shows; a frame later it is drawn.
        check("the back end has no notice to give", await page.run(
            "return (await window.__VORPANE__.invoke('secret_store_status', {})).keyFileNotice;"), False)
        await page.run("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")
        toasts = await page.run("return [...document.querySelectorAll('[data-sonner-toast]')].map(e => e.textContent).join('|');")
        check("the notice is not said again", "private file" in toasts, False)
    finally:
        program.stop()
        session.stop_keyring()


async def locked_keyring(session):
    home = tempfile.mkdtemp(prefix="vorpane-keyring-locked-")
    # The keys go into an unlocked login keyring, and a phone pairs.
    session.start_keyring(unlock_with=PASSWORD)
    program = Program(session, home)
    try:
        page = await program.page()
        phone = await pair(page)
        await phone.close()
        check("the keys went into the keyring", os.path.exists(f"{home}/.local/share/com.vorpane.desktop/keys"), False)
    finally:
        program.stop()
        session.stop_keyring()

    # The next login leaves the keyring locked.
    session.start_keyring()
    check("the login keyring is locked", session.login_locked(), True)
    program = Program(session, home)
    try:
        page = await program.page()
        check("the window says the keyring is locked", await page.until(LOCKED), True)
        check("nothing prompted at start", session.prompter_pid(), None)
        check("phones get no answer while locked", await phone_answer(), False)
        shot("keyring-locked.png")
        await page.run("document.querySelector('[data-testid=keyring-unlock]').click();")
        check("Unlock opens the desktop's prompt", answer_prompt(None), True)
        # Ready to ask again once the unlock it asked for has been answered: then the keyring is read.
        check("the window still says locked, ready to ask again", await page.until(
            LOCKED[:-1] + " && !document.querySelector('[data-testid=keyring-unlock]').disabled;"), True)
        check("the keyring stays locked after Cancel", session.login_locked(), True)
        check("the program runs on", program.proc.poll(), None)
        check("phones still get no answer", await phone_answer(), False)
        # Unlocked elsewhere (a login, the keyring manager): the program follows the keyring's state.
        session.unlock_elsewhere()
        check("unlocked elsewhere, the window shows its view", await page.until(
            "const v = document.querySelector('[data-view]')?.dataset.view; return v === 'editor' || v === 'pairing' ? v : null;")
            in ("editor", "pairing"), True)
        check("the paired phone logs in with the same key pair", await reconnects(phone), "auth.ok")
        await phone.close()
    finally:
        program.stop()
        session.stop_keyring()

    # After a restart, on the user's word: Unlock, the password typed into the prompt.
    session.start_keyring()
    program = Program(session, home)
    try:
        page = await program.page()
        check("locked again after the restart", await page.until(LOCKED), True)
        await unlock_with_password(page, phone)
    finally:
        program.stop()
        session.stop_keyring()
    return home, phone


def calls_in(path, member):
    with open(path, errors="replace") as f:
        return sum(1 for line in f if f"member={member}" in line)


async def activated_keyring(session, home, phone):
    """The daemon is not running when the program starts; the bus can start it, slowly enough that
    the first answer fails."""
    record = os.path.join(session.root, "secret-calls.txt")
    session.monitor(record)
    session.activatable("sleep 6; " + session.daemon_command())
    check("no keyring daemon runs at the start", session.has_name("org.freedesktop.secrets"), False)
    program = Program(session, home)
    try:
        page = await program.page()
        check("the window says the keyring is locked", await page.until(LOCKED), True)
        check("the program had the bus start the keyring", session.has_name("org.freedesktop.secrets"), True)
        check("the started keyring is locked", session.login_locked(), True)
        await unlock_with_password(page, phone)
        check("the keyring keeps only its own collections", session.collections(),
              ["/org/freedesktop/secrets/collection/login", "/org/freedesktop/secrets/collection/session"])
    finally:
        program.stop()
        session.stop_activated()
        session.not_activatable()
    # The monitor sees calls in the order the bus gets them: once a marker sent now is in the record,
    # every call the program made is.
    subprocess.run(["dbus-send", "--bus=" + session.address, "--dest=org.freedesktop.DBus", "--type=method_call",
                    "/", "org.freedesktop.Secret.Service.RecordMarker"], check=False, stderr=subprocess.DEVNULL)
    while not calls_in(record, "RecordMarker"):
        time.sleep(0.05)
    check("no collection was ever made", calls_in(record, "CreateCollection"), 0)
    check("the program asked the keyring to unlock", calls_in(record, "Unlock") >= 1, True)


async def failing_keyring(session, home):
    """A keyring that cannot start: Unlock says so at once, and what to do."""
    session.activatable("exit 1")
    program = Program(session, home)
    try:
        page = await program.page()
        check("the window says the keyring is locked", await page.until(LOCKED), True)
        await page.run("document.querySelector('[data-testid=keyring-unlock]').click();")
        said = await page.until(
            "const e = document.querySelector('[data-testid=keyring-unlock-failed]');"
            "const b = document.querySelector('[data-testid=keyring-unlock]');"
            "return e && !b.disabled ? e.textContent : null;")
        check("within 5 s the window says the keyring cannot be opened", bool(said and "could not be opened" in said), True)
        check("and says what to do", bool(said and "Log out and in again" in said), True)
        forgot = await page.run("return document.querySelector('[data-testid=keyring-forgot]')?.textContent || '';")
        check("a forgotten password has its way too", "paired again" in forgot and "private file" in forgot, True)
        check("no prompt was opened", prompt_shown(), False)
        check("the program runs on", program.proc.poll(), None)
        shot("keyring-cannot-start.png")
    finally:
        program.stop()
        session.not_activatable()


def key_files(home):
    folder = f"{home}/.local/share/com.vorpane.desktop/keys"
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


async def keys_move(root):
    """A first start while the login keyring (of a keyring of its own) is locked, then unlocked."""
    session = Session(root)
    try:
        session.start_keyring(unlock_with=PASSWORD)  # makes the login keyring
        session.stop_keyring()
        session.start_keyring()
        home = tempfile.mkdtemp(prefix="vorpane-keyring-move-")
        program = Program(session, home)
        try:
            page = await program.page()
            notice = await page.until(
                "const t = [...document.querySelectorAll('[data-sonner-toast]')].map(e => e.textContent).join('|');"
                "return t.includes('private file') ? t : null;")
            check("the notice says the keys move once the keyring is unlocked", bool(notice and "move into it" in notice), True)
            phone = await pair(page)
            check("the keys wait in a key file", "settings-protection-key" in key_files(home), True)
            session.unlock_elsewhere()
            while key_files(home):
                await asyncio.sleep(0.1)
            check("once unlocked, the key files are gone", key_files(home), [])
            check("the paired phone logs in", await reconnects(phone), "auth.ok")
            await phone.close()
        finally:
            program.stop()
        check("one log line says so", program.output().count("the keys moved from key files into the keyring"), 1)
        program = Program(session, home)
        try:
            page = await program.page()
            check("the next start reads the keys from the keyring", await page.until(VIEW), "editor")
            check("no key file comes back", key_files(home), [])
            check("the paired phone logs in with the same key pair", await reconnects(phone), "auth.ok")
            await phone.close()
        finally:
            program.stop()
    finally:
        session.close()


async def scenario():
    root = tempfile.mkdtemp(prefix="vorpane-keyring-bus-")
    session = Session(root)
    try:
        await first_start(session)
        home, phone = await locked_keyring(session)
        await activated_keyring(session, home, phone)
        await failing_keyring(session, home)
    finally:
        session.close()
    await keys_move(tempfile.mkdtemp(prefix="vorpane-keyring-bus2-"))


def run_scenario(scenario_fn, tools):
    """Runs a window test's scenario: exit 77 when a tool it needs is missing, 1 on any failure."""
    for tool in tools:
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is missing")
            sys.exit(77)
    try:
        asyncio.run(scenario_fn())
    except Exception as e:  # a broken step is a failure
        failures.append(repr(e))
        print(f"FAIL {e!r}")
    print(f"{len(failures)} failed" if failures else "all passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    run_scenario(scenario, ("gnome-keyring-daemon", "xdotool", "dbus-daemon", "dbus-monitor"))
