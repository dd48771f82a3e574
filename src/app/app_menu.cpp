/*
 * Describes the application menu, installs it through the backend and answers its clicks. The
 * layout's identifiers come back to on_menu_event, which opens the settings view.
 */
#include "app/app_menu.hpp"

#include "app/window_rules.hpp"
#include "base/log.hpp"

namespace app {

std::vector<platform::Submenu> app_menu_layout() {
  using K = platform::MenuEntryKind;
  auto e = [](K k) { return platform::MenuEntry{k, {}}; };
  // The identifier must match the one on_menu_event tests; the escaped bytes are the UTF-8
  // ellipsis.
  platform::MenuEntry settings{K::item, {"preferences", "Settings\xE2\x80\xA6", "CmdOrCtrl+,"}};
  return {
      {"Vorpane",
       {e(K::about), e(K::separator), settings, e(K::separator), e(K::services), e(K::separator), e(K::hide),
        e(K::hide_others), e(K::show_all), e(K::separator), e(K::quit)}},
      {"Edit", {e(K::undo), e(K::redo), e(K::separator), e(K::cut), e(K::copy), e(K::paste), e(K::select_all)}},
      {"Window", {e(K::minimize), e(K::close_window)}},
  };
}

util::Result<void> build_app_menu(Application& app, platform::AppMenuBackend& backend) {
  // The callback holds a reference, so the application must outlive the menu.
  return backend.install(app_menu_layout(), [&app](const std::string& id) { on_menu_event(app, id); });
}

void on_menu_event(Application& app, std::string_view id) {
  if (id != "preferences") return;
  // No caller awaits a result here, so a failure is only logged.
  if (auto r = open_settings(app); !r)
    vlog::warn(vlog::kRoot, "open settings failed", {vlog::field("error", r.error())});
}

}  // namespace app
