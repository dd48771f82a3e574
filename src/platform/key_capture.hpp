// System-wide key capture for the shortcut recorder: while it runs it takes every key press, so no
// window (nor the desktop's own shortcuts) receives one. Modifier keys alone are never reported.
#pragma once
#include <functional>
#include <string>

#include "platform/keyboard.hpp"
#include "util/result.hpp"

namespace platform {

struct CapturedKey {
  Key key;  // named key, or the key's unshifted character (ASCII letters in small letters)
  bool ctrl = false, alt = false, shift = false, cmd = false;
};

// What a capture tells besides its keys, on any thread. A desktop may ask the user first (GNOME
// Shell's "Allow inhibiting shortcuts"): `asking` comes while start() waits for that answer.
struct CaptureNotices {
  std::function<void()> asking;
  std::function<void(const std::string& why)> lost;  // the desktop took the keyboard back while capturing
};

class KeyCapture {
 public:
  virtual ~KeyCapture() = default;
  // Takes the keyboard; returns once it has it or failed (another program holds it, no display, the
  // user refused, stop() was called meanwhile). `on_key` runs on the capture's own thread. Starting
  // while running changes nothing.
  virtual util::Result<void> start(std::function<void(const CapturedKey&)> on_key, CaptureNotices notices) = 0;
  // Gives the keyboard back and waits for the capture thread; harmless when idle.
  virtual void stop() = 0;
  virtual bool running() const = 0;
};

}  // namespace platform
