// The display server the session's keys go to, chosen once for simulated keys and key capture
// alike: the Wayland compositor where $WAYLAND_DISPLAY names one, else the X server.
#pragma once
#include <cstdint>

namespace platform::linux_impl {

enum class DisplayServer : std::uint8_t { X11, Wayland };

DisplayServer display_server();

}  // namespace platform::linux_impl
