"""X selections as a GTK 3 program has them (GTK answers TARGETS, MULTIPLE, TIMESTAMP and sends
large forms in INCR steps). Three roles, named by the first argument:
  hold FILE     owns the selections FILE describes ({"CLIPBOARD": [[target, type, format, base64], ...],
                "PRIMARY": ...}), writes "held" and serves until killed;
  read          writes, as one JSON line, every form both selections hold now (null where nobody
                owns one), in the same shape;
  manager       a clipboard manager: owns CLIPBOARD_MANAGER, takes every form of the clipboard when a
                program asks it to (SAVE_TARGETS, ICCCM 2.6.2), writes "saved N", and owns the
                clipboard with them once that program's clipboard is gone ("serving")."""

import base64
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

META = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"}


def atom(name):
    return Gdk.Atom.intern(name, False)


class Owner:
    """Offers forms on selections through a window of its own, as GTK widgets do."""

    def __init__(self):
        self.widget = Gtk.Invisible()
        self.forms = {}  # selection name -> {target: (type, format, bytes)}
        self.widget.connect("selection-get", self.get)
        self.widget.connect("selection-clear-event", self.cleared)
        self.lost = set()

    def own(self, selection, forms):
        self.forms[selection] = {t: (ty, f, d) for t, ty, f, d in forms}
        Gtk.selection_clear_targets(self.widget, atom(selection))
        for n, (t, _, _, _) in enumerate(forms):
            Gtk.selection_add_target(self.widget, atom(selection), atom(t), n)
        if not Gtk.selection_owner_set(self.widget, atom(selection), Gdk.CURRENT_TIME):
            sys.exit(f"could not take {selection}")
        self.lost.discard(selection)

    def get(self, widget, data, info, time):
        forms = self.forms.get(data.get_selection().name(), {})
        form = forms.get(data.get_target().name())
        if form:
            data.set(atom(form[0]), form[1], form[2])

    def cleared(self, widget, event):
        self.lost.add(event.selection.name())
        return False


def read_selection(name):
    clip = Gtk.Clipboard.get(atom(name))
    ok, targets = clip.wait_for_targets()
    if not ok:
        return None
    forms = []
    for t in targets:
        if t.name() in META:
            continue
        data = clip.wait_for_contents(t)
        if data is None or data.get_length() < 0:
            continue
        forms.append([t.name(), data.get_data_type().name(), data.get_format(),
                      base64.b64encode(data.get_data() or b"").decode()])
    return sorted(forms)


def hold(path):
    with open(path) as f:
        spec = json.load(f)
    owner = Owner()
    for selection, forms in spec.items():
        owner.own(selection, [(t, ty, f, base64.b64decode(d)) for t, ty, f, d in forms])
    print("held", flush=True)
    Gtk.main()


def manager():
    saved = []
    owner = Owner()

    def save(widget, data, info, time):
        if data.get_target().name() != "SAVE_TARGETS":
            return Owner.get(owner, widget, data, info, time)
        forms = read_selection("CLIPBOARD") or []
        saved[:] = [(t, ty, f, base64.b64decode(d)) for t, ty, f, d in forms]
        print(f"saved {len(saved)}", flush=True)
        # An empty answer of type NULL says the forms are taken.
        data.set(atom("NULL"), 32, b"")

    owner.widget.disconnect_by_func(owner.get)
    owner.widget.connect("selection-get", save)
    owner.own("CLIPBOARD_MANAGER", [("SAVE_TARGETS", "NULL", 32, b"")])
    clipboard = Gtk.Clipboard.get(atom("CLIPBOARD"))

    def changed(clip, event):
        # The program that asked is gone and its clipboard with it: the saved forms take its place.
        if saved and event.reason in (Gdk.OwnerChange.DESTROY, Gdk.OwnerChange.CLOSE):
            owner.own("CLIPBOARD", saved)
            print("serving", flush=True)

    clipboard.connect("owner-change", changed)
    print("managing", flush=True)
    Gtk.main()


def main():
    role = sys.argv[1]
    if role == "hold":
        hold(sys.argv[2])
    elif role == "read":
        print(json.dumps({s: read_selection(s) for s in ("CLIPBOARD", "PRIMARY")}), flush=True)
    elif role == "manager":
        manager()
    else:
        sys.exit(f"unknown role {role}")


if __name__ == "__main__":
    GLib.set_prgname("selection-peer")
    main()
