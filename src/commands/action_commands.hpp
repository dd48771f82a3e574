// The commands of the desktop lookups and the shortcut recorder: set_recording_hotkey,
// list_installed_apps, refresh_installed_apps, extract_app_icon, extract_app_icon_path,
// extract_app_icon_paths, fetch_page_metadata and read_image_as_data_url.
// They need lookups::DesktopLookups, lookups::InstalledAppsCache, actions::HotkeyRecordingState and
// actions::HotkeyCapture registered as state objects.
#pragma once
#include "commands/dispatcher.hpp"

namespace commands {

void register_action_commands(Catalogue& catalogue);

}  // namespace commands
