// Takes in, from the watch of IBus's bus (ibus_watch.hpp), the preedit the daemon sends each window, so
// that a press knows whether the focused window has a composition open. Messages arrive only while someone composes
// or the focus moves: idle, the watch costs nothing.
#pragma once
#include "platform/linux/input/input_method.hpp"

namespace platform::linux_impl {

// Opens the watch where an IBus daemon runs for this display (again for a daemon started since).
void watch_compositions();

// The composition of IBus's focused input context; No where IBus runs no watch or has no focus.
OpenComposition focused_composition();

}  // namespace platform::linux_impl
