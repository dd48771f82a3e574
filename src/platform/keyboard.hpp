// Simulated keyboard input, as the keyboard actions and plug-in typing need it: type a text, press,
// release or click one key. A session is opened per job and releases every key it still holds when
// it is destroyed, so no key stays down after a failure.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.hpp"

namespace platform {

enum class NamedKey : std::uint8_t {
  Up,
  Down,
  Left,
  Right,
  Escape,
  Tab,
  Delete,
  End,
  Home,
  PageUp,
  PageDown,
  Space,
  Enter,
  Backspace,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  Control,
  Alt,
  Shift,
  Meta,  // Meta: the Super ("Windows") key
  MediaPlayPause,
  MediaNext,
  MediaPrevious,
  VolumeMute,
  VolumeUp,
  VolumeDown,
  BrightnessUp,
  BrightnessDown,
};

// A named key, or the key that produces one Unicode character.
using Key = std::variant<NamedKey, char32_t>;

class InputSession {
 public:
  virtual ~InputSession() = default;  // releases every key still held
  virtual util::Result<void> type_text(std::string_view utf8) = 0;
  virtual util::Result<void> press(const Key& key) = 0;
  virtual util::Result<void> release(const Key& key) = 0;
  virtual util::Result<void> click(const Key& key) = 0;
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Makes input possible where the desktop must first ask the user (a permission dialog): may wait
  // for the answer, so it is called off the main thread, before the job that opens a session. A
  // press made (at `pressed`) while a dialog was up takes that dialog's answer instead of asking again.
  virtual util::Result<void> prepare(std::chrono::steady_clock::time_point pressed) {
    (void)pressed;
    return {};
  }
  // A fresh session; fails when no input can be simulated (no display, no XTest).
  virtual util::Result<std::unique_ptr<InputSession>> open() = 0;
};

}  // namespace platform
