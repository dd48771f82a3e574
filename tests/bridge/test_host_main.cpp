// The program with the loopback test bridge: where VORPANE_TEST_BRIDGE_FILE names a file, the
// bridge's port and token are written there as JSON once set-up is done. Test builds may also point
// the Claude meters at a local fake of the service and shorten their waits:
//   VORPANE_TEST_CLAUDE_WEB_ORIGIN, _API_ORIGIN, _OAUTH_ORIGIN   origins of the three hosts
//   VORPANE_TEST_CLAUDE_TIME_DIVISOR                            every wait divided by this whole number,
//                                                               except those that stand for a page's load
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/application.hpp"
#include "app/run.hpp"
#include "claude_usage/state.hpp"
#include "test_bridge.hpp"

namespace {

void set_from_env(std::string& target, const char* name) {
  if (const char* v = std::getenv(name); v && *v) target = v;
}

void point_claude_at_fakes(app::Application& app) {
  auto st = app.states().get<claude_usage::ClaudeUsageState>();
  if (!st) return;
  set_from_env(st->endpoints.web_origin, "VORPANE_TEST_CLAUDE_WEB_ORIGIN");
  set_from_env(st->endpoints.api_origin, "VORPANE_TEST_CLAUDE_API_ORIGIN");
  set_from_env(st->endpoints.oauth_origin, "VORPANE_TEST_CLAUDE_OAUTH_ORIGIN");
  const char* d = std::getenv("VORPANE_TEST_CLAUDE_TIME_DIVISOR");
  const long divisor = d ? std::atol(d) : 1;
  if (divisor <= 1) return;
  auto& t = st->timings;
  for (auto* wait :
       {&t.hidden_poll, &t.callback_wait, &t.autofill_pause, &t.login_deadline, &t.login_check, &t.report_poll})
    *wait /= divisor;
}

}  // namespace

int main(int argc, char** argv) {
  static std::unique_ptr<testbridge::Bridge> bridge;
  app::RunHooks hooks;
  hooks.takes_automation = true;  // WebDriver sessions may drive this build's window
  hooks.after_setup = [](app::Application& app, platform::linux_impl::WebHost& host, const commands::Catalogue& c,
                         const commands::Catalogue& f, const commands::Context& ctx) {
    point_claude_at_fakes(app);
    bridge = testbridge::start(host, c, f, ctx);
    if (const char* file = std::getenv("VORPANE_TEST_BRIDGE_FILE"); file && bridge) {
      std::string tmp = std::string(file) + ".tmp";
      std::ofstream(tmp) << "{\"port\":" << bridge->port() << ",\"token\":\"" << bridge->token() << "\"}\n";
      std::rename(tmp.c_str(), file);
    }
  };
  return app::run(argc, argv, hooks);
}
