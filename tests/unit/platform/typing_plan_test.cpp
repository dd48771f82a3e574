// How a text is typed on the layouts XKB compiles from the system's data and on an X server that
// binds any keysym, with each state an input method can be in: keys where every character has one
// and the input method passes them on (or is paused), else runs pasted with Tab and line breaks
// pressed between them; and the session over a key sender that records what it is told to do.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/input/key_sender.hpp"
#include "platform/linux/input/typing_plan.hpp"

namespace {

using platform::NamedKey;
using platform::linux_impl::Composing;
using platform::linux_impl::ImFramework;
using platform::linux_impl::InputMethod;
using platform::linux_impl::KeyLayout;
using platform::linux_impl::OpenComposition;
using platform::linux_impl::PasteRun;
using platform::linux_impl::plan_typing;
using platform::linux_impl::Stroke;
using platform::linux_impl::TypeKeys;
using platform::linux_impl::TypingPlan;

const InputMethod kNone{};
const InputMethod kPlainXkb{ImFramework::IBus, true, "xkb:us::eng", Composing::No, {}, ""};
const InputMethod kHangul{ImFramework::IBus, true, "hangul", Composing::Yes, {}, ""};
const InputMethod kUnknown{ImFramework::Fcitx5, true, "", Composing::Unknown, {}, ""};
const InputMethod kFcitxHangul{ImFramework::Fcitx5, true, "hangul", Composing::Yes, {}, ""};
// A syllable left uncommitted, which Hangul commits before a key it does not compose; Anthy's "か",
// which it keeps and takes the paste's keys into.
const InputMethod kHangulOpen{ImFramework::IBus, true, "hangul", Composing::Yes, {}, "", OpenComposition::Commits};
const InputMethod kAnthyOpen{ImFramework::IBus, true, "anthy", Composing::Yes, {}, "", OpenComposition::Kept};
const char* const kAnthyOpenFails =
    "fail: the input method \"anthy\" has a composition open in the focused window: finish it first; nothing was "
    "typed";

// A keyboard: the layout's keys in the group `active`, or, without a layout, any keysym (X11 binds
// one to a spare keycode).
struct Board {
  const char* name;
  std::optional<KeyLayout> layout;
  std::optional<std::uint32_t> active;

