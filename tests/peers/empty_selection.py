"""An X11 client that owns a selection and offers nothing: it refuses every request, its list of
targets included, as GNOME's X bridge does for a Wayland selection whose text was deleted. Writes
"owned" once it owns the selection named on its command line (PRIMARY or CLIPBOARD), then serves
until killed."""

import ctypes
import sys

x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XCreateSimpleWindow.restype = ctypes.c_ulong
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + [
    ctypes.c_ulong] * 2
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
x.XGetSelectionOwner.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]

SELECTION_REQUEST, SELECTION_NOTIFY = 30, 31


class SelectionRequest(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("owner", ctypes.c_ulong), ("requestor", ctypes.c_ulong),
                ("selection", ctypes.c_ulong), ("target", ctypes.c_ulong), ("property", ctypes.c_ulong),
                ("time", ctypes.c_ulong)]


class SelectionNotify(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("requestor", ctypes.c_ulong), ("selection", ctypes.c_ulong),
                ("target", ctypes.c_ulong), ("property", ctypes.c_ulong), ("time", ctypes.c_ulong)]


def main():
    dpy = x.XOpenDisplay(None)
    win = x.XCreateSimpleWindow(dpy, x.XDefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0)
    selection = x.XInternAtom(dpy, sys.argv[1].encode(), 0)
    x.XSetSelectionOwner(dpy, selection, win, 0)
    x.XFlush(dpy)
    if x.XGetSelectionOwner(dpy, selection) != win:
        sys.exit("could not take the selection")
    print("owned", flush=True)
    event = ctypes.create_string_buffer(192)
    while True:
        x.XNextEvent(dpy, event)
        if ctypes.c_int.from_buffer(event).value != SELECTION_REQUEST:
            continue
        r = SelectionRequest.from_buffer(event)
        refusal = SelectionNotify(SELECTION_NOTIFY, 0, 1, dpy, r.requestor, r.selection, r.target, 0, r.time)
        x.XSendEvent(dpy, r.requestor, 0, 0, ctypes.byref(refusal))
        x.XFlush(dpy)


if __name__ == "__main__":
    main()
