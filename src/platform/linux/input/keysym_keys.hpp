// The key a recorded keysym stands for (X11 and Wayland share keysym values): the named keys the
// recorder knows and printable ASCII, letters in small letters; none for every other keysym.
#pragma once
#include <cstdint>
#include <optional>

#include "platform/keyboard.hpp"

namespace platform::linux_impl {

std::optional<Key> recorded_key(std::uint32_t keysym);

}  // namespace platform::linux_impl
