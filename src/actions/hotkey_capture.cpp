/*
 * Turns captured key-downs into shortcut texts for the page and keeps the recording flag in step
 * with the capture. set_recording_hotkey() raises the flag and starts the capture, whose callbacks
 * emit the events; a failed start or a lost capture lowers the flag again. The callbacks hold
 * references to the app handle and the state, so both must outlive the capture.
 */
#include "actions/hotkey_capture.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

#include "actions/keys.hpp"
#include "base/log.hpp"

namespace actions {

using platform::NamedKey;

namespace {

bool capturable(NamedKey k) {
  switch (k) {
    case NamedKey::Backspace:
    case NamedKey::Tab:
    case NamedKey::Enter:
    case NamedKey::Escape:
    case NamedKey::Space:
    case NamedKey::PageUp:
    case NamedKey::PageDown:
    case NamedKey::End:
    case NamedKey::Home:
    case NamedKey::Left:
    case NamedKey::Up:
    case NamedKey::Right:
    case NamedKey::Down:
    case NamedKey::Delete:
      return true;
    default:
      // The range test needs F1 to F12 to stand next to each other in NamedKey.
      return k >= NamedKey::F1 && k <= NamedKey::F12;
  }
}

// Takes unshifted ASCII characters only: 'a' passes, while 'A' and '+' do not. '+' is also the
// separator in the combination text.
bool capturable(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         std::u32string_view(U";=,-./`[\\]'").find(c) != std::u32string_view::npos;
}

}  // namespace

std::optional<std::string> capture_combination(const platform::CapturedKey& key) {
  std::string name;
  if (const auto* n = std::get_if<NamedKey>(&key.key)) {
    if (!capturable(*n)) return std::nullopt;
    name = key_name(*n);
  } else {
    char32_t c = std::get<char32_t>(key.key);
    if (!capturable(c)) return std::nullopt;
    // The cast loses nothing, because capturable() lets only ASCII through.
    name = static_cast<char>(c);
  }
  std::string out;
  // The fixed order gives one text per combination: shift and ctrl held with k always yield
  // "ctrl+shift+k", and k alone yields "k".
  for (auto [held, word] : {std::pair{key.ctrl, "ctrl"}, {key.alt, "alt"}, {key.shift, "shift"}, {key.cmd, "cmd"}})
    if (held) (out += word) += '+';
  return out + name;
}

namespace {
void tell_capture_state(platform::AppHandle& app, std::string_view state) {
  app.emit("hotkey-capture-state", nlohmann::json(state).dump());
}
}  // namespace

util::Result<void> set_recording_hotkey(HotkeyRecordingState& state, platform::AppHandle& app,
                                        platform::KeyCapture& capture, bool active) {
  // Raised before the capture starts, so that a loss reported during the start is not overwritten
  // afterwards.
  state.set(active);
  if (!active) {
    capture.stop();
    return {};
  }
  platform::CaptureNotices notices;
  notices.asking = [&app] { tell_capture_state(app, "asking"); };
  notices.lost = [&app, &state](const std::string& why) {
    state.set(false);
    vlog::warn(vlog::kRoot, "keyboard capture ended by the desktop", {vlog::field("error", why)});
    tell_capture_state(app, "lost");
  };
  auto started = capture.start(
      [&app](const platform::CapturedKey& key) {
        if (auto text = capture_combination(key)) app.emit("hotkey-system-capture", nlohmann::json(*text).dump());
      },
      std::move(notices));
  if (!started) {
    // Without a capture nothing is recording: window closing must not stay refused.
    state.set(false);
    vlog::warn(vlog::kRoot, "keyboard capture failed", {vlog::field("error", started.error())});
    return "keyboard capture failed: " + started.error();
  }
  return {};
}

void stop_hotkey_recording(HotkeyRecordingState& state, platform::KeyCapture& capture) {
  state.set(false);
  capture.stop();
}

}  // namespace actions
