// The shortcut recorder's system-wide key capture: while the UI records, every key-down of a
// non-modifier key becomes a combination text ("ctrl+shift+k") sent as `hotkey-system-capture`.
// The texts use the hotkey action's own names, so a recorded text can always be pressed.
#pragma once
#include <optional>
#include <string>

#include "actions/state.hpp"
#include "platform/app_handle.hpp"
#include "platform/key_capture.hpp"
#include "util/result.hpp"

namespace actions {

// The combination text of a captured key, or none for keys without a name (they send nothing).
std::optional<std::string> capture_combination(const platform::CapturedKey& key);

// Body of `set_recording_hotkey`: sets the flag and starts or stops the capture. It answers once the
// capture runs, or with the error (logged) when it cannot start, the flag cleared again. Besides,
// the page is told `hotkey-capture-state` "asking" while the desktop asks the user first, and
// "lost" when the desktop ends a running capture.
util::Result<void> set_recording_hotkey(HotkeyRecordingState& state, platform::AppHandle& app,
                                        platform::KeyCapture& capture, bool active);

// Ends recording: clears the flag and stops the capture. The shell calls it when the page unloads.
void stop_hotkey_recording(HotkeyRecordingState& state, platform::KeyCapture& capture);

}  // namespace actions
