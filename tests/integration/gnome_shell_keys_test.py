"""Texts and hotkeys pressed on a fake phone reach a native GTK window on GNOME Shell itself (headless,
on a private session bus, with an empty system bus, dconf and the portals started on demand), for
each keyboard set-up a user may have: the Shell builds the keymap from the input sources and adds
the UI language's layout last, so a German source with an English UI types on a de+us keymap. The
test answers the portal's dialog with the compositor's pointer. Without XWayland every text arrives
exactly or fails before any key goes down, naming the first character the layout the user types in
cannot give; with it a text with such a character is pasted, and arrives exactly in a GTK field,
GNOME Terminal and a Chromium field alike, the user's clipboard holding their own text afterwards,
and rich text, an image or copied files in every form.
With a text field focused the Shell hands every key to its IBus first: chords keep their modifiers,
and with Hangul or Anthy in their own language every text arrives exactly, the mode kept."""

import asyncio
import json
import os
import subprocess
import sys
import unittest

import clipboard_test
import gnome_session
from fake_phone import logged_in

Shift_L = 0xffe1
Control_L = 0xffe3
BackSpace = 0xff08
Return = 0xff0d

ZY = "zy@ä€"
EVERYWHERE_MISSING = ["안녕하세요", "日本語", "😀"]
# Every printable ASCII character; the blank inside, since a button's value loses a leading one here.
ASCII = "".join(chr(c) for c in range(0x21, 0x50)) + " " + "".join(chr(c) for c in range(0x50, 0x7f))
TEXTS = [ZY, "é", *EVERYWHERE_MISSING, ASCII]

# (input sources, most recently used first, characters the layout typed in lacks besides the
# Korean, Japanese and emoji above). German has ^ and ` only as dead keys; "€" of the US layout
# sits on a key past X's keycodes.
SET_UPS = {
    "us": (("us",), (), "ä€é"),
    "de with an English UI": (("de",), (), "é^`"),
    "de+us, de active": (("de", "us"), (), "é^`"),
    "de+us, us active": (("de", "us"), ("us", "de"), "ä€é"),
    "fr": (("fr",), (), "ä"),
}


def first_missing(text, lacks):
    missing = set(lacks) | set("".join(EVERYWHERE_MISSING))
    return next((c for c in text if c in missing), None)


# An X11 client of the user's that holds the clipboard and the primary selection, and one that reads
# them (through XWayland, which the compositor keeps in step with the Wayland windows' selections).
HOLD = """import sys, gi
gi.require_version("Gtk", "3.0"); gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk
for s in (Gdk.SELECTION_CLIPBOARD, Gdk.SELECTION_PRIMARY):
    Gtk.Clipboard.get(s).set_text(sys.argv[1], -1)
print("held", flush=True)
Gtk.main()"""
READ = """import json, gi
gi.require_version("Gtk", "3.0"); gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk
print(json.dumps([Gtk.Clipboard.get(s).wait_for_text() for s in (Gdk.SELECTION_CLIPBOARD, Gdk.SELECTION_PRIMARY)]))"""


