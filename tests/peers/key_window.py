"""A GTK 3 window that writes to stdout what the keyboard gives it, one line each: "focus in",
"focus out", "press NAME MODS", "release NAME MODS" (NAME the keyval's name, MODS like ctrl+shift)
and "text JSON" for the text its input method (GTK's own, with its compose table) commits. Started
with GDK_BACKEND=wayland it is a native Wayland client; with GDK_BACKEND=x11 an X11 one. With
--entry it holds a text field that takes the keys (and pastes) itself, and writes "entry JSON" with
the field's whole text at each change and "preedit JSON" with its input method's uncommitted text."""

import json
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

MODS = ((Gdk.ModifierType.CONTROL_MASK, "ctrl"), (Gdk.ModifierType.MOD1_MASK, "alt"),
        (Gdk.ModifierType.SHIFT_MASK, "shift"), (Gdk.ModifierType.SUPER_MASK, "super"),
        (Gdk.ModifierType.MOD4_MASK, "mod4"))


def say(*words):
    print(*words, flush=True)


def on_key(_widget, event, im):
    mods = "+".join(name for bit, name in MODS if event.state & bit) or "-"
    kind = "press" if event.type == Gdk.EventType.KEY_PRESS else "release"
    say(kind, Gdk.keyval_name(event.keyval), mods)
    im.filter_keypress(event)
    return True


def on_key_seen(_widget, event):
    mods = "+".join(name for bit, name in MODS if event.state & bit) or "-"
    kind = "press" if event.type == Gdk.EventType.KEY_PRESS else "release"
    say(kind, Gdk.keyval_name(event.keyval), mods)
    return False


def main():
    args = [a for a in sys.argv[1:] if a != "--entry"]
    window = Gtk.Window(title=args[0] if args else "key-window")
    window.set_default_size(320, 200)
    if "--entry" in sys.argv:
        entry = Gtk.Entry()
        entry.connect("changed", lambda e: say("entry", json.dumps(e.get_text())))
        entry.connect("preedit-changed", lambda _e, text: say("preedit", json.dumps(text)))
        window.add(entry)
        window.connect("key-press-event", on_key_seen)
        window.connect("key-release-event", on_key_seen)
    else:
        im = Gtk.IMContextSimple()
        im.connect("commit", lambda _c, text: say("text", json.dumps(text)))
        window.connect("key-press-event", on_key, im)
        window.connect("key-release-event", on_key, im)
    window.connect("focus-in-event", lambda *_: say("focus in"))
    window.connect("focus-out-event", lambda *_: say("focus out"))
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    say("ready", Gdk.Display.get_default().get_name())
    Gtk.main()


if __name__ == "__main__":
    main()
