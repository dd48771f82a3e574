/*
 * Compiles XKB keymaps, searches them for the keys that type a keysym, and follows the
 * compositor's keymap on a thread with its own Wayland connection. start() connects and launches
 * watch(), whose callbacks bind a seat, take its keyboard and compile the keymap that arrives. The
 * result is published in Seen under State::m, where current() waits for it and turns to the
 * fallback layout if no keyboard brings one in time. The destructor wakes the thread through an
 * eventfd and joins it before the descriptor is closed.
 */
#include "platform/linux/input/key_layout.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace platform::linux_impl {

namespace {

using Context = std::unique_ptr<xkb_context, decltype(&xkb_context_unref)>;
using State = std::unique_ptr<xkb_state, decltype(&xkb_state_unref)>;

Context new_context() { return Context(xkb_context_new(XKB_CONTEXT_NO_FLAGS), &xkb_context_unref); }

// Takes over the caller's reference. Copies of a KeyLayout then share one compiled keymap, which
// makes handing them out cheap.
std::shared_ptr<xkb_keymap> own(xkb_keymap* m) { return std::shared_ptr<xkb_keymap>(m, &xkb_keymap_unref); }

// The first key whose plain level gives `keysym` in `layout`. Keymaps also bind level keys to keys no
// keyboard has (LVL3, MDSW): a real key is taken where there is one.
std::optional<xkb_keycode_t> plain_key(xkb_keymap* map, xkb_layout_index_t layout, xkb_keysym_t keysym) {
  std::optional<xkb_keycode_t> stand_in;
  for (xkb_keycode_t kc = xkb_keymap_min_keycode(map); kc <= xkb_keymap_max_keycode(map); ++kc) {
    const xkb_keysym_t* syms = nullptr;
    int n = xkb_keymap_key_get_syms_by_level(map, kc, layout, 0, &syms);
    if (n != 1 || syms[0] != keysym) continue;
    const char* name = xkb_keymap_key_get_name(map, kc);
    std::string_view n_view = name ? name : "";
    if (n_view != "LVL3" && n_view != "LVL5" && n_view != "MDSW") return kc;
    // The first such key is remembered, but the search goes on: a real key with a higher code
    // still wins.
    if (!stand_in) stand_in = kc;
  }
  return stand_in;
}

// What `key` gives in `layout` with `held` down.
xkb_keysym_t sym_with(xkb_keymap* map, xkb_layout_index_t layout, xkb_keycode_t key,
                      const std::vector<xkb_keycode_t>& held) {
  State state(xkb_state_new(map), &xkb_state_unref);
  if (!state) return XKB_KEY_NoSymbol;
  // Locks the group to `layout` with no modifier set, so the result depends on the held keys
  // alone.
  xkb_state_update_mask(state.get(), 0, 0, 0, 0, 0, layout);
  for (xkb_keycode_t h : held) xkb_state_update_key(state.get(), h, XKB_KEY_DOWN);
  // Gives XKB_KEY_NoSymbol when the key produces several keysyms at once, so such a key does not
  // match in stroke_for.
  return xkb_state_key_get_one_sym(state.get(), key);
}

constexpr std::uint32_t kEvdevOffset = 8;  // XKB keycodes are evdev codes plus 8
// Keys past it never reach X clients, so a character only they give could be lost in an XWayland window.
constexpr xkb_keycode_t kLastX11Key = 255;

}  // namespace

util::Result<KeyLayout> KeyLayout::from_text(std::string_view keymap_text) {
  auto ctx = new_context();
  if (!ctx) return util::err<KeyLayout>("cannot start XKB");
  xkb_keymap* m = xkb_keymap_new_from_buffer(ctx.get(), keymap_text.data(), keymap_text.size(),
                                             XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!m) return util::err<KeyLayout>("the compositor's keymap cannot be read");
  // The context is released on return; the keymap holds its own reference to it.
  return KeyLayout(own(m));
}