class ShellCase(unittest.IsolatedAsyncioTestCase):
    """A Shell session with the key window and a phone logged in to the program."""

    async def start(self, sources, recent=(), xwayland=False, entry=False, settings=()):
        session = gnome_session.Session.opened(shell=True, sources=sources, recent=recent, xwayland=xwayland,
                                               settings=settings)
        self.addCleanup(session.close)
        keys = gnome_session.Keys(session)
        self.addCleanup(keys.close)
        session.leave_overview(keys)
        window = gnome_session.Window(session, entry=entry)
        self.addCleanup(window.close)
        keys.combo(Shift_L)
        window.wait_line(lambda l: l == "focus in")
        desktop, phone = await self.link(session)
        return session, keys, window, desktop, phone

    async def link(self, session):
        """The program's back end on the session, with a phone logged in."""
        return await logged_in(self, dict(session.env, LINK_TEST_SERVER=os.environ["LINK_TEST_SERVER"],
                                          LINK_TEST_DESKTOP_KEYS="1"))

    async def grant(self, session, keys, window, desktop, phone):
        """The first press asks; the dialog is answered with the pointer."""
        self.assertEqual(desktop.cmd("button hk 1 hotkey ctrl+z"), "ok")
        window.mark()
        await phone.send_secure({"type": "button.press", "id": "h1", "buttonId": "hk"})
        await asyncio.to_thread(window.wait_line, lambda l: l == "focus out")
        await asyncio.to_thread(session.dialog_has_keyboard)
        await asyncio.to_thread(session.answer_dialog_by_pointer, keys, True)
        await asyncio.to_thread(window.wait_line, lambda l: l.startswith("release Control_L"))

    async def press_text(self, desktop, phone, window, n, text, written):
        """Presses a text button and waits for the field to hold `written` + `text`."""
        self.assertEqual(desktop.cmd(f"button t{n} {n + 2} text {text}"), "ok")
        await phone.send_secure({"type": "button.press", "id": f"p{n}", "buttonId": f"t{n}"})
        written += text
        await asyncio.to_thread(gnome_session.wait_for, "the text", lambda: len(window.entry()) >= len(written))
        self.assertEqual(window.entry(), written)
        return written

    async def press_hotkey(self, desktop, phone, window, value, seen):
        """Presses a hotkey button and waits for the window to see the press `seen`."""
        self.assertEqual(desktop.cmd(f"button hk 1 hotkey {value}"), "ok")
        window.from_now()
        await phone.send_secure({"type": "button.press", "id": "hk", "buttonId": "hk"})
        key = seen.split()[1]
        self.assertEqual(await asyncio.to_thread(window.wait_line, lambda l: l.startswith(f"press {key} ")), seen)


