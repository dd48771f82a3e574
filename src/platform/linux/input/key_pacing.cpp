#include "platform/linux/input/key_pacing.hpp"

#include <algorithm>
#include <thread>

namespace platform::linux_impl {

namespace {

// A modifier changed sooner than this after a key would reach the window with that key. IBus
// answers the Shell within a few ms on a quiet machine, but the Shell's answer waits while it draws
// a frame or takes in the field's new text (over 100 ms behind a space, seen where it draws in
// software); an engine that composes (Anthy is Python) takes longer, most of all for the first key
// after the focus moved. On a loaded machine the wait grows with how long the daemon and the Shell's
// main loop took to answer us as the session opened: the Shell's question goes to the daemon and on
// to the engine, and its answer waits for that loop.
constexpr auto kInputMethodAnswer = std::chrono::milliseconds(150);
constexpr auto kComposingAnswer = std::chrono::milliseconds(200);
// The first keys after the dialog closed meet the focus coming back to the window, which IBus
// answers last of all. Without IBus too, keys sent before the compositor has given the focus back
// (late on a loaded machine) reach no window: the first press after the answer waits this long.
constexpr auto kAfterDialogAnswer = std::chrono::milliseconds(400);
constexpr int kAnswerHops = 4;
constexpr auto kLongestSettle = std::chrono::milliseconds(800);

}  // namespace

void KeyPacing::before_modifier_change(const InputMethod& ime, bool after_dialog) {
  if (!ime.running) return;
  const auto least = after_dialog ? kAfterDialogAnswer : ime.composes() ? kComposingAnswer : kInputMethodAnswer;
  const auto settle = std::clamp<std::chrono::steady_clock::duration>(
      kAnswerHops * ime.answer_time, least, std::max<std::chrono::steady_clock::duration>(least, kLongestSettle));
  auto now = std::chrono::steady_clock::now();
  if (last_key_ && now < *last_key_ + settle) std::this_thread::sleep_for(*last_key_ + settle - now);
  last_key_.reset();
}

void KeyPacing::key_sent(const InputMethod& ime) {
  if (ime.running) last_key_ = std::chrono::steady_clock::now();
}

void KeyPacing::after_dialog(std::chrono::steady_clock::time_point answered) {
  std::this_thread::sleep_until(answered + kAfterDialogAnswer);
}

}  // namespace platform::linux_impl
