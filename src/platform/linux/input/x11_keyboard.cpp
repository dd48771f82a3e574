// Simulated input through XTest on a connection of our own. Characters the keymap lacks are typed by
// binding their keysym to a free keycode and giving clients time to read the new map; the binding is
// undone only once no key has been typed for a while.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/linux/actions_desktop.hpp"
#include "platform/linux/input/input_method.hpp"
#include "platform/linux/input/key_sender.hpp"

namespace platform {

namespace {

using namespace std::chrono_literals;
constexpr auto kSettle = 15ms;  // lets clients fetch a changed keymap before keys use it
// A client reads a key's symbol from the keymap when it gets to the key, which on a busy desktop is
// long after the key was sent: a bound keycode keeps its symbol until no key has been typed for this
// long, and the next text reuses it meanwhile.
constexpr auto kKeepBound = 5s;

// Gives a bound keycode its empty symbols back.
void clear_keycode(Display* dpy, KeyCode kc) {
  KeySym none[2] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(dpy, kc, 2, none, 1);
}

// XTest's keys on the X server's keymap, which a keysym it lacks is bound into for the text.
class X11Sender final : public linux_impl::KeySender {
 public:
  // `bound`: keycodes earlier sessions bound and that still hold their symbols; `keep` is handed
  // every keycode still bound when the session ends, with the keyboard's lock still held.
  X11Sender(Display* dpy, std::unique_lock<std::mutex> lock, std::vector<KeyCode> bound,
            std::function<void(std::vector<KeyCode>)> keep)
      : dpy_(dpy), lock_(std::move(lock)), remapped_(std::move(bound)), keep_(std::move(keep)) {}
  ~X11Sender() override {
    XSync(dpy_, False);
    keep_(std::move(remapped_));
    if (relock_caps_) {
      XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask, LockMask);
      XSync(dpy_, False);
    }
  }

  // The current keymap, fetched once per session so layout changes are always seen.
  util::Result<void> load_map() {
    XDisplayKeycodes(dpy_, &min_, &max_);
    int count = max_ - min_ + 1;
    KeySym* m = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_), count, &per_);
    if (!m) return std::string("cannot read the keyboard mapping");
    map_.assign(m, m + static_cast<std::size_t>(count) * per_);
    XFree(m);
    return {};
  }

  // Any keysym: a spare keycode is bound to it.
  bool can_type(std::uint32_t) const override { return true; }

  std::optional<linux_impl::Stroke> stroke_for(std::uint32_t keysym) const override {
    auto loc = find(keysym);
    if (!loc) return std::nullopt;
    linux_impl::Stroke s{loc->first, {}};
    if (loc->second == 1)
      if (auto shift = find(XK_Shift_L)) s.modifiers.push_back(shift->first);
    return s;
  }

  // Binds every missing keysym it has keycodes for, so the keymap settles once for the whole text.
  util::Result<void> make_keys(std::span<const std::uint32_t> upcoming) override {
    std::vector<KeySym> missing;
    for (std::uint32_t ks : upcoming)
      if (!find(ks) && std::find(missing.begin(), missing.end(), ks) == missing.end()) missing.push_back(ks);
    if (missing.empty()) return {};
    return bind(missing, upcoming);
  }

  // Caps Lock would turn the case of letters (bound ones too): it is off while the text is typed.
  void begin_text() override {
    XkbStateRec state{};
    if (!relock_caps_ && XkbGetState(dpy_, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask)) {
      XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask, 0);
      relock_caps_ = true;
    }
  }

  util::Result<void> send(std::uint32_t code, bool pressed) override {
    XTestFakeKeyEvent(dpy_, code, pressed ? True : False, CurrentTime);
    return {};
  }
  void flush() override { XSync(dpy_, False); }

  // Asked when the first text is typed, not for hotkeys.
  const linux_impl::InputMethod& input_method() override {
    if (!ime_) ime_ = linux_impl::input_method();
    return *ime_;
  }

 private:
  KeySym at(int kc, int level) const {
    if (level >= per_) return NoSymbol;
    return map_[static_cast<std::size_t>(kc - min_) * per_ + level];
  }

  // Keycode and level (0 plain, 1 shifted) of a keysym in the first group.
  std::optional<std::pair<KeyCode, int>> find(KeySym ks) const {
    for (int level = 0; level < 2; ++level)
      for (int kc = min_; kc <= max_; ++kc) {
        KeySym s = at(kc, level);
        // A letter listed only in small letters still gives its capital with Shift.
        if (s == ks || (level == 1 && s == NoSymbol && at(kc, 0) != NoSymbol && upper(at(kc, 0)) == ks &&
                        upper(at(kc, 0)) != at(kc, 0)))
          return std::pair{static_cast<KeyCode>(kc), level};
      }
    return std::nullopt;
  }

  static KeySym upper(KeySym s) {
    KeySym lo = 0, up = 0;
    XConvertCase(s, &lo, &up);
    return up;
  }

  bool is_free(int kc) const {
    for (int l = 0; l < per_; ++l)
      if (at(kc, l) != NoSymbol) return false;
    return std::find(remapped_.begin(), remapped_.end(), kc) == remapped_.end();
  }

  int spare() const {
    for (int kc = max_; kc >= min_; --kc)
      if (kc != 8 && is_free(kc)) return kc;
    return 0;
  }

  // Binds `syms` to free keycodes. Where none is free, the bound keycodes the rest of the text
  // (`upcoming`) does not need are freed, then, if that is not enough, those bound before this round.
  util::Result<void> bind(const std::vector<KeySym>& syms, std::span<const std::uint32_t> upcoming) {
    std::vector<KeyCode> now;  // bound in this round
    int reclaimed = 0;
    for (KeySym ks : syms) {
      int kc = spare();
      while (!kc && reclaimed < 2) {
        // Clients must have read the keys typed with those keycodes before they change.
        XSync(dpy_, False);
        std::this_thread::sleep_for(kSettle);
        if (reclaimed++ == 0)
          unbind_if([&](KeyCode c) { return std::find(upcoming.begin(), upcoming.end(), at(c, 0)) == upcoming.end(); });
        else
          unbind_if([&](KeyCode c) { return std::find(now.begin(), now.end(), c) == now.end(); });
        kc = spare();
      }
      if (!kc) {
        if (now.empty()) return fmt::format("no free keycode to type keysym 0x{:x}", ks);
        break;  // the rest waits for the next round
      }
      KeySym both[2] = {ks, ks};
      XChangeKeyboardMapping(dpy_, kc, 2, both, 1);
      for (int l = 0; l < per_; ++l) map_[static_cast<std::size_t>(kc - min_) * per_ + l] = l < 2 ? ks : NoSymbol;
      remapped_.push_back(static_cast<KeyCode>(kc));
      now.push_back(static_cast<KeyCode>(kc));
    }
    XSync(dpy_, False);
    std::this_thread::sleep_for(kSettle);
    return {};
  }

  // Frees the bound keycodes `drop` picks.
  void unbind_if(const std::function<bool(KeyCode)>& drop) {
    std::erase_if(remapped_, [&](KeyCode kc) {
      if (!drop(kc)) return false;
      clear_keycode(dpy_, kc);
      for (int l = 0; l < per_; ++l) map_[static_cast<std::size_t>(kc - min_) * per_ + l] = NoSymbol;
      return true;
    });
    XSync(dpy_, False);
  }

  Display* dpy_;
  std::unique_lock<std::mutex> lock_;
  std::vector<KeyCode> remapped_;
  std::function<void(std::vector<KeyCode>)> keep_;
  bool relock_caps_ = false;
  std::vector<KeySym> map_;
  int min_ = 8, max_ = 255, per_ = 0;
  std::optional<linux_impl::InputMethod> ime_;
};

