/*
 * Checks the keyboard in both directions: hotkey, media and text values become key events, and
 * captured keys become hotkey text. Press tests run a Rig and compare the fake keyboard's log, in
 * which the order of entries also shows when the keyboard was prepared and the session opened. One
 * test joins the two directions by parsing each recorded text back and comparing key and
 * modifiers. The recording tests drive set_recording_hotkey with a fake capture whose callbacks
 * the test calls itself, then look at the recording state and the events sent to the page.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "actions/hotkey_capture.hpp"
#include "fakes.hpp"

using namespace actions_test;
using platform::NamedKey;

namespace {

// Leaves out the prepare, open and close entries, so a table row lists key events only. An empty
// result means that no key was touched.
std::string joined(const std::vector<std::string>& log) {
  std::string out;
  for (const auto& e : log) {
    if (e == "open" || e == "close" || e == "prepare") continue;
    if (!out.empty()) out += ", ";
    out += e;
  }
  return out;
}

struct Case {
  const char* type;
  const char* value;
  const char* result;  // "ok" or the error text
  const char* keys;    // the key events, in order
};

TEST(KeyboardActions, PressesAndFailuresByValue) {
  // Modifiers go down in the order written and come up in reverse after the key. Parts are trimmed
  // and empty ones dropped, so "ctrl+" leaves ctrl as the key, which fails, and a value of only
  // plus signs is empty. Each part before the last must be a modifier, hence "f+5" fails on "f".
  // Aliases are not merged: command, win, super and meta press cmd four times. Errors quote a
  // modifier in lower case but a key as typed. Media names are trimmed and matched in any case;
  // text is typed unchanged.
  const Case cases[] = {
      {"hotkey", "ctrl+shift+s", "ok", "down ctrl, down shift, down s, up s, up shift, up ctrl"},
      {"hotkey", "Cmd+Space", "ok", "down cmd, down space, up space, up cmd"},
      {"hotkey", "Ctrl + Alt + Delete", "ok", "down ctrl, down alt, down delete, up delete, up alt, up ctrl"},
      {"hotkey", "ctrl+A", "ok", "down ctrl, down a, up a, up ctrl"},
      {"hotkey", "f+5", "hotkey: unknown modifier: f", ""},
      {"hotkey", "F12", "ok", "down f12, up f12"},
      {"hotkey", "option+command+win+super+meta+control+esc", "ok",
       "down alt, down cmd, down cmd, down cmd, down cmd, down ctrl, down escape, up escape, up ctrl, up cmd, up cmd, "
       "up cmd, up cmd, up alt"},
      {"hotkey", "pgup", "ok", "down pageup, up pageup"},
      {"hotkey", "return", "ok", "down enter, up enter"},
      {"hotkey", "f", "ok", "down f, up f"},
      {"hotkey", "é", "ok", "down U+233, up U+233"},
      {"hotkey", "ctrl+", "hotkey: unknown key: ctrl", ""},
      {"hotkey", " + +  + ", "hotkey: empty hotkey:  + +  + ", ""},
      {"hotkey", "", "hotkey: empty hotkey: ", ""},
      {"hotkey", "shift+F13", "hotkey: function key out of range: F13", ""},
      {"hotkey", "f0", "hotkey: function key out of range: f0", ""},
      {"hotkey", "f256", "hotkey: unknown key: f256", ""},
      {"hotkey", "Fn+a", "hotkey: unknown modifier: fn", ""},
      {"hotkey", "ctrl+Foo", "hotkey: unknown key: Foo", ""},
      {"media", " Play_Pause ", "ok", "down play, up play"},
      {"media", "NEXTTRACK", "ok", "down next, up next"},
      {"media", "previous", "ok", "down prev, up prev"},
      {"media", "mute", "ok", "down mute, up mute"},
      {"media", "volume_up", "ok", "down volume_up, up volume_up"},
      {"media", "voldown", "ok", "down volume_down, up volume_down"},
      {"media", "brightness_up", "ok", "down brightness_up, up brightness_up"},
      {"media", "brightness_down", "ok", "down brightness_down, up brightness_down"},
      {"media", "stop", "media: unknown media key: stop", ""},
      {"media", " Stop ", "media: unknown media key:  Stop ", ""},
      {"text", "", "ok", "type "},
      {"text", "  héllo wörld ✓ ", "ok", "type   héllo wörld ✓ "},
  };
  for (const Case& c : cases) {
    // A new Rig for each row keeps its log free of the keys of earlier rows.
    Rig rig;
    EXPECT_EQ(rig.exec(c.type, c.value), c.result) << c.type << " " << c.value;
    EXPECT_EQ(joined(rig.keyboard.log), c.keys) << c.type << " " << c.value;
  }
}

TEST(KeyboardActions, SimulatorFailuresReleaseHeldKeys) {
  Rig rig;
  // Ctrl and shift are already down when s fails. The "(released)" entries come from the session's
  // destructor, so the action needs no release of its own on this path, but it must let the
  // session end.
  rig.keyboard.fail_on = "down s";
  EXPECT_EQ(rig.exec("hotkey", "ctrl+shift+s"), "hotkey: simulated failure");
  EXPECT_EQ(joined(rig.keyboard.log), "down ctrl, down shift, up shift (released), up ctrl (released)");
  Rig media;
  media.keyboard.fail_on = "down play";
  EXPECT_EQ(media.exec("media", "play"), "media: simulated failure");

  Rig closed;
  // Without a session each action still reports under its own prefix, and for the text action that
  // is "text input", not its type name.
  closed.keyboard.fail_open = true;
  EXPECT_EQ(closed.exec("text", "x"), "text input: no display");
  EXPECT_EQ(closed.exec("media", "play"), "media: no display");
  EXPECT_EQ(closed.exec("hotkey", "a"), "hotkey: no display");
}

// A keyboard that must ask the user first is asked before any session opens; its refusal is the
// press's failure, in the form of the action's kind, and nothing is opened or pressed.
TEST(KeyboardActions, AKeyboardIsPreparedBeforeItsSessionAndARefusalPressesNothing) {
  for (auto [type, value, want] :
       {std::tuple{"hotkey", "ctrl+a", "hotkey: refused"}, std::tuple{"media", "play", "media: refused"},
        std::tuple{"text", "hi", "text input: refused"}}) {
    Rig granted;
    EXPECT_EQ(granted.exec(type, value), "ok") << type;
    // Guards the two indexed reads below.
    ASSERT_GE(granted.keyboard.log.size(), 2u) << type;
    EXPECT_EQ(granted.keyboard.log[0], "prepare") << type;
    EXPECT_EQ(granted.keyboard.log[1], "open") << type;

    Rig refused;
    refused.keyboard.refuse = "refused";
    EXPECT_EQ(refused.exec(type, value), want);
    // The whole log is compared: a single "prepare" means that no open followed the refusal.
    EXPECT_EQ(refused.keyboard.log, std::vector<std::string>{"prepare"}) << type;
  }
}

// Every combination the shortcut recorder can send must be a value the hotkey action presses as
// the same key with the same modifiers.
TEST(KeyboardActions, RecordedCombinationsArePressable) {
  std::vector<platform::Key> keys;
  // Walks the enum by number, so it relies on BrightnessDown being the last named key and on the
  // values having no gaps. A key added after it would not be tried.
  for (int k = 0; k <= static_cast<int>(NamedKey::BrightnessDown); ++k) keys.push_back(static_cast<NamedKey>(k));
  // 0x21 to 0x7e are the printable ASCII characters apart from the space.
  for (char32_t c = 0x21; c < 0x7f; ++c) keys.push_back(c);
  int recorded = 0;
  for (const platform::Key& key : keys)
    for (int mods = 0; mods < 16; ++mods) {
      // The bits of mods stand for ctrl, alt, shift and cmd, from the lowest up: 5 is 0101, so
      // ctrl and shift. 0 to 15 covers all 16 sets.
      platform::CapturedKey ck{key, (mods & 1) != 0, (mods & 2) != 0, (mods & 4) != 0, (mods & 8) != 0};
      auto text = actions::capture_combination(ck);
      // No text means the recorder has nothing to send for this key, so there is nothing to parse
      // and it is not counted.
      if (!text) continue;
      ++recorded;
      auto parsed = actions::parse_hotkey(*text);
      ASSERT_TRUE(parsed) << *text << ": " << parsed.error();
      EXPECT_EQ(describe(parsed->key), describe(key)) << *text;
      // Built in the order the recorder writes modifiers, ctrl, alt, shift, cmd, because the
      // vectors are compared element by element.
      std::vector<NamedKey> want;
      if (ck.ctrl) want.push_back(NamedKey::Control);
      if (ck.alt) want.push_back(NamedKey::Alt);
      if (ck.shift) want.push_back(NamedKey::Shift);
      if (ck.cmd) want.push_back(NamedKey::Meta);
      EXPECT_EQ(parsed->modifiers, want) << *text;
    }
  // (14 + 12 + 10 + 26 + 11) * 16 = 73 * 16 = 1168. The count keeps the loop from passing because
  // most keys were skipped. Both cases of each letter are tried above, but only 26 letters may be
  // recorded.
  EXPECT_EQ(recorded, (14 + 12 + 10 + 26 + 11) * 16);  // every named, function, digit, letter and sign key
}

TEST(KeyboardActions, CaptureTexts) {
  using CK = platform::CapturedKey;
  EXPECT_EQ(actions::capture_combination(CK{char32_t('k'), true, false, true, false}), "ctrl+shift+k");
  EXPECT_EQ(actions::capture_combination(CK{NamedKey::F5, true, true, true, true}), "ctrl+alt+shift+cmd+f5");
  EXPECT_EQ(actions::capture_combination(CK{char32_t('e'), false, false, false, true}), "cmd+e");
  EXPECT_EQ(actions::capture_combination(CK{char32_t('a')}), "a");
  EXPECT_EQ(actions::capture_combination(CK{char32_t('\\')}), "\\");
  // A sign outside the accepted set, a media key and a modifier on its own have no text, so the
  // recorder offers nothing a press could not use.
  EXPECT_EQ(actions::capture_combination(CK{char32_t('!')}), std::nullopt);
  EXPECT_EQ(actions::capture_combination(CK{NamedKey::MediaNext}), std::nullopt);
  EXPECT_EQ(actions::capture_combination(CK{NamedKey::Shift}), std::nullopt);
}

// Stands in for the system's key capture. The stored callback doubles as the running flag: start
// sets it, stop clears it, and a failing start never stores it.
class FakeCapture : public platform::KeyCapture {
 public:
  std::string fail;
  std::function<void(const platform::CapturedKey&)> on_key;
  platform::CaptureNotices notices;
  int starts = 0, stops = 0;
  util::Result<void> start(std::function<void(const platform::CapturedKey&)> f, platform::CaptureNotices n) override {
    // Kept before the failure check, so a failed start leaves its notices here too, but no key
    // callback.
    notices = std::move(n);
    ++starts;
    if (!fail.empty()) return fail;
    on_key = std::move(f);
    return {};
  }
  void stop() override {
    ++stops;
    on_key = nullptr;
  }
  bool running() const override { return static_cast<bool>(on_key); }
};

TEST(HotkeyRecording, StartEmitStopAndFailure) {
  using Events = std::vector<std::pair<std::string, std::string>>;
  testing_support::FakeApp app;
  actions::HotkeyRecordingState state;
  FakeCapture cap;
  ASSERT_TRUE(actions::set_recording_hotkey(state, app, cap, true));
  EXPECT_TRUE(state.recording());
  cap.on_key(platform::CapturedKey{char32_t('k'), true, false, true, false});
  cap.on_key(platform::CapturedKey{NamedKey::VolumeUp});  // no name: nothing sent
  // The payload is JSON, so the combination arrives as a quoted string.
  EXPECT_EQ(app.events(), (Events{{"hotkey-system-capture", "\"ctrl+shift+k\""}}));
  EXPECT_TRUE(actions::set_recording_hotkey(state, app, cap, false));
  EXPECT_FALSE(state.recording());
  EXPECT_FALSE(cap.running());

  cap.fail = "cannot open X display \":9\"";
  auto r = actions::set_recording_hotkey(state, app, cap, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "keyboard capture failed: cannot open X display \":9\"");
  EXPECT_FALSE(state.recording());  // close requests are not refused for a capture that never ran

  // The same state must be able to start again after a failure.
  cap.fail.clear();
  ASSERT_TRUE(actions::set_recording_hotkey(state, app, cap, true));
  // The second way to stop: it takes no app and returns no result to check, yet must leave the
  // state and the capture as the first way does.
  actions::stop_hotkey_recording(state, cap);
  EXPECT_FALSE(state.recording());
  EXPECT_FALSE(cap.running());
}

// A desktop that asks the user first, then takes the keyboard back: the page is told both, and
// window closing is no longer refused once the desktop has ended the capture.
TEST(HotkeyRecording, AskingAndLostAreTold) {
  testing_support::FakeApp app;
  actions::HotkeyRecordingState state;
  FakeCapture cap;
  ASSERT_TRUE(actions::set_recording_hotkey(state, app, cap, true));
  // Calling an empty std::function throws, so both are checked before use.
  ASSERT_TRUE(cap.notices.asking && cap.notices.lost);
  cap.notices.asking();
  cap.notices.lost("shortcuts restored");
  // Nothing asked for a stop here; the lost notice alone has to clear the flag.
  EXPECT_FALSE(state.recording());
  std::vector<std::string> told;
  for (const auto& [name, payload] : app.events())
    if (name == "hotkey-capture-state") told.push_back(payload);
  // The page gets only the word "lost"; the reason passed to the notice is not in the payload.
  EXPECT_EQ(told, (std::vector<std::string>{"\"asking\"", "\"lost\""}));
}

}  // namespace