util::Result<KeyLayout> KeyLayout::from_names(const std::string& layout, const std::string& variant,
                                              const std::string& options) {
  auto ctx = new_context();
  if (!ctx) return util::err<KeyLayout>("cannot start XKB");
  // The evdev rules give keycodes that fit kEvdevOffset. The struct only points into the
  // arguments, which outlive the compile below.
  xkb_rule_names names{"evdev", "pc105", layout.c_str(), variant.c_str(), options.c_str()};
  xkb_keymap* m = xkb_keymap_new_from_names(ctx.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!m) return util::err<KeyLayout>(fmt::format("no keymap for layout \"{}\"", layout));
  return KeyLayout(own(m));
}

std::size_t KeyLayout::layouts() const { return xkb_keymap_num_layouts(map_.get()); }

std::vector<std::string> KeyLayout::layout_names() const {
  std::vector<std::string> names;
  for (xkb_layout_index_t l = 0; l < xkb_keymap_num_layouts(map_.get()); ++l) {
    const char* n = xkb_keymap_layout_get_name(map_.get(), l);
    // A layout without a name still takes a place, so an index in the list stays the group's
    // number.
    names.emplace_back(n ? n : "");
  }
  return names;
}

std::optional<Stroke> KeyLayout::stroke_for(std::uint32_t keysym, std::optional<std::uint32_t> active) const {
  xkb_keymap* map = map_.get();
  const xkb_layout_index_t n_layouts = xkb_keymap_num_layouts(map);
  if (n_layouts == 0 || (active && *active >= n_layouts)) return std::nullopt;
  // The layouts whose keys must give it: the active one, else all.
  std::vector<xkb_layout_index_t> layouts;
  if (active) {
    layouts.push_back(*active);
  } else {
    for (xkb_layout_index_t l = 0; l < n_layouts; ++l) layouts.push_back(l);
  }
  // Searching one layout is enough to find candidates even when all must agree: a key that fails
  // in the first layout is out anyway.
  const xkb_layout_index_t first = layouts.front();
  // The level keys of that layout, tried from none to all three.
  std::vector<xkb_keycode_t> level_keys;
  for (xkb_keysym_t s : {XKB_KEY_Shift_L, XKB_KEY_ISO_Level3_Shift, XKB_KEY_ISO_Level5_Shift})
    if (auto kc = plain_key(map, first, s)) level_keys.push_back(*kc);
  // Keys that carry the keysym at some level of that layout; held keys decide which level.
  std::vector<xkb_keycode_t> candidates;
  for (xkb_keycode_t kc = xkb_keymap_min_keycode(map); kc <= xkb_keymap_max_keycode(map); ++kc)
    for (xkb_level_index_t lv = 0; lv < xkb_keymap_num_levels_for_key(map, kc, first); ++lv) {
      const xkb_keysym_t* syms = nullptr;
      int n = xkb_keymap_key_get_syms_by_level(map, kc, first, lv, &syms);
      if (n == 1 && syms[0] == keysym) {
        // One entry for each key, however many of its levels carry the keysym; sym_with finds out
        // which held keys reach it.
        candidates.push_back(kc);
        break;
      }
    }
  // Only keys an X client can receive (XWayland has keycodes up to 255 only).
  std::erase_if(candidates, [](xkb_keycode_t kc) { return kc > kLastX11Key; });
  // Fewest held keys first, so a plain key wins over a shifted one elsewhere.
  std::vector<std::size_t> masks(std::size_t{1} << level_keys.size());
  for (std::size_t i = 0; i < masks.size(); ++i) masks[i] = i;
  // Bit 0 stands for the first level key found. With all three present the order is 0, 1, 2, 4, 3,
  // 5, 6, 7: the stable sort keeps Shift ahead of the others among equal counts.
  std::stable_sort(masks.begin(), masks.end(),
                   [](std::size_t a, std::size_t b) { return std::popcount(a) < std::popcount(b); });
  for (std::size_t mask : masks) {
    std::vector<xkb_keycode_t> held;
    for (std::size_t i = 0; i < level_keys.size(); ++i)
      if (mask & (std::size_t{1} << i)) held.push_back(level_keys[i]);
    for (xkb_keycode_t kc : candidates) {
      // On a keymap of us and de without an active layout, "z" is refused: the key that gives it
      // in us gives "y" in de.
      bool gives = std::all_of(layouts.begin(), layouts.end(),
                               [&](xkb_layout_index_t l) { return sym_with(map, l, kc, held) == keysym; });
      if (!gives) continue;
      // Back to evdev codes: keycode 38 becomes 30. XKB's numbers do not leave this function.
      Stroke s{kc - kEvdevOffset, {}};
      for (xkb_keycode_t h : held) s.modifiers.push_back(h - kEvdevOffset);
      return s;
    }
  }
  return std::nullopt;
}

