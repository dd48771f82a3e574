"""X selections as a GTK 3 program has them (GTK answers TARGETS, MULTIPLE, TIMESTAMP and sends
large forms in INCR steps). Three roles, named by the first argument:
  hold FILE     owns the selections FILE describes ({"CLIPBOARD": [[target, type, format, base64], ...],
                "PRIMARY": ...}), writes "held" and serves until killed;
  read          writes, as one JSON line, every form both selections hold now (null where nobody
                owns one), in the same shape;
  catch TITLE   a window that reads the clipboard, every form at once, when Shift+Insert reaches it;
  manager       a clipboard manager on Xlib (GTK answers SAVE_TARGETS itself): owns CLIPBOARD_MANAGER,
                takes every form of the clipboard when a program asks it to (SAVE_TARGETS, ICCCM
                2.6.2), writes "saved N", and owns the clipboard with them once that program's
                window is gone ("serving")."""

import base64
import ctypes
import json
import struct
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

import empty_selection as xs  # noqa: E402  Xlib through ctypes: the events' layouts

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


class Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("request", xs.SelectionRequest), ("notify", xs.SelectionNotify),
                ("pad", ctypes.c_long * 24)]


class PropertyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("atom", ctypes.c_ulong),
                ("time", ctypes.c_ulong), ("state", ctypes.c_int)]


class DestroyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong)]


PROPERTY_NOTIFY, DESTROY_NOTIFY, PROPERTY_NEW_VALUE = 28, 17, 0
PROPERTY_CHANGE_MASK, STRUCTURE_NOTIFY_MASK = 1 << 22, 1 << 17
x = xs.x
x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                 ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                              ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
x.XConvertSelection.argtypes = [ctypes.c_void_p] + [ctypes.c_ulong] * 5
x.XDeleteProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
x.XGetAtomName.restype = ctypes.c_void_p
x.XGetAtomName.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XFree.argtypes = [ctypes.c_void_p]
# A window that went away before its answer is no reason to end (Xlib's own handler exits).
ErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
ERROR_HANDLER = ErrorHandler(lambda d, e: 0)
x.XSetErrorHandler.argtypes = [ErrorHandler]


def longs(values):
    """Format-32 data as Xlib takes it: an array of longs."""
    return ctypes.cast((ctypes.c_long * len(values))(*values), ctypes.c_char_p)