  bool can_type(std::uint32_t keysym) const { return !layout || layout->stroke_for(keysym, active).has_value(); }
};

Board board(const char* layouts, std::optional<std::uint32_t> active = 0) {
  if (std::string(layouts) == "any") return {layouts, std::nullopt, std::nullopt};
  auto l = KeyLayout::from_names(layouts);
  EXPECT_TRUE(l) << layouts;
  return {layouts, l ? std::optional(*l) : std::nullopt, active};
}

std::string describe(const util::Result<TypingPlan>& plan) {
  if (!plan) return "fail: " + plan.error();
  std::string out = plan->hold_input_method ? "[paused] " : "";
  for (std::size_t i = 0; i < plan->steps.size(); ++i) {
    if (i) out += " | ";
    if (const auto* k = std::get_if<TypeKeys>(&plan->steps[i])) {
      out += "keys";
      for (std::uint32_t s : k->keysyms) {
        char name[64];
        xkb_keysym_get_name(s, name, sizeof name);
        out += std::string(" ") + name;
      }
    } else {
      out += "paste «" + std::get<PasteRun>(plan->steps[i]).text + "»";
    }
  }
  return out;
}

struct PlanCase {
  const char* text;
  const char* board;
  std::optional<std::uint32_t> active;
  const InputMethod* ime;
  bool pausable;
  const char* want;
};

const char* const kHelloKeys = "keys h e l l o space 1 2 3";
const char* const kGruesseKeys = "keys G r udiaeresis ssharp e space EuroSign";
const char* const kJapaneseKeys = "keys U65E5 U672C U8A9E";
const char* const kLinesKeys = "keys o n e Tab t w o Return t h r e e";
const char* const kLinesPasted = "paste «one» | keys Tab | paste «two» | keys Return | paste «three»";

const std::vector<PlanCase> kPlans = {
    {"hello 123", "us", 0, &kNone, false, kHelloKeys},
    {"hello 123", "fr", 0, &kNone, false, kHelloKeys},  // digits are shifted there, but there
    {"hello 123", "any", {}, &kPlainXkb, false, kHelloKeys},
    // No engine composes digits, but a composing one is never guessed at: the paste is exact.
    {"hello 123", "us", 0, &kHangul, false, "paste «hello 123»"},
    {"hello 123", "us", 0, &kUnknown, false, "paste «hello 123»"},
    {"hello 123", "us", 0, &kFcitxHangul, true, "[paused] keys h e l l o space 1 2 3"},
    {"Grüße €", "de", 0, &kNone, false, kGruesseKeys},
    {"Grüße €", "de,us", 0, &kNone, false, kGruesseKeys},
    {"Grüße €", "de,us", 1, &kNone, false, "paste «Grüße €»"},  // the English layout is typed in
    {"Grüße €", "us", 0, &kNone, false, "paste «Grüße €»"},
    {"Grüße €", "fr", 0, &kNone, false, "paste «Grüße €»"},
    {"Grüße €", "any", {}, &kNone, false, kGruesseKeys},
    {"Grüße €", "any", {}, &kFcitxHangul, true, "[paused] keys G r udiaeresis ssharp e space EuroSign"},
    {"Grüße €", "de", 0, &kHangul, false, "paste «Grüße €»"},
    {"日本語", "any", {}, &kNone, false, kJapaneseKeys},
    {"日本語", "any", {}, &kPlainXkb, false, kJapaneseKeys},
    {"日本語", "de", 0, &kNone, false, "paste «日本語»"},
    {"日本語", "any", {}, &kUnknown, false, "paste «日本語»"},
    {"日本語", "any", {}, &kFcitxHangul, true, "[paused] keys U65E5 U672C U8A9E"},
    {"日本語", "any", {}, &kFcitxHangul, false, "paste «日本語»"},  // a framework that cannot be paused
    // Paused or not, a layout without the characters pastes them, and then needs no pause.
    {"日本語", "us", 0, &kFcitxHangul, true, "paste «日本語»"},
    {"日本語\n", "fr", 0, &kNone, false, "paste «日本語» | keys Return"},
    // Tab and line breaks are keys whichever way the rest goes.
    {"one\ttwo\nthree", "us", 0, &kNone, false, kLinesKeys},
    {"one\ttwo\nthree", "any", {}, &kPlainXkb, false, kLinesKeys},
    {"one\ttwo\nthree", "us", 0, &kHangul, false, kLinesPasted},
    {"one\ttwo\nthree", "us", 0, &kUnknown, false, kLinesPasted},
    {"one\ttwo\nthree", "us", 0, &kFcitxHangul, true, "[paused] keys o n e Tab t w o Return t h r e e"},
    {"\tx\b", "any", {}, &kHangul, false, "keys Tab | paste «x» | keys BackSpace"},
    {"né\n\tb", "us", 0, &kNone, false, "paste «né» | keys Return Tab | paste «b»"},
    // CRLF is one line break, a lone CR one too.
    {"a\r\nb\rc\n", "us", 0, &kNone, false, "keys a Return b Return c Return"},
    {"a\r\n\r\nb", "us", 0, &kHangul, false, "paste «a» | keys Return Return | paste «b»"},
    // Other control characters type nothing, in a paste too.
    {"a\x07"
     "b\x7f",
     "us", 0, &kNone, false, "keys a b"},
    {"a\x07"
     "b\u0085",
     "us", 0, &kHangul, false, "paste «ab»"},
    {"\x07", "us", 0, &kHangul, false, ""},
    {"", "us", 0, &kNone, false, ""},
    {"", "any", {}, &kHangul, false, ""},
    {"", "any", {}, &kFcitxHangul, true, ""},
    // A composition the engine commits first is followed by the paste; one it keeps would swallow it.
    {"안녕", "us", 0, &kHangulOpen, false, "paste «안녕»"},
    {"hello 123", "us", 0, &kAnthyOpen, false, kAnthyOpenFails},
    {"日本語", "any", {}, &kAnthyOpen, false, kAnthyOpenFails},
    {"\n", "us", 0, &kAnthyOpen, false, kAnthyOpenFails},  // Return would commit it as it stands
    {"", "us", 0, &kAnthyOpen, false, ""},
};

TEST(TypingPlan, KeysOrRunsPastedBetweenTheEditingKeys) {
  for (const PlanCase& c : kPlans) {
    Board b = board(c.board, c.active);
    auto plan = plan_typing(
        c.text, [&](std::uint32_t s) { return b.can_type(s); }, *c.ime, c.pausable);
    EXPECT_EQ(describe(plan), c.want) << "\"" << c.text << "\" on " << c.board << " in "
                                      << (c.active ? std::to_string(*c.active) : "any") << " with " << c.ime->describe()
                                      << (c.pausable ? " (pausable)" : "");
  }
}

// The reason a text is pasted begins every error of its paste; where the keys that paste or those
// between the runs are missing, nothing is typed.
TEST(TypingPlan, APasteSaysWhyAndFailsBeforeAnyKeyWhereItCannotBePressed) {
  auto us = board("us");
  auto on_us = [&](std::uint32_t s) { return us.can_type(s); };
  auto reason = [](const util::Result<TypingPlan>& p) { return p ? p->paste_reason : "fail: " + p.error(); };
  EXPECT_EQ(reason(plan_typing("a日", on_us, kNone, false)),
            "\"日\" (U+65E5) cannot be typed: the keyboard layout has no key for it");
  EXPECT_EQ(reason(plan_typing("a", on_us, kHangul, false)), "the input method \"hangul\" would change the typed keys");
  EXPECT_EQ(reason(plan_typing("a", on_us, kUnknown, false)), "the input method of fcitx5 would change the typed keys");
  // Both ways barred: the input method is named.
  EXPECT_EQ(reason(plan_typing("日", on_us, kHangul, false)),
            "the input method \"hangul\" would change the typed keys");
  EXPECT_EQ(reason(plan_typing("ab", on_us, kNone, false)), "");

  auto lacking = [&](std::uint32_t missing) {
    return [&us, missing](std::uint32_t s) { return s != missing && us.can_type(s); };
  };
  EXPECT_EQ(describe(plan_typing("a", lacking(XKB_KEY_Insert), kHangul, false)),
            "fail: the input method \"hangul\" would change the typed keys; nothing was typed");
  EXPECT_EQ(describe(plan_typing("日", lacking(XKB_KEY_Shift_L), kNone, false)),
            "fail: \"日\" (U+65E5) cannot be typed: the keyboard layout has no key for it; nothing was typed");
  EXPECT_EQ(describe(plan_typing("a\nb", lacking(XKB_KEY_Return), kHangul, false)),
            "fail: the input method \"hangul\" would change the typed keys, and the keyboard has no key for U+000A "
            "either; nothing was typed");
  // Typed key by key, a text needs neither.
  EXPECT_EQ(describe(plan_typing("a", lacking(XKB_KEY_Insert), kNone, false)), "keys a");
}

// A sender on a layout that writes down what it is told: keys as "+CODE"/"-CODE" (evdev codes), a
// wait before a modifier as "~", pastes, and the input method's pause.
class RecordingSender final : public platform::linux_impl::KeySender {
 public:
  RecordingSender(std::vector<std::string>& log, KeyLayout layout, InputMethod ime, bool pausable)
      : log_(log), layout_(std::move(layout)), ime_(std::move(ime)), pausable_(pausable) {}