class X11Keyboard final : public Keyboard {
 public:
  static X11Keyboard& keyboard();
  X11Keyboard() { linux_impl::watch_input_method(); }

  // At exit, the keycodes still bound get their empty symbols back unless a session is typing.
  void restore_now() {
    std::unique_lock lock(m_, std::try_to_lock);
    if (!lock.owns_lock() || !dpy_) return;
    stop_ = true;
    unbind(std::exchange(bound_, {}));
  }

  util::Result<std::unique_ptr<InputSession>> open() override {
    std::unique_lock lock(m_);
    if (!dpy_) {
      const char* name = std::getenv("DISPLAY");
      dpy_ = XOpenDisplay(nullptr);
      if (!dpy_) return fmt::format("cannot open X display \"{}\"", name ? name : "");
      int ev = 0, err = 0, major = 0, minor = 0;
      if (!XTestQueryExtension(dpy_, &ev, &err, &major, &minor)) {
        XCloseDisplay(dpy_);
        dpy_ = nullptr;
        return std::string("the X server has no XTest extension");
      }
      XTestGrabControl(dpy_, True);  // input still arrives while another client grabs the server
    }
    // Drop the events the server sent us (mapping notices); we read the keymap fresh per session.
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
    }
    auto keep = [this](std::vector<KeyCode> codes) { keep_bound(std::move(codes)); };
    auto sender = std::make_unique<X11Sender>(dpy_, std::move(lock), std::exchange(bound_, {}), keep);
    if (auto r = sender->load_map(); !r) return r.error();
    return linux_impl::sender_session(std::move(sender));
  }

 private:
  // Called with m_ held, as a session ends.
  void keep_bound(std::vector<KeyCode> codes) {
    bound_ = std::move(codes);
    if (bound_.empty()) return;
    restore_at_ = std::chrono::steady_clock::now() + kKeepBound;
    if (!restorer_.joinable()) {
      restorer_ = std::thread([this] { restore_when_quiet(); });
      std::atexit([] { keyboard().restore_now(); });
    }
    wake_.notify_all();
  }

  void restore_when_quiet() {
    std::unique_lock lock(m_);
    while (!stop_) {
      if (bound_.empty()) {
        wake_.wait(lock);
        continue;
      }
      if (wake_.wait_until(lock, restore_at_) == std::cv_status::timeout && !bound_.empty() &&
          std::chrono::steady_clock::now() >= restore_at_)
        unbind(std::exchange(bound_, {}));
    }
  }

  void unbind(const std::vector<KeyCode>& codes) {
    for (KeyCode kc : codes) clear_keycode(dpy_, kc);
    XSync(dpy_, False);
  }

  std::mutex m_;
  Display* dpy_ = nullptr;
  std::vector<KeyCode> bound_;  // bound by sessions that ended, restored at restore_at_
  std::chrono::steady_clock::time_point restore_at_;
  std::condition_variable wake_;
  std::thread restorer_;
  bool stop_ = false;
};

}  // namespace

// Never destroyed: its restoring thread may wait on it until the process ends.
X11Keyboard& X11Keyboard::keyboard() {
  static auto* k = new X11Keyboard;
  return *k;
}

Keyboard& x11_keyboard() { return X11Keyboard::keyboard(); }

}  // namespace platform
