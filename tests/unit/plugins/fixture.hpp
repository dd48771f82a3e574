// The plug-in commands behind a real catalogue, over temporary folders: a data folder, a resource
// folder with "bundled-plugins", a home folder, and a file manager that records what it shows.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "commands/plugin_commands.hpp"
#include "link/state.hpp"
#include "plugins/environment.hpp"
#include "support/fake_app.hpp"
#include "unit/actions/fakes.hpp"
#include "unit/storage/helpers.hpp"
#include "util/runtime.hpp"

namespace plugins_test {

namespace fs = std::filesystem;

struct Answer {
  bool ok = false;
  std::string text;  // the JSON text of the value, or the error text itself
  friend bool operator==(const Answer&, const Answer&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Answer& a) { return os << (a.ok ? "ok " : "error ") << a.text; }
};
inline Answer ok(std::string json) { return {true, std::move(json)}; }
inline Answer error(std::string text) { return {false, std::move(text)}; }

inline void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// JSON string literal of a path, as the commands' payloads carry it.
inline std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

class PluginsTest : public ::testing::Test {
 protected:
  PluginsTest() {
    fs::create_directories(home_);
    fs::create_directories(data_);
    env_ = std::make_shared<plugins::PluginEnvironment>();
    env_->app_data_dir = [this] { return util::Result<fs::path>(boost::system::in_place_value, data_); };
    env_->resource_dir = resources_;
    env_->home_dir = home_;
    env_->show_folder = [this](const fs::path& p) -> util::Result<void> {
      shown_.push_back(p.string());
      return {};
    };
    states_.manage(env_);
    states_.manage(state_);
    commands::register_plugin_commands(catalogue_);
    ctx_.app = app_;
    ctx_.states = &states_;
    ctx_.executor = runtime_.executor();
  }

  Answer call(const std::string& name, std::string payload = "{}") {
    std::promise<commands::Reply> p;
    auto f = p.get_future();
    commands::Invocation inv;
    inv.name = name;
    inv.payload = std::move(payload);
    inv.respond = [&p](commands::Reply r) { p.set_value(std::move(r)); };
    commands::dispatch(catalogue_, ctx_, std::move(inv));
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return error("no answer");
    }
    auto r = f.get();
    if (r.ok) return ok(r.json);
    return error(nlohmann::json::parse(r.json).get<std::string>());
  }
  nlohmann::json value(const std::string& name, std::string payload = "{}") {
    Answer a = call(name, std::move(payload));
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.ok ? nlohmann::json::parse(a.text) : nlohmann::json();
  }

  fs::path root() const { return data_ / "plugins"; }

  storage_test::TempDir dir_;
  const fs::path base_ = fs::canonical(dir_.path());
  const fs::path home_ = base_ / "home";
  const fs::path data_ = home_ / ".local/share/com.vorpane.desktop";
  const fs::path resources_ = base_ / "resources";
  std::vector<std::string> shown_;
  std::shared_ptr<plugins::PluginEnvironment> env_;
  std::shared_ptr<testing_support::FakeApp> app_ = std::make_shared<testing_support::FakeApp>();
  actions_test::FakeKeyboard keyboard_;
  actions_test::FakeLauncher launcher_;
  actions::Executor executor_{actions::Desktop{*app_, keyboard_, launcher_}};
  storage::Pool pool_ = storage_test::open_or_die(base_ / "vorpane.db");
  std::shared_ptr<phone_link::WsServerState> state_ = std::make_shared<phone_link::WsServerState>(
      pool_, executor_, app_, std::vector<std::uint8_t>(32, 1), std::string(64, '0'));
  util::Runtime runtime_{2, 1};
  platform::StateRegistry states_;
  commands::Catalogue catalogue_;
  commands::Context ctx_;
};

}  // namespace plugins_test
