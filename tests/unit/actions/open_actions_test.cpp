/*
 * Checks what the url, openPath, launch and shell actions hand to the launcher, and how launcher
 * errors come back. Each test runs values through a Rig and compares the recorded calls, whose
 * first word tells which launcher method was used. A failing launcher is simulated by setting its
 * error text, which must reappear after the action's own prefix.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes.hpp"

using namespace actions_test;

namespace {

TEST(OpenActions, RouteToTheOpenerUnchanged) {
  Rig rig;
  EXPECT_EQ(rig.exec("url", " https://example.org/a b "), "ok");
  EXPECT_EQ(rig.exec("openPath", "/home/u/My Folder"), "ok");
  // "://" anywhere in a launch value sends it to open_url, even inside what looks like a file
  // path; the next value has none and goes to open_path.
  EXPECT_EQ(rig.exec("launch", "/opt/x://y/app.desktop"), "ok");
  EXPECT_EQ(rig.exec("launch", "/usr/share/applications/org.gnome.Calculator.desktop"), "ok");
  EXPECT_EQ(
      rig.launcher.calls,
      (std::vector<std::string>{"url  https://example.org/a b ", "path /home/u/My Folder", "url /opt/x://y/app.desktop",
                                "path /usr/share/applications/org.gnome.Calculator.desktop"}));
  rig.launcher.error = "Failed to find default application for content type ‘text/plain’";
  EXPECT_EQ(rig.exec("openPath", "/tmp/x.txt"),
            "launch failed: Failed to find default application for content type ‘text/plain’");
  EXPECT_EQ(rig.exec("url", "/x"), "launch failed: Failed to find default application for content type ‘text/plain’");
}

// What the editor stores is what a press opens: an address typed without a scheme is a web address.
TEST(OpenActions, UrlWithoutSchemeOpensAsHttps) {
  const std::pair<const char*, const char*> cases[] = {
      {"github.com/notifications", "https://github.com/notifications"},
      {" example.org ", "https://example.org"},
      {"localhost:8080/x", "https://localhost:8080/x"},
      {"intranet", "https://intranet"},
      {"http://example.org", "http://example.org"},
      {"HTTPS://example.org", "HTTPS://example.org"},
      {"mailto:me@example.org", "mailto:me@example.org"},
      {"obsidian://open?vault=a", "obsidian://open?vault=a"},
      {"file:///home/u", "file:///home/u"},
      {"/home/u/Downloads", "/home/u/Downloads"},
      {"~/Downloads", "~/Downloads"},
  };
  for (const auto& [stored, opened] : cases) {
    Rig rig;
    EXPECT_EQ(rig.exec("url", stored), "ok") << stored;
    EXPECT_EQ(rig.launcher.calls, (std::vector<std::string>{std::string("url ") + opened})) << stored;
  }
  Rig rig;  // the path kinds keep their value
  EXPECT_EQ(rig.exec("openPath", "github.com/notifications"), "ok");
  EXPECT_EQ(rig.launcher.calls, (std::vector<std::string>{"path github.com/notifications"}));
}

TEST(ShellAction, RunsTheTrimmedCommandThroughTheSystemShell) {
  Rig rig;
  ::setenv("SHELL", "/bin/bash", 1);  // the user's own shell plays no part
  // White space alone is empty once trimmed and fails before the launcher is called.
  EXPECT_EQ(rig.exec("shell", "  \t\n "), "shell: empty command");
  EXPECT_TRUE(rig.launcher.calls.empty());
  EXPECT_EQ(rig.exec("shell", "  echo 'a  b' > /tmp/x \n"), "ok");
  // Only the ends are trimmed. The two spaces inside the quotes survive, and the whole command is
  // one argument after -c, so the shell does the splitting and the redirection.
  EXPECT_EQ(rig.launcher.calls, (std::vector<std::string>{"spawn [/bin/sh] [-c] [echo 'a  b' > /tmp/x]"}));
  rig.launcher.error = "Failed to execute child process “/bin/sh” (No such file or directory)";
  EXPECT_EQ(rig.exec("shell", "true"), "shell: Failed to execute child process “/bin/sh” (No such file or directory)");
}

}  // namespace
