// The catalogue: every command's form and argument keys in declaration order, and the names that
// answer "Command {name} not found" until their areas register them.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "command_fixture.hpp"
#include "commands/catalogue.hpp"

namespace {

using commands::Form;

struct Spec {
  Form form;
  std::vector<std::string> keys;  // injected and JSON, in declaration order
};

// The whole vocabulary between the UI and the back end: 34 synchronous and 56 asynchronous commands.
const std::map<std::string, Spec>& vocabulary() {
  constexpr Form S = Form::sync, A = Form::async;
  static const std::map<std::string, Spec> all{
      // pages, buttons and the grid
      {"list_pages", {A, {"pool"}}},
      {"create_page", {A, {"app", "pool", "state", "name"}}},
      {"rename_page", {A, {"app", "pool", "state", "pageId", "name"}}},
      {"delete_page", {A, {"app", "pool", "state", "pageId"}}},
      {"reorder_pages", {A, {"app", "pool", "state", "pageIds"}}},
      {"list_buttons", {A, {"pool", "pageId"}}},
      {"upsert_button", {A, {"pool", "state", "button"}}},
      {"delete_button", {A, {"pool", "state", "id", "pageId"}}},
      {"move_button", {A, {"pool", "state", "buttonId", "newPosition", "newPageId", "pageId"}}},
      {"patch_button_label", {A, {"pool", "state", "actionType", "actionValue", "label", "subLabel", "icon"}}},
      {"patch_button_label_by_type", {A, {"pool", "state", "actionType", "label", "subLabel"}}},
      {"patch_button_icon", {A, {"pool", "state", "actionType", "icon"}}},
      {"patch_button_labels_batch", {A, {"pool", "state", "patches", "notify"}}},
      {"patch_button_icons_batch", {A, {"pool", "state", "patches", "notify", "notifyPatch"}}},
      {"reset_buttons_to_defaults", {A, {"app", "pool"}}},
      {"get_grid_size", {A, {"pool"}}},
      {"set_grid_size", {A, {"pool", "state", "cols", "rows"}}},
      {"get_show_labels", {A, {"pool"}}},
      {"set_show_labels", {A, {"pool", "state", "value"}}},
      // phones, pairing and the local network
      {"issue_pairing_pin", {S, {"state", "confirm"}}},
      {"pairing_status", {S, {"state"}}},
      {"cancel_pairing", {S, {"state"}}},
      {"paired_devices", {A, {"pool"}}},
      {"forget_paired_device", {A, {"pool", "state", "pubkey"}}},
      {"connected_devices", {A, {"state"}}},
      {"server_info", {S, {"diag", "reg"}}},
      {"local_network_request", {S, {"reg"}}},
      {"local_network_status", {S, {"reg"}}},
      {"get_desktop_name", {A, {"pool"}}},
      {"set_desktop_name", {A, {"app", "pool", "name"}}},
      // settings, window and platform answers
      {"get_language", {A, {"pool"}}},
      {"set_language", {A, {"pool", "language"}}},
      {"set_backend_language", {S, {"language"}}},
      {"get_notifications_enabled", {S, {"state"}}},
      // the secret store: whether it is locked, and the user's unlock
      {"secret_store_status", {S, {"secrets"}}},
      {"unlock_secret_store", {A, {"secrets"}}},
      {"set_notifications_enabled", {A, {"pool", "state", "enabled"}}},
      {"get_tray_visible", {A, {"pool"}}},
      {"set_tray_visible", {A, {"app", "pool", "visible"}}},
      {"tray_host_status", {S, {"app"}}},
      {"factory_reset", {S, {"app"}}},
      {"set_recording_hotkey", {S, {"app", "state", "active"}}},
      {"window_minimize_native", {S, {"window"}}},
      {"hide_window_buttons", {S, {"app", "label"}}},
      {"accessibility_status", {S, {}}},
      {"accessibility_request", {S, {}}},
      {"list_shortcuts", {S, {}}},
      {"automation_status_shortcuts", {S, {}}},
      {"automation_request_shortcuts", {S, {}}},
      // applications, icons, images and web pages
      {"list_installed_apps", {S, {"cache"}}},
      {"refresh_installed_apps", {S, {"cache"}}},
      {"extract_app_icon", {S, {"path", "size"}}},
      {"extract_app_icon_path", {S, {"path", "size"}}},
      {"extract_app_icon_paths", {A, {"paths", "size"}}},
      {"read_image_as_data_url", {S, {"path"}}},
      {"fetch_page_metadata", {A, {"url"}}},
      // plug-ins
      {"plugins_dir", {S, {"app"}}},
      {"list_plugins", {A, {"app"}}},
      {"install_bundled_plugins", {S, {"app"}}},
      {"dev_resync_bundled_plugins", {S, {"app"}}},
      {"remove_plugin", {S, {"app", "pluginId"}}},
      {"reveal_plugin_folder", {S, {"app", "pluginId"}}},
      {"plugin_fs_home_dir", {S, {}}},
      {"plugin_fs_stat", {A, {"path"}}},
      {"plugin_fs_glob", {A, {"pattern", "withNote"}}},
      {"plugin_fs_read_text", {A, {"path", "maxBytes"}}},
      {"plugin_fs_read_bytes", {A, {"path", "maxBytes"}}},
      {"plugin_fs_read_bytes_binary", {A, {"path", "maxBytes"}}},
      {"plugin_sqlite_get_text", {A, {"path", "table", "keyCol", "valueCol", "key"}}},
      {"plugin_http_request", {A, {"req"}}},
      {"plugin_type_text", {A, {"app", "text"}}},
      {"plugin_emit_toast", {S, {"state", "message", "tone", "pluginId"}}},
      {"plugin_emit_popover", {S, {"state", "buttonId", "rows"}}},
      // A plug-in's secrets live in the desktop's secret store, not in the page (beyond the 81).
      {"plugin_secret_get", {A, {"pool", "pluginId", "name"}}},
      {"plugin_secret_set", {A, {"pool", "pluginId", "name", "value"}}},
      {"plugin_secret_delete", {A, {"pool", "pluginId", "name"}}},
      // Folders that claim a built-in plug-in's id, for the plug-in list (beyond the 81).
      {"list_refused_plugins", {A, {"app"}}},
      // The Discord relay's port and key, which its built-in plug-in connects with.
      {"discord_relay_endpoint", {S, {"app"}}},
      // OBS Studio
      {"obs_status", {A, {"obs"}}},
      {"obs_connect", {A, {"obs"}}},
      {"obs_disconnect", {A, {"obs"}}},
      {"obs_get_config", {A, {"pool"}}},
      {"obs_set_config", {A, {"pool", "obs", "config"}}},
      {"obs_list_scenes", {A, {"obs"}}},
      {"obs_list_audio_inputs", {A, {"obs"}}},
      {"obs_live_state", {A, {"obs", "inputs"}}},
      // Claude usage meters
      {"claude_code_usage", {A, {"app"}}},
      {"claude_oauth_login", {A, {"app"}}},
      {"claude_oauth_status", {A, {"app"}}},
      {"claude_oauth_logout", {A, {"app"}}},
      {"claude_web_login", {A, {"app", "email"}}},
  };
  return all;
}

// The areas whose bodies are built by this change; every name of theirs must be registered.
const std::set<std::string> kLayoutAndPreferenceCommands{"list_pages",
                                                         "create_page",
                                                         "rename_page",
                                                         "delete_page",
                                                         "reorder_pages",
                                                         "list_buttons",
                                                         "upsert_button",
                                                         "delete_button",
                                                         "move_button",
                                                         "patch_button_label",
                                                         "patch_button_label_by_type",
                                                         "patch_button_icon",
                                                         "patch_button_labels_batch",
                                                         "patch_button_icons_batch",
                                                         "reset_buttons_to_defaults",
                                                         "get_grid_size",
                                                         "set_grid_size",
                                                         "get_show_labels",
                                                         "set_show_labels",
                                                         "paired_devices",
                                                         "forget_paired_device",
                                                         "get_tray_visible",
                                                         "set_language"};

const std::set<std::string> kInjected{"app", "pool", "state", "server", "obs",
                                      "reg", "diag", "cache", "window", "secrets"};

TEST(Catalogue, VocabularyCountsAsDocumented) {
  int sync = 0;
  for (const auto& [name, spec] : vocabulary()) sync += spec.form == Form::sync;
  // The documented 81, the three plug-in secret commands, the OBS buttons' live state, the refused
  // plug-in folders, the Discord relay's endpoint, the plug-in host's raw form of a file's bytes,
  // the secret store's status and unlock, and whether a tray host shows the icon. A plug-in's stat
  // and glob wait on the disk, so they are asynchronous as its reads are.
  EXPECT_EQ(vocabulary().size(), 81u + 3u + 1u + 1u + 1u + 1u + 2u + 1u);
  EXPECT_EQ(sync, 33);
}

TEST(Catalogue, EveryRegisteredCommandHasItsFormAndKeys) {
  auto cat = commands::build_catalogue();
  for (const auto& name : cat.names()) {
    SCOPED_TRACE(name);
    auto it = vocabulary().find(name);
    ASSERT_NE(it, vocabulary().end()) << "not a command of the vocabulary";
    const commands::Entry* e = cat.find(name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->form, it->second.form);
    // What the UI sees is the JSON keys; for the areas built here the injected ones are checked too.
    const bool whole = kLayoutAndPreferenceCommands.count(name) > 0;
    std::vector<std::string> keys, expected;
    for (const auto& a : e->args) {
      if (whole || a.source == commands::Source::json) keys.push_back(a.key);
    }
    for (const auto& k : it->second.keys) {
      if (whole || !kInjected.count(k)) expected.push_back(k);
    }
    EXPECT_EQ(keys, expected);
  }
  for (const auto& name : kLayoutAndPreferenceCommands) EXPECT_NE(cat.find(name), nullptr) << name;
}

class CatalogueNames : public commands_test::CommandsTest {};

TEST_F(CatalogueNames, NamesOutsideTheCatalogueAreNotFound) {
  std::vector<std::string> names{"List_pages", "list_pages ", " list_pages", "", "listpages", "layout.fetch"};
  // Areas not registered yet answer like any unknown name.
  for (const auto& [name, spec] : vocabulary()) {
    if (!catalogue_.find(name)) names.push_back(name);
  }
  for (const auto& name : names) {
    EXPECT_EQ(call(name, "{}"), commands_test::error("Command " + name + " not found")) << name;
  }
}

}  // namespace
