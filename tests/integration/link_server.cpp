// The real phone server on 127.0.0.1 with a temporary database, driven by a test script over
// stdin/stdout: it prints "port N" and "pub HEX" once listening, then answers one line per command.
// Commands stand in for the desktop UI and plug-ins (issue a PIN, push toasts, forget a phone).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>

#include "json/writer.hpp"
#include "link/pairing.hpp"
#include "link/records.hpp"
#include "link/state.hpp"
#include "link/ws_server.hpp"
#include "platform/linux/actions_desktop.hpp"
#include "platform/linux/system/app_scope.hpp"
#include "platform/paths.hpp"
#include "storage/identity.hpp"
#include "storage/layout.hpp"
#include "storage/pages.hpp"
#include "storage/pool.hpp"
#include "storage/settings.hpp"
#include "storage/sqlite.hpp"
#include "support/inert_desktop.hpp"
#include "support/line_server.hpp"
#include "util/fd_limit.hpp"
#include "util/heap.hpp"
#include "util/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace phone_link;

using testing_support::json_quote;
using testing_support::NoKeyboard;
using testing_support::reply;

storage::ButtonDef button(std::string id, std::string page, int pos, std::string type, std::string value) {
  storage::ButtonDef b;
  b.id = std::move(id);
  b.page_id = std::move(page);
  b.position = pos;
  b.label = b.id;
  b.action_type = std::move(type);
  b.action_value = std::move(value);
  return b;
}

// A control line cannot hold a line break: \n, \t and \\ stand for one, a tab and a backslash.
std::string unescape(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char next = value[++i];
    out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
  }
  return out;
}

