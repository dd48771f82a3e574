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

// Each case is a list of steps that the test replays in order on one thread, so the place of a
// step in the list stands for when a send, a call or a reply is learnt. The small builders make
// the steps, and a step's kind decides which KeyAnswers method the loop calls and which fields
// reach it. The verdict is compared once, after the last step.
constexpr bool kDown = true, kUp = false;
const char* const kShell = ":1.2";

// The builders fill the fields by position, so their order here matters. A kind that needs no key
// or serial, such as NoFocus, leaves the defaults, which the loop does not read.
struct Step {
  enum Kind { Sent, Asked, Answered, NoFocus, PressStarts } kind;
  std::uint32_t code = 0;
  bool pressed = true;
  std::uint32_t serial = 0;
  const char* caller = kShell;
};

Step sent(std::uint32_t code, bool pressed) { return {Step::Sent, code, pressed}; }
Step asked(std::uint32_t code, bool pressed, std::uint32_t serial, const char* caller = kShell) {
  return {Step::Asked, code, pressed, serial, caller};
}
// The 0 and true only fill places: a reply names no key, so caller and serial alone must lead back
// to the call.
Step answered(std::uint32_t serial, const char* caller = kShell) { return {Step::Answered, 0, true, serial, caller}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
  bool settled;
};

// Keys are matched in the order sent. With A and B sent, a call about B answered as 7 settles
// both, since A was passed over. A call about A learnt before B's call cannot count for an A sent
// later, so that case stays unsettled.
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
    {"the same key asked about before the press started",
     {asked(KEY_A, kDown, 6), answered(6), {Step::PressStarts}, sent(KEY_A, kDown)},
     false},
    {"the same key asked about before our key before it went out",
     {sent(KEY_B, kDown), asked(KEY_A, kDown, 6), answered(6), asked(KEY_B, kDown, 7), answered(7), sent(KEY_C, kDown),
      asked(KEY_C, kDown, 8), answered(8), sent(KEY_A, kDown)},
     false},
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
    // A new object for each case, as most cases reuse serial 7 and KEY_A.
    KeyAnswers answers;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::Sent:
          answers.sent(s.code, s.pressed);
          break;
        case Step::Asked:
          // Caller comes before serial here, the reverse of their order in Step.
          answers.asked({s.code, s.pressed, s.caller, s.serial});
          break;
        case Step::Answered:
          answers.answered(s.caller, s.serial);
          break;
        case Step::NoFocus:
          // Only keys not yet asked about are dropped: in the last case B goes, but A still waits
          // for the reply to 7.
          answers.drop_pending();
          break;
        case Step::PressStarts:
          answers.press_starts();
          break;
      }
    }
    EXPECT_EQ(answers.settled(), c.settled) << c.name;
  }
}

}  // namespace
