// Takes the keyboard with an active grab from a thread with its own connection: while recording,
// every key event comes here and no window receives any (the desktop's own shortcuts included).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/linux/actions_desktop.hpp"
#include "platform/linux/input/keysym_keys.hpp"

namespace platform {

namespace {

// Bits, so the held modifiers add up to one number: Ctrl with Shift gives 1 | 4 = 5, which run()
// splits into CapturedKey's flags.
enum Mod { kCtrl = 1, kAlt = 2, kShift = 4, kCmd = 8 };

// The bit of a modifier's keysym, or 0 for any other key; run() uses the 0 to tell ordinary keys
// from modifiers. Left and right share a bit, Meta counts as Alt and Hyper as Super.
int modifier_bit(KeySym ks) {
  switch (ks) {
    case XK_Control_L:
    case XK_Control_R:
      return kCtrl;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
      return kAlt;
    case XK_Shift_L:
    case XK_Shift_R:
      return kShift;
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R:
      return kCmd;
    default:
      return 0;
  }
}

// Keys that are swallowed on their own: they neither count as held nor end up in on_key.
bool ignored_modifier(KeySym ks) {
  return ks == XK_Caps_Lock || ks == XK_Num_Lock || ks == XK_ISO_Level3_Shift || ks == XK_Mode_switch ||
         ks == XK_ISO_Level5_Shift;
}

// A window manager may hold the keyboard for a moment (a key binding being handled): a few tries.
constexpr int kGrabTries = 10;
// Ten tries with 20 ms after each make start() wait about 200 ms at most before it reports a busy
// keyboard.
constexpr auto kGrabRetry = std::chrono::milliseconds(20);

std::string grab_failure(int status) {
  switch (status) {
    case AlreadyGrabbed:
      return "the keyboard is grabbed by another program";
    case GrabFrozen:
      return "the keyboard is frozen by another program's grab";
    case GrabNotViewable:
      return "the grab window is not viewable";
    case GrabInvalidTime:
      return "the grab time is invalid";
    default:
      return fmt::format("the keyboard grab failed ({})", status);
  }
}

// m_ guards thread_ and wake_, and a joinable thread_ is what "running" means. The X connection
// belongs to run() alone, so Xlib is never used from two threads here.
class X11KeyCapture final : public KeyCapture {
 public:
  // Returns once the thread holds the grab or has failed to get it. While a capture runs, a second
  // call succeeds but its on_key is dropped.
  util::Result<void> start(std::function<void(const CapturedKey&)> on_key, CaptureNotices) override {
    std::lock_guard l(m_);
    if (thread_.joinable()) return {};
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return std::string("eventfd failed");
    std::promise<util::Result<void>> ready;
    auto started = ready.get_future();
    thread_ = std::thread(
        [this, on_key = std::move(on_key), ready = std::move(ready)]() mutable { run(std::move(on_key), ready); });
    auto r = started.get();
    // run() has already given up, so the join is short; it leaves thread_ not joinable, and a
    // later start() can try again.
    if (!r) {
      thread_.join();
      ::close(wake_);
      wake_ = -1;
    }
    return r;
  }

  // Joins with m_ held, so on_key, which runs on the joined thread, must not call back into this
  // object. No on_key call comes after the return.
  void stop() override {
    std::lock_guard l(m_);
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    wake_ = -1;
  }

  bool running() const override {
    std::lock_guard l(m_);
    return thread_.joinable();
  }

 private:
  // Only the two states that may pass by themselves are retried; any other status is returned at
  // once.
  static int grab(Display* dpy) {
    int status = GrabSuccess;
    for (int i = 0; i < kGrabTries; ++i) {
      status = XGrabKeyboard(dpy, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync, CurrentTime);
      if (status != AlreadyGrabbed && status != GrabFrozen) break;
      std::this_thread::sleep_for(kGrabRetry);
    }
    return status;
  }

  void run(std::function<void(const CapturedKey&)> on_key, std::promise<util::Result<void>>& ready) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
      const char* name = std::getenv("DISPLAY");
      ready.set_value(fmt::format("cannot open X display \"{}\"", name ? name : ""));
      return;
    }
    if (int status = grab(dpy); status != GrabSuccess) {
      XCloseDisplay(dpy);
      ready.set_value(grab_failure(status));
      return;
    }

    // Modifiers already down when recording starts count as held.
    std::set<int> held;
    // One bit per keycode: keycode 37 is bit 5 of byte 4. X keycodes start at 8, so the loop skips
    // the first byte.
    char keys[32] = {};
    XQueryKeymap(dpy, keys);
    for (int kc = 8; kc < 256; ++kc)
      if (keys[kc / 8] & (1 << (kc % 8)))
        if (modifier_bit(XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(kc), 0, 0))) held.insert(kc);
    // Releases start(), which waits on this promise; every path through run() sets it exactly
    // once.
    ready.set_value(util::Result<void>{});

    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      // Xlib may already have read events off the socket into its own queue, where poll() cannot
      // see them, so the queue is emptied before each wait.
      while (XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == MappingNotify) {
          // Without this, Xlib would keep translating keycodes by its old copy of the keymap.
          XRefreshKeyboardMapping(&e.xmapping);
          continue;
        }
        if (e.type != KeyPress && e.type != KeyRelease) continue;
        int kc = static_cast<int>(e.xkey.keycode);
        // Group 0, level 0: the symbol does not depend on Shift or the active layout, so Shift
        // with A is looked up as the plain letter.
        KeySym ks = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(kc), 0, 0);
        if (e.type == KeyRelease) {
          held.erase(kc);
        } else if (modifier_bit(ks)) {
          // Keycodes are kept rather than bits, so letting go of one Ctrl while the other is down
          // still leaves Ctrl held.
          held.insert(kc);
        } else if (!ignored_modifier(ks)) {
          if (auto key = linux_impl::recorded_key(static_cast<std::uint32_t>(ks))) {
            int mods = 0;
            for (int h : held) mods |= modifier_bit(XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(h), 0, 0));
            on_key(
                CapturedKey{*key, (mods & kCtrl) != 0, (mods & kAlt) != 0, (mods & kShift) != 0, (mods & kCmd) != 0});
          }
        }
      }
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) break;
      if (fds[0].revents & (POLLHUP | POLLERR)) break;
    }
    XUngrabKeyboard(dpy, CurrentTime);
    XCloseDisplay(dpy);
  }

  mutable std::mutex m_;
  std::thread thread_;
  int wake_ = -1;
};

}  // namespace

KeyCapture& x11_key_capture() {
  static X11KeyCapture c;
  return c;
}

}  // namespace platform
