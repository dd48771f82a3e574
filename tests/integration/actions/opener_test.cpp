// url, openPath, launch and shell through the real GIO opener: the default handlers of the test's
// own XDG folders are a fake opener first on PATH that records what it was given.
#include <gtest/gtest.h>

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
  testing::AssertionResult logged(const std::string& line) {
    if (eventually([&] { return read_file(env.opener_log).find(line + "\n") != std::string::npos; }))
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << "opener log: " << read_file(env.opener_log);
  }
  DesktopEnv& env = DesktopEnv::instance();
  testing_support::FakeApp app;
  NoKeyboard keyboard;
  actions::Executor executor{actions::Desktop{app, keyboard, platform::gio_launcher()}};
};

TEST_F(Opener, UrlsFoldersAndFilesReachTheDefaultHandler) {
  EXPECT_EQ(exec("url", "https://example.org/a?b=1&c=%20"), "ok");
  EXPECT_TRUE(logged("https://example.org/a?b=1&c=%20"));

  fs::path folder = env.root / "My Folder";
  fs::create_directories(folder);
  EXPECT_EQ(exec("openPath", folder.string()), "ok");
  EXPECT_TRUE(logged(folder.string()));
  // The opener decides by the text: a url button holding a folder path opens the folder.
  fs::remove(env.opener_log);
  EXPECT_EQ(exec("url", folder.string()), "ok");
  EXPECT_TRUE(logged(folder.string()));

  write_file(env.root / "notes.txt", "hello");
  EXPECT_EQ(exec("launch", (env.root / "notes.txt").string()), "ok");
  EXPECT_TRUE(logged((env.root / "notes.txt").string()));
  EXPECT_EQ(exec("launch", "http://127.0.0.1:9/x"), "ok");
  EXPECT_TRUE(logged("http://127.0.0.1:9/x"));
}

TEST_F(Opener, ApplicationEntriesAreLaunchedAndProgramsRun) {
  write_file(env.root / "tool.desktop", "[Desktop Entry]\nType=Application\nName=Tool\nExec=fake-open launched-tool\n");
  EXPECT_EQ(exec("launch", (env.root / "tool.desktop").string()), "ok");
  EXPECT_TRUE(logged("launched-tool"));

  fs::path marker = env.root / "program-ran";
  write_file(env.root / "program.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n", true);
  EXPECT_EQ(exec("openPath", (env.root / "program.sh").string()), "ok");
  EXPECT_TRUE(eventually([&] { return fs::exists(marker); }));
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

TEST_F(Opener, ShellRunsTheCommandWithoutWaiting) {
  ::setenv("SHELL", "/bin/sh", 1);
  fs::path out = env.root / "shell-out";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exec("shell", "  sleep 0.3; echo \"$((6*7))\" > '" + out.string() + "'  "), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_TRUE(eventually([&] { return read_file(out) == "42\n"; }));
  EXPECT_EQ(exec("shell", "exit 3"), "ok");  // the exit status is not waited for
  EXPECT_EQ(exec("shell", " \t "), "shell: empty command");
}

TEST_F(Opener, ShellIsTheSystemShellWhateverTheUsersShell) {
  ::setenv("SHELL", "/bin/bash", 1);
  fs::path out = env.root / "shell-exe";
  EXPECT_EQ(exec("shell", "readlink /proc/$$/exe > '" + out.string() + "'"), "ok");
  EXPECT_TRUE(eventually([&] { return read_file(out).ends_with("\n"); }));
  EXPECT_EQ(read_file(out), fs::canonical("/bin/sh").string() + "\n");
  EXPECT_NE(read_file(out), fs::canonical("/bin/bash").string() + "\n");
}

}  // namespace
