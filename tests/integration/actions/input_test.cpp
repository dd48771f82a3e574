// Keys pressed by the actions, as a separate X client sees them; keys typed by xdotool, as the
// shortcut recorder's capture takes them away from that client.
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
      {"shift+Home", "down Shift_L, down Home, up Home, up Shift_L"},      // (alt+F4 would close the window)
      {"ctrl+é", "down Control_L, down eacute, up eacute, up Control_L"},  // not on the keymap: bound for the press
  };
  for (auto [value, keys] : cases) {
    recorder.clear();
    ASSERT_EQ(exec("hotkey", value), "ok") << value;
    auto events = recorder.wait_for(std::count(keys, keys + std::strlen(keys), ',') + 1);
    EXPECT_EQ(KeyRecorder::describe(events), keys) << value;
  }
}

// A busy client reads a key's symbol from the keymap when it gets to the key, after the text was sent:
// the symbols bound for the text are still there then, and the keycodes are given back once no text
// has been typed for a while.
TEST_F(Input, BoundCharactersReachAClientThatReadsItsKeysLate) {
  const std::string text = "Zoë ✓ €5 日本 end";
  recorder.hold(true);
  ASSERT_EQ(exec("text", text), "ok");
  recorder.hold(false);
  wait_until([&] { return KeyRecorder::typed(recorder.wait_for(0)).ends_with("end"); });
  EXPECT_EQ(KeyRecorder::typed(recorder.wait_for(0)), text);
  wait_until([] { return !keymap_has(XK_ediaeresis) && !keymap_has(0xaf3 /* checkmark */); });
}

TEST_F(Input, TextWithCharactersMissingFromTheKeymap) {
  const std::string text = "Hi, Zoë! ✓ Ωμέγα €5 日本\tend";
  ASSERT_EQ(exec("text", text), "ok");
  // The keys come in order: once the last word is there, all of the text is.
  wait_until([&] { return KeyRecorder::typed(recorder.wait_for(0)).ends_with("end"); });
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
  wait_until([&] { return KeyRecorder::typed(recorder.wait_for(0)).find("Abc Déf") != std::string::npos; });
}

TEST_F(Input, MediaAndBrightnessKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"play", "XF86AudioPlay"},
      {"next", "XF86AudioNext"},
      {"prev", "XF86AudioPrev"},
      {"mute", "XF86AudioMute"},
      {"volume_up", "XF86AudioRaiseVolume"},
      {"volume_down", "XF86AudioLowerVolume"},
      {"brightness_up", "XF86MonBrightnessUp"},
      {"brightness_down", "XF86MonBrightnessDown"},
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
  // The X server hands the window its key events in order: a key pressed after the failures comes
  // after anything they pressed.
  ASSERT_EQ(exec("media", "play"), "ok");
  EXPECT_EQ(KeyRecorder::describe(recorder.wait_for(2)), "down XF86AudioPlay, up XF86AudioPlay");
}

void type_keys(const std::string& keys) { ASSERT_EQ(std::system(("xdotool key " + keys).c_str()), 0); }

std::vector<std::string> payloads(const testing_support::FakeApp& app) {
  std::vector<std::string> out;
  for (auto& [name, payload] : app.events()) {
    EXPECT_EQ(name, "hotkey-system-capture");
    out.push_back(payload);
  }
  return out;
}

// The key-down events only: xdotool's order of releases is its own.
std::string presses(std::vector<KeyRecorder::Event> events) {
  std::erase_if(events, [](const KeyRecorder::Event& e) { return !e.press; });
  return KeyRecorder::describe(events);
}

TEST_F(Input, RecordingTakesEveryKeyFromTheFocusedWindowUntilItStops) {
  actions::HotkeyRecordingState state;
  auto& capture = platform::x11_key_capture();
  recorder.clear();
  ASSERT_TRUE(actions::set_recording_hotkey(state, app, capture, true));
  EXPECT_TRUE(state.recording());
  // alt+Tab and super+e are the window manager's own bindings: while recording they are ours too.
  type_keys("ctrl+shift+k super+e F5 a alt+Tab Insert");
  wait_until([&] { return app.events().size() >= 5; });
  EXPECT_EQ(payloads(app),
            (std::vector<std::string>{"\"ctrl+shift+k\"", "\"cmd+e\"", "\"f5\"", "\"a\"", "\"alt+tab\""}));

  ASSERT_TRUE(actions::set_recording_hotkey(state, app, capture, false));
  EXPECT_FALSE(capture.running());
  // The focused window got no key event at all while recording: the first it sees is the one after.
  type_keys("x");
  EXPECT_EQ(KeyRecorder::describe(recorder.wait_for(2)), "down x, up x");
  recorder.clear();
  type_keys("ctrl+shift+k F5 a");
  EXPECT_EQ(presses(recorder.wait_for(10)), "down Control_L, down Shift_L, down k, down F5, down a");
  EXPECT_EQ(app.events().size(), 5u);

  // The page unloading ends recording the same way.
  ASSERT_TRUE(actions::set_recording_hotkey(state, app, capture, true));
  actions::stop_hotkey_recording(state, capture);
  EXPECT_FALSE(capture.running());
  EXPECT_FALSE(state.recording());
  recorder.clear();
  type_keys("b");
  EXPECT_EQ(KeyRecorder::describe(recorder.wait_for(2)), "down b, up b");
  // (Super+E is not typed again: it is the window manager's binding, which would act on it now.)
  EXPECT_EQ(app.events().size(), 5u);
}

TEST_F(Input, RecordingFailsWhileAnotherProgramHoldsTheKeyboard) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  ASSERT_EQ(XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(other, False);
  actions::HotkeyRecordingState state;
  auto& capture = platform::x11_key_capture();
  auto r = actions::set_recording_hotkey(state, app, capture, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "keyboard capture failed: the keyboard is grabbed by another program");
  EXPECT_FALSE(state.recording());  // closing the window is not refused for a capture that never ran
  EXPECT_FALSE(capture.running());

  XUngrabKeyboard(other, CurrentTime);
  XCloseDisplay(other);
  ASSERT_TRUE(actions::set_recording_hotkey(state, app, capture, true));
  EXPECT_TRUE(capture.running());
  ASSERT_TRUE(actions::set_recording_hotkey(state, app, capture, false));
  EXPECT_FALSE(capture.running());
}

}  // namespace