  bool can_type(std::uint32_t keysym) const override { return stroke_for(keysym).has_value(); }
  std::optional<Stroke> stroke_for(std::uint32_t keysym) const override { return layout_.stroke_for(keysym, 0); }
  util::Result<void> send(std::uint32_t code, bool pressed) override {
    log_.push_back((pressed ? "+" : "-") + std::to_string(code));
    return {};
  }
  void before_modifier_change() override { log_.push_back("~"); }
  const InputMethod& input_method() override { return ime_; }

  struct Pause final : platform::linux_impl::ImPause {
    explicit Pause(std::vector<std::string>& log) : log(log) { log.push_back("pause"); }
    ~Pause() override { log.push_back("resume"); }
    std::vector<std::string>& log;
  };
  std::unique_ptr<platform::linux_impl::ImPause> pause_input_method(const InputMethod&) override {
    if (!pausable_) return nullptr;
    return std::make_unique<Pause>(log_);
  }

  util::Result<void> paste(const std::string& text, const std::string& reason,
                           const std::function<util::Result<void>()>& press_paste) override {
    log_.push_back("paste «" + text + "»");
    if (text == "fail") return reason + ", and it cannot be pasted: no; nothing was typed";
    return press_paste();
  }

 private:
  std::vector<std::string>& log_;
  KeyLayout layout_;
  InputMethod ime_;
  bool pausable_;
};

std::string k(std::uint32_t code, bool pressed) { return (pressed ? "+" : "-") + std::to_string(code); }
std::string down(std::uint32_t code) { return k(code, true); }
std::string up(std::uint32_t code) { return k(code, false); }

class SenderSession : public testing::Test {
 protected:
  std::unique_ptr<platform::InputSession> open(const char* layout, const InputMethod& ime = kNone,
                                               bool pausable = false) {
    auto l = KeyLayout::from_names(layout);
    EXPECT_TRUE(l) << layout;
    return platform::linux_impl::sender_session(std::make_unique<RecordingSender>(log, *l, ime, pausable));
  }
  std::vector<std::string> log;
  using V = std::vector<std::string>;
  // Shift+Insert as a paste presses it.
  const V paste_keys = {"~", down(KEY_LEFTSHIFT), down(KEY_INSERT), up(KEY_INSERT), "~", up(KEY_LEFTSHIFT)};
};

TEST_F(SenderSession, LevelKeysGoDownInOrderAndUpInReverseAfterAWait) {
  auto s = open("de");
  ASSERT_TRUE(s->type_text("Z@"));
  EXPECT_EQ(log, (V{"~", down(KEY_LEFTSHIFT), down(KEY_Y), up(KEY_Y), "~", up(KEY_LEFTSHIFT), "~", down(KEY_RIGHTALT),
                    down(KEY_Q), up(KEY_Q), "~", up(KEY_RIGHTALT)}));
  log.clear();
  ASSERT_TRUE(s->press(U'@'));
  ASSERT_TRUE(s->release(U'@'));
  EXPECT_EQ(log, (V{"~", down(KEY_RIGHTALT), down(KEY_Q), up(KEY_Q), "~", up(KEY_RIGHTALT)}));
}

TEST_F(SenderSession, AModifierAlreadyHeldIsNeitherPressedAgainNorLetGo) {
  auto s = open("us");
  ASSERT_TRUE(s->press(NamedKey::Shift));
  ASSERT_TRUE(s->type_text("A"));
  ASSERT_TRUE(s->release(NamedKey::Shift));
  EXPECT_EQ(log, (V{"~", down(KEY_LEFTSHIFT), down(KEY_A), up(KEY_A), "~", up(KEY_LEFTSHIFT)}));
}

TEST_F(SenderSession, WhatIsStillHeldGoesUpInReverseWhenTheSessionEnds) {
  auto s = open("us");
  ASSERT_TRUE(s->press(NamedKey::Control));
  ASSERT_TRUE(s->press(U'a'));
  s.reset();
  EXPECT_EQ(log, (V{"~", down(KEY_LEFTCTRL), down(KEY_A), "~", up(KEY_A), "~", up(KEY_LEFTCTRL)}));
}

TEST_F(SenderSession, AComposingInputMethodGetsRunsPastedAndTheEditingKeysPressed) {
  auto s = open("us", kHangul);
  ASSERT_TRUE(s->type_text("안녕\nok"));
  V want = {"paste «안녕»"};
  want.insert(want.end(), paste_keys.begin(), paste_keys.end());
  want.insert(want.end(), {down(KEY_ENTER), up(KEY_ENTER), "paste «ok»"});
  want.insert(want.end(), paste_keys.begin(), paste_keys.end());
  EXPECT_EQ(log, want);
}

TEST_F(SenderSession, APausedInputMethodIsPausedForTheKeysAlone) {
  auto s = open("us", kFcitxHangul, true);
  ASSERT_TRUE(s->type_text("hi"));
  EXPECT_EQ(log, (V{"pause", down(KEY_H), up(KEY_H), down(KEY_I), up(KEY_I), "resume"}));
  log.clear();
  // Pasted anyway (the layout lacks a character): no pause.
  ASSERT_TRUE(s->type_text("é"));
  V want = {"paste «é»"};
  want.insert(want.end(), paste_keys.begin(), paste_keys.end());
  EXPECT_EQ(log, want);
}

TEST_F(SenderSession, AFailureSaysWhetherAnythingWasTyped) {
  auto s = open("us", kHangul);
  auto first = s->type_text("fail\nok");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(),
            "the input method \"hangul\" would change the typed keys, and it cannot be pasted: no; nothing was typed");
  EXPECT_EQ(log, (V{"paste «fail»"}));
  log.clear();
  auto later = s->type_text("ok\nfail");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(),
            "the input method \"hangul\" would change the typed keys, and it cannot be pasted: no; only the text "
            "before it was typed");
  // A key with no key on the layout fails before anything is sent.
  log.clear();
  auto none = open("us")->click(U'é');
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "\"é\" (U+00E9) has no key on the keyboard layout");
  EXPECT_EQ(log, V{});
}

}  // namespace