class Manager:
    """A clipboard manager of ICCCM 2.6.2 on Xlib: at SAVE_TARGETS it reads every form the asking
    program names (INCR too), and once that program's window is gone it owns the clipboard with them."""

    def __init__(self):
        x.XSetErrorHandler(ERROR_HANDLER)
        self.dpy = x.XOpenDisplay(None)
        self.win = x.XCreateSimpleWindow(self.dpy, x.XDefaultRootWindow(self.dpy), 0, 0, 1, 1, 0, 0, 0)
        x.XSelectInput(self.dpy, self.win, PROPERTY_CHANGE_MASK)
        self.atoms = {}
        self.saved = {}  # target -> (type, format, bytes)
        self.waiting = []  # events read while waiting for another
        self.gone = None  # the asking program's window, watched for its end

    def atom(self, name):
        if name not in self.atoms:
            self.atoms[name] = x.XInternAtom(self.dpy, name.encode(), 0)
        return self.atoms[name]

    def name(self, a):
        p = x.XGetAtomName(self.dpy, a)
        n = ctypes.string_at(p).decode()
        x.XFree(p)
        return n

    def next_event(self, want=lambda e: False):
        """The next event `want` takes; others are kept for the main loop."""
        while True:
            e = Event()
            x.XNextEvent(self.dpy, ctypes.byref(e))
            if want(e):
                return e
            self.waiting.append(e)

    def prop(self, window, prop, delete=True):
        kind, fmt, count, after, data = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), \
            ctypes.c_void_p()
        x.XGetWindowProperty(self.dpy, window, prop, 0, 1 << 26, int(delete), 0, ctypes.byref(kind),
                             ctypes.byref(fmt), ctypes.byref(count), ctypes.byref(after), ctypes.byref(data))
        size = {8: 1, 16: ctypes.sizeof(ctypes.c_short), 32: ctypes.sizeof(ctypes.c_long)}.get(fmt.value, 1)
        raw = ctypes.string_at(data, count.value * size) if data.value else b""
        if data.value:
            x.XFree(data)
        if fmt.value == 32:  # longs as Xlib hands them over, 32 bits each on the wire
            raw = b"".join(struct.pack("=I", v & 0xFFFFFFFF) for v in struct.unpack(f"@{count.value}l", raw))
        return kind.value, fmt.value, raw

    def fetch(self, target, time):
        """One form of the clipboard, read to its end (INCR steps too), or None when refused."""
        into = self.atom("MANAGER_FORM")
        x.XConvertSelection(self.dpy, self.atom("CLIPBOARD"), target, into, self.win, time)
        x.XFlush(self.dpy)
        e = self.next_event(lambda e: e.type == xs.SELECTION_NOTIFY and e.notify.target == target)
        if e.notify.property == 0:
            return None
        kind, fmt, data = self.prop(self.win, into)
        if kind != self.atom("INCR"):
            return kind, fmt, data
        whole = b""
        while True:
            self.next_event(lambda e: e.type == PROPERTY_NOTIFY and PropertyEvent.from_buffer(e).atom == into and
                            PropertyEvent.from_buffer(e).state == PROPERTY_NEW_VALUE)
            kind, fmt, data = self.prop(self.win, into)
            if not data:
                return kind, fmt, whole
            whole += data

    def save(self, r):
        raw = self.prop(r.requestor, r.property, delete=False)[2] if r.property else b""
        if not raw:  # the program named none: its clipboard's own list
            raw = (self.fetch(self.atom("TARGETS"), r.time) or (0, 0, b""))[2]
        targets = list(struct.unpack(f"={len(raw) // 4}I", raw))
        self.saved = {}
        for t in targets:
            if self.name(t) not in META and (got := self.fetch(t, r.time)):
                self.saved[t] = got
        print(f"saved {len(self.saved)}", flush=True)
        self.gone = x.XGetSelectionOwner(self.dpy, self.atom("CLIPBOARD"))
        x.XSelectInput(self.dpy, self.gone, STRUCTURE_NOTIFY_MASK)
        x.XChangeProperty(self.dpy, r.requestor, r.property, self.atom("NULL"), 32, 0, b"", 0)
        self.answer(r, r.property)

    def answer(self, r, prop):
        n = xs.SelectionNotify(xs.SELECTION_NOTIFY, 0, 1, self.dpy, r.requestor, r.selection, r.target, prop, r.time)
        x.XSendEvent(self.dpy, r.requestor, 0, 0, ctypes.byref(n))
        x.XFlush(self.dpy)

    def serve(self, r):
        prop = r.property or r.target
        if r.target == self.atom("TARGETS"):
            atoms = [self.atom("TARGETS")] + list(self.saved)
            x.XChangeProperty(self.dpy, r.requestor, prop, 4, 32, 0, longs(atoms), len(atoms))
        elif r.target in self.saved:
            kind, fmt, data = self.saved[r.target]
            if fmt == 32:
                vals = struct.unpack(f"={len(data) // 4}I", data)
                x.XChangeProperty(self.dpy, r.requestor, prop, kind, 32, 0, longs(vals), len(vals))
            else:
                x.XChangeProperty(self.dpy, r.requestor, prop, kind, fmt, 0, data, len(data) * 8 // fmt)
        else:
            prop = 0
        self.answer(r, prop)

    def run(self):
        x.XSetSelectionOwner(self.dpy, self.atom("CLIPBOARD_MANAGER"), self.win, 0)
        print("managing", flush=True)
        while True:
            e = self.waiting.pop(0) if self.waiting else self.next_event(lambda e: True)
            if e.type == xs.SELECTION_REQUEST:
                r = e.request
                if r.selection == self.atom("CLIPBOARD_MANAGER") and r.target == self.atom("SAVE_TARGETS"):
                    self.save(r)
                elif r.selection == self.atom("CLIPBOARD"):
                    self.serve(r)
                else:
                    self.answer(r, 0)
            elif e.type == DESTROY_NOTIFY and DestroyEvent.from_buffer(e).window == self.gone:
                # The program that asked has ended: the saved forms take its clipboard's place.
                x.XSetSelectionOwner(self.dpy, self.atom("CLIPBOARD"), self.win, 0)
                x.XFlush(self.dpy)
                print("serving", flush=True)


class Catcher(Manager):
    """A window that, when Shift+Insert reaches it, reads the clipboard as a paste would: its list of
    targets, then every form in one MULTIPLE request, and writes them as one JSON line "caught
    {"targets": [...], "forms": [[target, type, format, base64], ...]}"."""

    def __init__(self, title):
        super().__init__()
        x.XStoreName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p]
        x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XStoreName(self.dpy, self.win, title.encode())
        x.XSelectInput(self.dpy, self.win, PROPERTY_CHANGE_MASK | 1)  # and KeyPressMask
        x.XMapWindow(self.dpy, self.win)
        self.insert = x.XKeysymToKeycode(self.dpy, 0xFF63)

    def catch(self, time):
        _, _, raw = self.fetch(self.atom("TARGETS"), time)
        targets = [self.name(t) for t in struct.unpack(f"={len(raw) // 4}I", raw)]
        wanted = [t for t in targets if t not in META]
        pairs = []
        for n, t in enumerate(wanted):
            pairs += [self.atom(t), self.atom(f"CATCH_{n}")]
        multi = self.atom("CATCH_MULTIPLE")
        x.XChangeProperty(self.dpy, self.win, multi, self.atom("ATOM_PAIR"), 32, 0, longs(pairs), len(pairs))
        x.XConvertSelection(self.dpy, self.atom("CLIPBOARD"), self.atom("MULTIPLE"), multi, self.win, time)
        x.XFlush(self.dpy)
        self.next_event(lambda e: e.type == xs.SELECTION_NOTIFY and e.notify.target == self.atom("MULTIPLE"))
        _, _, answered = self.prop(self.win, multi)
        answered = struct.unpack(f"={len(answered) // 4}I", answered)
        forms = []
        for t, p in zip(answered[::2], answered[1::2]):
            if t:
                kind, fmt, data = self.prop(self.win, p)
                forms.append([self.name(t), self.name(kind), fmt, base64.b64encode(data).decode()])
        print("caught " + json.dumps({"targets": sorted(targets), "forms": sorted(forms)}), flush=True)

    def run(self):
        print("ready", flush=True)
        while True:
            e = self.waiting.pop(0) if self.waiting else self.next_event(lambda e: True)
            if e.type == 2:  # KeyPress
                key = ctypes.cast(ctypes.byref(e), ctypes.POINTER(KeyEvent)).contents
                if key.keycode == self.insert:
                    self.catch(key.time)


class KeyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("root", ctypes.c_ulong),
                ("subwindow", ctypes.c_ulong), ("time", ctypes.c_ulong), ("x", ctypes.c_int), ("y", ctypes.c_int),
                ("x_root", ctypes.c_int), ("y_root", ctypes.c_int), ("state", ctypes.c_uint),
                ("keycode", ctypes.c_uint), ("same_screen", ctypes.c_int)]


def main():
    role = sys.argv[1]
    if role == "hold":
        hold(sys.argv[2])
    elif role == "read":
        print(json.dumps({s: read_selection(s) for s in ("CLIPBOARD", "PRIMARY")}), flush=True)
    elif role == "manager":
        Manager().run()
    elif role == "catch":
        Catcher(sys.argv[2]).run()
    else:
        sys.exit(f"unknown role {role}")


if __name__ == "__main__":
    GLib.set_prgname("selection-peer")
    main()
