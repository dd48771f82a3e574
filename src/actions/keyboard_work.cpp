#include "actions/keyboard_work.hpp"

namespace actions {

namespace {
ExecResult fail(ExecErrorKind kind, const std::string& text) { return exec_error(kind, text); }
}  // namespace

ExecResult type_text_now(platform::Keyboard& keyboard, std::string_view value) {
  auto session = keyboard.open();
  if (!session) return fail(ExecErrorKind::TextInput, session.error());
  if (auto r = (*session)->type_text(value); !r) return fail(ExecErrorKind::TextInput, r.error());
  return {};
}

ExecResult press_media_now(platform::Keyboard& keyboard, platform::NamedKey key) {
  auto session = keyboard.open();
  if (!session) return fail(ExecErrorKind::Media, session.error());
  if (auto r = (*session)->click(key); !r) return fail(ExecErrorKind::Media, r.error());
  return {};
}

ExecResult press_hotkey_now(platform::Keyboard& keyboard, const Hotkey& hotkey) {
  auto session = keyboard.open();
  if (!session) return fail(ExecErrorKind::Hotkey, session.error());
  auto& s = **session;
  for (platform::NamedKey m : hotkey.modifiers)
    if (auto r = s.press(m); !r) return fail(ExecErrorKind::Hotkey, r.error());
  if (auto r = s.click(hotkey.key); !r) return fail(ExecErrorKind::Hotkey, r.error());
  for (auto it = hotkey.modifiers.rbegin(); it != hotkey.modifiers.rend(); ++it)
    if (auto r = s.release(*it); !r) return fail(ExecErrorKind::Hotkey, r.error());
  return {};
}

}  // namespace actions
