"""A text that IBus Hangul would compose is pasted (X11, a GTK field with GTK's IBus module): the user's
clipboard and primary selection, held by independent owners (a GTK program, xclip), hold every form
exactly as before the press: rich text, an image, copied files, plain text and a 1 MiB text, each
read back by a GTK reader target by target (type, format and bytes). Clipboard managers running
beside it (parcellite, GPaste's daemon) never keep the paste text. More than 64 MiB fails the press
before any key and leaves the owner answering. When the program (the real one) ends by Quit or by
SIGTERM, what the user copied goes to a clipboard manager (SAVE_TARGETS) and is still there after."""

import asyncio
import base64
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import gnome_session
import ibus_x11
from fake_phone import logged_in
from output_lines import OutputLines

PEER = os.path.join(os.path.dirname(ibus_x11.__file__), "selection_peer.py")
PASTED = "안녕"  # Hangul mode would compose its keys: the paste way
WHY = 'text input: the input method "hangul" would change the typed keys'


def png(width, height):
    """A real PNG image (a gradient), as a screenshot tool puts it on the clipboard."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + bytes((x * 7 + y) % 256 for x in range(width * 3)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def form(target, data, kind=None):
    return [target, kind or target, 8, base64.b64encode(data).decode()]


BIG = ("0123456789abcdef" * 65536).encode()  # 1 MiB: sent in INCR steps
# What the user copied, by selection: the forms (target, type, format, bytes) its owner offers.
HOLDINGS = {
    "rich text": {
        "CLIPBOARD": [form("text/html", "<b>Grüße</b>".encode()), form("UTF8_STRING", "Grüße".encode()),
                      form("STRING", "Grüße".encode("latin-1"))],
        "PRIMARY": [form("UTF8_STRING", "ü primary".encode()), form("STRING", "ü primary".encode("latin-1"))],
    },
    "an image": {"CLIPBOARD": [form("image/png", png(64, 48))]},
    "files": {
        "CLIPBOARD": [form("x-special/gnome-copied-files", b"copy\nfile:///home/user/a%20b.txt"),
                      form("text/uri-list", b"file:///home/user/a%20b.txt\r\n")],
    },
    "plain text": {"CLIPBOARD": [form("UTF8_STRING", b"plain words")], "PRIMARY": [form("UTF8_STRING", b"primary")]},
    "1 MiB text": {"CLIPBOARD": [form("UTF8_STRING", BIG), form("text/plain", BIG)]},
}


def read(env):
    """Every form both selections hold now, as a GTK program reads them."""
    out = subprocess.run([sys.executable, PEER, "read"], env=env, capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def sorted_forms(forms):
    return sorted(forms) if forms is not None else None


class Peer(OutputLines):
    """A peer process of the test whose lines are read as they come."""

    def __init__(self, args, env, **kwargs):
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, text=True,
                                     **({"stderr": subprocess.DEVNULL} | kwargs))
        self.read_lines(self.proc.stdout)

    def wait_line(self, check, start=0):
        """The first line from `start` on that `check` takes; an error when the peer ended first."""
        found = self.first_line(check, start)
        if found is None:
            raise AssertionError("the peer ended first:\n" + "\n".join(self.lines[-30:]))
        return found

    def send(self, line):
        """Writes `line` to the peer and returns the index its answers start at."""
        with self.cv:
            start = len(self.lines)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return start

    def close(self):
        gnome_session.stop([self.proc])


def hold(test, env, holding):
    """A GTK program of the user's that owns the selections with `holding`."""
    path = os.path.join(tempfile.mkdtemp(dir=env["HOME"]), "holding.json")
    with open(path, "w") as f:
        json.dump(holding, f)
    owner = Peer([sys.executable, PEER, "hold", path], env)
    test.addCleanup(owner.close)
    owner.wait_line(lambda l: l == "held")
    return owner


