// The compositor's keyboard layout, read as an XKB keymap, and the keys that type a keysym on it:
// on Wayland a simulated keyboard can only press the keys of the layout the compositor has.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

struct xkb_keymap;

namespace platform::linux_impl {

// Keys by their codes (evdev codes on Wayland, X keycodes on X11): hold `modifiers` in order, click `key`.
struct Stroke {
  std::uint32_t key = 0;
  std::vector<std::uint32_t> modifiers;
  bool operator==(const Stroke&) const = default;
};

class KeyLayout {
 public:
  static util::Result<KeyLayout> from_text(std::string_view keymap_text);
  // A keymap compiled from rules, model, layout, variant and options (XKB's names, "" for the default).
  static util::Result<KeyLayout> from_names(const std::string& layout, const std::string& variant = "",
                                            const std::string& options = "");

  // The keys that give `keysym` in the layout `active` (the group the user types in) with Shift,
  // AltGr or Level 5 as needed, fewest held keys first. Only keys that X clients under XWayland
  // receive too are used. Without an active layout the same keys must give it in every layout.
  std::optional<Stroke> stroke_for(std::uint32_t keysym, std::optional<std::uint32_t> active = std::nullopt) const;
  std::size_t layouts() const;
  // XKB's descriptive names of the layouts, in group order ("German", "English (US)").
  std::vector<std::string> layout_names() const;

 private:
  explicit KeyLayout(std::shared_ptr<xkb_keymap> map) : map_(std::move(map)) {}
  std::shared_ptr<xkb_keymap> map_;
};

// The keymap the Wayland compositor gives its clients' keyboards ($WAYLAND_DISPLAY), read once and
// kept up to date from the compositor's keymap events on a connection of its own, so a press finds it
// compiled. A seat that gets no keyboard within a moment (one being added as a simulated device, or
// none at all) is typed on with `fallback`, the layout the desktop is set to.
class KeymapWatch {
 public:
  using Fallback = util::Result<KeyLayout> (*)();
  explicit KeymapWatch(Fallback fallback);
  ~KeymapWatch();
  KeymapWatch(const KeymapWatch&) = delete;
  KeymapWatch& operator=(const KeymapWatch&) = delete;

  // Starts watching (at once, without waiting); a later call after a lost connection starts again.
  void start();
  // The newest keymap, and a count that changes with each one the compositor sends.
  struct Current {
    KeyLayout layout;
    std::uint64_t generation = 0;
    bool from_compositor = true;
  };
  util::Result<Current> current();

  struct State;  // shared with the watching thread

 private:
  std::shared_ptr<State> state_;
  Fallback fallback_;
};

}  // namespace platform::linux_impl
