// The plug-in commands behind a real dispatcher, over temporary folders: a data folder, a resource
// folder with "bundled-plugins", a home folder, and a file manager that records what it shows.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "commands/plugin_commands.hpp"
#include "plugins/environment.hpp"
#include "unit/commands/command_fixture.hpp"

namespace plugins_test {

namespace fs = std::filesystem;

using commands_test::Answer;
using commands_test::bytes_answer;
using commands_test::error;
using commands_test::ok;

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

// The link state, database, runtime and dispatching are the command tests' own; the catalogue holds
// the plug-in commands alone, and the plug-in environment points at temporary folders.
class PluginsTest : public commands_test::CommandsTest {
 protected:
  PluginsTest() {
    fs::create_directories(home_);
    fs::create_directories(data_);
    env_ = std::make_shared<plugins::PluginEnvironment>();
    env_->app_data_dir = [this] { return util::ok<fs::path>(data_); };
    env_->resource_dir = resources_;
    env_->home_dir = home_;
    env_->show_folder = [this](const fs::path& p) -> util::Result<void> {
      shown_.push_back(p.string());
      return {};
    };
    states_.manage(env_);
    catalogue_ = commands::Catalogue{};
    commands::register_plugin_commands(catalogue_);
  }

  nlohmann::json value(const std::string& name, std::string payload = "{}") {
    Answer a = call(name, std::move(payload));
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.ok ? nlohmann::json::parse(a.text) : nlohmann::json();
  }

  fs::path root() const { return data_ / "plugins"; }

  const fs::path base_ = fs::canonical(dir_.path());
  const fs::path home_ = base_ / "home";
  const fs::path data_ = home_ / ".local/share/com.vorpane.desktop";
  const fs::path resources_ = base_ / "resources";
  std::vector<std::string> shown_;
  std::shared_ptr<plugins::PluginEnvironment> env_;
};

}  // namespace plugins_test
