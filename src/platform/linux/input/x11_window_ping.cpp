/*
 * Sends the focused window a _NET_WM_PING message and waits for the same message to come back
 * through the root window. The connection is opened on first use and kept for later calls, which
 * take turns under its mutex. Each call finds the client window by climbing from the focus towards
 * the root, then reads events until the matching answer arrives or the time is up.
 */
#include "platform/linux/input/x11_window_ping.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <mutex>

namespace platform::linux_impl {

namespace {

struct Connection {
  std::mutex m;
  Display* dpy = nullptr;
  Atom protocols = 0, ping = 0;
  long serial = 0;  // tells our pings' answers apart

  // A failed attempt leaves dpy null, so the next ping tries to connect again.
  bool open() {
    if (dpy) return true;
    dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ping = XInternAtom(dpy, "_NET_WM_PING", False);
    // The answer is sent to the root window.
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    return true;
  }

  bool answers_pings(::Window w) {
    Atom* list = nullptr;
    int count = 0;
    bool yes = false;
    if (XGetWMProtocols(dpy, w, &list, &count)) {
      for (int i = 0; i < count && !yes; ++i) yes = list[i] == ping;
      XFree(list);
    }
    return yes;
  }

  // The focused window's top-level client window (a toolkit focuses a child of its own).
  ::Window focused_client() {
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    const ::Window root = DefaultRootWindow(dpy);
    // Climbs parent by parent to the first window that lists the ping in WM_PROTOCOLS; None and
    // PointerRoot name no real window to start from.
    while (focus != None && focus != PointerRoot && focus != root) {
      if (answers_pings(focus)) return focus;
      ::Window parent = None, up = None;
      ::Window* children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, focus, &up, &parent, &children, &n)) return None;
      if (children) XFree(children);
      focus = parent;
    }
    return None;
  }
};

}  // namespace

bool ping_focused_window(std::chrono::milliseconds wait) {
  static Connection c;
  std::lock_guard l(c.m);
  if (!c.open()) return false;
  ::Window client = c.focused_client();
  if (client == None) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = client;
  ev.xclient.message_type = c.protocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(c.ping);
  // A new number for each ping: if ping 4 timed out and its answer comes during ping 5, it does
  // not match and is dropped.
  ev.xclient.data.l[1] = ++c.serial;
  ev.xclient.data.l[2] = static_cast<long>(client);
  XSendEvent(c.dpy, client, False, NoEventMask, &ev);
  XFlush(c.dpy);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    while (XPending(c.dpy)) {
      XEvent got;
      XNextEvent(c.dpy, &got);
      if (got.type == ClientMessage && got.xclient.message_type == c.protocols &&
          static_cast<Atom>(got.xclient.data.l[0]) == c.ping && got.xclient.data.l[1] == c.serial &&
          static_cast<::Window>(got.xclient.data.l[2]) == client)
        return true;
    }
    // Measured against a fixed deadline, so unrelated events do not lengthen the wait. Less than 1
    // ms left rounds down to 0 and ends it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{ConnectionNumber(c.dpy), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

}  // namespace platform::linux_impl
