// WebKit's UI process opens the GL driver (Mesa, and LLVM under it) on the page's first load,
// right before it starts the web process, and waits for it. Opened on a thread of its own while
// the window host starts, the driver's libraries are in place when WebKit asks.
#pragma once

namespace platform::linux_impl {

void warm_up_gl_driver_in_background();

}  // namespace platform::linux_impl
