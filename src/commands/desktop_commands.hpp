// The desktop's own commands: pairing PIN, LAN announcement and server information, factory reset,
// window commands, fixed platform answers, notifications, back-end language, desktop name, tray
// visibility and the connected-device list. `register_desktop_commands` adds them to the catalogue.
#pragma once
#include <filesystem>
#include <functional>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "link/discovery.hpp"
#include "link/state.hpp"

namespace commands {

// What the desktop commands reach of the application beyond the phone link, registered by the
// set-up as a shared state object.
struct DesktopControl {
  std::function<void(bool visible)> set_tray_visible;
  platform::StateRegistry* states = nullptr;  // optional lookups (DiscoveryState)
  std::function<bool()> tray_hosted;          // a tray host draws the icon now
  bool gnome = false;                         // a GNOME Shell session, which has no tray of its own
};

inline constexpr std::string_view kFactoryResetMarker = ".factory-reset-pending";

// Writes the empty factory-reset marker in the application data folder (created when missing).
util::Result<void> factory_reset(const std::filesystem::path& app_data_dir);
// At start: when the marker is there, deletes vorpane.db with its -wal and -shm files, then the
// marker; the rest of the folder (the plug-ins) stays. True when a reset was carried out.
bool apply_pending_factory_reset(const std::filesystem::path& app_data_dir);

// The `server_info` answer from the ranked addresses and the two kept errors.
Json server_info_json(const std::vector<phone_link::ServerAddress>& ranked,
                      const std::optional<std::string>& bind_error, const std::optional<std::string>& discovery_error);

void register_desktop_commands(Catalogue& catalogue);

}  // namespace commands
