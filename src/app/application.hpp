// The running application as set-up and commands see it: its windows, the handle for events and
// main-thread jobs, the asynchronous runtime, the registry of shared state objects, the desktop
// services, and the hooks for window events and second launches.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "platform/app_handle.hpp"
#include "platform/app_menu.hpp"
#include "platform/key_capture.hpp"
#include "platform/services.hpp"
#include "platform/state_registry.hpp"
#include "platform/window.hpp"
#include "util/runtime.hpp"

namespace app {

struct Services {
  platform::Opener* opener = nullptr;
  platform::Dialogs* dialogs = nullptr;
  platform::Notifier* notifier = nullptr;
  platform::Autostart* autostart = nullptr;
  platform::Updater* updater = nullptr;
  platform::ProcessControl* process = nullptr;
  platform::DeepLinks* deep_links = nullptr;
  platform::AppMenuBackend* app_menu = nullptr;  // installs the application menu in the windows
  platform::KeyCapture* key_capture = nullptr;   // the recorder's; the X keyboard grab when none is given
};

// Called on the main thread with a later launch's arguments (argv[1..]) and its working folder.
using SecondInstanceHandler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

class Application {
 public:
  virtual ~Application() = default;

  virtual const AppContext& context() const = 0;
  virtual platform::AppHandle& handle() = 0;
  virtual std::shared_ptr<platform::AppHandle> shared_handle() = 0;
  virtual util::Runtime& runtime() = 0;
  virtual platform::StateRegistry& states() = 0;
  virtual const Services& services() = 0;

  // The window with this label, or null.
  virtual std::shared_ptr<platform::Window> window(std::string_view label) = 0;
  // A further window (the windows of the context are made at start).
  virtual std::shared_ptr<platform::Window> create_window(const platform::WindowOptions& options) = 0;

  // Replaces the handler of window events (the default lets every close request through).
  virtual void set_window_event_handler(platform::WindowEventHandler handler) = 0;
  // Replaces the handler of second launches (the default shows and focuses `main`).
  virtual void set_second_instance_handler(SecondInstanceHandler handler) = 0;

  // Ends the process with `code` (from any thread).
  [[noreturn]] virtual void exit(int code) = 0;
};

}  // namespace app
