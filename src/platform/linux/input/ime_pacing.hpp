// Pacing of simulated keys through an input method that holds keys but not modifier state: GNOME
// Shell hands every key to IBus and lets the window have it only once IBus has answered, while a
// modifier's change reaches the window at once. Typing waits only before a modifier changes.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/linux/input/input_method.hpp"

namespace platform::linux_impl {

class ImePacing {
 public:
  virtual ~ImePacing() = default;
  // Before a press's first key: the input method its keys go through, asked anew for each press, and
  // whether it is the first press since the keyboard dialog was answered.
  virtual void press_starts(const InputMethod& ime, bool after_dialog) = 0;
  // A key other than a modifier went to the compositor (its evdev code; pressed or released).
  virtual void key_sent(std::uint32_t code, bool pressed) = 0;
  // Returns once a modifier may change: the keys sent before it have reached the window.
  virtual void before_modifier_change() = 0;
  // A paste's Shift+Insert goes next: its modifier changes also wait the clock's time, since
  // Chromium took a Shift released on IBus's answer alone for a plain Insert and pasted nothing.
  virtual void paste_stroke() = 0;
};

// Waits for IBus's answers where they can be watched, else for a time that grows with how long the
// input method and the Shell take to answer. One for the process's keyboard (IBus's answers are
// watched once for the process): a press's first modifier waits for the last keys of the press before it.
std::unique_ptr<ImePacing> ime_pacing();

}  // namespace platform::linux_impl
