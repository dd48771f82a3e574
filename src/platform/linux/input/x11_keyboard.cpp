// Simulated input through XTest on a connection of our own. Characters the keymap lacks are typed by
// binding their keysym to a free keycode and giving clients time to read the new map; the binding is
// undone only once no key has been typed for a while.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/actions_desktop.hpp"
#include "platform/linux/input/input_method.hpp"
#include "platform/linux/input/x11_clipboard.hpp"
#include "util/utf8.hpp"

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

KeySym named_keysym(NamedKey k) {
  static constexpr std::array<KeySym, 38> kSyms = {XK_Up,
                                                   XK_Down,
                                                   XK_Left,
                                                   XK_Right,
                                                   XK_Escape,
                                                   XK_Tab,
                                                   XK_Delete,
                                                   XK_End,
                                                   XK_Home,
                                                   XK_Prior,
                                                   XK_Next,
                                                   XK_space,
                                                   XK_Return,
                                                   XK_BackSpace,
                                                   XK_F1,
                                                   XK_F2,
                                                   XK_F3,
                                                   XK_F4,
                                                   XK_F5,
                                                   XK_F6,
                                                   XK_F7,
                                                   XK_F8,
                                                   XK_F9,
                                                   XK_F10,
                                                   XK_F11,
                                                   XK_F12,
                                                   XK_Control_L,
                                                   XK_Alt_L,
                                                   XK_Shift_L,
                                                   XK_Super_L,
                                                   XF86XK_AudioPlay,
                                                   XF86XK_AudioNext,
                                                   XF86XK_AudioPrev,
                                                   XF86XK_AudioMute,
                                                   XF86XK_AudioRaiseVolume,
                                                   XF86XK_AudioLowerVolume,
                                                   XF86XK_MonBrightnessUp,
                                                   XF86XK_MonBrightnessDown};
  return kSyms[static_cast<std::size_t>(k)];
}

