// Shared state objects of the actions that the framework registers at set-up and hands to
// commands by type.
#pragma once
#include <mutex>

#include "platform/key_capture.hpp"

namespace actions {

// Whether the web UI is recording a shortcut. While set, window close requests are refused and turned
// into `hotkey-system-capture` "cmd+w".
class HotkeyRecordingState {
 public:
  bool recording() const {
    std::lock_guard l(m_);
    return recording_;
  }
  void set(bool on) {
    std::lock_guard l(m_);
    recording_ = on;
  }

 private:
  mutable std::mutex m_;
  bool recording_ = false;
};

// The key capture the shortcut recorder runs. Set-up registers one; it must outlive it.
struct HotkeyCapture {
  platform::KeyCapture& capture;
};

}  // namespace actions
