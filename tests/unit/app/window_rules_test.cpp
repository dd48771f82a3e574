/*
 * Checks what happens on window events, on a second launch of the program and on application menu
 * choices. The fixture installs the rules on a fake application, and the tests then call the
 * stored handlers directly. A close request has three outcomes, depending on state looked up when
 * it arrives: it is captured as a shortcut during a recording, hides main when the tray has a
 * host, or quits. Results are read from the windows' call logs and the emitted events.
 */
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "actions/state.hpp"
#include "app/app_menu.hpp"
#include "app/tray.hpp"
#include "app/window_rules.hpp"
#include "fake_application.hpp"
#include "platform/icon_images.hpp"
#include "platform/key_capture.hpp"
#include "platform/linux/actions_desktop.hpp"

namespace {

using desktop_test::FakeApplication;
using Events = std::vector<std::pair<std::string, std::string>>;

// A tray whose host comes and goes.
struct HostedTray : platform::TrayBackend {
  struct Icon : platform::TrayIcon {
    HostedTray& owner;
    explicit Icon(HostedTray& o) : owner(o) {}
    util::Result<void> set_visible(bool) override { return {}; }
    bool visible() const override { return true; }
    // Read through the owner on each call, so a test can take the host away or bring it back after
    // the icon was built.
    bool hosted() override { return owner.hosted; }
  };
  util::Result<platform::RgbaImage> decode_png(const std::uint8_t*, std::size_t) override {
    return platform::RgbaImage{1, 1, {}};
  }
  util::Result<std::unique_ptr<platform::TrayIcon>> create(platform::TraySpec) override {
    return std::unique_ptr<platform::TrayIcon>(std::make_unique<Icon>(*this));
  }
  bool hosted = true;
};

struct WindowRules : ::testing::Test {
  WindowRules() {
    main = app.add_window("main");
    other = app.add_window("claude-login");
    app::install_window_rules(app);
    // A constructor cannot use the ASSERT macros, which return from the enclosing function, so a
    // failed build is only recorded and the test still runs.
    EXPECT_TRUE(app::tray::build_tray(app, tray));
  }
  // Returns whether the window may go on closing. The handler answers by setting `prevent_close`
  // in the event it is given. When the rules decide to quit instead, ExitCalled passes through and
  // nothing is returned.
  bool close(desktop_test::FakeWindow& w) {
    platform::WindowEvent e{platform::WindowEventKind::close_requested};
    app.window_handler(w, e);
    return !e.prevent_close;
  }
  FakeApplication app;
  HostedTray tray;
  std::shared_ptr<desktop_test::FakeWindow> main, other;
};

TEST_F(WindowRules, ClosingMainHidesItAndOtherWindowsClose) {
  EXPECT_FALSE(close(*main));
  EXPECT_EQ(main->calls, std::vector<std::string>{"hide"});
  EXPECT_TRUE(close(*other));
  // The handler lets this window go by leaving the event alone; it calls nothing on the window
  // itself.
  EXPECT_TRUE(other->calls.empty());
  EXPECT_TRUE(app.events().events().empty());
}

// Without a host nothing would bring a hidden window back, nor quit the program.
TEST_F(WindowRules, WithoutATrayHostClosingMainQuits) {
  tray.hosted = false;
  // Only main depends on the host; other windows close either way.
  EXPECT_TRUE(close(*other));
  try {
    close(*main);
    // Unlike FAIL, this does not return from the test, so the checks after the try block still
    // run.
    ADD_FAILURE() << "closing main went on without a tray host";
  } catch (const desktop_test::ExitCalled& e) {
    EXPECT_EQ(e.code, 0);
  }
  tray.hosted = true;  // a host that registers later
  EXPECT_FALSE(close(*main));
  // The log was not cleared after the first attempt, so a single "hide" also shows that the close
  // that quit did not hide main first.
  EXPECT_EQ(main->calls, std::vector<std::string>{"hide"});

  FakeApplication bare;  // the tray icon could not be built
  auto bare_main = bare.add_window("main");
  app::install_window_rules(bare);
  platform::WindowEvent e{platform::WindowEventKind::close_requested};
  EXPECT_THROW(bare.window_handler(*bare_main, e), desktop_test::ExitCalled);
}

TEST_F(WindowRules, WhileRecordingEveryCloseBecomesACapturedShortcut) {
  auto rec = std::make_shared<actions::HotkeyRecordingState>();
  // Registered after the rules were installed in the fixture, so the handler has to look the state
  // up at each event and not once at installation.
  app.states().manage(rec);
  rec->set(true);
  EXPECT_FALSE(close(*main));
  EXPECT_FALSE(close(*other));
  EXPECT_TRUE(main->calls.empty());
  EXPECT_EQ(app.events().events(),
            (Events{{"hotkey-system-capture", "\"cmd+w\""}, {"hotkey-system-capture", "\"cmd+w\""}}));
  rec->set(false);
  EXPECT_FALSE(close(*main));
  EXPECT_EQ(main->calls, std::vector<std::string>{"hide"});
}

// Keeps only the running flag and drops the callbacks it is given, so no key is ever reported
// through it.
struct FakeCapture : platform::KeyCapture {
  util::Result<void> start(std::function<void(const platform::CapturedKey&)>, platform::CaptureNotices) override {
    on = true;
    return {};
  }
  void stop() override { on = false; }
  bool running() const override { return on; }
  bool on = false;
};

struct NoImages : platform::IconImages {
  util::Result<platform::RgbaImage> load(const std::string&, int) override { return std::string("none"); }
  std::vector<std::string> icon_names_for_file(const std::string&) override { return {}; }
  std::string theme_name() override { return "hicolor"; }
  util::Result<std::vector<std::uint8_t>> encode_png(const platform::RgbaImage&) override {
    return std::string("none");
  }
};

TEST_F(WindowRules, LeavingThePageEndsARecordingAndItsCapture) {
  FakeCapture capture;
  NoImages images;
  boost::asio::thread_pool pool(1);
  auto rec = std::make_shared<actions::HotkeyRecordingState>();
  app.states().manage(rec);
  app.states().manage(std::make_shared<actions::HotkeyCapture>(actions::HotkeyCapture{capture}));
  // The recording flag and the capture are switched on by hand, bypassing start(), to give the
  // state of a recording in progress.
  rec->set(true);
  capture.on = true;

  platform::WindowEvent e{platform::WindowEventKind::page_unloading};
  app.window_handler(*main, e);
  // The flag and the capture are separate and both have to be ended. If the flag alone stayed set,
  // the close below would be captured as a shortcut and main would not hide.
  EXPECT_FALSE(rec->recording());
  EXPECT_FALSE(capture.running());
  EXPECT_FALSE(close(*main));
  EXPECT_EQ(main->calls, std::vector<std::string>{"hide"}) << "closing hides main again once recording ended";
  pool.join();
}

TEST_F(WindowRules, OtherWindowEventsAreIgnored) {
  platform::WindowEvent e{platform::WindowEventKind::focused};
  app.window_handler(*main, e);
  EXPECT_FALSE(e.prevent_close);
  EXPECT_TRUE(main->calls.empty());
}

TEST_F(WindowRules, SecondLaunchBringsMainForwardAndForwardsOnlyVorpaneLinks) {
  app.second_instance({"vorpane://install-plugin?id=x", "VORPANE://x", "vorpane:x", "vorpane:/", "--flag", "vorpane://",
                       "vorpane://second \"quoted\""},
                      "/tmp");
  EXPECT_EQ(main->calls, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  // The link is encoded as a JSON string, so the quotes inside the third one come out escaped.
  EXPECT_EQ(app.events().events(), (Events{{"single-instance-url", "\"vorpane://install-plugin?id=x\""},
                                           {"single-instance-url", "\"vorpane://\""},
                                           {"single-instance-url", R"("vorpane://second \"quoted\"")"}}));
}

TEST_F(WindowRules, SecondLaunchWithoutArgumentsOnlyBringsMainForward) {
  app.second_instance({}, "/");
  EXPECT_EQ(main->calls, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_TRUE(app.events().events().empty());
}

TEST_F(WindowRules, SettingsFromTheMenuShowsMainThenEmitsOnce) {
  // Main starts both hidden and minimised, so neither showing nor unminimising alone would satisfy
  // the checks.
  main->visible = false;
  main->minimized = true;
  app::on_menu_event(app, "preferences");
  EXPECT_EQ(main->calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_EQ(app.events().events(), (Events{{"open-settings", "null"}}));
  // The tray's identifiers mean nothing to the application menu.
  for (const char* id : {"settings", "show", "quit", "about"}) app::on_menu_event(app, id);
  // Still the one event from "preferences": the ids used by the tray menu must not open the
  // settings a second time.
  EXPECT_EQ(app.events().events().size(), 1u);
}

TEST(WindowRulesWithoutMain, NothingFailsWhenMainIsMissing) {
  // Has no windows at all, and the functions are called directly because no handlers are
  // installed. The events are still emitted, so they do not depend on main being there.
  FakeApplication app;
  app::show_main_window(app);
  EXPECT_TRUE(app::open_settings(app));
  app::on_second_instance(app, {"vorpane://a"});
  EXPECT_EQ(app.events().events(), (Events{{"open-settings", "null"}, {"single-instance-url", "\"vorpane://a\""}}));
}

TEST(AppMenu, LayoutHasTheSettingsItemThirdInTheFirstSubmenu) {
  auto menu = app::app_menu_layout();
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].title, "Vorpane");
  EXPECT_EQ(menu[1].title, "Edit");
  EXPECT_EQ(menu[2].title, "Window");
  ASSERT_EQ(menu[0].entries.size(), 11u);
  // The position is part of what is checked: inserting an entry ahead of this one fails the test
  // even if the item itself is unchanged.
  const auto& settings = menu[0].entries[2];
  EXPECT_EQ(settings.kind, platform::MenuEntryKind::item);
  EXPECT_EQ(settings.item.id, "preferences");
  EXPECT_EQ(settings.item.text, "Settings\xE2\x80\xA6");
  EXPECT_EQ(settings.item.accelerator, "CmdOrCtrl+,");
  EXPECT_EQ(menu[0].entries.back().kind, platform::MenuEntryKind::quit);
  EXPECT_EQ(menu[1].entries.size(), 7u);
  EXPECT_EQ(menu[2].entries.back().kind, platform::MenuEntryKind::close_window);
}

}  // namespace
