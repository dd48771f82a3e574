// url, openPath, launch and shell through the real GIO opener: the default handlers of the test's
// own XDG folders are a fake opener first on PATH that records what it was given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "actions/executor.hpp"
#include "desktop_env.hpp"
#include "platform/linux/actions_desktop.hpp"
#include "support/fake_app.hpp"

using namespace actions_it;

namespace {

class NoKeyboard : public platform::Keyboard {
 public:
  util::Result<std::unique_ptr<platform::InputSession>> open() override { return std::string("unused"); }
};

class Opener : public testing::Test {
 protected:
  void SetUp() override {
    env.root.string();
    std::error_code ec;
    fs::remove(env.opener_log, ec);
  }
  std::string exec(std::string_view type, std::string_view value) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, executor.execute("b", type, value), boost::asio::use_future);
    io.run();
    auto r = f.get();
    return r ? "ok" : r.error().text();
  }
  // Waits until the opener logged `line`.
  void logged(const std::string& line) {
    wait_until([&] { return read_file(env.opener_log).find(line + "\n") != std::string::npos; });
  }
  DesktopEnv& env = DesktopEnv::instance();
  testing_support::FakeApp app;
  NoKeyboard keyboard;
  actions::Executor executor{actions::Desktop{app, keyboard, platform::gio_launcher()}};
};

TEST_F(Opener, UrlsFoldersAndFilesReachTheDefaultHandler) {
  EXPECT_EQ(exec("url", "https://example.org/a?b=1&c=%20"), "ok");
  logged("https://example.org/a?b=1&c=%20");

  fs::path folder = env.root / "My Folder";
  fs::create_directories(folder);
  EXPECT_EQ(exec("openPath", folder.string()), "ok");
  logged(folder.string());
  // The opener decides by the text: a url button holding a folder path opens the folder.
  fs::remove(env.opener_log);
  EXPECT_EQ(exec("url", folder.string()), "ok");
  logged(folder.string());

  write_file(env.root / "notes.txt", "hello");
  EXPECT_EQ(exec("launch", (env.root / "notes.txt").string()), "ok");
  logged((env.root / "notes.txt").string());
  EXPECT_EQ(exec("launch", "http://127.0.0.1:9/x"), "ok");
  logged("http://127.0.0.1:9/x");
}

TEST_F(Opener, ApplicationEntriesAreLaunchedAndProgramsRun) {
  write_file(env.root / "tool.desktop", "[Desktop Entry]\nType=Application\nName=Tool\nExec=fake-open launched-tool\n");
  EXPECT_EQ(exec("launch", (env.root / "tool.desktop").string()), "ok");
  logged("launched-tool");

  fs::path marker = env.root / "program-ran";
  write_file(env.root / "program.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n", true);
  EXPECT_EQ(exec("openPath", (env.root / "program.sh").string()), "ok");
  wait_until([&] { return fs::exists(marker); });
}

TEST_F(Opener, FailuresCarryTheOpenersText) {
  std::string missing = (env.root / "missing-file").string();
  std::string r = exec("openPath", missing);
  EXPECT_EQ(r.rfind("launch failed: ", 0), 0u) << r;
  EXPECT_NE(r.find("No such file or directory"), std::string::npos) << r;
  r = exec("url", "nohandler-scheme://x");
  EXPECT_EQ(r.rfind("launch failed: ", 0), 0u) << r;
  write_file(env.root / "broken.desktop", "[Desktop Entry]\nName=Broken\n");
  EXPECT_EQ(exec("launch", (env.root / "broken.desktop").string()),
            "launch failed: not a valid application entry: " + (env.root / "broken.desktop").string());
}

// The command waits on a pipe the test writes only after the action returned: an action that waited
// for its command would never return.
TEST_F(Opener, ShellRunsTheCommandWithoutWaiting) {
  ::setenv("SHELL", "/bin/sh", 1);
  fs::path out = env.root / "shell-out", gate = env.root / "shell-gate";
  fs::remove(gate);
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  EXPECT_EQ(exec("shell", "  read x < '" + gate.string() + "'; echo \"$((6*7))\" > '" + out.string() + "'  "), "ok");
  EXPECT_FALSE(fs::exists(out));
  std::ofstream(gate) << "go\n";
  wait_until([&] { return read_file(out) == "42\n"; });
  EXPECT_EQ(exec("shell", "exit 3"), "ok");  // the exit status is not waited for
  EXPECT_EQ(exec("shell", " \t "), "shell: empty command");
}

TEST_F(Opener, ShellIsTheSystemShellWhateverTheUsersShell) {
  ::setenv("SHELL", "/bin/bash", 1);
  fs::path out = env.root / "shell-exe";
  EXPECT_EQ(exec("shell", "readlink /proc/$$/exe > '" + out.string() + "'"), "ok");
  wait_until([&] { return read_file(out).ends_with("\n"); });
  EXPECT_EQ(read_file(out), fs::canonical("/bin/sh").string() + "\n");
  EXPECT_NE(read_file(out), fs::canonical("/bin/bash").string() + "\n");
}

}  // namespace
