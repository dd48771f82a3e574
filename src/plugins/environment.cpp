/*
 * Fills a PluginEnvironment for the running desktop from the platform layer's paths, resource
 * folder and guard folders.
 */
#include "plugins/environment.hpp"

#include <system_error>

#include "platform/install_layout.hpp"
#include "platform/paths.hpp"

namespace plugins {

std::optional<fs::path> find_resource_dir() { return platform::install_layout::resource_dir(); }

PluginEnvironment PluginEnvironment::desktop(platform::Launcher& launcher) {
  PluginEnvironment env;
  env.app_data_dir = [] { return platform::paths::app_data_dir(); };
  env.resource_dir = find_resource_dir();
  // An empty path means that no home folder was found; `home_dir` then stays unset instead of
  // holding an empty path.
  if (fs::path home = platform::paths::passwd_home(); !home.empty()) env.home_dir = home;
  env.also_denied = platform::files::GuardFolders::desktop();
  env.show_folder = [&launcher](const fs::path& folder) { return launcher.open_path(folder.string()); };
  return env;
}

}  // namespace plugins
