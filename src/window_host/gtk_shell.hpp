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

// How the recorder's grab stands, told as it changes: the desktop asks the user (GNOME Shell's
// "Allow inhibiting shortcuts"), then holds it or refuses; `lost` when the desktop ends a held grab.
enum class GrabState { asking, held, refused, lost };

// The recorder's grab: the program's window that has the focus (else the first) takes every key
// before its page sees it, with the compositor's own shortcuts inhibited (on Wayland through the
// keyboard-shortcuts-inhibit protocol, held only once the compositor says the inhibitor is active;
// on X a seat grab). Main thread.
class KeyGrab {
 public:
  virtual ~KeyGrab() = default;
  // Empty when the grab is under way, its states then told to `on_state` (held may come before this
  // returns); else why it cannot start.
  virtual std::string start(const std::vector<std::shared_ptr<Window>>& windows,
                            std::function<void(const GrabbedKey&)> on_key,
                            std::function<void(GrabState, const std::string& why)> on_state) = 0;
  // Lets go; a grab still asked for is refused with that reason first.
  virtual void stop() = 0;
};
std::unique_ptr<KeyGrab> make_gtk_key_grab();

// Parses "CmdOrCtrl+," style accelerators into a GDK key value and modifier mask; false when it
// does not parse.
bool parse_accelerator(const std::string& text, unsigned& key, unsigned& mods);

}  // namespace platform::linux_impl
