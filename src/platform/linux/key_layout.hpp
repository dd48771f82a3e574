// The compositor's keyboard layout, read as an XKB keymap, and the keys that type a keysym on it:
// on Wayland a simulated keyboard can only press the keys of the layout the compositor has.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

struct xkb_keymap;

namespace platform::linux_impl {

// Keys by their evdev codes: hold `modifiers` in order, click `key`.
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

  // The keys that give `keysym` with Shift, AltGr or Level 5 as needed, fewest held keys first. Only
  // keys that X clients under XWayland receive too are used. With several layouts in the keymap the
  // same keys must give it in each, since which one is active is not told to us.
  std::optional<Stroke> stroke_for(std::uint32_t keysym) const;
  std::size_t layouts() const;

 private:
  explicit KeyLayout(std::shared_ptr<xkb_keymap> map) : map_(std::move(map)) {}
  std::shared_ptr<xkb_keymap> map_;
};

// The keysym a character's key produces (Return for a line break, Tab, BackSpace, Escape), none for
// other control characters.
std::optional<std::uint32_t> char_keysym(char32_t c);

// The keymap the Wayland compositor sends to its clients' keyboards ($WAYLAND_DISPLAY). It waits a
// little for a keyboard to appear on the seat (one being added as a simulated device).
util::Result<std::string> compositor_keymap();

}  // namespace platform::linux_impl
