// The program's windows as the back end drives them: windows holding web views, the page's command
// bridge, events to every page, and jobs on the main thread. Two implementations: the GTK one in the
// window host process (src/window_host), and the back end's proxy that drives it over a socket
// (remote_web_host.hpp). No GTK type appears here.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/services.hpp"
#include "platform/web_assets.hpp"
#include "platform/window.hpp"
#include "util/result.hpp"

namespace platform::linux_impl {

inline constexpr std::string_view kAppOrigin = "app://localhost";

// A command's answer: ok and the JSON text of the value or of the error string; or, for a command
// whose value is bytes, those bytes (`bytes` set).
struct InvokeAnswer {
  bool ok = false;
  std::string body;
  bool bytes = false;
};
using AnswerFn = std::function<void(InvokeAnswer)>;

// One command call from a page: name, JSON payload text, calling window, and the answer. The
// answer may come from any thread.
using InvokeHandler =
    std::function<void(std::string name, std::string payload, std::shared_ptr<Window> window, AnswerFn answer)>;

struct HostOptions {
  std::string product_name;
  std::string content_security_policy;
  std::function<const EmbeddedAsset*(std::string_view path)> find_asset;
  std::function<std::optional<std::string>(const EmbeddedAsset&)> inflate;
  std::vector<std::filesystem::path> asset_roots;  // the asset scheme serves canonical paths under these
  InvokeHandler on_invoke;
  // A window's page started ("started") or finished ("finished") loading, or its URL changed
  // within the page ("url"). Main thread.
  std::function<void(const std::string& label, std::string_view kind, const std::string& url)> on_page;
  Opener* opener = nullptr;      // links leaving the app origin open here
  Notifier* notifier = nullptr;  // AppHandle::notify
  bool automation = false;       // allow WebDriver control (--automation)
};

class WebHost : public AppHandle {
 public:
  virtual std::shared_ptr<Window> create_window(const WindowOptions& options) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  // Called with every event emitted to the pages (the test bridge forwards them).
  virtual void add_event_tap(std::function<void(std::string_view event, const std::string& payload)> tap) = 0;
  // Runs `script` as the body of an async function in the page of `label`; `done` gets ok and the
  // JSON text of the result or the error message.
  virtual void evaluate(std::string_view label, std::string script,
                        std::function<void(bool ok, std::string json)> done) = 0;

  // Runs the main loop until quit().
  virtual void run() = 0;
  virtual void quit() = 0;
  virtual bool on_main_thread() const = 0;
};

// The asset-scheme rule: the canonical form of `requested` when it lies under one of the roots'
// canonical forms (whole path components), else none.
std::optional<std::filesystem::path> asset_path_in_scope(const std::filesystem::path& requested,
                                                         const std::vector<std::filesystem::path>& roots);

// A script the asset scheme serves: `real` (an in-scope canonical path of a code file) lies in a
// plug-in folder (a folder of its own right below a root) whose manifest and code hash to `digest`
// now; the bytes are those hashed. Errors: the texts the page's import fails with.
util::Result<std::string> asset_script(const std::filesystem::path& real,
                                       const std::vector<std::filesystem::path>& roots, std::string_view digest);

}  // namespace platform::linux_impl