namespace {

// What the watch's thread learns, read by presses under the lock.
struct Seen {
  std::optional<KeyLayout> layout;
  std::uint64_t generation = 0;
  bool keyboard = false;  // the seat has one
  bool seat = false;
  std::string error;  // the connection broke or the keymap could not be read
  bool ended = false;
};

}  // namespace

// Owned jointly by the KeymapWatch and its thread. `m` guards seen, running and started. The
// Wayland pointers have no lock: start() sets dpy before the thread exists and touches it again
// only after joining the old one.
struct KeymapWatch::State {
  std::mutex starting;  // one start at a time
  std::mutex m;
  std::condition_variable changed;
  Seen seen;
  int stop_fd = -1;
  std::thread thread;
  bool running = false;
  std::chrono::steady_clock::time_point started{};

  // The thread's own objects.
  wl_display* dpy = nullptr;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;

  void set(auto&& change) {
    {
      std::lock_guard l(m);
      change(seen);
    }
    // Notified after the lock is released, so a woken waiter does not run straight into it.
    changed.notify_all();
  }
};

namespace {

using WatchState = KeymapWatch::State;

void on_keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
  auto* w = static_cast<WatchState*>(data);
  std::string error;
  std::optional<KeyLayout> layout;
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    error = "the compositor sent a keymap that is not XKB";
  } else if (void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0); m != MAP_FAILED) {
    // The text ends with a NUL that is counted in `size`.
    std::string_view text(static_cast<const char*>(m), size);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    // Compiled before the lock is taken, so a press in the meantime can still read the previous
    // keymap.
    auto compiled = KeyLayout::from_text(text);
    munmap(m, size);
    if (compiled) {
      layout = std::move(*compiled);
    } else {
      error = compiled.error();
    }
  } else {
    error = "cannot map the compositor's keymap";
  }
  // The descriptor came with the event and belongs to the receiver, so it is closed whether or not
  // the keymap was usable.
  close(fd);
  w->set([&](Seen& s) {
    if (layout) {
      s.layout = std::move(layout);
      ++s.generation;
      s.error.clear();
    } else {
      // A layout compiled earlier stays in place, and current() prefers it to this error.
      s.error = error;
    }
  });
}
// libwayland aborts on an event whose listener entry is null, so events of no interest get empty
// handlers.
void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboard = {on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat};

void on_capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
  auto* w = static_cast<WatchState*>(data);
  bool has = caps & WL_SEAT_CAPABILITY_KEYBOARD;
  if (has && !w->keyboard) {
    // Asking for the keyboard is what makes the compositor send its keymap, which arrives in
    // on_keymap.
    w->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(w->keyboard, &kKeyboard, w);
  } else if (!has && w->keyboard) {
    wl_keyboard_destroy(w->keyboard);
    w->keyboard = nullptr;
  }
  w->set([&](Seen& s) { s.keyboard = has; });
}
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeat = {on_capabilities, on_seat_name};

void on_global(void* data, wl_registry* reg, std::uint32_t name, const char* iface, std::uint32_t version) {
  auto* w = static_cast<WatchState*>(data);
  // The first seat announced is used and later ones are ignored.
  if (w->seat || std::string_view(iface) != wl_seat_interface.name) return;
  // The keyboard inherits the seat's version, and up to version 4 its events are the six that
  // kKeyboard handles.
  w->seat = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, std::min(version, 4u)));
  wl_seat_add_listener(w->seat, &kSeat, w);
  w->set([](Seen& s) { s.seat = true; });
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

