#include "platform/linux/key_layout.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <thread>

namespace platform::linux_impl {

namespace {

using Context = std::unique_ptr<xkb_context, decltype(&xkb_context_unref)>;
using State = std::unique_ptr<xkb_state, decltype(&xkb_state_unref)>;

Context new_context() { return Context(xkb_context_new(XKB_CONTEXT_NO_FLAGS), &xkb_context_unref); }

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
    if (!stand_in) stand_in = kc;
  }
  return stand_in;
}

// What `key` gives in `layout` with `held` down.
xkb_keysym_t sym_with(xkb_keymap* map, xkb_layout_index_t layout, xkb_keycode_t key,
                      const std::vector<xkb_keycode_t>& held) {
  State state(xkb_state_new(map), &xkb_state_unref);
  if (!state) return XKB_KEY_NoSymbol;
  xkb_state_update_mask(state.get(), 0, 0, 0, 0, 0, layout);
  for (xkb_keycode_t h : held) xkb_state_update_key(state.get(), h, XKB_KEY_DOWN);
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
  return KeyLayout(own(m));
}

util::Result<KeyLayout> KeyLayout::from_names(const std::string& layout, const std::string& variant,
                                              const std::string& options) {
  auto ctx = new_context();
  if (!ctx) return util::err<KeyLayout>("cannot start XKB");
  xkb_rule_names names{"evdev", "pc105", layout.c_str(), variant.c_str(), options.c_str()};
  xkb_keymap* m = xkb_keymap_new_from_names(ctx.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!m) return util::err<KeyLayout>(fmt::format("no keymap for layout \"{}\"", layout));
  return KeyLayout(own(m));
}

std::size_t KeyLayout::layouts() const { return xkb_keymap_num_layouts(map_.get()); }

std::optional<Stroke> KeyLayout::stroke_for(std::uint32_t keysym) const {
  xkb_keymap* map = map_.get();
  const xkb_layout_index_t n_layouts = xkb_keymap_num_layouts(map);
  if (n_layouts == 0) return std::nullopt;
  // The level keys of the first layout, tried from none to all three.
  std::vector<xkb_keycode_t> level_keys;
  for (xkb_keysym_t s : {XKB_KEY_Shift_L, XKB_KEY_ISO_Level3_Shift, XKB_KEY_ISO_Level5_Shift})
    if (auto kc = plain_key(map, 0, s)) level_keys.push_back(*kc);
  // Keys that carry the keysym at some level of the first layout; held keys decide which level.
  std::vector<xkb_keycode_t> candidates;
  for (xkb_keycode_t kc = xkb_keymap_min_keycode(map); kc <= xkb_keymap_max_keycode(map); ++kc)
    for (xkb_level_index_t lv = 0; lv < xkb_keymap_num_levels_for_key(map, kc, 0); ++lv) {
      const xkb_keysym_t* syms = nullptr;
      int n = xkb_keymap_key_get_syms_by_level(map, kc, 0, lv, &syms);
      if (n == 1 && syms[0] == keysym) {
        candidates.push_back(kc);
        break;
      }
    }
  // Only keys an X client can receive (XWayland has keycodes up to 255 only).
  std::erase_if(candidates, [](xkb_keycode_t kc) { return kc > kLastX11Key; });
  // Fewest held keys first, so a plain key wins over a shifted one elsewhere.
  std::vector<std::size_t> masks(std::size_t{1} << level_keys.size());
  for (std::size_t i = 0; i < masks.size(); ++i) masks[i] = i;
  std::stable_sort(masks.begin(), masks.end(),
                   [](std::size_t a, std::size_t b) { return std::popcount(a) < std::popcount(b); });
  for (std::size_t mask : masks) {
    std::vector<xkb_keycode_t> held;
    for (std::size_t i = 0; i < level_keys.size(); ++i)
      if (mask & (std::size_t{1} << i)) held.push_back(level_keys[i]);
    for (xkb_keycode_t kc : candidates) {
      bool everywhere = true;
      for (xkb_layout_index_t l = 0; l < n_layouts && everywhere; ++l)
        everywhere = sym_with(map, l, kc, held) == keysym;
      if (!everywhere) continue;
      Stroke s{kc - kEvdevOffset, {}};
      for (xkb_keycode_t h : held) s.modifiers.push_back(h - kEvdevOffset);
      return s;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> char_keysym(char32_t c) {
  switch (c) {
    case '\n':
    case '\r':
      return XKB_KEY_Return;
    case '\t':
      return XKB_KEY_Tab;
    case '\b':
      return XKB_KEY_BackSpace;
    case 0x1b:
      return XKB_KEY_Escape;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7f) return std::nullopt;
  xkb_keysym_t s = xkb_utf32_to_keysym(c);
  if (s == XKB_KEY_NoSymbol) return std::nullopt;
  return s;
}

namespace {

// One look at the compositor's seat: binds it, takes its keyboard once it has one, and keeps the
// keymap the keyboard sends.
struct SeatProbe {
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  std::optional<std::string> keymap;
  std::string error;
};

void on_keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
  auto* p = static_cast<SeatProbe*>(data);
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    p->error = "the compositor sent a keymap that is not XKB";
  } else if (void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0); m != MAP_FAILED) {
    // The text ends with a NUL that is counted in `size`.
    std::string text(static_cast<const char*>(m), size);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    p->keymap = std::move(text);
    munmap(m, size);
  } else {
    p->error = "cannot map the compositor's keymap";
  }
  close(fd);
}
void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboard = {on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat};

void on_capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
  auto* p = static_cast<SeatProbe*>(data);
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !p->keyboard) {
    p->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(p->keyboard, &kKeyboard, p);
  }
}
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeat = {on_capabilities, on_seat_name};

void on_global(void* data, wl_registry* reg, std::uint32_t name, const char* iface, std::uint32_t version) {
  auto* p = static_cast<SeatProbe*>(data);
  if (p->seat || std::string_view(iface) != wl_seat_interface.name) return;
  p->seat = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, std::min(version, 4u)));
  wl_seat_add_listener(p->seat, &kSeat, p);
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

// A simulated keyboard that was just started reaches the seat a moment later.
constexpr int kKeyboardTries = 50;
constexpr auto kKeyboardRetry = std::chrono::milliseconds(40);

}  // namespace

util::Result<std::string> compositor_keymap() {
  wl_display* dpy = wl_display_connect(nullptr);
  if (!dpy) return util::err<std::string>("cannot connect to the Wayland compositor");
  SeatProbe p;
  wl_registry* reg = wl_display_get_registry(dpy);
  wl_registry_add_listener(reg, &kRegistry, &p);
  bool broken = false;
  for (int i = 0; i < kKeyboardTries && !p.keymap && p.error.empty(); ++i) {
    if (wl_display_roundtrip(dpy) < 0) {
      broken = true;
      break;
    }
    if (p.keymap || !p.error.empty()) break;
    if (p.keyboard) continue;  // its keymap comes with the next round trip
    std::this_thread::sleep_for(kKeyboardRetry);
  }
  if (p.keyboard) wl_keyboard_destroy(p.keyboard);
  if (p.seat) wl_seat_destroy(p.seat);
  wl_registry_destroy(reg);
  wl_display_disconnect(dpy);
  if (p.keymap) return util::ok(std::move(*p.keymap));
  if (!p.error.empty()) return util::err<std::string>(p.error);
  if (broken) return util::err<std::string>("the connection to the Wayland compositor failed");
  return util::err<std::string>(p.seat ? "the compositor's seat has no keyboard" : "the compositor has no seat");
}

}  // namespace platform::linux_impl
