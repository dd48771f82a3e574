// Whether the window host will find a display: asked before the back end starts anything that
// others see (the phone port, the link handler), so that a start without one fails first.
#pragma once
#include <string>

#include "util/result.hpp"

namespace platform::linux_impl {

// The first display GTK would open answers (Wayland, then X11, or only the one GDK_BACKEND names);
// else "cannot open the display".
util::Result<void> check_display();

}  // namespace platform::linux_impl
