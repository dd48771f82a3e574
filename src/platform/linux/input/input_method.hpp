// The input method framework the session runs for this display (IBus, fcitx5, uim, or another the
// session names). Simulated keys pass through it like the user's own: an engine that composes
// (Hangul, Anthy, Mozc) turns typed letters into others or keeps them uncommitted, and GNOME Shell
// holds each key until IBus has answered.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::linux_impl {

enum class ImFramework : std::uint8_t { Absent, IBus, Fcitx5, Uim, Other };

// Whether keys typed now would be composed.
enum class Composing : std::uint8_t { No, Yes, Unknown };

// A composition left open in the focused window: none (or none known), one the engine commits before
// a key it does not compose, as it does when the focus moves (Hangul), or one it keeps and takes the
// next keys into (Anthy, Mozc).
enum class OpenComposition : std::uint8_t { No, Commits, Kept };

struct InputMethod {
  ImFramework framework = ImFramework::Absent;
  bool running = false;  // a framework answers (or is named) for this display
  std::string engine;    // its current engine or input method ("hangul", "xkb:us::eng"), empty when unknown
  Composing composing = Composing::No;
  std::chrono::steady_clock::duration answer_time{};  // how long the framework took to say so
  std::string named;  // a framework only the session's variables tell of: the name they give ("kinput2")
  OpenComposition open_composition = OpenComposition::No;  // known under IBus only

  // Keys may not arrive as sent: an engine that composes, or one whose state cannot be read.
  bool composes() const { return composing != Composing::No; }
  // Names it in messages: the input method "hangul", the input method of fcitx5, uim.
  std::string describe() const;
};

// Asked anew at each call (a user switches engines at will).
InputMethod input_method();

// Starts watching, where IBus runs, what the focused window composes, so that the first press knows it.
void watch_input_method();

// Keeps the framework out of the focused window's keys while it lives, and gives the window its
// mode back when destroyed. Only where the framework can be told so (fcitx5).
class ImPause {
 public:
  virtual ~ImPause() = default;
};
std::unique_ptr<ImPause> pause_input_method(const InputMethod& ime);

}  // namespace platform::linux_impl