class ShellKeys(ShellCase):
    async def test_a_text_the_layout_lacks_is_pasted_whole_and_the_clipboard_is_given_back(self):
        session, keys, window, desktop, phone = await self.start(("us",), xwayland=True, entry=True)
        env = dict(session.env, GDK_BACKEND="x11")
        holder = subprocess.Popen([sys.executable, "-c", HOLD, "the user's own words"], env=env,
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        await self.grant(session, keys, window, desktop, phone)
        window.clear_entry(keys)  # of the z that ctrl+z did not undo
        await asyncio.to_thread(window.wait_line, lambda _: window.entry() == "")
        typed = ""
        for n, text in enumerate(TEXTS):
            with self.subTest(text=text):
                self.assertEqual(desktop.cmd(f"button t{n} {n + 2} text {text}"), "ok")
                await phone.send_secure({"type": "button.press", "id": f"p{n}", "buttonId": f"t{n}"})
                typed += text
                await asyncio.to_thread(window.wait_line, lambda _: len(window.entry()) >= len(typed))
                self.assertEqual(window.entry(), typed)
        self.assertTrue(await phone.nothing_for(0.3), "presses that worked are not answered")
        read = subprocess.run([sys.executable, "-c", READ], env=env, capture_output=True, text=True, check=True)
        self.assertEqual(json.loads(read.stdout), ["the user's own words"] * 2)

    async def test_every_form_of_the_users_clipboard_is_there_after_a_paste(self):
        """Rich text, an image and copied files held by a GTK program under XWayland, read back form by
        form (tests/peers/selection_peer.py) after a text the layout lacks was pasted into a native
        Wayland field through the compositor's bridge."""
        session, keys, window, desktop, phone = await self.start(("us",), xwayland=True, entry=True)
        env = dict(session.env, GDK_BACKEND="x11")
        await self.grant(session, keys, window, desktop, phone)
        window.clear_entry(keys)
        await asyncio.to_thread(window.wait_line, lambda _: window.entry() == "")
        typed = ""
        for n, name in enumerate(("rich text", "an image", "files")):
            with self.subTest(holding=name):
                clipboard_test.hold(self, env, clipboard_test.HOLDINGS[name])
                before = await asyncio.to_thread(clipboard_test.read, env)
                self.assertEqual(before["CLIPBOARD"], sorted(clipboard_test.HOLDINGS[name]["CLIPBOARD"]))
                typed = await self.press_text(desktop, phone, window, n, "안녕 €", typed)
                self.assertTrue(await phone.nothing_for(0.3), "a press that worked is not answered")
                self.assertEqual(await asyncio.to_thread(clipboard_test.read, env), before)

    async def paste_into(self, start_window):
        """Presses every text of the table into a window that `start_window(session)` opens and whose
        text so far `written()` gives, the user's clipboard held by an X11 client of theirs; checks
        each arrives exactly and the clipboard and primary selection hold the user's text after."""
        session = gnome_session.Session.opened(shell=True, xwayland=True)
        self.addCleanup(session.close)
        keys = gnome_session.Keys(session)
        self.addCleanup(keys.close)
        session.leave_overview(keys)
        env = dict(session.env, GDK_BACKEND="x11")
        holder = subprocess.Popen([sys.executable, "-c", HOLD, "the user's own words"], env=env,
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        written = start_window(session)
        desktop, phone = await self.link(session)
        self.assertEqual(desktop.cmd("button first 1 text -"), "ok")
        await phone.send_secure({"type": "button.press", "id": "first", "buttonId": "first"})
        await asyncio.to_thread(session.dialog_has_keyboard)
        await asyncio.to_thread(session.answer_dialog_by_pointer, keys, True)
        typed = "-"
        await asyncio.to_thread(gnome_session.wait_for, "the first key", lambda: written() == typed)
        for n, text in enumerate(TEXTS):
            with self.subTest(text=text):
                self.assertEqual(desktop.cmd(f"button t{n} {n + 2} text {text}"), "ok")
                await phone.send_secure({"type": "button.press", "id": f"p{n}", "buttonId": f"t{n}"})
                typed += text
                await asyncio.to_thread(gnome_session.wait_for, "the text", lambda: len(written()) >= len(typed))
                self.assertEqual(written(), typed)
        self.assertTrue(await phone.nothing_for(0.3), "presses that worked are not answered")
        read = subprocess.run([sys.executable, "-c", READ], env=env, capture_output=True, text=True, check=True)
        self.assertEqual(json.loads(read.stdout), ["the user's own words"] * 2)

    async def test_the_terminal_takes_the_pasted_text_too(self):
        """GNOME Terminal (native Wayland) running a program that writes what it reads to a file."""

        def start(session):
            # A terminal server of the test's own (no desktop file or bus activation needed).
            app = "com.example.TestTerminal"
            server = subprocess.Popen(["/usr/libexec/gnome-terminal-server", "--app-id", app],
                                      env=dict(session.env, GDK_BACKEND="wayland"), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            self.addCleanup(server.kill)
            gnome_session.wait_for("the terminal server", lambda: session.has_name(app))
            out = os.path.join(session.dir.name, "typed")
            subprocess.run(["gnome-terminal", "--app-id", app, "--", "sh", "-c",
                            f"stty -icanon -echo; cat > {out}"], env=session.env, check=True)
            gnome_session.wait_for("the terminal's program", lambda: os.path.exists(out))

            def written():
                with open(out, encoding="utf-8", errors="replace") as f:
                    return f.read()
            return written

        await self.paste_into(start)

    async def test_a_browser_field_takes_the_pasted_text_too(self):
        """Chromium on Wayland with a page whose one text field puts its text in the page's title,
        which the Shell tells the portal's names (a connection of the test's own takes one)."""
        page = ("data:text/html,<title>start</title><body style=margin:0><textarea autofocus "
                "style=width:100vw;height:100vh oninput=\"document.title=JSON.stringify(this.value)\"></textarea>")

        def start(session):
            profile = os.path.join(session.dir.name, "chromium")
            browser = subprocess.Popen(
                ["chromium", "--ozone-platform=wayland", "--no-sandbox", "--no-first-run", "--disable-gpu",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-quic", f"--user-data-dir={profile}", "--app=" + page],
                env=session.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(browser.wait)
            self.addCleanup(browser.kill)
            titles = session.window_titles
            gnome_session.wait_for("the page", lambda: "start" in titles())

            def written():
                shown = [t for t in titles() if t.startswith('"')]
                return json.loads(shown[0]) if shown else ""
            return written

        await self.paste_into(start)

    async def run_set_up(self, name):
        sources, recent, lacks = SET_UPS[name]
        session, keys, window, desktop, phone = await self.start(sources, recent)

        async def settle():
            # A last key of the test's own has arrived, so every key sent before it has too.
            keys.combo(Shift_L)
            await asyncio.to_thread(window.wait_line, lambda l: l.startswith("release Shift_L"))
            for own in ("release Shift_L", "press Shift_L"):
                del window.lines[max(i for i, l in enumerate(window.lines) if l.startswith(own))]

        await self.grant(session, keys, window, desktop, phone)
        self.assertIn("press z ctrl", window.keys(), "ctrl+z is the z of the layout typed in")

        for n, text in enumerate(TEXTS):
            with self.subTest(set_up=name, text=text):
                self.assertEqual(desktop.cmd(f"button t{n} {n + 2} text {text}"), "ok")
                await settle()
                window.mark()
                await phone.send_secure({"type": "button.press", "id": f"p{n}", "buttonId": f"t{n}"})
                missing = first_missing(text, lacks)
                if missing is None:
                    # A press that worked is not answered: the whole text is waited for in the window.
                    await asyncio.to_thread(window.wait_line, lambda _: len(window.texts()) >= len(text))
                    await settle()
                    self.assertEqual(window.texts(), text)
                    self.assertTrue(await phone.nothing_for(0.1), "a press that worked is not answered")
                else:
                    msg = await phone.recv_kind("error")
                    self.assertEqual(msg["id"], f"p{n}")
                    code = f"U+{ord(missing):04X}"
                    self.assertEqual(msg["message"], f'text input: "{missing}" ({code}) cannot be typed: the '
                                     "keyboard layout has no key for it; nothing was typed")
                    await settle()
                    self.assertEqual(window.keys(), [], "nothing of the text is typed")

    async def test_us(self):
        await self.run_set_up("us")

    async def test_de_with_an_english_ui(self):
        await self.run_set_up("de with an English UI")

    async def test_de_and_us_with_de_active(self):
        await self.run_set_up("de+us, de active")

    async def test_de_and_us_with_us_active(self):
        await self.run_set_up("de+us, us active")

    async def test_fr(self):
        await self.run_set_up("fr")




class ShellInputMethod(ShellCase):
    """The Shell's own IBus, which it hands every key to when a text field has the focus."""

    async def run_chords_through_ibus(self, sources, texts):
        """Under the Shell with its IBus (a text field has the focus, so the Shell hands every key to
        IBus first), hotkeys keep their modifiers and texts with Shift and AltGr characters arrive
        as written, pasted ones (Shift+Insert) too; three rounds of each."""
        session, keys, window, desktop, phone = await self.start(sources, xwayland=True, entry=True)
        await self.grant(session, keys, window, desktop, phone)
        self.assertIn("press z ctrl", window.keys())
        self.assertEqual(window.entry(), "", "ctrl+z types no z")
        written, n = "", 0
        for _ in range(3):
            for value, seen in (("ctrl+z", "press z ctrl"), ("ctrl+s", "press s ctrl")):
                with self.subTest(sources=sources, hotkey=value):
                    await self.press_hotkey(desktop, phone, window, value, seen)
                    self.assertEqual(window.entry(), written, f"{value} types nothing")
            for text in texts:
                with self.subTest(sources=sources, text=text):
                    n += 1
                    written = await self.press_text(desktop, phone, window, n, text, written)
        self.assertTrue(await phone.nothing_for(0.3), "presses that worked are not answered")

    async def test_chords_through_the_shells_input_method_on_us(self):
        await self.run_chords_through_ibus(("us",), ["@", "Hello World", "A?B:C", "안녕하세요 é"])

    async def test_chords_through_the_shells_input_method_on_de(self):
        await self.run_chords_through_ibus(("de",), ["@", "€", "zy@ä", "Hello World", "A?B:C", "日本語"])

    async def run_input_method_in_its_language(self, engine, settings, proof, committed, composition):
        """A Korean or Japanese user with the engine switched to its language (by the engine's
        setting, so the test's own keys need no modifier): every text arrives exactly and
        committed, a hotkey fires without typing its letter, and the mode is as before after. A
        composition left open is committed first where the engine commits it as the focus moves
        (Hangul); where it keeps it (Anthy), the press fails before any key, telling why, and the
        presses after the user finished it type exactly."""
        # The engine as the only source: the Shell takes it as current once IBus has started.
        session, keys, window, desktop, phone = await self.start(("ibus:" + engine,), xwayland=True, entry=True,
                                                                 settings=settings)
        await asyncio.to_thread(gnome_session.wait_for, "the engine", lambda: session.ibus_engine() == engine)
        await self.grant(session, keys, window, desktop, phone)
        self.assertEqual(window.entry(), "", "ctrl+z types no z")

        def prove(before):
            for key in proof:
                keys.combo(key)
            gnome_session.wait_for("the mode's proof", lambda: window.entry() == before + committed)
            return before + committed

        written = await asyncio.to_thread(prove, "")
        for n, text in enumerate(["hello 123", "안녕하세요", "日本語のテキスト", "abc 안녕 xyz", "Zé😀"]):
            with self.subTest(engine=engine, text=text):
                written = await self.press_text(desktop, phone, window, n, text, written)
        with self.subTest(engine=engine, hotkey="ctrl+s"):
            await self.press_hotkey(desktop, phone, window, "ctrl+s", "press s ctrl")
            self.assertEqual(window.entry(), written, "ctrl+s types nothing")
        self.assertTrue(await phone.nothing_for(0.3), "presses that worked are not answered")
        with self.subTest(engine=engine, mode="as before"):
            written = await asyncio.to_thread(prove, written)
        with self.subTest(engine=engine, composition="open"):
            keys_down, shown, commits = composition
            window.from_now()
            for key in keys_down:
                keys.combo(key)
            await asyncio.to_thread(window.wait_line, lambda l: l == "preedit " + json.dumps(shown))
            self.assertEqual(desktop.cmd("button oc 20 text abc 日本"), "ok")
            window.mark()
            await phone.send_secure({"type": "button.press", "id": "oc", "buttonId": "oc"})
            if commits:
                written += shown + "abc 日本"
                await asyncio.to_thread(gnome_session.wait_for, "the text", lambda: window.entry() == written)
            else:
                msg = await phone.recv_kind("error")
                self.assertEqual((msg["id"], msg["message"]), ("oc", f'text input: the input method "{engine}" has a '
                                 "composition open in the focused window: finish it first; nothing was typed"))
                # The user finishes it: the engine took nothing of the press into it.
                keys.combo(Return)
                written += shown
                await asyncio.to_thread(gnome_session.wait_for, "the commit", lambda: window.entry() == written)
                self.assertEqual([k for k in window.keys() if not k.startswith("press Return ")], [],
                                 "no key of the press went out")
        with self.subTest(engine=engine, composition="the presses after it"):
            for _ in range(2):
                await phone.send_secure({"type": "button.press", "id": "after", "buttonId": "oc"})
                written += "abc 日本"
                await asyncio.to_thread(gnome_session.wait_for, "the text", lambda: window.entry() == written)
        self.assertTrue(await phone.nothing_for(0.3), "presses that worked are not answered")

    async def test_korean_in_hangul_mode(self):
        await self.run_input_method_in_its_language(
            "hangul", (("org.freedesktop.ibus.engine.hangul", "initial-input-mode", "hangul"),),
            (ord("r"), ord("k"), ord(" ")), "가 ", ((ord("r"), ord("k")), "가", True))

    async def test_japanese_in_hiragana_mode(self):
        await self.run_input_method_in_its_language(
            "anthy", (("org.freedesktop.ibus.engine.anthy.common", "input-mode", "0"),),
            (ord("k"), ord("a"), Return), "か", ((ord("k"), ord("a")), "か", False))

    async def test_a_selection_whose_text_was_deleted_holds_nothing_a_paste_loses(self):
        """Text selected in a native Wayland field and deleted leaves the Shell's X bridge owning
        the primary selection while it offers nothing: texts the layout lacks are pasted all the
        same, and the selections hold nothing afterwards."""
        session, keys, window, desktop, phone = await self.start(("us",), xwayland=True, entry=True)
        await self.grant(session, keys, window, desktop, phone)
        window.clear_entry(keys)
        for key in (ord("a"), ord("b")):
            keys.combo(key)
        await asyncio.to_thread(gnome_session.wait_for, "the keys", lambda: window.entry() == "ab")
        window.clear_entry(keys)
        await asyncio.to_thread(gnome_session.wait_for, "the field emptied", lambda: window.entry() == "")
        written = ""
        for n, text in enumerate(["é", "中", "😀", "안녕하세요", "日本語"]):
            with self.subTest(text=text):
                written = await self.press_text(desktop, phone, window, n, text, written)
        self.assertTrue(await phone.nothing_for(0.3), "presses that worked are not answered")
        env = dict(session.env, GDK_BACKEND="x11")
        read = subprocess.run([sys.executable, "-c", READ], env=env, capture_output=True, text=True, check=True)
        self.assertEqual(json.loads(read.stdout), [None, None])


if __name__ == "__main__":
    if lack := gnome_session.missing(shell=True):
        print(f"skipped: needs {lack}")
        sys.exit(77)
    unittest.main()
