// Keys and keysyms both ways, one table for X11 and Wayland (their keysym values are the same): the
// keysym a named key or a character's key gives, and the key a recorded keysym stands for.
#pragma once
#include <cstdint>
#include <optional>

#include "platform/keyboard.hpp"

namespace platform::linux_impl {

std::uint32_t named_keysym(NamedKey key);

// The keysym a character's key produces (Return for a line break, Tab, BackSpace, Escape), none for
// other control characters.
std::optional<std::uint32_t> char_keysym(char32_t c);

// The named keys the recorder knows and printable ASCII, letters in small letters; none for every
// other keysym.
std::optional<Key> recorded_key(std::uint32_t keysym);

}  // namespace platform::linux_impl
