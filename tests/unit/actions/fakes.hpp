// Fakes of the desktop services for the action tests: a keyboard that records key events, a launcher
// that records what it was asked to open or start.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "actions/executor.hpp"
#include "actions/keys.hpp"
#include "support/fake_app.hpp"
#include "support/run_awaitable.hpp"

namespace actions_test {

// Gives the key text used in log entries: the name of a named key, an ASCII character as itself,
// and other characters as "U+" with the code point in decimal, so é (0xE9) becomes "U+233".
inline std::string describe(const platform::Key& k) {
  if (auto n = std::get_if<platform::NamedKey>(&k)) return std::string(actions::key_name(*n));
  std::string s;
  char32_t c = std::get<char32_t>(k);
  if (c < 0x80)
    s += static_cast<char>(c);
  else
    s += "U+" + std::to_string(static_cast<unsigned>(c));
  return s;
}

class FakeKeyboard : public platform::Keyboard {
 public:
  // Shared by prepare, open and all sessions, so the order of entries shows what came before what.
  std::vector<std::string> log;  // "down ctrl", "up ctrl", "type hello", "open", "close"
  // Compared with the whole entry, such as "down s". The failing action leaves no entry in the
  // log.
  std::string fail_on;           // an entry whose action fails
  bool fail_open = false;
  std::string refuse;  // when set, prepare fails with it (the desktop's dialog said no)

  class Session : public platform::InputSession {
   public:
    explicit Session(FakeKeyboard& k) : k_(k) {}
    // Lets go of keys still held, last pressed first, then logs the close. With ctrl and shift
    // held this gives "up shift (released)", "up ctrl (released)", "close"; the suffix tells this
    // cleanup from a release the action asked for.
    ~Session() override {
      for (auto it = held_.rbegin(); it != held_.rend(); ++it) k_.log.push_back("up " + *it + " (released)");
      k_.log.push_back("close");
    }
    util::Result<void> type_text(std::string_view t) override { return act("type " + std::string(t)); }
    util::Result<void> press(const platform::Key& key) override {
      auto r = act("down " + describe(key));
      // Only a press that worked counts as held, so a failed one is not released later.
      if (r) held_.push_back(describe(key));
      return r;
    }
    util::Result<void> release(const platform::Key& key) override {
      auto r = act("up " + describe(key));
      // Removes all equal entries, so one release clears a key that was pressed several times. A
      // failed release keeps it held for the destructor.
      if (r) std::erase(held_, describe(key));
      return r;
    }
    util::Result<void> click(const platform::Key& key) override {
      // A failed press returns before any release is tried.
      if (auto r = press(key); !r) return r;
      return release(key);
    }

   private:
    util::Result<void> act(std::string entry) {
      if (entry == k_.fail_on) return std::string("simulated failure");
      k_.log.push_back(std::move(entry));
      return {};
    }
    FakeKeyboard& k_;
    std::vector<std::string> held_;
  };

  util::Result<void> prepare(std::chrono::steady_clock::time_point) override {
    // Logged before the refusal is looked at, so tests can see that a refusing keyboard was asked.
    log.push_back("prepare");
    if (!refuse.empty()) return refuse;
    return {};
  }

  util::Result<std::unique_ptr<platform::InputSession>> open() override {
    // A failed open is not logged, unlike a refused prepare.
    if (fail_open) return std::string("no display");
    log.push_back("open");
    return std::unique_ptr<platform::InputSession>(new Session(*this));
  }
};

class FakeLauncher : public platform::Launcher {
 public:
  std::vector<std::string> calls;
  std::string error;  // when set, every call fails with it
  util::Result<void> open_url(std::string_view t) override { return record("url " + std::string(t)); }
  util::Result<void> open_path(std::string_view t) override { return record("path " + std::string(t)); }
  util::Result<void> spawn_detached(const std::vector<std::string>& argv) override {
    std::string s = "spawn";
    // The brackets keep argument boundaries visible: a command with spaces shows as one argument.
    for (const auto& a : argv) s += " [" + a + "]";
    return record(s);
  }

 private:
  util::Result<void> record(std::string s) {
    std::lock_guard l(m_);
    // Recorded even when the call is about to fail, so a test can still see what was attempted.
    calls.push_back(std::move(s));
    if (!error.empty()) return error;
    return {};
  }
  // Guards calls while they are recorded; tests read the list without it, once exec has returned.
  std::mutex m_;
};

using test_support::run;

struct Rig {
  // The three services come before the executor that is built from them, so they are constructed
  // first and destroyed last.
  testing_support::FakeApp app;
  FakeKeyboard keyboard;
  FakeLauncher launcher;
  actions::Executor executor{actions::Desktop{app, keyboard, launcher}};
  std::string exec(std::string_view type, std::string_view value, std::string_view button = "b1") {
    auto r = run(executor.execute(button, type, value));
    return r ? "ok" : r.error().text();
  }
};

}  // namespace actions_test
