// The real phone server and the real command catalogue on one temporary database, driven by a test
// script over stdin/stdout the way the web UI drives the catalogue. Prints "port N" and "pub HEX"
// once listening, then answers one line per request:
//   invoke NAME JSON   -> "ok JSON" | "error JSON-STRING"   (through the dispatcher)
//   status             -> "pin PIN SECONDS" | "none"
//   events | connected | sql QUERY | quit
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <iostream>
#include <mutex>
#include <sstream>

#include "actions/executor.hpp"
#include "commands/catalogue.hpp"
#include "json/writer.hpp"
#include "link/pairing.hpp"
#include "link/records.hpp"
#include "link/state.hpp"
#include "link/ws_server.hpp"
#include "storage/identity.hpp"
#include "storage/pool.hpp"
#include "storage/sqlite.hpp"
#include "support/fake_app.hpp"
#include "support/inert_desktop.hpp"
#include "util/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace phone_link;

std::string quote(const std::string& s) {
  std::string out;
  json::Writer w(out);
  w.string(s);
  return out;
}

std::mutex out_m;
void reply(const std::string& line) {
  std::lock_guard l(out_m);
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: commands_test_server DB_PATH [PORT]\n";
    return 2;
  }
  auto pool = storage::sync::open_database(argv[1]);
  if (!pool) {
    std::cerr << "open database: " << pool.error().text() << "\n";
    return 1;
  }
  auto app = std::make_shared<testing_support::FakeApp>();
  testing_support::NoKeyboard keyboard;
  testing_support::NoLauncher launcher;
  actions::Executor executor(actions::Desktop{*app, keyboard, launcher});
  auto keys = storage::generate_static_keypair();
  auto state = std::make_shared<WsServerState>(
      *pool, executor, app, std::vector<std::uint8_t>(keys.private_key.begin(), keys.private_key.end()),
      storage::to_hex(std::string_view(reinterpret_cast<const char*>(keys.public_key.data()), 32)));
  auto diagnostics = std::make_shared<ServerDiagnostics>();

  util::Runtime rt(2, 2);
  platform::StateRegistry states;
  states.manage(state);
  states.manage(diagnostics);
  commands::Catalogue catalogue = commands::build_catalogue();
  commands::Context ctx;
  ctx.app = app;
  ctx.states = &states;
  ctx.executor = rt.executor();

  std::promise<std::uint16_t> listening;
  ListenAddress addr{"127.0.0.1", 0};
  if (argc >= 3) addr.port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  auto serve = [&]() -> asio::awaitable<void> {
    co_await run_ws_server(state, addr, ServerHooks{diagnostics, [&](std::uint16_t p) { listening.set_value(p); }});
  };
  asio::co_spawn(rt.io(), serve, asio::detached);
  auto fut = listening.get_future();
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::cerr << "server did not start\n";
    return 1;
  }
  reply("port " + std::to_string(fut.get()));
  reply("pub " + state->public_key_hex());

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd;
    std::getline(in >> std::ws, arg);
    if (cmd == "invoke") {
      auto sp = arg.find(' ');
      commands::Invocation inv;
      inv.name = arg.substr(0, sp);
      inv.payload = sp == std::string::npos ? std::string("{}") : arg.substr(sp + 1);
      std::promise<commands::Reply> answered;
      inv.respond = [&answered](commands::Reply r) { answered.set_value(std::move(r)); };
      commands::dispatch(catalogue, ctx, std::move(inv));
      auto r = answered.get_future().get();
      reply((r.ok ? "ok " : "error ") + r.json);
    } else if (cmd == "status") {
      auto s = pairing_status(*state);
      reply(s ? "pin " + s->pin + " " + std::to_string(s->seconds_remaining) : std::string("none"));
    } else if (cmd == "sql") {
      auto r = pool->with_connection([&](storage::sql::Connection& c) { return c.query_text(arg); });
      reply(r ? (*r ? "row " + quote(**r) : std::string("none")) : "error " + r.error().text());
    } else if (cmd == "events") {
      std::string out = "[";
      for (auto& [name, payload] : app->events()) {
        if (out.size() > 1) out += ",";
        out += "[" + quote(name) + "," + payload + "]";
      }
      reply("events " + out + "]");
    } else if (cmd == "connected") {
      reply("connected " + to_json(asio::co_spawn(rt.io(), connected_devices(*state), asio::use_future).get()));
    } else if (cmd == "quit") {
      break;
    } else {
      reply("error unknown request " + cmd);
    }
  }
  rt.stop();
  return 0;
}
