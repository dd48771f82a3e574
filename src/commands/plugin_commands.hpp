// The commands that serve the plug-ins running in the web UI: the plug-in folder, file reads, the
// SQLite lookup, HTTP requests, typing, and toasts and popovers for phones. They need the state
// objects plugins::PluginEnvironment (folders) and phone_link::WsServerState (typing, phones).
#pragma once
#include "commands/dispatcher.hpp"

namespace commands {

// plugins_dir, install_bundled_plugins, list_plugins, list_refused_plugins, remove_plugin, reveal_plugin_folder,
// plugin_fs_home_dir, plugin_fs_stat, plugin_fs_glob, plugin_fs_read_text, plugin_fs_read_bytes,
// plugin_fs_read_bytes_binary (the same bytes for the plug-in host, answered as bytes), plugin_sqlite_get_text,
// plugin_http_request, plugin_type_text, plugin_emit_toast, plugin_emit_popover.
// (dev_resync_bundled_plugins lives with the desktop commands.)
void register_plugin_commands(Catalogue& cat);

}  // namespace commands
