// The input method service (IBus) the desktop runs for this display. Simulated keys pass through
// it like the user's own: an engine that composes (Hangul, Anthy, Mozc) turns typed letters into
// others or keeps them uncommitted, and GNOME Shell holds each key until IBus has answered.
#pragma once
#include <chrono>
#include <string>

namespace platform::linux_impl {

struct InputMethod {
  bool running = false;                               // an IBus daemon answers for this display
  std::string engine;                                 // its current engine ("hangul", "xkb:us::eng"), empty when none
  std::chrono::steady_clock::duration answer_time{};  // how long the daemon took to say so

  // An engine that composes typed keys, rather than a plain keyboard layout.
  bool composes() const { return !engine.empty() && engine.rfind("xkb:", 0) != 0; }
};

// Asked anew at each call (a user switches engines at will); not running where there is no IBus.
InputMethod input_method();

}  // namespace platform::linux_impl
