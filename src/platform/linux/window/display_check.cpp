/*
 * Tests for a display by opening a connection with the client library's default settings and
 * closing it at once.
 */
#include "platform/linux/window/display_check.hpp"

#include <X11/Xlib.h>
#include <wayland-client.h>

#include <cstdlib>
#include <string_view>

namespace platform::linux_impl {

namespace {

bool wayland_answers() {
  wl_display* d = wl_display_connect(nullptr);
  if (!d) return false;
  wl_display_disconnect(d);
  return true;
}

bool x11_answers() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

}  // namespace

util::Result<void> check_display() {
  const char* env = std::getenv("GDK_BACKEND");
  // Unset and empty are treated alike. A list such as "wayland,x11" equals neither name, so it
  // also gets the default order.
  std::string_view backend = env ? env : "";
  // GDK's default order; a named back end is the only one it tries.
  bool found = backend == "x11"       ? x11_answers()
               : backend == "wayland" ? wayland_answers()
                                      : wayland_answers() || x11_answers();
  if (!found) return util::err<void>("cannot open the display");
  return {};
}

}  // namespace platform::linux_impl
