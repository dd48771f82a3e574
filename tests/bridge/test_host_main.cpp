// The program with the loopback test bridge: where VORPANE_TEST_BRIDGE_FILE names a file, the
// bridge's port and token are written there as JSON once set-up is done.
#include <cstdlib>
#include <fstream>

#include "app/run.hpp"
#include "test_bridge.hpp"

int main(int argc, char** argv) {
  static std::unique_ptr<testbridge::Bridge> bridge;
  app::RunHooks hooks;
  hooks.after_setup = [](app::Application&, platform::linux_impl::WebHost& host, const commands::Catalogue& c,
                         const commands::Catalogue& f, const commands::Context& ctx) {
    bridge = testbridge::start(host, c, f, ctx);
    if (const char* file = std::getenv("VORPANE_TEST_BRIDGE_FILE"); file && bridge) {
      std::string tmp = std::string(file) + ".tmp";
      std::ofstream(tmp) << "{\"port\":" << bridge->port() << ",\"token\":\"" << bridge->token() << "\"}\n";
      std::rename(tmp.c_str(), file);
    }
  };
  return app::run(argc, argv, hooks);
}