// Dispatches the compositor's events until the connection breaks or `stop_fd` is written.
void watch(std::shared_ptr<WatchState> w) {
  wl_registry* reg = wl_display_get_registry(w->dpy);
  wl_registry_add_listener(reg, &kRegistry, w.get());
  wl_display_flush(w->dpy);
  std::string broke;
  // prepare_read succeeds only once the queue is empty, so queued events are dispatched first.
  // After it succeeds, each way through the loop must either read or cancel.
  while (true) {
    while (wl_display_prepare_read(w->dpy) != 0) wl_display_dispatch_pending(w->dpy);
    // Sends what the callbacks have just asked for, such as the keyboard. Left in the buffer, it
    // could keep the endless poll waiting for a reply to a request not yet sent.
    wl_display_flush(w->dpy);
    pollfd fds[2] = {{wl_display_get_fd(w->dpy), POLLIN, 0}, {w->stop_fd, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) {
      wl_display_cancel_read(w->dpy);
      continue;
    }
    if (n < 0 || (fds[1].revents & POLLIN)) {
      wl_display_cancel_read(w->dpy);
      break;
    }
    if (wl_display_read_events(w->dpy) < 0 || wl_display_dispatch_pending(w->dpy) < 0) {
      broke = "the connection to the Wayland compositor failed";
      break;
    }
  }
  // Wayland objects go before the connection they belong to.
  if (w->keyboard) wl_keyboard_destroy(w->keyboard);
  if (w->seat) wl_seat_destroy(w->seat);
  wl_registry_destroy(reg);
  wl_display_disconnect(w->dpy);
  w->keyboard = nullptr;
  w->seat = nullptr;
  w->dpy = nullptr;
  w->set([&](Seen& s) {
    s.ended = true;
    if (!broke.empty()) s.error = broke;
  });
}

// A simulated keyboard that was just started reaches the seat a moment later.
constexpr auto kKeyboardWait = std::chrono::seconds(2);

}  // namespace

KeymapWatch::KeymapWatch(Fallback fallback) : state_(std::make_shared<State>()), fallback_(fallback) {}

KeymapWatch::~KeymapWatch() {
  // A thread that has already ended by itself is still joinable, and destroying it unjoined would
  // end the process.
  if (state_->thread.joinable()) {
    std::uint64_t one = 1;
    (void)!write(state_->stop_fd, &one, sizeof one);
    state_->thread.join();
  }
  if (state_->stop_fd >= 0) close(state_->stop_fd);
}

void KeymapWatch::start() {
  State& w = *state_;
  std::lock_guard one(w.starting);
  {
    std::lock_guard l(w.m);
    if (w.running && !w.seen.ended) return;
  }
  // The old thread has reported its end but may still be returning. Assigning over a joinable
  // std::thread would end the process.
  if (w.thread.joinable()) w.thread.join();
  // Kept across restarts: nothing but the destructor writes to it, so a new thread does not find
  // it already signalled.
  if (w.stop_fd < 0) w.stop_fd = eventfd(0, EFD_CLOEXEC);
  w.dpy = wl_display_connect(nullptr);
  {
    std::lock_guard l(w.m);
    // Clears the lost connection's layout and error, so current() waits for the new connection's
    // keymap.
    w.seen = Seen{};
    w.started = std::chrono::steady_clock::now();
    w.running = w.dpy != nullptr;
    if (!w.dpy) {
      w.seen.ended = true;
      w.seen.error = "cannot connect to the Wayland compositor";
    }
  }
  if (w.dpy) w.thread = std::thread(watch, state_);
}

util::Result<KeymapWatch::Current> KeymapWatch::current() {
  start();
  State& w = *state_;
  std::unique_lock l(w.m);
  // The deadline counts from the start of the watch, not from this call: half a second after the
  // start it waits at most 1.5 seconds more, and after two seconds not at all.
  w.changed.wait_until(l, w.started + kKeyboardWait,
                       [&] { return w.seen.layout || w.seen.ended || !w.seen.error.empty(); });
  if (w.seen.layout) return Current{*w.seen.layout, w.seen.generation, true};
  if (!w.seen.error.empty()) return util::err<Current>(w.seen.error);
  if (!w.seen.seat) return util::err<Current>("the compositor has no seat");
  // No keyboard on the seat: the layout the desktop is set to.
  l.unlock();
  // Called without the lock, so the thread can publish a keymap while the fallback is being built.
  auto layout = fallback_();
  if (!layout) return util::err<Current>(layout.error());
  // Generation 0 marks the fallback, as the compositor's keymaps count from 1.
  return Current{std::move(*layout), 0, false};
}

}  // namespace platform::linux_impl