KeySym char_keysym(char32_t c) {
  switch (c) {
    case '\n':
    case '\r':
      return XK_Return;
    case '\t':
      return XK_Tab;
    case '\b':
      return XK_BackSpace;
    case 0x1b:
      return XK_Escape;
    default:
      break;
  }
  if ((c >= 0x20 && c < 0x7f) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 | c;
}

class X11Keyboard;

class X11Session final : public InputSession {
 public:
  // `bound`: keycodes earlier sessions bound and that still hold their symbols; `keep` is handed
  // every keycode still bound when the session ends, with the keyboard's lock still held.
  X11Session(Display* dpy, std::unique_lock<std::mutex> lock, std::vector<KeyCode> bound,
             std::function<void(std::vector<KeyCode>)> keep)
      : dpy_(dpy), lock_(std::move(lock)), remapped_(std::move(bound)), keep_(std::move(keep)) {}
  ~X11Session() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
    XSync(dpy_, False);
    keep_(std::move(remapped_));
    if (relock_caps_) {
      XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask, LockMask);
      XSync(dpy_, False);
    }
  }

  util::Result<void> type_text(std::string_view utf8) override {
    std::vector<char32_t> chars = util::decode_utf8(utf8);
    std::vector<KeySym> syms;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      if (chars[i] == '\r' && i + 1 < chars.size() && chars[i + 1] == '\n') continue;  // CRLF is one line break
      if (chars[i] < 0x20 && chars[i] != '\n' && chars[i] != '\r' && chars[i] != '\t' && chars[i] != '\b' &&
          chars[i] != 0x1b)
        continue;  // no key types other control characters
      syms.push_back(char_keysym(chars[i]));
    }
    if (syms.empty()) return {};
    if (auto r = load_map(); !r) return r;
    // A window's input method with an engine that composes (Hangul, Anthy) would turn the keys into
    // other characters or keep them uncommitted: it is paused while the keys go (fcitx5), or the
    // text is pasted instead.
    auto ime = linux_impl::input_method();
    auto paused = linux_impl::pause_input_method(ime);
    if (!paused && ime.composes()) return paste(utf8, ime.describe());
    // Bind every missing keysym before typing, so the keymap settles once for the whole text.
    std::vector<KeySym> missing = unbound(syms, 0);
    // Caps Lock would turn the case of letters (bound ones too): it is off while the text is typed.
    XkbStateRec state{};
    if (!relock_caps_ && XkbGetState(dpy_, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask)) {
      XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask, 0);
      relock_caps_ = true;
    }
    std::size_t done = 0;
    while (done < syms.size()) {
      if (!missing.empty()) {
        if (auto r = bind(missing); !r) return r;
      }
      // Type up to the first keysym that is still unbound (more missing keysyms than free keycodes).
      for (; done < syms.size(); ++done) {
        auto loc = find(syms[done]);
        if (!loc) break;
        bool shift = loc->second == 1 && !shift_held();
        KeyCode shift_kc = shift ? code_of(XK_Shift_L) : 0;
        if (shift && shift_kc) XTestFakeKeyEvent(dpy_, shift_kc, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, loc->first, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, loc->first, False, CurrentTime);
        if (shift && shift_kc) XTestFakeKeyEvent(dpy_, shift_kc, False, CurrentTime);
      }
      if (done < syms.size()) {
        // Free the bound keycodes for the rest of the text.
        XSync(dpy_, False);
        std::this_thread::sleep_for(kSettle);
        unbind_if([](KeyCode) { return true; });
        missing = unbound(syms, done);
      }
    }
    XSync(dpy_, False);
    return {};
  }

  util::Result<void> press(const Key& key) override {
    auto kc = keycode(key);
    if (!kc) return kc.error();
    XTestFakeKeyEvent(dpy_, *kc, True, CurrentTime);
    held_.push_back(*kc);
    XFlush(dpy_);
    return {};
  }

  util::Result<void> release(const Key& key) override {
    auto kc = keycode(key);
    if (!kc) return kc.error();
    XTestFakeKeyEvent(dpy_, *kc, False, CurrentTime);
    if (auto it = std::find(held_.rbegin(), held_.rend(), *kc); it != held_.rend()) held_.erase(std::next(it).base());
    XSync(dpy_, False);
    return {};
  }

  util::Result<void> click(const Key& key) override {
    auto kc = keycode(key);
    if (!kc) return kc.error();
    XTestFakeKeyEvent(dpy_, *kc, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, *kc, False, CurrentTime);
    XSync(dpy_, False);
    return {};
  }

 private:
  // The keysyms from syms[from] on that no keycode types, each once.
  std::vector<KeySym> unbound(const std::vector<KeySym>& syms, std::size_t from) const {
    std::vector<KeySym> missing;
    for (std::size_t i = from; i < syms.size(); ++i)
      if (!find(syms[i]) && std::find(missing.begin(), missing.end(), syms[i]) == missing.end())
        missing.push_back(syms[i]);
    return missing;
  }

  util::Result<void> paste(std::string_view utf8, const std::string& described) {
    std::string reason = described + " would change the typed keys";
    KeyCode shift = code_of(XK_Shift_L);
    KeyCode insert = code_of(XK_Insert);
    if (!shift || !insert) return reason + "; nothing was typed";
    return linux_impl::paste_text(std::string(utf8), reason, [&]() -> util::Result<void> {
      XTestFakeKeyEvent(dpy_, shift, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, insert, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, insert, False, CurrentTime);
      XTestFakeKeyEvent(dpy_, shift, False, CurrentTime);
      XSync(dpy_, False);
      return {};
    });
  }

  // The current keymap, fetched once per session so layout changes are always seen.
  util::Result<void> load_map() {
    if (!map_.empty()) return {};
    XDisplayKeycodes(dpy_, &min_, &max_);
    int count = max_ - min_ + 1;
    KeySym* m = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_), count, &per_);
    if (!m) return std::string("cannot read the keyboard mapping");
    map_.assign(m, m + static_cast<std::size_t>(count) * per_);
    XFree(m);
    return {};
  }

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

  KeyCode code_of(KeySym ks) {
    if (map_.empty() && !load_map()) return 0;
    auto f = find(ks);
    return f ? f->first : 0;
  }

  bool shift_held() const {
    for (KeyCode kc : held_)
      if (at(kc, 0) == XK_Shift_L || at(kc, 0) == XK_Shift_R) return true;
    return false;
  }

  bool is_free(int kc) const {
    for (int l = 0; l < per_; ++l)
      if (at(kc, l) != NoSymbol) return false;
    return std::find(remapped_.begin(), remapped_.end(), kc) == remapped_.end();
  }

  util::Result<void> bind(const std::vector<KeySym>& syms) {
    bool changed = false;
    bool reclaimed = false;
    for (KeySym ks : syms) {
      int spare = 0;
      for (int kc = max_; kc >= min_ && !spare; --kc)
        if (kc != 8 && is_free(kc)) spare = kc;
      if (!spare && !reclaimed) {
        // Every free keycode holds a symbol kept from earlier texts: those this one does not need go.
        reclaimed = true;
        XSync(dpy_, False);
        std::this_thread::sleep_for(kSettle);
        unbind_if([&](KeyCode kc) { return std::find(syms.begin(), syms.end(), at(kc, 0)) == syms.end(); });
        for (int kc = max_; kc >= min_ && !spare; --kc)
          if (kc != 8 && is_free(kc)) spare = kc;
      }
      if (!spare) {
        if (!changed) return fmt::format("no free keycode to type keysym 0x{:x}", ks);
        break;  // the rest waits for the next round
      }
      KeySym both[2] = {ks, ks};
      XChangeKeyboardMapping(dpy_, spare, 2, both, 1);
      for (int l = 0; l < per_; ++l) map_[static_cast<std::size_t>(spare - min_) * per_ + l] = l < 2 ? ks : NoSymbol;
      remapped_.push_back(static_cast<KeyCode>(spare));
      changed = true;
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

  util::Result<KeyCode> keycode(const Key& key) {
    if (auto r = load_map(); !r) return r.error();
    KeySym ks = std::holds_alternative<NamedKey>(key) ? named_keysym(std::get<NamedKey>(key))
                                                      : char_keysym(std::get<char32_t>(key));
    if (auto f = find(ks)) return f->first;
    if (auto r = bind({ks}); !r) return r.error();
    if (auto f = find(ks)) return f->first;
    return fmt::format("no keycode for keysym 0x{:x}", ks);
  }

  Display* dpy_;
  std::unique_lock<std::mutex> lock_;
  std::vector<KeyCode> held_;
  std::vector<KeyCode> remapped_;
  std::function<void(std::vector<KeyCode>)> keep_;
  bool relock_caps_ = false;
  std::vector<KeySym> map_;
  int min_ = 8, max_ = 255, per_ = 0;
};

class X11Keyboard final : public Keyboard {
 public:
  static X11Keyboard& keyboard();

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
    return std::unique_ptr<InputSession>(new X11Session(dpy_, std::move(lock), std::exchange(bound_, {}), keep));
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
