// The real phone server and the real command catalogue on one temporary database, driven by a test
// script over stdin/stdout the way the web UI drives the catalogue. Prints "port N" and "pub HEX"
// once listening, then answers one line per request:
//   invoke NAME JSON   -> "ok JSON" | "error JSON-STRING"   (through the dispatcher)
//   status             -> "pin PIN SECONDS" | "none"
//   events | connected | sql QUERY | quit
#include "commands/catalogue.hpp"
#include "platform/state_registry.hpp"
#include "support/line_server.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: commands_test_server DB_PATH [PORT]\n";
    return 2;
  }
  testing_support::NoKeyboard keyboard;
  testing_support::LineServer server(argv[1], keyboard);
  platform::StateRegistry states;
  states.manage(server.state);
  states.manage(server.diagnostics);
  states.manage(std::make_shared<storage::Pool>(server.state->pool()));
  commands::Catalogue catalogue = commands::build_catalogue();
  commands::Context ctx;
  ctx.app = server.app;
  ctx.states = &states;
  ctx.executor = server.rt.executor();
  if (!server.listen(argc >= 3 ? static_cast<std::uint16_t>(std::stoi(argv[2])) : 0)) return 1;

  server.serve([&](const std::string& cmd, const std::string& arg) {
    if (cmd != "invoke") return false;
    auto sp = arg.find(' ');
    commands::Invocation inv;
    inv.name = arg.substr(0, sp);
    inv.payload = sp == std::string::npos ? std::string("{}") : arg.substr(sp + 1);
    std::promise<commands::Reply> answered;
    inv.respond = [&answered](commands::Reply r) { answered.set_value(std::move(r)); };
    commands::dispatch(catalogue, ctx, std::move(inv));
    auto r = answered.get_future().get();
    testing_support::reply((r.ok ? "ok " : "error ") + r.json);
    return true;
  });
  return 0;
}
