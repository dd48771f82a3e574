// The framework's own calls from the page, named "plugin:<service>|<call>": events, the calling
// window, the application's name and version, opener, process, start at login, deep links,
// dialogs, notifications and the updater. Served by the same dispatcher as the program's commands.
#pragma once
#include "app/application.hpp"
#include "commands/dispatcher.hpp"

namespace app {

void register_framework_commands(commands::Catalogue& cat, Application& app);

}  // namespace app
