// What the main window does as a desktop user expects: a close only hides it (refused while a
// shortcut is recorded), and a second launch brings it forward and hands over its "vorpane://" links.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "app/application.hpp"
#include "util/result.hpp"

namespace actions {
class HotkeyRecordingState;
}

namespace app {

inline constexpr std::string_view kMainWindow = "main";

// Window-event hook: close requests while recording become `hotkey-system-capture` "cmd+w";
// otherwise a close of `main` hides it and other windows close.
void on_window_event(Application& app, platform::Window& window, platform::WindowEvent& event);

// Second launch: brings `main` forward, then emits `single-instance-url` for each argument that
// begins with "vorpane://". `args` excludes the program path.
void on_second_instance(Application& app, const std::vector<std::string>& args);

// Installs the two hooks above on the application.
void install_window_rules(Application& app);

void show_main_window(Application& app);
// Brings `main` forward and emits `open-settings`.
util::Result<void> open_settings(Application& app);

bool recording_active(const actions::HotkeyRecordingState& state);

}  // namespace app
