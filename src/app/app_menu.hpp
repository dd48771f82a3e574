// The application-wide menu: "Vorpane", "Edit" and "Window" submenus; the one item of the program's
// own is "Settings…" (identifier "preferences", Ctrl+,), which opens the settings view.
#pragma once
#include <string_view>
#include <vector>

#include "app/application.hpp"
#include "platform/app_menu.hpp"
#include "util/result.hpp"

namespace app {

std::vector<platform::Submenu> app_menu_layout();
util::Result<void> build_app_menu(Application& app, platform::AppMenuBackend& backend);
void on_menu_event(Application& app, std::string_view id);

}  // namespace app
