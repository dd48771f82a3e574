// The back end's side of its windows: a window host process (GTK + WebKit) started beside the
// program and driven over a window channel, so the back end itself loads no toolkit. Windows,
// events, page commands, dialogs and the application menu all go through it; a host that ends on
// its own is started again with the windows it had.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_menu.hpp"
#include "platform/key_capture.hpp"
#include "platform/linux/window/web_host.hpp"
#include "platform/services.hpp"
#include "util/result.hpp"

namespace platform::linux_impl {

struct RemoteHostOptions {
  std::filesystem::path program;  // the window host executable
  std::string product_name;
  std::string content_security_policy;
  std::vector<std::filesystem::path> asset_roots;
  bool automation = false;
  InvokeHandler on_invoke;                               // called on the main thread
  Notifier* notifier = nullptr;                          // AppHandle::notify
  std::function<void(const std::string& why)> on_fatal;  // the host cannot run (no display, keeps ending)
  std::function<void()> on_last_window_closed;           // the program ends with its last window
};

class RemoteWebHost : public WebHost {
 public:
  // Modal on the host's active window; they wait for the user (main thread: the loop keeps running).
  virtual Dialogs& dialogs() = 0;
  // The application menu, installed in the host's windows; `quit` runs for its predefined quit entry.
  virtual std::unique_ptr<AppMenuBackend> app_menu(std::function<void()> quit) = 0;
  // The recorder's key capture. On Wayland no program may take the keyboard from the others: the
  // host's focused window holds it with a seat grab that also stops the compositor's shortcuts.
  // On X11, the X keyboard grab.
  virtual KeyCapture& key_capture() = 0;
};

// Call on the main thread once main_loop::adopt_current_thread() has run.
util::Result<std::shared_ptr<RemoteWebHost>> start_window_host(RemoteHostOptions options);

// The window host of the running program: installed in libexec, else beside the program.
std::filesystem::path window_host_program();

}  // namespace platform::linux_impl
