// The plug-in folder: the plug-ins root inside the application data folder, the built-in plug-ins
// copied into it from the resource folder, the listing of installed plug-ins with their manifests
// and entry scripts, removing one plug-in and showing a plug-in folder. Errors are the texts the UI
// shows. An entry script must lie inside its plug-in folder (canonical paths) to be listed, and an
// installed built-in plug-in whose files differ from the resource copy is copied again. Built-in is
// decided here, never by a manifest: only the installed folder of a built-in plug-in whose files are
// the resource copy's is built-in, and any other folder claiming a built-in id is refused. Two folders
// claiming one id are both refused until one is removed. Each plug-in is listed with the digest of its
// manifest and code files, which its approval covers.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "plugins/environment.hpp"
#include "util/result.hpp"

namespace plugins {

struct PluginInfo {
  std::string id;
  json::Document manifest;  // the whole parsed manifest, passed to the UI untouched
  std::string entry_path;   // plug-in folder + "/" + entry as given
  std::uint64_t entry_mtime_ms = 0;
  bool builtin = false;  // the installed copy of a built-in plug-in, its files checked
  std::string folder;    // the folder's name inside the root
  std::string digest;    // of the manifest as parsed and the code files (util/plugin_code.hpp)
};

// A folder left out of the listing: it claims a built-in plug-in's id or another folder's, or its
// files cannot be read.
struct RefusedPlugin {
  std::string id;
  std::string folder;  // the folder's name inside the root
  std::string reason;
};

struct PluginListing {
  std::vector<PluginInfo> plugins;
  std::vector<RefusedPlugin> refused;
};

// The root: app data + "plugins". Error: the environment's text alone.
util::Result<fs::path> plugins_root(const PluginEnvironment& env);

// `plugins_dir`: the root's path text, created with its parents when missing.
// Errors: "app_data_dir failed: {e}", or the system's text.
util::Result<std::string> plugins_dir(const PluginEnvironment& env);

// The folder names of the built-in plug-ins now in place (kept or copied), in listing order.
util::Result<std::vector<std::string>> install_bundled_plugins(const PluginEnvironment& env);

// Every plug-in folder with a manifest holding a text "id" and an existing entry script inside the
// folder, in listing order, apart from the refused ones. Errors: "app_data_dir failed: {e}", or the
// system's text.
util::Result<PluginListing> scan_plugins(const PluginEnvironment& env);
util::Result<std::vector<PluginInfo>> list_plugins(const PluginEnvironment& env);

// Logs each refused folder the first time this process meets it.
void log_refused_once(const std::vector<RefusedPlugin>& refused);

// Errors: "invalid plugin id: {id}", "canonicalize failed: {e}", "plugins_dir canonicalize
// failed: {e}", "path escapes plugins root", or the system's text.
util::Result<void> remove_plugin(const PluginEnvironment& env, std::string_view plugin_id);

// Shows the plug-in's folder, or the root (created when missing) for the empty id or a missing folder.
util::Result<void> reveal_plugin_folder(const PluginEnvironment& env, std::string_view plugin_id);

// The manifest's top-level "version" text, "" when absent or not a string; else the error text.
util::Result<std::string> read_manifest_version(const fs::path& manifest_file);

// Copies a folder tree; a file whose size and modification time already match is left alone.
// Copied files keep the source's modification time. Links are copied as the files they point to.
util::Result<void> copy_dir_recursive(const fs::path& from, const fs::path& to);

// True when every folder and file of `source` exists in `copy` as a real folder or regular file
// with the same bytes (files only in `copy` are allowed).
bool holds_same_files(const fs::path& source, const fs::path& copy);

}  // namespace plugins
