/*
 * Does the typing and key pressing of the keyboard actions and turns the keyboard's error texts
 * into ExecErrors. Typing and pressing each open a session of their own for the one call, while
 * prepare_keyboard() opens none.
 */
#include "actions/keyboard_work.hpp"

namespace actions {

namespace {
ExecResult fail(ExecErrorKind kind, const std::string& text) { return exec_error(kind, text); }
}  // namespace

ExecResult prepare_keyboard(platform::Keyboard& keyboard, ExecErrorKind kind,
                            std::chrono::steady_clock::time_point pressed) {
  if (auto r = keyboard.prepare(pressed); !r) return fail(kind, r.error());
  return {};
}

ExecResult type_text_now(platform::Keyboard& keyboard, std::string_view value) {
  auto session = keyboard.open();
  if (!session) return fail(ExecErrorKind::TextInput, session.error());
  if (auto r = (*session)->type_text(value); !r) return fail(ExecErrorKind::TextInput, r.error());
  return {};
}

// For ctrl+shift+k the sequence is ctrl down, shift down, click k, shift up, ctrl up. The early
// returns leave keys held and rely on `session` being destroyed on the way out.
ExecResult press_keys_now(platform::Keyboard& keyboard, const Hotkey& keys, ExecErrorKind kind) {
  auto session = keyboard.open();
  if (!session) return fail(kind, session.error());
  auto& s = **session;
  for (platform::NamedKey m : keys.modifiers)
    if (auto r = s.press(m); !r) return fail(kind, r.error());
  if (auto r = s.click(keys.key); !r) return fail(kind, r.error());
  for (auto it = keys.modifiers.rbegin(); it != keys.modifiers.rend(); ++it)
    if (auto r = s.release(*it); !r) return fail(kind, r.error());
  return {};
}

}  // namespace actions
