// The application-wide menu: submenus of items, separators and predefined entries whose texts and
// actions are the toolkit's. Accelerators of the program's own items work in every window.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/tray.hpp"
#include "util/result.hpp"

namespace platform {

enum class MenuEntryKind {
  item,
  separator,
  about,
  services,
  hide,
  hide_others,
  show_all,
  quit,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  minimize,
  close_window
};

struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::item;
  MenuItemSpec item;  // for MenuEntryKind::item
};

struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;
};

class AppMenuBackend {
 public:
  virtual ~AppMenuBackend() = default;
  // Builds the menu and installs it for the program's windows (main thread). `on_item` gets the
  // identifiers of the program's own items.
  virtual util::Result<void> install(std::vector<Submenu> menu, std::function<void(const std::string& id)> on_item) = 0;
};

}  // namespace platform
