// The real program with a test window onto it: every event emitted to the pages is printed as
// "event <name> <payload>", and each line on standard input "<command> <json>" is dispatched like a
// page's invocation, answered as "reply ok|err <json>". Also prints "pub <hex>" once set up.
#include <unistd.h>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "app/application.hpp"
#include "app/run.hpp"
#include "commands/dispatcher.hpp"
#include "link/state.hpp"
#include "platform/linux/window/web_host.hpp"

namespace {
std::mutex out_m;
void out(const std::string& line) {
  std::lock_guard l(out_m);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  app::RunHooks hooks;
  hooks.after_setup = [](app::Application& application, platform::linux_impl::WebHost& host,
                         const commands::Catalogue& catalogue, const commands::Catalogue& framework,
                         const commands::Context& ctx) {
    host.add_event_tap(
        [](std::string_view event, const std::string& payload) { out("event " + std::string(event) + " " + payload); });
    if (auto ws = application.states().get<phone_link::WsServerState>()) out("pub " + ws->public_key_hex());
    auto* cat = &catalogue;
    auto* fw = &framework;
    auto context = ctx;
    auto* h = &host;
    std::thread([cat, fw, context, h] {
      // Raw reads: a thread blocked inside stdio would hold the stream lock that exit's flush takes.
      std::string buffered, line;
      auto next_line = [&buffered, &line]() {
        char chunk[4096];
        while (true) {
          if (auto nl = buffered.find('\n'); nl != std::string::npos) {
            line = buffered.substr(0, nl);
            buffered.erase(0, nl + 1);
            return true;
          }
          ssize_t n = ::read(0, chunk, sizeof chunk);
          if (n <= 0) return false;
          buffered.append(chunk, static_cast<std::size_t>(n));
        }
      };
      while (next_line()) {
        auto space = line.find(' ');
        commands::Invocation inv;
        inv.name = line.substr(0, space);
        inv.payload = space == std::string::npos ? std::string("{}") : line.substr(space + 1);
        inv.window = h->window("main");
        inv.respond = [](commands::Reply r) { out(std::string("reply ") + (r.ok ? "ok " : "err ") + r.json); };
        // Pages invoke on the main thread; so does this window onto the program.
        // "plugin:" names are the application's own calls (plugin:process|exit quits), as in the program.
        const auto* table = inv.name.rfind("plugin:", 0) == 0 ? fw : cat;
        h->run_on_main(
            [table, context, inv = std::move(inv)]() mutable { commands::dispatch(*table, context, std::move(inv)); });
      }
    }).detach();
    out("ready");
  };
  return app::run(argc, argv, hooks);
}
