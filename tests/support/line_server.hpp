// The real phone server on 127.0.0.1 (or LINK_TEST_HOST) with a temporary database, for test programs that a script
// drives over stdin/stdout: it prints "port N" and "pub HEX" once listening, then answers one line
// per request. The requests every such program answers: status, sql QUERY, events, connected, quit.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "actions/executor.hpp"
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
#include "util/encoding.hpp"
#include "util/runtime.hpp"

namespace testing_support {

inline std::string json_quote(const std::string& s) {
  std::string out;
  json::Writer w(out);
  w.string(s);
  return out;
}

inline void reply(const std::string& line) {
  static std::mutex m;
  std::lock_guard l(m);
  std::cout << line << std::endl;
}

inline storage::Pool open_or_exit(const char* db_path) {
  auto pool = storage::sync::open_database(db_path);
  if (!pool) {
    std::cerr << "open database: " << pool.error().text() << "\n";
    std::exit(1);
  }
  return std::move(*pool);
}

class LineServer {
 public:
  LineServer(const char* db_path, platform::Keyboard& keyboard)
      : pool(open_or_exit(db_path)), executor(actions::Desktop{*app, keyboard, launcher}) {
    auto keys = storage::generate_static_keypair();
    state = std::make_shared<phone_link::WsServerState>(
        pool, executor, app, std::vector<std::uint8_t>(keys.private_key.begin(), keys.private_key.end()),
        util::to_hex(std::string_view(reinterpret_cast<const char*>(keys.public_key.data()), 32)));
  }
  ~LineServer() { rt.stop(); }

  // Listens on `port` (0: any free one) and prints the two lines; false when it could not.
  bool listen(std::uint16_t port) {
    std::promise<std::uint16_t> listening;
    // LINK_TEST_HOST: another address to listen on ("::" takes IPv6 and IPv4-mapped peers).
    const char* host = std::getenv("LINK_TEST_HOST");
    phone_link::ListenAddress addr{host ? host : "127.0.0.1", port};
    // Named, so the coroutine's captures outlive the co_spawn call.
    auto serve = [&, this]() -> boost::asio::awaitable<void> {
      bool up = false;
      phone_link::ServerHooks hooks{diagnostics, [&](std::uint16_t p) {
                                      up = true;
                                      listening.set_value(p);
                                    }};
      co_await phone_link::run_ws_server(state, rt.connections(), addr, std::move(hooks));
      if (auto e = diagnostics->bind_error()) reply("bind_error " + json_quote(*e));
      if (!up) listening.set_value(0);
    };
    boost::asio::co_spawn(rt.io(), serve(), boost::asio::detached);
    auto p = listening.get_future().get();
    if (p == 0) return false;
    reply("port " + std::to_string(p));
    reply("pub " + state->public_key_hex());
    return true;
  }

  template <class Awaitable>
  auto run_sync(Awaitable aw) {
    return boost::asio::co_spawn(rt.io(), std::move(aw), boost::asio::use_future).get();
  }

  // Answers requests until "quit" or the end of input; `own` answers the program's own requests
  // first and returns false for those it does not know.
  void serve(const std::function<bool(const std::string& cmd, const std::string& arg)>& own) {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string cmd, arg;
      in >> cmd;
      std::getline(in >> std::ws, arg);
      if (cmd == "quit") break;
      if (own(cmd, arg)) continue;
      if (cmd == "status") {
        auto s = phone_link::pairing_status(*state);
        reply(s ? "pin " + s->pin + " " + std::to_string(s->seconds_remaining) : std::string("none"));
      } else if (cmd == "sql") {
        auto r = pool.with_connection([&](storage::sql::Connection& c) { return c.query_text(arg); });
        reply(r ? (*r ? "row " + json_quote(**r) : std::string("none")) : "error " + r.error().text());
      } else if (cmd == "events") {
        std::string out = "[";
        for (auto& [name, payload] : app->events()) {
          if (out.size() > 1) out += ",";
          out += "[" + json_quote(name) + "," + payload + "]";
        }
        reply("events " + out + "]");
      } else if (cmd == "connected") {
        reply("connected " + phone_link::to_json(run_sync(phone_link::connected_devices(*state))));
      } else {
        reply("error unknown request " + cmd);
      }
    }
  }

  storage::Pool pool;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  NoLauncher launcher;
  actions::Executor executor;
  std::shared_ptr<phone_link::WsServerState> state;
  std::shared_ptr<phone_link::ServerDiagnostics> diagnostics = std::make_shared<phone_link::ServerDiagnostics>();
  util::Runtime rt{2, 2};
};

}  // namespace testing_support
