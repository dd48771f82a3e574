/*
 * Translates between keys and the keysym numbers of libxkbcommon, with fixed tables and no state.
 * On the way out, key_sender.cpp turns a named key or a character into a keysym here, then asks
 * its sender for the keys that give it. The way back is not a full inverse: several keysyms fold
 * into one key, and modifiers and media keys come back as none.
 */
#include "platform/linux/input/keysym_keys.hpp"

#include <xkbcommon/xkbcommon.h>

#include <array>

namespace platform::linux_impl {

// The enumerator's value is the index into the table, so a key added to or moved within NamedKey
// needs the same change here. Modifiers give their left-hand keysym.
std::uint32_t named_keysym(NamedKey key) {
  // In the order of NamedKey.
  static constexpr std::array<std::uint32_t, 38> kSyms = {XKB_KEY_Up,
                                                          XKB_KEY_Down,
                                                          XKB_KEY_Left,
                                                          XKB_KEY_Right,
                                                          XKB_KEY_Escape,
                                                          XKB_KEY_Tab,
                                                          XKB_KEY_Delete,
                                                          XKB_KEY_End,
                                                          XKB_KEY_Home,
                                                          XKB_KEY_Prior,
                                                          XKB_KEY_Next,
                                                          XKB_KEY_space,
                                                          XKB_KEY_Return,
                                                          XKB_KEY_BackSpace,
                                                          XKB_KEY_F1,
                                                          XKB_KEY_F2,
                                                          XKB_KEY_F3,
                                                          XKB_KEY_F4,
                                                          XKB_KEY_F5,
                                                          XKB_KEY_F6,
                                                          XKB_KEY_F7,
                                                          XKB_KEY_F8,
                                                          XKB_KEY_F9,
                                                          XKB_KEY_F10,
                                                          XKB_KEY_F11,
                                                          XKB_KEY_F12,
                                                          XKB_KEY_Control_L,
                                                          XKB_KEY_Alt_L,
                                                          XKB_KEY_Shift_L,
                                                          XKB_KEY_Super_L,
                                                          XKB_KEY_XF86AudioPlay,
                                                          XKB_KEY_XF86AudioNext,
                                                          XKB_KEY_XF86AudioPrev,
                                                          XKB_KEY_XF86AudioMute,
                                                          XKB_KEY_XF86AudioRaiseVolume,
                                                          XKB_KEY_XF86AudioLowerVolume,
                                                          XKB_KEY_XF86MonBrightnessUp,
                                                          XKB_KEY_XF86MonBrightnessDown};
  // Ties the table's length to the last enumerator: 38 entries need BrightnessDown to be 37. It
  // checks the count alone; two swapped entries would still compile.
  static_assert(kSyms.size() == static_cast<std::size_t>(NamedKey::BrightnessDown) + 1);
  // No bounds check, so the key has to be a declared enumerator.
  return kSyms[static_cast<std::size_t>(key)];
}

std::optional<std::uint32_t> char_keysym(char32_t c) {
  switch (c) {
    case '\n':
    // Each character is mapped by itself, so a carriage return and line feed passed one after the
    // other give Return twice.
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
  // Comes after the switch, which has already answered for the control characters that have a key.
  // 0xa0, the no-break space, is the first character past the second range.
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return std::nullopt;
  // Case is kept: 'A' gives keysym 0x41 and 'a' 0x61, and the stroke found for the keysym brings
  // any Shift.
  xkb_keysym_t s = xkb_utf32_to_keysym(c);
  if (s == XKB_KEY_NoSymbol) return std::nullopt;
  return s;
}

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
  // Relies on F1 to F12 being consecutive on both sides: XKB_KEY_F5 is 4 past XKB_KEY_F1, which
  // gives NamedKey::F5.
  if (ks >= XKB_KEY_F1 && ks <= XKB_KEY_F12)
    return Key{static_cast<NamedKey>(static_cast<int>(NamedKey::F1) + static_cast<int>(ks - XKB_KEY_F1))};
  // Keysyms here equal their ASCII codes. Space, 0x20, is left out because the table has already
  // returned it as a named key.
  if (ks > 0x20 && ks < 0x7f) {
    char32_t c = static_cast<char32_t>(ks);
    // 0x41 becomes 0x61, so a letter recorded with Shift or Caps Lock is the same key as without;
    // shifted signs such as '!' stay as they are.
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    return Key{c};
  }
  return std::nullopt;
}

}  // namespace platform::linux_impl