class Desk:
    """IBus in Hangul mode with a GTK field focused, parcellite and GPaste's daemon watching the clipboard."""

    def __init__(self, test):
        self.ime = ibus_x11.Ime()
        test.addCleanup(self.ime.close)
        self.env = dict(self.ime.env, XDG_DATA_HOME=os.path.join(self.ime.env["HOME"], "data"))
        self.window = ibus_x11.window(self.ime)
        test.addCleanup(self.window.close)
        ibus_x11.focus(self.ime, self.window)
        self.ime.set_engine("hangul")
        self.ime.key("shift+space")
        self.written = ""
        self.managers = []
        test.addCleanup(lambda: gnome_session.stop(self.managers))

    def watch_with_managers(self):
        config = os.path.join(self.env["XDG_CONFIG_HOME"], "parcellite")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "parcelliterc"), "w") as f:
            f.write("[rc]\nsave_history=true\nhistory_limit=100\n")
        self.managers.append(subprocess.Popen(["parcellite", "-n"], env=self.env, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL))
        # GPaste on the desktop's session bus (the test's own): GDBus clients do not get through to IBus's.
        self.gpaste_env = dict(self.env, DBUS_SESSION_BUS_ADDRESS=os.environ["DBUS_SESSION_BUS_ADDRESS"])
        self.managers.append(subprocess.Popen(["/usr/libexec/gpaste/gpaste-daemon"], env=self.gpaste_env,
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        ibus_x11.wait_for(lambda: subprocess.run(["gpaste-client", "version"], env=self.gpaste_env,
                                                 capture_output=True).returncode == 0)

    def kept_by_managers(self):
        """The texts parcellite's history file and GPaste's history hold."""
        history = b""
        path = os.path.join(self.env["XDG_DATA_HOME"], "parcellite", "history")
        if os.path.exists(path):
            with open(path, "rb") as f:
                history = f.read()
        gpaste = subprocess.run(["gpaste-client", "history", "--raw"], env=self.gpaste_env, capture_output=True).stdout
        return history, gpaste


class PasteKeepsTheClipboard(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.desk = Desk(self)
        self.server, self.phone = await logged_in(self, dict(self.desk.env, LINK_TEST_X11="1"))
        self.assertEqual(self.server.cmd(f"button paste 1 text {PASTED}"), "ok")
        self.presses = 0

    async def press(self):
        self.presses += 1
        await self.phone.send_secure({"type": "button.press", "id": f"p{self.presses}", "buttonId": "paste"})

    async def paste(self):
        await self.press()
        self.desk.written += PASTED
        await asyncio.to_thread(ibus_x11.wait_for, lambda: self.desk.window.entry() == self.desk.written)
        self.assertTrue(await self.phone.nothing_for(0.1), "a press that worked is not answered")

    async def test_every_form_is_there_after_the_paste(self):
        env = self.desk.env
        self.desk.watch_with_managers()
        for name, holding in HOLDINGS.items():
            with self.subTest(holding=name):
                hold(self, env, holding)
                before = await asyncio.to_thread(read, env)
                self.assertEqual(before["CLIPBOARD"], sorted_forms(holding["CLIPBOARD"]))
                await self.paste()
                self.assertEqual(await asyncio.to_thread(read, env), before)

        with self.subTest(holding="1 MiB from xclip"):
            path = os.path.join(env["HOME"], "big.txt")
            with open(path, "wb") as f:
                f.write(BIG)
            xclip = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i", path],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(gnome_session.stop, [xclip])
            want = [form("UTF8_STRING", BIG)]
            before = await asyncio.to_thread(ibus_x11.wait_for, lambda: (r := read(env))["CLIPBOARD"] == want and r)
            await self.paste()
            self.assertEqual(await asyncio.to_thread(read, env), before)

        with self.subTest(managers="keep nothing of the paste"):
            history, gpaste = self.desk.kept_by_managers()
            self.assertNotIn(PASTED.encode(), history)
            self.assertNotIn(PASTED.encode(), gpaste)
            # They did keep what the user copied: the check above has teeth.
            self.assertIn(b"plain words", history)
            self.assertIn(b"plain words", gpaste)

    async def test_the_paste_text_reaches_the_focused_window_in_every_text_form(self):
        env = self.desk.env
        catcher = Peer([sys.executable, PEER, "catch", "catcher"], env)
        self.addCleanup(catcher.close)
        catcher.wait_line(lambda l: l == "ready")
        subprocess.run(["xdotool", "search", "--sync", "--name", "^catcher$", "windowactivate", "--sync"], env=env,
                       check=True, stdout=subprocess.DEVNULL)
        # Nobody owns either selection at first: nobody does after the paste either.
        before = {"CLIPBOARD": None, "PRIMARY": None}
        self.assertEqual(await asyncio.to_thread(read, env), before)
        hint = form("x-kde-passwordManagerHint", b"secret")
        # text, and its STRING form: Latin-1, or none where the text has characters outside it
        cases = [("안녕", None), ("Grüße 안녕", None), ("Grüße", "Grüße".encode("latin-1"))]
        for n, (text, latin1) in enumerate(cases):
            if n == 1:
                hold(self, env, HOLDINGS["plain text"])
                before = await asyncio.to_thread(read, env)
            with self.subTest(text=text):
                self.assertEqual(self.server.cmd(f"button c{n} {n + 2} text {text}"), "ok")
                start = len(catcher.lines)
                await self.phone.send_secure({"type": "button.press", "id": f"c{n}", "buttonId": f"c{n}"})
                caught = json.loads((await asyncio.to_thread(catcher.wait_line, lambda l: l.startswith("caught "),
                                                             start))[len("caught "):])
                forms = [form("UTF8_STRING", text.encode()), form("TEXT", text.encode(), "UTF8_STRING"),
                         form("text/plain;charset=utf-8", text.encode()), form("text/plain", text.encode()), hint]
                if latin1:
                    forms.append(form("STRING", latin1))
                self.assertEqual(caught["forms"], sorted(forms))
                self.assertEqual(caught["targets"], sorted([f[0] for f in forms] + ["TARGETS", "MULTIPLE", "TIMESTAMP"]))
                self.assertTrue(await self.phone.nothing_for(0.1), "a press that worked is not answered")
                self.assertEqual(await asyncio.to_thread(read, env), before)

    async def test_more_than_64_mib_fails_before_any_key(self):
        env = self.desk.env
        path = os.path.join(env["HOME"], "huge.txt")
        with open(path, "wb") as f:
            f.write(b"x" * (65 << 20))
        xclip = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i", path],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(gnome_session.stop, [xclip])
        await asyncio.to_thread(ibus_x11.wait_for, lambda: b"UTF8_STRING" in subprocess.run(
            ["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"], env=env, capture_output=True).stdout)
        await self.press()
        msg = await self.phone.recv_kind("error")
        self.assertEqual(msg["message"], f"{WHY}, and it cannot be pasted: the clipboard holds more than the 64 MiB "
                                         "that can be kept; nothing was typed")
        self.assertEqual(self.desk.window.entry(), "")
        # The transfer begun was taken to its end: xclip still answers, with all of it.
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=env, capture_output=True).stdout
        self.assertEqual(len(out), 65 << 20)


class QuitHandsTheClipboardOn(unittest.IsolatedAsyncioTestCase):
    """The real program pastes, then ends; a clipboard manager of the test's (tests/peers/selection_peer.py)
    takes what the user copied."""

    async def run_program_and_end(self, end):
        desk = Desk(self)
        env = desk.env
        manager = Peer([sys.executable, PEER, "manager"], env)
        self.addCleanup(manager.close)
        manager.wait_line(lambda l: l == "managing")
        for name in ("rich text", "an image", "files", "1 MiB text"):
            with self.subTest(holding=name):
                start = len(manager.lines)
                want = await self.paste_and_end(desk, HOLDINGS[name], end)
                await asyncio.to_thread(manager.wait_line, lambda l: l == "serving", start)
                self.assertEqual(manager.lines[start:], [f"saved {len(want)}", "serving"])
                self.assertEqual(await asyncio.to_thread(read, env), {"CLIPBOARD": want, "PRIMARY": None})

    async def paste_and_end(self, desk, holding, end):
        """Pastes with the program while `holding` is on the clipboard, then ends the program with `end`.
        Gives what the clipboard held."""
        env = desk.env
        owner = hold(self, env, holding)
        want = read(env)["CLIPBOARD"]
        # Apart from IBus's folder: the window host may still write here as the program's end is cleaned up.
        home = tempfile.mkdtemp(prefix="clipboard-program-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        # The desktop's session bus (a keyring, the tray), and IBus named by its address.
        penv = dict(env, HOME=home, NO_COLOR="1", WEBKIT_DISABLE_COMPOSITING_MODE="1",
                    DBUS_SESSION_BUS_ADDRESS=os.environ["DBUS_SESSION_BUS_ADDRESS"],
                    IBUS_ADDRESS=desk.ime._ibus("address").strip())
        for k in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
            penv.pop(k, None)
        program = Peer([os.environ["DESKTOP_APP"]], penv, stdin=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(program.close)
        await asyncio.to_thread(program.wait_line, lambda l: l == "ready")
        # The program's window is shown after its "ready", and takes the focus: once it is there, the
        # field is given the focus again (a search that meets a window going away is made again).
        await asyncio.to_thread(ibus_x11.wait_for, lambda: subprocess.run(
            ["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Vorpane$"], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0)
        ibus_x11.focus(desk.ime, desk.window)
        start = program.send("plugin_type_text " + json.dumps({"text": PASTED}))
        self.assertEqual(await asyncio.to_thread(program.wait_line, lambda l: l.startswith("reply "), start),
                         "reply ok null")
        desk.written += PASTED
        await asyncio.to_thread(ibus_x11.wait_for, lambda: desk.window.entry() == desk.written)
        self.assertEqual(read(env)["CLIPBOARD"], want)
        # The user's program is gone too: only the program holds what it copied.
        owner.close()
        end(program)
        await asyncio.to_thread(program.proc.wait)
        return want

    async def test_quit(self):
        await self.run_program_and_end(lambda program: program.send("plugin:process|exit {}"))

    async def test_sigterm_at_logout(self):
        await self.run_program_and_end(lambda program: program.proc.send_signal(signal.SIGTERM))


if __name__ == "__main__":
    if lack := ibus_x11.missing() or (not shutil.which("parcellite") and "parcellite") or (
            not os.path.exists("/usr/libexec/gpaste/gpaste-daemon") and "gpaste-daemon"):
        print(f"skipped: needs {lack}")
        sys.exit(77)
    unittest.main()
