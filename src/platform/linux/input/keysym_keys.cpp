#include "platform/linux/input/keysym_keys.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>

namespace platform::linux_impl {

std::optional<Key> recorded_key(std::uint32_t ks) {
  struct N {
    std::uint32_t sym;
    NamedKey key;
  };
  static constexpr N kNamed[] = {
      {XKB_KEY_BackSpace, NamedKey::Backspace},
      {XKB_KEY_Tab, NamedKey::Tab},
      {XKB_KEY_ISO_Left_Tab, NamedKey::Tab},
      {XKB_KEY_Return, NamedKey::Enter},
      {XKB_KEY_KP_Enter, NamedKey::Enter},
      {XKB_KEY_Escape, NamedKey::Escape},
      {XKB_KEY_space, NamedKey::Space},
      {XKB_KEY_Prior, NamedKey::PageUp},
      {XKB_KEY_Next, NamedKey::PageDown},
      {XKB_KEY_End, NamedKey::End},
      {XKB_KEY_Home, NamedKey::Home},
      {XKB_KEY_Left, NamedKey::Left},
      {XKB_KEY_Up, NamedKey::Up},
      {XKB_KEY_Right, NamedKey::Right},
      {XKB_KEY_Down, NamedKey::Down},
      {XKB_KEY_Delete, NamedKey::Delete},
  };
  for (const N& n : kNamed)
    if (n.sym == ks) return Key{n.key};
  if (ks >= XKB_KEY_F1 && ks <= XKB_KEY_F12)
    return Key{static_cast<NamedKey>(static_cast<int>(NamedKey::F1) + static_cast<int>(ks - XKB_KEY_F1))};
  if (ks > 0x20 && ks < 0x7f) {
    char32_t c = static_cast<char32_t>(ks);
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    return Key{c};
  }
  return std::nullopt;
}

}  // namespace platform::linux_impl
