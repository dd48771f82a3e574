// The main-thread work of the keyboard kinds, separate from dispatch so tests and plug-in typing can
// call it directly on a session of their choice.
#pragma once
#include <string_view>

#include "actions/exec_error.hpp"
#include "actions/keys.hpp"
#include "platform/keyboard.hpp"

namespace actions {

// Readies the keyboard for a press made at `pressed` (the desktop may ask the user first); off the
// main thread. A failure is of `kind`.
ExecResult prepare_keyboard(platform::Keyboard& keyboard, ExecErrorKind kind,
                            std::chrono::steady_clock::time_point pressed);
ExecResult type_text_now(platform::Keyboard& keyboard, std::string_view value);
// Presses the modifiers in order, clicks the key, releases the modifiers in reverse order; a failure
// is of `kind`. On a failure the session is dropped, which releases whatever it still holds.
ExecResult press_keys_now(platform::Keyboard& keyboard, const Hotkey& keys, ExecErrorKind kind);

}  // namespace actions
