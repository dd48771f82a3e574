// The real phone server and the real command catalogue on one temporary database, driven by a test
// script over stdin/stdout the way the web UI drives the catalogue. Prints "port N" and "pub HEX"
// once listening, then answers one line per request:
//   invoke NAME JSON      -> "ok JSON" | "error JSON-STRING"   (through the dispatcher)
//   start TAG NAME JSON   -> "started": the same, not waited for
//   answer TAG            -> "pending" | "ok JSON" | "error JSON-STRING" (once)
//   status                -> "pin PIN SECONDS" | "none"
//   events | connected | sql QUERY | quit
// The plug-in services see "home" beside the database as the home folder and "data" as the data
// folder.
#include <map>
#include <mutex>

#include "commands/catalogue.hpp"
#include "platform/state_registry.hpp"
#include "plugins/environment.hpp"
#include "support/line_server.hpp"
#include "util/heap.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: commands_test_server DB_PATH [PORT]\n";
    return 2;
  }
  util::tune_heap();  // the program's heap, so that what a command keeps is what the program would
  testing_support::NoKeyboard keyboard;
  testing_support::LineServer server(argv[1], keyboard);
  platform::StateRegistry states;
  states.manage(server.state);
  states.manage(server.diagnostics);
  states.manage(std::make_shared<storage::Pool>(server.state->pool()));
  const std::filesystem::path base = std::filesystem::path(argv[1]).parent_path();
  auto env = std::make_shared<plugins::PluginEnvironment>();
  env->app_data_dir = [base] { return util::ok<std::filesystem::path>(base / "data"); };
  env->home_dir = base / "home";
  env->show_folder = [](const std::filesystem::path&) -> util::Result<void> { return {}; };
  states.manage(env);
  commands::Catalogue catalogue = commands::build_catalogue();
  commands::Context ctx;
  ctx.app = server.app;
  ctx.states = &states;
  ctx.executor = server.rt.executor();
  if (!server.listen(argc >= 3 ? static_cast<std::uint16_t>(std::stoi(argv[2])) : 0)) return 1;

  auto text = [](const commands::Reply& r) { return (r.ok ? "ok " : "error ") + r.json; };
  auto invocation = [](const std::string& call) {
    auto sp = call.find(' ');
    commands::Invocation inv;
    inv.name = call.substr(0, sp);
    inv.payload = sp == std::string::npos ? std::string("{}") : call.substr(sp + 1);
    return inv;
  };
  // Shared with the answers: one may come after the last line was read.
  struct Started {
    std::mutex m;
    std::map<std::string, std::optional<std::string>> answers;
  };
  auto started = std::make_shared<Started>();
  server.serve([&](const std::string& cmd, const std::string& arg) {
    if (cmd == "invoke") {
      commands::Invocation inv = invocation(arg);
      std::promise<commands::Reply> answered;
      inv.respond = [&answered](commands::Reply r) { answered.set_value(std::move(r)); };
      commands::dispatch(catalogue, ctx, std::move(inv));
      testing_support::reply(text(answered.get_future().get()));
      return true;
    }
    if (cmd == "start") {
      const std::string tag = arg.substr(0, arg.find(' '));
      commands::Invocation inv = invocation(arg.substr(tag.size() + 1));
      {
        std::lock_guard lock(started->m);
        started->answers[tag];
      }
      inv.respond = [started, text, tag](commands::Reply r) {
        std::lock_guard lock(started->m);
        started->answers[tag] = text(r);
      };
      commands::dispatch(catalogue, ctx, std::move(inv));
      testing_support::reply("started");
      return true;
    }
    if (cmd == "answer") {
      std::string line = "pending";
      {
        std::lock_guard lock(started->m);
        auto it = started->answers.find(arg);
        if (it != started->answers.end() && it->second) {
          line = std::move(*it->second);  // handed over once, so that it is held no longer
          started->answers.erase(it);
        }
      }
      testing_support::reply(line);
      return true;
    }
    return false;
  });
  return 0;
}
