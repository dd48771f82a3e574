// The window host's own web host: GTK windows holding WebKit web views, the embedded-asset and
// asset schemes, and the page's command bridge (script messages with reply, from the program's own
// top-level document only).
#pragma once
#include <memory>

#include "platform/linux/window/web_host.hpp"

namespace platform::linux_impl {

// Initialises GTK on the calling thread, which becomes the main thread. False when there is no display.
bool init_gtk();
std::shared_ptr<WebHost> make_gtk_web_host(HostOptions options);

}  // namespace platform::linux_impl
