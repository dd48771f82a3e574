// The window host's GTK pieces besides the web views: native dialogs modal on the active window,
// the application menu (accelerators on the program's windows) and the recorder's keyboard grab.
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

// A key the grab took: its keysym at the plain level, and the modifiers held.
struct GrabbedKey {
  unsigned keysym = 0;
  bool ctrl = false, alt = false, shift = false, cmd = false;
};

// The recorder's grab: the program's window that has the focus (else the first) holds the keyboard
// with a seat grab, which on Wayland also stops the compositor's own shortcuts, and takes every key
// before its page sees it. Main thread.
class KeyGrab {
 public:
  virtual ~KeyGrab() = default;
  // Empty when the keyboard is held, else why not.
  virtual std::string start(const std::vector<std::shared_ptr<Window>>& windows,
                            std::function<void(const GrabbedKey&)> on_key) = 0;
  virtual void stop() = 0;
};
std::unique_ptr<KeyGrab> make_gtk_key_grab();

// Parses "CmdOrCtrl+," style accelerators into a GDK key value and modifier mask; false when it
// does not parse.
bool parse_accelerator(const std::string& text, unsigned& key, unsigned& mods);

}  // namespace platform::linux_impl
