// Linux back ends of the tray icon (StatusNotifierItem through libayatana-appindicator) and of the
// application menu (GTK menus with an accelerator group on the program's windows).
#pragma once
#include <functional>
#include <memory>
#include <vector>

#include "platform/app_menu.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"

namespace platform::linux_impl {

// `icon_dir`: a private folder where the icon is written for the status-notifier host to read.
std::unique_ptr<TrayBackend> make_appindicator_tray(std::string icon_dir);

struct AppMenuHooks {
  std::function<std::vector<std::shared_ptr<Window>>()> windows;  // the program's windows, main first
  std::function<void()> quit;                                     // ends the program with code 0
};
std::unique_ptr<AppMenuBackend> make_gtk_app_menu(AppMenuHooks hooks);

// Parses "CmdOrCtrl+," style accelerators into a GDK key value and modifier mask; false when it
// does not parse.
bool parse_accelerator(const std::string& text, unsigned& key, unsigned& mods);

}  // namespace platform::linux_impl
