#include "platform/linux/window/gl_warm_up.hpp"

#include <dlfcn.h>

#include <thread>

namespace platform::linux_impl {

namespace {

// From EGL's headers, which the window host does not otherwise need.
using Display = void*;
using GetPlatformDisplay = Display (*)(unsigned, void*, const long*);
using Initialize = unsigned (*)(Display, int*, int*);
constexpr unsigned kPlatformSurfacelessMesa = 0x31DD;

void open_driver() {
  // WebKit has loaded libEGL already; this only takes another reference.
  void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!egl) return;
  auto get_display = reinterpret_cast<GetPlatformDisplay>(::dlsym(egl, "eglGetPlatformDisplay"));
  auto initialize = reinterpret_cast<Initialize>(::dlsym(egl, "eglInitialize"));
  if (!get_display || !initialize) return;
  // Kept initialised (never terminated), so that the driver stays loaded for WebKit.
  if (Display d = get_display(kPlatformSurfacelessMesa, nullptr, nullptr)) initialize(d, nullptr, nullptr);
}

}  // namespace

void warm_up_gl_driver_in_background() { std::thread(open_driver).detach(); }

}  // namespace platform::linux_impl
