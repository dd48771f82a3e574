/*
 * Checks the window layer made by make_claude_windows on top of a fake application. The first test
 * creates windows and compares the options that reach the application, then tries refused
 * addresses and unknown labels. The second adds a window directly and checks that scripts, URL
 * reads, focus and closing act on it.
 */
#include <gtest/gtest.h>

#include "app/claude_windows.hpp"
#include "fake_application.hpp"

namespace {

using desktop_test::FakeApplication;

TEST(ClaudeWindows, WindowsOnTheSiteWithoutTheProgramsBridge) {
  FakeApplication app;
  auto views = app::make_claude_windows(app);
  std::vector<std::string> finished;
  claude_usage::WebViewOptions o;
  o.label = "claude-web-login";
  o.url = "https://claude.test/login";
  o.title = "Sign in to Claude";
  o.width = 460;
  o.height = 680;
  o.resizable = false;
  o.always_on_top = true;
  o.center = true;
  o.on_page_finished = [&](const std::string& url) { finished.push_back(url); };
  ASSERT_TRUE(views->create(o));
  ASSERT_EQ(app.created.size(), 1u);
  const auto& w = app.created[0];
  EXPECT_TRUE(w.external);
  EXPECT_EQ(std::make_tuple(w.label, w.url, w.title, w.width, w.height),
            std::make_tuple(o.label, o.url, o.title, 460, 680));
  // Visible and focus are not set in the options above, so the last two values come from the
  // defaults.
  EXPECT_EQ(std::make_tuple(w.resizable, w.always_on_top, w.center, w.visible, w.focus),
            std::make_tuple(false, true, true, true, true));
  // Only the finished load may reach on_page_finished, with the address it reports; the started
  // one is dropped.
  w.on_page_load(platform::PageLoadKind::started, "https://claude.test/login");
  w.on_page_load(platform::PageLoadKind::finished, "https://claude.test/login?x");
  EXPECT_EQ(finished, std::vector<std::string>{"https://claude.test/login?x"});

  EXPECT_TRUE(views->exists("claude-web-login"));

  // A hidden window is never focused; pages other than the web's are refused.
  o.label = "claude-web-hidden";
  o.visible = false;
  o.on_page_finished = nullptr;
  ASSERT_TRUE(views->create(o));
  EXPECT_FALSE(app.created.back().focus);
  // Without a callback in the options no load handler is installed at all.
  EXPECT_FALSE(app.created.back().on_page_load);
  // "https:" has the right scheme but names no host, so checking the scheme alone would let it
  // through.
  for (std::string url : {"app://localhost/index.html", "file:///etc/passwd", "javascript:alert(1)", "https:"}) {
    o.url = url;
    EXPECT_FALSE(views->create(o)) << url;
  }
  // Still the two windows from before: a refused address must not leave a window behind.
  EXPECT_EQ(app.created.size(), 2u);

  const char* missing = "claude-web-logout";
  // A label without a window gives a failure or an empty result from each call.
  EXPECT_FALSE(views->exists(missing));
  EXPECT_FALSE(views->evaluate(missing, "1"));
  EXPECT_FALSE(views->close(missing));
  EXPECT_EQ(views->current_url(missing), std::nullopt);
}

TEST(ClaudeWindows, ScriptsAndUrlsGoToTheWindow) {
  FakeApplication app;
  auto views = app::make_claude_windows(app);
  auto w = app.add_window("claude-web-hidden");
  w->url = "https://claude.test/#VORPANE_DATA:%7B%7D";
  ASSERT_TRUE(views->evaluate("claude-web-hidden", "location.hash=''"));
  EXPECT_EQ(w->scripts, std::vector<std::string>{"location.hash=''"});
  // The address comes back whole, including the fragment after "#".
  EXPECT_EQ(views->current_url("claude-web-hidden"), w->url);
  views->show_and_focus("claude-web-hidden");
  ASSERT_TRUE(views->close("claude-web-hidden"));
  // Showing comes before focusing, and one call does both.
  EXPECT_EQ(w->calls, (std::vector<std::string>{"show", "set_focus", "close"}));
}

}  // namespace
