// Where the program keeps its files on this desktop (XDG base directories). Folders are not created
// here; callers create them (mode 0700) on first use.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace platform::paths {

inline constexpr const char* kAppIdentifier = "com.vorpane.desktop";

// The home folder recorded in the password database for this user (empty when none).
std::filesystem::path passwd_home();
// The home folder: $HOME when it is an absolute path, else the one from the password database.
std::filesystem::path home_dir();
// $XDG_DATA_HOME (absolute), else ~/.local/share.
std::filesystem::path xdg_data_home();
// $XDG_CACHE_HOME (absolute), else ~/.cache.
std::filesystem::path xdg_cache_home();
// $XDG_CONFIG_HOME (absolute), else ~/.config.
std::filesystem::path xdg_config_home();
// $XDG_RUNTIME_DIR as it is set (whoever uses it judges whether it may), else none.
std::optional<std::string> xdg_runtime_dir();
// The data folders searched for shared files, in order: the data home, then $XDG_DATA_DIRS (else
// /usr/local/share:/usr/share), absolute entries only, without trailing slashes.
std::vector<std::filesystem::path> xdg_data_dirs();

// The application data folder: <data home>/com.vorpane.desktop. Fails when no home can be found.
util::Result<std::filesystem::path> app_data_dir();
// The plug-in folder: <app data>/plugins.
util::Result<std::filesystem::path> plugin_dir();
// The application-icon cache: <cache home>/vorpane/icons. Icons are written there and the window
// host serves them from there (asset_roots).
util::Result<std::filesystem::path> icon_cache_dir();
// The folders whose files the web page may load: the icon cache and the plug-in folder.
std::vector<std::filesystem::path> asset_roots();
// The program's state folder: $XDG_STATE_HOME/vorpane, else <home>/.local/state/vorpane.
std::filesystem::path state_dir();
// The log folder: <state>/logs.
std::filesystem::path log_dir();

}  // namespace platform::paths
