/*
 * Decides what happens when a window is closed, a page unloads or the program is started a second
 * time, and brings the main window forward for the tray. install_window_rules connects the
 * handlers; they read the recording state and the tray from the registry at each event, so both
 * may be registered later. Events for the page carry their payload as JSON text.
 */
#include "app/window_rules.hpp"

#include <nlohmann/json.hpp>

#include "actions/hotkey_capture.hpp"
#include "actions/state.hpp"
#include "app/tray.hpp"
#include "base/log.hpp"

namespace app {

namespace {
constexpr std::string_view kLinkPrefix = "vorpane://";

// Adds the quotes and escapes: cmd+w becomes "cmd+w" with its quotes, a valid JSON document.
std::string json_text(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }
}  // namespace

bool recording_active(const actions::HotkeyRecordingState& state) { return state.recording(); }

void on_window_event(Application& app, platform::Window& window, platform::WindowEvent& event) {
  if (event.kind == platform::WindowEventKind::page_unloading) {
    // A page that goes away can no longer stop the capture it started.
    auto rec = app.states().get<actions::HotkeyRecordingState>();
    auto capture = app.states().get<actions::HotkeyCapture>();
    if (rec && capture && recording_active(*rec)) actions::stop_hotkey_recording(*rec, capture->capture);
    return;
  }
  if (event.kind != platform::WindowEventKind::close_requested) return;
  // Comes before the label check, so during a recording a close request on any window is swallowed
  // and passed to the page as a key combination.
  if (auto rec = app.states().get<actions::HotkeyRecordingState>(); rec && recording_active(*rec)) {
    event.prevent_close = true;
    app.handle().emit("hotkey-system-capture", json_text("cmd+w"));
    return;
  }
  // Other windows keep prevent_close as it came.
  if (window.label() != kMainWindow) return;
  // With no tray to come back from, a hidden window would leave the program running out of reach.
  if (!tray::hosted(app)) {
    vlog::info(vlog::kTray, "no tray host; closing the window quits", {});
    app.exit(0);
  }
  event.prevent_close = true;
  window.hide();
}

void on_second_instance(Application& app, const std::vector<std::string>& args) {
  if (auto main = app.window(kMainWindow)) {
    main->unminimize();
    main->show();
    main->set_focus();
  }
  // The window comes forward even without a link. Each matching argument is sent as its own event,
  // in order; the prefix match is case-sensitive.
  for (const auto& a : args)
    if (a.size() >= kLinkPrefix.size() && std::string_view(a).starts_with(kLinkPrefix))
      app.handle().emit("single-instance-url", json_text(a));
}

void install_window_rules(Application& app) {
  app.set_window_event_handler([&app](platform::Window& w, platform::WindowEvent& e) { on_window_event(app, w, e); });
  app.set_second_instance_handler(
      [&app](const std::vector<std::string>& args, const std::string&) { on_second_instance(app, args); });
}

void show_main_window(Application& app) {
  if (auto main = app.window(kMainWindow)) {
    main->show();
    main->set_focus();
    main->unminimize();
  }
}

util::Result<void> open_settings(Application& app) {
  if (auto main = app.window(kMainWindow)) {
    main->show();
    main->unminimize();
    main->set_focus();
  }
  // Sent even when there is no main window, and the result is still success.
  app.handle().emit("open-settings", "null");
  return {};
}

}  // namespace app
