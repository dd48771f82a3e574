// Process start: logging, the single-instance claim and the desktop services, the application
// context, the window host, the command dispatcher, the windows and set-up, then the main loop.
#pragma once
#include <functional>

namespace commands {
class Catalogue;
struct Context;
}  // namespace commands

namespace platform::linux_impl {
class WebHost;
}

namespace app {

class Application;

// Extra steps for test builds (the loopback bridge); the program itself passes none.
struct RunHooks {
  // After set-up, before the main loop, on the main thread.
  std::function<void(Application&, platform::linux_impl::WebHost&, const commands::Catalogue& commands,
                     const commands::Catalogue& framework, const commands::Context&)>
      after_setup;
  // Whether --automation is taken (a WebDriver session drives the window): test builds only.
  bool takes_automation = false;
};

// Never returns in practice: the main loop ends the process.
int run(int argc, char** argv, const RunHooks& hooks = {});

}  // namespace app
