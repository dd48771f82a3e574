// A temporary database behind the real catalogue: commands are invoked through the dispatcher as
// the web UI invokes them, and what phones would be told is read from the link state's channels.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "actions/executor.hpp"
#include "commands/catalogue.hpp"
#include "link/state.hpp"
#include "storage/storage.hpp"
#include "support/fake_app.hpp"
#include "support/inert_desktop.hpp"
#include "support/invoke.hpp"
#include "unit/storage/helpers.hpp"
#include "util/runtime.hpp"

namespace commands_test {

// One answer: ok with the JSON text of the value (or with the value itself, when it is bytes), or
// not ok with the error text itself.
struct Answer {
  bool ok = false;
  std::string text;
  bool bytes = false;
  friend bool operator==(const Answer&, const Answer&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << (a.ok ? "ok " : "error ") << (a.bytes ? "bytes " : "") << a.text;
  }
};
inline Answer ok(std::string json) { return {true, std::move(json), false}; }
inline Answer bytes_answer(std::string data) { return {true, std::move(data), true}; }
inline Answer error(std::string text) { return {false, std::move(text), false}; }

// What phone sessions would have received since the last look.
struct PhoneSignals {
  int layout_changed = 0;
  std::vector<std::vector<storage::ButtonDef>> patches;
  std::vector<std::string> forgotten;
};

class CommandsTest : public ::testing::Test {
 protected:
  explicit CommandsTest(storage::DatabaseOptions options = {})
      : pool_(storage_test::open_or_die(dir_.path() / "vorpane.db", std::move(options))),
        state_(std::make_shared<phone_link::WsServerState>(pool_, executor_, app_, std::vector<std::uint8_t>(32, 1),
                                                           std::string(64, '0'))),
        changed_(state_->layout_changed_tx().subscribe()),
        patched_(state_->layout_patch_tx().subscribe()),
        forgotten_(state_->device_forgotten_tx().subscribe()) {
    states_.manage(state_);
    states_.manage(std::make_shared<storage::Pool>(pool_));
    ctx_.app = app_;
    ctx_.states = &states_;
    ctx_.executor = runtime_.executor();
  }

  // Invokes `name` with the payload text through the dispatcher and waits for its answer.
  Answer call(const std::string& name, std::string payload = "{}") {
    auto r = testing_support::invoke(catalogue_, ctx_, name, std::move(payload));
    if (r.ok) return {true, std::move(r.json), r.bytes};
    return error(nlohmann::json::parse(r.json).get<std::string>());
  }

  // Drains the three channels.
  PhoneSignals phones() {
    PhoneSignals s;
    while (std::holds_alternative<phone_link::LayoutChanged>(changed_.try_recv())) ++s.layout_changed;
    for (;;) {
      auto r = patched_.try_recv();
      if (auto* b = std::get_if<std::vector<storage::ButtonDef>>(&r)) {
        s.patches.push_back(*b);
      } else {
        break;
      }
    }
    for (;;) {
      auto r = forgotten_.try_recv();
      if (auto* k = std::get_if<std::string>(&r)) {
        s.forgotten.push_back(*k);
      } else {
        break;
      }
    }
    return s;
  }
  int layout_signals() { return phones().layout_changed; }

  // Events emitted to the UI since the last look: name and payload text.
  std::vector<std::pair<std::string, std::string>> emitted() {
    auto all = app_->events();
    std::vector<std::pair<std::string, std::string>> out(all.begin() + static_cast<std::ptrdiff_t>(seen_events_),
                                                         all.end());
    seen_events_ = all.size();
    return out;
  }
  // The same for events whose payload is null, by name.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& [name, payload] : emitted()) {
      EXPECT_EQ(payload, "null") << name;
      out.push_back(name);
    }
    return out;
  }

  std::vector<std::string> rows(const std::string& sql) { return storage_test::rows(pool_, sql); }
  void sql(const std::string& statement) {
    auto r = pool_.with_connection([&](storage::sql::Connection& c) { c.exec_script(statement); });
    ASSERT_TRUE(r) << r.error().text();
  }
  void set(std::string_view key, std::string_view value) { ASSERT_TRUE(storage::sync::set_setting(pool_, key, value)); }

  storage_test::TempDir dir_;
  storage::Pool pool_;
  std::shared_ptr<testing_support::FakeApp> app_ = std::make_shared<testing_support::FakeApp>();
  testing_support::NoKeyboard keyboard_;
  testing_support::NoLauncher launcher_;
  actions::Executor executor_{actions::Desktop{*app_, keyboard_, launcher_}};
  std::shared_ptr<phone_link::WsServerState> state_;
  base::Receiver<phone_link::LayoutChanged> changed_;
  base::Receiver<std::vector<storage::ButtonDef>> patched_;
  base::Receiver<std::string> forgotten_;
  util::Runtime runtime_{2, 1};
  platform::StateRegistry states_;
  commands::Catalogue catalogue_ = commands::build_catalogue();
  commands::Context ctx_;
  std::size_t seen_events_ = 0;
};

}  // namespace commands_test
