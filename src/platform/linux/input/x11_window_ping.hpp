// Waits until the X window that has the focus has read the events sent to it so far: a toolkit
// answers the window manager's ping (_NET_WM_PING) only once it has handled the events ahead of it,
// so keys typed before the ping have reached the window's input method by the answer.
#pragma once
#include <chrono>

namespace platform::linux_impl {

// False when there is no X server, no focused window that answers pings, or no answer within `wait`.
bool ping_focused_window(std::chrono::milliseconds wait);

}  // namespace platform::linux_impl