// LINK_TEST_LIMITS="opening_ms=500,ping_ms=1000,...": shorter times (and smaller bounds) than the
// program's, so tests of deadlines, keep-alive, blocked writes and lock-outs finish in seconds.
void apply_test_limits(WsServerState& state) {
  const char* text = std::getenv("LINK_TEST_LIMITS");
  if (!text) return;
  LinkLimits limits;
  auto& rules = state.pairing().rules;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    auto name = item.substr(0, eq);
    auto ms = std::chrono::milliseconds(std::stoll(item.substr(eq + 1)));
    if (name == "held_layouts_bytes")
      limits.max_held_layouts = static_cast<std::size_t>(ms.count());
    else if (name == "write_timeout_ms")
      limits.write_timeout = ms;
    else if (name == "write_stall_ms")
      limits.write_stall = ms;
    else if (name == "opening_ms")
      limits.opening_deadline = ms;
    else if (name == "noise_ms")
      limits.noise_deadline = ms;
    else if (name == "ping_ms")
      limits.ping_interval = ms;
    else if (name == "log_interval_ms")
      limits.failure_log_interval = ms;
    else if (name == "lockout_ms")
      rules.first_lockout = ms;
    else if (name == "longest_lockout_ms")
      rules.longest_lockout = ms;
    else if (name == "pin_interval_ms")
      rules.pin_interval = ms;
    else if (name == "proof_interval_ms")
      rules.proof_interval = ms;
  }
  state.set_limits(limits);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: link_test_server DB_PATH\n";
    return 2;
  }
  util::tune_heap();  // as the program does: its memory figures are the program's
  NoKeyboard no_keys;
  // With LINK_TEST_X11 set, text and key buttons really type on the test's X display; with
  // LINK_TEST_DESKTOP_KEYS, through the program's own choice (the portal's keyboard on Wayland).
  const bool x11 = std::getenv("LINK_TEST_X11") != nullptr;
  const bool desktop = std::getenv("LINK_TEST_DESKTOP_KEYS") != nullptr;
  // As the program does at its start: the desktop's dialogs then name it.
  if (desktop) (void)platform::linux_impl::join_app_scope(platform::paths::kAppIdentifier, "Vorpane");
  platform::Keyboard& keyboard = desktop ? platform::desktop_keyboard()
                                 : x11   ? platform::x11_keyboard()
                                         : static_cast<platform::Keyboard&>(no_keys);
  testing_support::LineServer server(argv[1], keyboard);
  auto& state = server.state;
  auto* pool = &server.pool;
  auto& app = server.app;

  // Pairing clock the script can move forward; with LINK_TEST_MANUAL_CLOCK it moves only then, so
  // that a test counting what an interval lets through gets the same count on any machine.
  auto offset = std::make_shared<std::atomic<long long>>(0);
  const bool manual = std::getenv("LINK_TEST_MANUAL_CLOCK") != nullptr;
  const auto start = std::chrono::steady_clock::now();
  state->pairing().source.now = [offset, manual, start] {
    return (manual ? start : std::chrono::steady_clock::now()) + std::chrono::seconds(offset->load());
  };
  apply_test_limits(*state);
  util::raise_descriptor_limit();
  auto obs = std::make_shared<std::atomic<bool>>(false);
  state->set_obs_probe([obs]() -> asio::awaitable<bool> { co_return obs->load(); });
  if (!server.listen(argc >= 3 ? static_cast<std::uint16_t>(std::stoi(argv[2])) : 0)) return 1;

  server.serve([&](const std::string& cmd, const std::string& arg) {
    if (cmd == "pin") {
      // "pin confirm": the user's word after many wrong PINs; "waits" when the next PIN needs it.
      auto s = issue_pairing_pin(*state, arg == "confirm");
      reply(!s ? "error " + s.error() : *s ? "pin " + (*s)->pin : std::string("waits"));
    } else if (cmd == "status") {
      auto s = pairing_status(*state);
      reply(s ? "pin " + s->pin + " " + std::to_string(s->seconds_remaining) : std::string("none"));
    } else if (cmd == "advance") {
      offset->fetch_add(std::stoll(arg));
      reply("ok");
    } else if (cmd == "cancel") {
      cancel_pairing(*state);
      reply("ok");
    } else if (cmd == "toast") {
      reply("ok " + std::to_string(state->toast_tx().send(PluginToast{arg, "info", std::nullopt})));
    } else if (cmd == "popover") {
      storage::PopoverRow row;
      row.label = "CPU";
      row.value = "42%";
      row.ratio = 0.42;
      reply("ok " + std::to_string(state->popover_tx().send(PluginPopover{arg, {row}})));
    } else if (cmd == "layout_changed") {
      reply("ok " + std::to_string(state->layout_changed_tx().send(LayoutChanged{})));
    } else if (cmd == "patch") {
      broadcast_layout_patch(*state, {button(arg, "p", 0, "test:ok", "")});
      reply("ok");
    } else if (cmd == "forget") {
      auto r = pool->with_connection(
          [&](storage::sql::Connection& c) { c.execute("DELETE FROM devices WHERE pubkey = ?", arg); });
      state->device_forgotten_tx().send(arg);
      reply(r ? "ok" : "error " + r.error().text());
    } else if (cmd == "obs") {
      obs->store(arg == "1");
      reply("ok");
    } else if (cmd == "notifications") {
      state->notifications_enabled().store(arg == "1");
      reply("ok");
    } else if (cmd == "seed") {
      // Two buttons on the current layout's first page, past its presets and on its 2 x 3 grid: one
      // whose action succeeds, one that fails.
      auto key = storage::sync::current_layout_key(*pool);
      auto page = key ? storage::sync::ensure_first_page(*pool, *key) : storage::Result<std::string>(key.error());
      storage::Result<void> r = page.has_value() ? storage::Result<void>() : storage::Result<void>(page.error());
      if (r) r = storage::sync::upsert_button_row(*pool, *key, button("btn-ok", *page, 4, "test.plugin:run", "v"));
      if (r) r = storage::sync::upsert_button_row(*pool, *key, button("btn-fail", *page, 5, "nope", "v"));
      reply(r ? "ok " + *page : "error " + r.error().text());
    } else if (cmd == "text_button") {
      // A text button on the first page, its value the rest of the line.
      auto key = storage::sync::current_layout_key(*pool);
      auto page = key ? storage::sync::ensure_first_page(*pool, *key) : storage::Result<std::string>(key.error());
      storage::Result<void> r = page.has_value() ? storage::Result<void>() : storage::Result<void>(page.error());
      if (r) r = storage::sync::upsert_button_row(*pool, *key, button("btn-text", *page, 3, "text", arg));
      reply(r ? "ok" : "error " + r.error().text());
    } else if (cmd == "button" || cmd == "button_escaped") {
      // "button ID POSITION TYPE VALUE": a button of any kind on the first page. button_escaped reads
      // \n, \t and \\ in VALUE as a line break, a tab and a backslash.
      std::istringstream in(arg);
      std::string id, type, value;
      int pos = 0;
      in >> id >> pos >> type;
      std::getline(in >> std::ws, value);
      if (cmd == "button_escaped") value = unescape(value);
      auto key = storage::sync::current_layout_key(*pool);
      auto page = key ? storage::sync::ensure_first_page(*pool, *key) : storage::Result<std::string>(key.error());
      storage::Result<void> r = page.has_value() ? storage::Result<void>() : storage::Result<void>(page.error());
      if (r) r = storage::sync::upsert_button_row(*pool, *key, button(id, *page, pos, type, value));
      reply(r ? "ok" : "error " + r.error().text());
    } else if (cmd == "setting") {
      auto sp = arg.find(' ');
      auto r = storage::sync::set_setting(*pool, arg.substr(0, sp), arg.substr(sp + 1));
      reply(r ? "ok" : "error " + r.error().text());
    } else if (cmd == "notices") {
      std::string out = "[";
      for (auto& [title, body] : app->notifications()) {
        if (out.size() > 1) out += ",";
        out += "[" + json_quote(title) + "," + json_quote(body) + "]";
      }
      reply("notices " + out + "]");
    } else {
      return false;
    }
    return true;
  });
  return 0;
}
