// The set-up hook: runs once on the main thread when the event loop is ready, before any window
// event or command is handled. It registers the shared state objects, builds the application menu
// and the tray icon, carries out a pending factory reset, opens the database, chooses the language,
// builds the phone link's state and starts the WebSocket server. An error ends the process with
// "Failed to setup app: " and its text.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "util/result.hpp"

namespace app {

util::Result<void> setup(Application& app);

// The back end's language: the stored setting when it names a supported language, else the first
// preferred UI language of the session when that does, else "en".
std::string choose_language(const std::optional<std::string>& stored, const std::vector<std::string>& ui_languages);

}  // namespace app
