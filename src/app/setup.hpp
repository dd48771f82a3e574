// The set-up hook: runs once on the main thread when the event loop is ready, before any window
// event or command is handled. An error ends the process with "Failed to setup app: " and its text.
#pragma once
#include "app/application.hpp"
#include "util/result.hpp"

namespace app {

util::Result<void> setup(Application& app);

}  // namespace app
