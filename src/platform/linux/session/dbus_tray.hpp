// The tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu, spoken over GDBus on the
// session bus (no GTK): it lives on the GLib default main context, registers with every
// org.kde.StatusNotifierWatcher that appears, and decodes the icon PNG with gdk-pixbuf.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray.hpp"

namespace platform::linux_impl {

// Each icon owns the bus name "org.kde.StatusNotifierItem-<pid>-<n>" (n counts the process's icons
// from 1) and exports org.kde.StatusNotifierItem at kTrayItemPath, com.canonical.dbusmenu at kTrayMenuPath.
inline constexpr const char* kTrayItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/MenuBar";

// `bus_address`: a D-Bus address to connect to instead of the session bus (tests use a private bus).
// `data_dirs`: where installed icon themes are looked for; empty: $XDG_DATA_HOME and $XDG_DATA_DIRS.
// GNOME Shell draws no tray of its own: its users need an extension for the icon.
bool gnome_session();

std::unique_ptr<TrayBackend> make_dbus_tray(std::string bus_address = {},
                                            std::vector<std::filesystem::path> data_dirs = {});

}  // namespace platform::linux_impl
