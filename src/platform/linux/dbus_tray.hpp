// The tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu, spoken over GDBus on the
// session bus (no GTK): it lives on the GLib default main context, registers with every
// org.kde.StatusNotifierWatcher that appears, and decodes the icon PNG with gdk-pixbuf.
#pragma once
#include <memory>

#include "platform/tray.hpp"

namespace platform::linux_impl {

// Object paths and interfaces the item exports; its bus name is "org.kde.StatusNotifierItem-<pid>-<n>".
inline constexpr const char* kTrayItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/MenuBar";

std::unique_ptr<TrayBackend> make_dbus_tray();

}  // namespace platform::linux_impl
