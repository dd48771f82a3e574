// Where the plug-in services find their folders and how they show one to the user: the application
// data folder (the plug-ins root "plugins" lies in it), the resource folder holding
// "bundled-plugins", the user's home folder, and the file manager. Set-up registers one as a state
// object; tests build their own over temporary folders.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/file_guard.hpp"
#include "platform/launcher.hpp"
#include "util/result.hpp"

namespace plugins {

namespace fs = std::filesystem;

struct PluginEnvironment {
  // The application data folder; the error text ("unknown path") when it cannot be determined.
  std::function<util::Result<fs::path>()> app_data_dir;
  // The folder that holds "bundled-plugins"; none when the program has no resource folder.
  std::optional<fs::path> resource_dir;
  // The user's home folder (from the password database, not $HOME); none when there is none.
  std::optional<fs::path> home_dir;
  // Further folders the deny-list covers: $HOME where it differs from `home_dir`, and the XDG base
  // folders the environment names (the Claude meters and other programs find credentials there).
  platform::files::GuardFolders also_denied;
  // Shows a folder in the file manager without waiting for it; the error is the launcher's text.
  std::function<util::Result<void>(const fs::path&)> show_folder;

  // This desktop's: the XDG data folder, the resource folder found beside the program, the home
  // folder of the password database, $HOME and the XDG folders of the environment for the
  // deny-list, and `launcher` to open folders (it must outlive the result).
  static PluginEnvironment desktop(platform::Launcher& launcher);
};

// The resource folder of the installed or built program (platform::install_layout::resource_dir).
std::optional<fs::path> find_resource_dir();

}  // namespace plugins
