// Keys pressed by the actions, as a separate X client sees them; keys typed by xdotool, as the
// shortcut recorder's capture sees them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "actions/executor.hpp"
#include "actions/hotkey_capture.hpp"
#include "desktop_env.hpp"
#include "platform/linux/actions_desktop.hpp"
#include "support/fake_app.hpp"

using namespace actions_it;

namespace {

class NoLauncher : public platform::Launcher {
 public:
  util::Result<void> open_url(std::string_view) override { return std::string("unused"); }
  util::Result<void> open_path(std::string_view) override { return std::string("unused"); }
  util::Result<void> spawn_detached(const std::vector<std::string>&) override { return std::string("unused"); }
};

class Input : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under scripts/with-desktop)";
    ASSERT_TRUE(recorder.ok());
  }
  std::string exec(std::string_view type, std::string_view value) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, executor.execute("b", type, value), boost::asio::use_future);
    io.run();
    auto r = f.get();
    return r ? "ok" : r.error().text();
  }
  KeyRecorder recorder;
  testing_support::FakeApp app;
  NoLauncher launcher;
  actions::Executor executor{actions::Desktop{app, platform::x11_keyboard(), launcher}};
};

TEST_F(Input, HotkeysPressInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"ctrl+shift+s", "down Control_L, down Shift_L, down s, up s, up Shift_L, up Control_L"},
      {"Cmd+Space", "down Super_L, down space, up space, up Super_L"},
      {"Ctrl + Alt + Delete", "down Control_L, down Alt_L, down Delete, up Delete, up Alt_L, up Control_L"},
      {"shift+Home", "down Shift_L, down Home, up Home, up Shift_L"},  // (alt+F4 would close the window)
      {"ctrl+é", "down Control_L, down eacute, up eacute, up Control_L"},  // not on the keymap: bound for the press
  };
  for (auto [value, keys] : cases) {
    recorder.clear();
    ASSERT_EQ(exec("hotkey", value), "ok") << value;
    auto events = recorder.wait_for(std::count(keys, keys + std::strlen(keys), ',') + 1);
    EXPECT_EQ(KeyRecorder::describe(events), keys) << value;
  }
}

TEST_F(Input, TextWithCharactersMissingFromTheKeymap) {
  const std::string text = "Hi, Zoë! ✓ Ωμέγα €5 日本\tend";
  ASSERT_EQ(exec("text", text), "ok");
  EXPECT_TRUE(eventually([&] { return KeyRecorder::typed(recorder.wait_for(0)) == text; }));
  auto events = recorder.wait_for(0);
  EXPECT_EQ(KeyRecorder::typed(events), text);
  // Nothing stays down.
  int balance = 0;
  for (const auto& e : events) balance += e.press ? 1 : -1;
  EXPECT_EQ(balance, 0);
}

TEST_F(Input, TextComesOutAsWrittenWithCapsLockOn) {
  ASSERT_EQ(std::system("xdotool key Caps_Lock"), 0);
  recorder.clear();
  std::string r = exec("text", "Abc Déf");
  ASSERT_EQ(r, "ok");
  Display* d = XOpenDisplay(nullptr);
  XkbStateRec st{};
  XkbGetState(d, XkbUseCoreKbd, &st);
  XCloseDisplay(d);
  EXPECT_TRUE(st.locked_mods & LockMask);  // Caps Lock is on again afterwards
  ASSERT_EQ(std::system("xdotool key Caps_Lock"), 0);
  EXPECT_TRUE(eventually([&] { return KeyRecorder::typed(recorder.wait_for(0)).find("Abc Déf") != std::string::npos; }))
      << KeyRecorder::typed(recorder.wait_for(0));
}

TEST_F(Input, MediaAndBrightnessKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"play", "XF86AudioPlay"},         {"next", "XF86AudioNext"},          {"prev", "XF86AudioPrev"},
      {"mute", "XF86AudioMute"},         {"volume_up", "XF86AudioRaiseVolume"}, {"volume_down", "XF86AudioLowerVolume"},
      {"brightness_up", "XF86MonBrightnessUp"}, {"brightness_down", "XF86MonBrightnessDown"},
  };
  for (auto [value, key] : cases) {
    recorder.clear();
    ASSERT_EQ(exec("media", value), "ok") << value;
    EXPECT_EQ(KeyRecorder::describe(recorder.wait_for(2)), std::string("down ") + key + ", up " + key) << value;
  }
}

TEST_F(Input, FailuresPressNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"fn+a", "hotkey: unknown modifier: fn"},
      {"shift+F13", "hotkey: function key out of range: F13"},
      {"ctrl+", "hotkey: unknown key: ctrl"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(exec("hotkey", value), text);
  EXPECT_EQ(exec("media", "stop"), "media: unknown media key: stop");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(recorder.wait_for(0).empty());
}

TEST_F(Input, CaptureSeesKeysTypedElsewhereAndStops) {
  actions::HotkeyRecordingState state;
  auto& capture = platform::x11_key_capture();
  ASSERT_TRUE(actions::set_recording_hotkey(state, app, capture, true));
  EXPECT_TRUE(state.recording());
  ASSERT_EQ(std::system("xdotool key ctrl+shift+k"), 0);
  ASSERT_EQ(std::system("xdotool key super+e F5 Insert"), 0);
  ASSERT_TRUE(eventually([&] { return app.events().size() >= 3; }));
  auto events = app.events();
  std::vector<std::string> combos;
  for (auto& [name, payload] : events) {
    EXPECT_EQ(name, "hotkey-system-capture");
    combos.push_back(payload);
  }
  EXPECT_EQ(combos, (std::vector<std::string>{"\"ctrl+shift+k\"", "\"cmd+e\"", "\"f5\""}));
  // Listening takes nothing away: the focused window got the K as well.
  bool saw_k = false;
  for (const auto& e : recorder.wait_for(1)) saw_k |= e.press && e.keysym == XK_k;
  EXPECT_TRUE(saw_k);

  ASSERT_TRUE(actions::set_recording_hotkey(state, app, capture, false));
  EXPECT_FALSE(capture.running());
  ASSERT_EQ(std::system("xdotool key ctrl+a"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(app.events().size(), 3u);

  ASSERT_TRUE(actions::set_recording_hotkey(state, app, capture, true));
  actions::stop_hotkey_recording(state, capture);  // what the shell calls when the page unloads
  EXPECT_FALSE(capture.running());
  EXPECT_FALSE(state.recording());
}

}  // namespace
