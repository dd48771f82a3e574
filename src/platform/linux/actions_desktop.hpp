// The Linux desktop services behind the actions and the editor's lookups: XTest input, the desktop
// portal's keyboard on Wayland, the keyboard-grab key capture, the GIO opener and gdk-pixbuf images.
// Each is one process-wide object, created on first use.
#pragma once
#include "platform/app_catalog.hpp"
#include "platform/icon_images.hpp"
#include "platform/key_capture.hpp"
#include "platform/keyboard.hpp"
#include "platform/launcher.hpp"

namespace platform {

Keyboard& x11_keyboard();
Keyboard& portal_keyboard();
// The portal's keyboard on a Wayland session, else XTest (input/display_server.hpp chooses).
Keyboard& desktop_keyboard();
KeyCapture& x11_key_capture();
Launcher& gio_launcher();
IconImages& pixbuf_icon_images();
// The XDG catalogue of this desktop (platform/linux/apps/xdg_app_catalog.hpp), with gdk-pixbuf images.
const AppCatalog& xdg_app_catalog();

}  // namespace platform
