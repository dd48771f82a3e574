// The window host's GTK pieces besides the web views: native dialogs modal on the active window
// and the application menu (accelerators on the program's windows).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_menu.hpp"
#include "platform/services.hpp"
#include "platform/window.hpp"

namespace platform::linux_impl {

std::unique_ptr<Dialogs> make_gtk_dialogs();

struct AppMenuHooks {
  std::function<std::vector<std::shared_ptr<Window>>()> windows;  // the program's windows, main first
  std::function<void()> quit;                                     // ends the program with code 0
};
std::unique_ptr<AppMenuBackend> make_gtk_app_menu(AppMenuHooks hooks);

// Parses "CmdOrCtrl+," style accelerators into a GDK key value and modifier mask; false when it
// does not parse.
bool parse_accelerator(const std::string& text, unsigned& key, unsigned& mods);

}  // namespace platform::linux_impl
