// The main-thread work of the keyboard kinds, separate from dispatch so tests and plug-in typing can
// call it directly on a session of their choice.
#pragma once
#include <string_view>

#include "actions/exec_error.hpp"
#include "actions/keys.hpp"
#include "platform/keyboard.hpp"

namespace actions {

ExecResult type_text_now(platform::Keyboard& keyboard, std::string_view value);
ExecResult press_media_now(platform::Keyboard& keyboard, platform::NamedKey key);
// Presses the modifiers in order, clicks the key, releases the modifiers in reverse order. On a
// failure the session is dropped, which releases whatever it still holds.
ExecResult press_hotkey_now(platform::Keyboard& keyboard, const Hotkey& hotkey);

}  // namespace actions
