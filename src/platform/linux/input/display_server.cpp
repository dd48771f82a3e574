/*
 * Wayland is chosen when $WAYLAND_DISPLAY is set and not empty, X11 otherwise; the desktop
 * keyboard follows that choice, read anew at each call.
 */
#include "platform/linux/input/display_server.hpp"

#include <cstdlib>

#include "platform/linux/actions_desktop.hpp"

namespace platform {

namespace linux_impl {

DisplayServer display_server() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland && *wayland ? DisplayServer::Wayland : DisplayServer::X11;
}

}  // namespace linux_impl

Keyboard& desktop_keyboard() {
  return linux_impl::display_server() == linux_impl::DisplayServer::Wayland ? portal_keyboard() : x11_keyboard();
}

}  // namespace platform
