/*
 * Gives desktop tests a private set of XDG directories with a fake opener that logs what it is
 * asked to open, and an X11 window that records the keys it receives. The recorder takes the
 * focus, then reads events on its own thread; tests wait for a number of events and turn them into
 * text. A mutex guards the recorded events and the flags that pause and stop that thread.
 */
#include "desktop_env.hpp"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>

namespace actions_it {

// The process id in the path keeps test programs running side by side apart.
DesktopEnv::DesktopEnv() {
  root = fs::temp_directory_path() / ("actions-it-" + std::to_string(::getpid()));
  bin = root / "bin";
  data = root / "data";
  config = root / "config";
  sys = root / "sys";
  cache = root / "cache";
  opener_log = root / "opener.log";
  fs::create_directories(sys);
  // Appends each argument as a line of its own to the log, so a call with two arguments leaves two
  // lines.
  write_file(bin / "fake-open",
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + opener_log.string() + "'; done\n", true);
  write_file(data / "applications/fake-open.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake Opener\nExec=fake-open %u\n"
             "MimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;text/plain;\n");
  write_file(
      config / "mimeapps.list",
      "[Default Applications]\nx-scheme-handler/http=fake-open.desktop\nx-scheme-handler/https=fake-open.desktop\n"
      "inode/directory=fake-open.desktop\ntext/plain=fake-open.desktop\n");
  // Put first, so that the desktop entry's Exec=fake-open is found by name while the usual tools
  // stay within reach.
  std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // /usr/share stays for the MIME database that GIO and gdk-pixbuf read.
  ::setenv("XDG_DATA_DIRS", (sys.string() + ":/usr/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  std::atexit([] {
    // With an error code a failed removal does not throw, which would end the program from within
    // an exit handler.
    std::error_code ec;
    fs::remove_all(DesktopEnv::instance().root, ec);
  });
}

KeyRecorder::KeyRecorder() {
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) return;
  if (::pipe(wake_) != 0) return;
  win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 10, 10, 200, 120, 0, 0, 0xffffff);
  XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
  XMapRaised(dpy_, win_);
  // X refuses the focus to a window that is not viewable yet, so the mapping is awaited first.
  for (;;) {
    XEvent e;
    XNextEvent(dpy_, &e);
    if (e.type == MapNotify) break;
  }
  // The window manager may take a moment before focus can be set.
  for (;;) {
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    Window focused;
    int revert;
    XGetInputFocus(dpy_, &focused, &revert);
    if (focused == win_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  thread_ = std::thread([this] { run(); });
}

// The thread may be waiting in one of two places: the condition variable wakes it when held, and
// the byte in the pipe wakes it from poll. It is joined before the display it reads from is
// closed.
KeyRecorder::~KeyRecorder() {
  if (thread_.joinable()) {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
    thread_.join();
  }
  if (wake_[0] >= 0) ::close(wake_[0]), ::close(wake_[1]);
  if (dpy_) {
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
}

void KeyRecorder::run() {
  pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
  // Blocks while the recorder is held and gives false once it has to stop.
  auto go_on = [&] {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !held_ || stop_; });
    return !stop_;
  };
  for (;;) {
    if (!go_on()) return;
    // Drained before poll, because Xlib may already have read events into its own queue, where
    // poll on the socket does not see them.
    while (XPending(dpy_) && go_on()) {
      XEvent e;
      XNextEvent(dpy_, &e);
      // The keymap changed: Xlib's cached copy has to be refreshed, or later key codes would be
      // looked up in the old one.
      if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
        continue;
      }
      if (e.type != KeyPress && e.type != KeyRelease) continue;
      // level0 ignores the modifiers and shifted applies them: Shift with the A key gives "a" and
      // "A" on a usual layout.
      KeySym level0 = XLookupKeysym(&e.xkey, 0);
      KeySym shifted = 0;
      char buf[8];
      XLookupString(&e.xkey, buf, sizeof buf, &shifted, nullptr);
      std::lock_guard l(m_);
      events_.push_back({e.type == KeyPress, level0, shifted});
      cv_.notify_all();
    }
    ::poll(fds, 2, -1);
    if (fds[1].revents & POLLIN) return;
  }
}

// Has no time limit, so it blocks until n events are there, and it may return more than n. The
// lock is let go during the pause so that the thread can add late events.
std::vector<KeyRecorder::Event> KeyRecorder::wait_for(std::size_t n) {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return events_.size() >= n; });
  // A short grace period shows extra events that should not be there.
  l.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  l.lock();
  return events_;
}

// While held, new key events stay unread on the X connection; they are recorded after the release.
void KeyRecorder::hold(bool held) {
  {
    std::lock_guard l(m_);
    held_ = held;
  }
  cv_.notify_all();
}

// Opens a connection of its own, so it needs no recorder. Key code 0 means that no key gives this
// keysym.
bool keymap_has(unsigned long keysym) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  bool has = XKeysymToKeycode(dpy, keysym) != 0;
  XCloseDisplay(dpy);
  return has;
}

void KeyRecorder::clear() {
  std::lock_guard l(m_);
  events_.clear();
}

// Pressing and releasing A reads "down a, up a".
std::string KeyRecorder::describe(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) {
    if (!out.empty()) out += ", ";
    const char* name = XKeysymToString(e.keysym);
    out += std::string(e.press ? "down " : "up ") + (name ? name : "NoSymbol");
  }
  return out;
}

// Rebuilds the typed text as UTF-8 from key presses, using the keysym with modifiers applied.
std::string KeyRecorder::typed(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) {
    if (!e.press) continue;
    unsigned long ks = e.shifted;
    char32_t cp = 0;
    // Return and Tab are handled first, as their code points lie below 0x20 and the last test
    // would drop them.
    if (ks == XK_Return)
      cp = '\n';
    else if (ks == XK_Tab)
      cp = '\t';
    else if (std::uint32_t u = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(ks)); u >= 0x20)
      cp = u;  // the Latin-1, legacy ("EuroSign") and Unicode keysyms of characters alike
    else
      continue;  // modifiers
    // UTF-8 by hand, one to four bytes: the euro sign, U+20AC, takes the three-byte branch and
    // gives E2 82 AC.
    if (cp < 0x80)
      out += static_cast<char>(cp);
    else if (cp < 0x800)
      out += static_cast<char>(0xC0 | (cp >> 6)), out += static_cast<char>(0x80 | (cp & 0x3F));
    else if (cp < 0x10000)
      out += static_cast<char>(0xE0 | (cp >> 12)), out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
          out += static_cast<char>(0x80 | (cp & 0x3F));
    else
      out += static_cast<char>(0xF0 | (cp >> 18)), out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace actions_it
