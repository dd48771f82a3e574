// Keys typed through GNOME Shell's IBus are settled only once IBus has answered the Shell's call
// about each of them: told apart by key code, press or release, and the caller a reply goes to,
// whichever of our send and the Shell's call is learnt first, with the user's own keys among ours.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <string>
#include <vector>

#include "platform/linux/input/key_answers.hpp"

namespace {

using platform::linux_impl::KeyAnswers;

constexpr bool kDown = true, kUp = false;
const char* const kShell = ":1.2";

struct Step {
  enum Kind { Sent, Asked, Answered, NoFocus } kind;
  std::uint32_t code = 0;
  bool pressed = true;
  std::uint32_t serial = 0;
  const char* caller = kShell;
};

Step sent(std::uint32_t code, bool pressed) { return {Step::Sent, code, pressed}; }
Step asked(std::uint32_t code, bool pressed, std::uint32_t serial, const char* caller = kShell) {
  return {Step::Asked, code, pressed, serial, caller};
}
Step answered(std::uint32_t serial, const char* caller = kShell) { return {Step::Answered, 0, true, serial, caller}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
  bool settled;
};

const std::vector<Case> kCases = {
    {"nothing sent", {}, true},
    {"asked and answered", {sent(KEY_A, kDown), asked(KEY_A, kDown, 7), answered(7)}, true},
    {"asked, not yet answered", {sent(KEY_A, kDown), asked(KEY_A, kDown, 7)}, false},
    {"sent, not yet asked", {sent(KEY_A, kDown)}, false},
    {"the Shell asked before the send returned", {asked(KEY_A, kDown, 7), sent(KEY_A, kDown)}, false},
    {"asked and answered before the send returned", {asked(KEY_A, kDown, 7), answered(7), sent(KEY_A, kDown)}, true},
    {"asked before the send returned, answered after", {asked(KEY_A, kDown, 7), sent(KEY_A, kDown), answered(7)}, true},
    {"the release still with IBus",
     {sent(KEY_A, kDown), sent(KEY_A, kUp), asked(KEY_A, kDown, 7), answered(7), asked(KEY_A, kUp, 8)},
     false},
    {"press and release answered",
     {sent(KEY_A, kDown), sent(KEY_A, kUp), asked(KEY_A, kDown, 7), asked(KEY_A, kUp, 8), answered(7), answered(8)},
     true},
    {"a release is not the press", {sent(KEY_A, kUp), asked(KEY_A, kDown, 7), answered(7)}, false},
    {"the user's own key answered", {sent(KEY_A, kDown), asked(KEY_B, kDown, 7), answered(7)}, false},
    {"the user's key before ours",
     {asked(KEY_B, kDown, 6), sent(KEY_A, kDown), asked(KEY_A, kDown, 7), answered(7)},
     true},
    {"a reply to another caller with the same serial",
     {sent(KEY_A, kDown), asked(KEY_A, kDown, 7), answered(7, ":1.9")},
     false},
    {"a key the Shell did not ask about before one it did",
     {sent(KEY_A, kDown), sent(KEY_B, kDown), asked(KEY_B, kDown, 7), answered(7)},
     true},
    {"keys that will not be asked about", {sent(KEY_A, kDown), {Step::NoFocus}}, true},
    {"no focus leaves a key with IBus waited for",
     {sent(KEY_A, kDown), asked(KEY_A, kDown, 7), sent(KEY_B, kDown), {Step::NoFocus}},
     false},
};

TEST(KeyAnswers, SettledOnlyWhenEveryKeySentIsAnswered) {
  for (const Case& c : kCases) {
    KeyAnswers answers;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::Sent:
          answers.sent(s.code, s.pressed);
          break;
        case Step::Asked:
          answers.asked({s.code, s.pressed, s.caller, s.serial});
          break;
        case Step::Answered:
          answers.answered(s.caller, s.serial);
          break;
        case Step::NoFocus:
          answers.drop_pending();
          break;
      }
    }
    EXPECT_EQ(answers.settled(), c.settled) << c.name;
  }
}

TEST(KeyAnswers, ForgetsTheUsersKeysAfterAWhile) {
  KeyAnswers answers;
  answers.asked({KEY_A, kDown, kShell, 1});
  for (std::uint32_t i = 0; i < 200; ++i) answers.asked({KEY_B, kDown, kShell, 100 + i});
  // The old call about A is gone: our A is waited for until the Shell asks about it.
  answers.sent(KEY_A, kDown);
  EXPECT_FALSE(answers.settled());
  answers.asked({KEY_A, kDown, kShell, 400});
  answers.answered(kShell, 400);
  EXPECT_TRUE(answers.settled());
}

}  // namespace
