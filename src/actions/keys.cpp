/*
 * Turns the text of hotkeys and media keys into key values, and named keys back into text.
 * parse_hotkey cuts its text at plus signs, passes the parts before the last to parse_modifier,
 * and tries the last one as a key name, then a function key, then a single character. The tables
 * are searched with lowered text, while most errors quote the text as written. Nothing is kept
 * between calls.
 */
#include "actions/keys.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "util/utf8.hpp"

namespace actions {

using platform::NamedKey;

namespace {

struct Name {
  std::string_view name;
  NamedKey key;
};

// Entries must be in lower case, because lookup compares them exactly with lowered input. Several
// spellings may share a key: "win" and "cmd" both give Meta.
constexpr std::array kModifiers = {
    Name{"alt", NamedKey::Alt},      Name{"opt", NamedKey::Alt},         Name{"option", NamedKey::Alt},
    Name{"ctrl", NamedKey::Control}, Name{"control", NamedKey::Control}, Name{"shift", NamedKey::Shift},
    Name{"cmd", NamedKey::Meta},     Name{"command", NamedKey::Meta},    Name{"win", NamedKey::Meta},
    Name{"super", NamedKey::Meta},   Name{"meta", NamedKey::Meta},
};

constexpr std::array kKeys = {
    Name{"up", NamedKey::Up},
    Name{"down", NamedKey::Down},
    Name{"left", NamedKey::Left},
    Name{"right", NamedKey::Right},
    Name{"esc", NamedKey::Escape},
    Name{"escape", NamedKey::Escape},
    Name{"tab", NamedKey::Tab},
    Name{"del", NamedKey::Delete},
    Name{"delete", NamedKey::Delete},
    Name{"end", NamedKey::End},
    Name{"home", NamedKey::Home},
    Name{"pgup", NamedKey::PageUp},
    Name{"pageup", NamedKey::PageUp},
    Name{"pgdn", NamedKey::PageDown},
    Name{"pagedown", NamedKey::PageDown},
    Name{"space", NamedKey::Space},
    Name{"enter", NamedKey::Enter},
    Name{"return", NamedKey::Enter},
    Name{"backspace", NamedKey::Backspace},
};

// The brightness names are what the editor's brightness buttons store.
constexpr std::array kMedia = {
    Name{"play", NamedKey::MediaPlayPause},
    Name{"playpause", NamedKey::MediaPlayPause},
    Name{"play_pause", NamedKey::MediaPlayPause},
    Name{"next", NamedKey::MediaNext},
    Name{"nexttrack", NamedKey::MediaNext},
    Name{"prev", NamedKey::MediaPrevious},
    Name{"previous", NamedKey::MediaPrevious},
    Name{"prevtrack", NamedKey::MediaPrevious},
    Name{"mute", NamedKey::VolumeMute},
    Name{"volup", NamedKey::VolumeUp},
    Name{"volumeup", NamedKey::VolumeUp},
    Name{"volume_up", NamedKey::VolumeUp},
    Name{"voldown", NamedKey::VolumeDown},
    Name{"volumedown", NamedKey::VolumeDown},
    Name{"volume_down", NamedKey::VolumeDown},
    Name{"brightness_up", NamedKey::BrightnessUp},
    Name{"brightnessup", NamedKey::BrightnessUp},
    Name{"brightness_down", NamedKey::BrightnessDown},
    Name{"brightnessdown", NamedKey::BrightnessDown},
};

// Indexed by the function key's number minus one, so the order matters: 5 reads index 4, which is
// F5.
constexpr std::array kFunctionKeys = {NamedKey::F1, NamedKey::F2,  NamedKey::F3,  NamedKey::F4,
                                      NamedKey::F5, NamedKey::F6,  NamedKey::F7,  NamedKey::F8,
                                      NamedKey::F9, NamedKey::F10, NamedKey::F11, NamedKey::F12};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, which must outlive it; text made only of blanks gives an
// empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only. The bytes of longer UTF-8 characters lie outside A to Z, so they
// pass through intact.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <std::size_t N>
std::optional<NamedKey> lookup(const std::array<Name, N>& table, std::string_view name) {
  for (const Name& n : table)
    if (n.name == name) return n.key;
  return std::nullopt;
}

// The single Unicode scalar value `s` holds, or none.
std::optional<char32_t> single_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  util::Utf8Char c = util::next_utf8(s, 0);
  // A character shorter than the text means that more follows: "ab" decodes to a size of 1 out of
  // 2 and is refused.
  if (!c.valid || c.size != s.size()) return std::nullopt;
  return c.cp;
}

// "f" + a decimal number that fits 8 bits (one "+" allowed before the digits).
std::optional<unsigned> function_number(std::string_view lowered) {
  // The length test keeps digits[0] in range and leaves a lone "f" to single_char, which reads it
  // as the letter.
  if (lowered.size() < 2 || lowered[0] != 'f') return std::nullopt;
  std::string_view digits = lowered.substr(1);
  // from_chars accepts no plus sign itself, so one is dropped here; a second one makes the number
  // fail.
  if (digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // The type sets the limit: "f255" still reads as a number, but "f256" overflows and gives none.
  // In parse_hotkey the first is then "out of range" and the second an "unknown key".
  unsigned char n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Stopping early counts as failure, so "f5x" is not taken for F5.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

// Ignores case but does not trim: parse_hotkey passes parts already trimmed, and other callers
// must do the same. The error shows the lowered name.
util::Result<NamedKey> parse_modifier(std::string_view name) {
  std::string l = lower(name);
  if (auto k = lookup(kModifiers, l)) return *k;
  return fmt::format("unknown modifier: {}", l);
}

// " Ctrl + Shift+F5" becomes the parts "Ctrl", "Shift" and "F5", giving Control and Shift as
// modifiers and F5 as the key. Repeated modifiers are kept as often as they are written.
util::Result<Hotkey> parse_hotkey(std::string_view value) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = value.find('+', start);
    std::string_view part =
        trim(value.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    // Empty parts are dropped, so "ctrl++a" equals "ctrl+a" and a lone "+" ends as an empty
    // hotkey. The plus sign therefore cannot be named as a key.
    if (!part.empty()) parts.push_back(part);
    if (plus == std::string_view::npos) break;
    // After a trailing plus this equals the text's length, where substr still gives an empty view
    // instead of throwing.
    start = plus + 1;
  }
  if (parts.empty()) return fmt::format("empty hotkey: {}", value);
  // Space only fills the field; each path that returns a hotkey sets the key first.
  Hotkey out{{}, NamedKey::Space};
  // Stops before the last part, which must be the key: "ctrl" alone is looked up as a key and
  // fails.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = parse_modifier(parts[i]);
    if (!m) return m.error();
    out.modifiers.push_back(*m);
  }
  std::string_view written = parts.back();
  std::string l = lower(written);
  if (auto k = lookup(kKeys, l)) {
    out.key = *k;
  } else if (auto f = function_number(l)) {
    // Must come before the indexing below: 0 would wrap around and 13 would read past the twelve
    // entries.
    if (*f < 1 || *f > 12) return fmt::format("function key out of range: {}", written);
    out.key = kFunctionKeys[*f - 1];
  } else if (auto c = single_char(l)) {
    // Taken from the lowered text, so "A" and "a" give the same key; Shift has to be written as a
    // modifier.
    out.key = *c;
  } else {
    return fmt::format("unknown key: {}", written);
  }
  return out;
}

util::Result<Hotkey> parse_media_key(std::string_view value) {
  // Trimming and lowering serve the search alone; the error below repeats the value untouched.
  if (auto k = lookup(kMedia, lower(trim(value)))) return Hotkey{{}, *k};
  return fmt::format("unknown media key: {}", value);
}

// The enumerator's number is the index, so this list must follow the order of NamedKey exactly; a
// key added there needs its name at the same position here. Where the parsers accept several
// spellings, one is given, such as "pageup" and not "pgup".
std::string_view key_name(NamedKey key) {
  static constexpr std::array<std::string_view, 38> kNames = {"up",
                                                              "down",
                                                              "left",
                                                              "right",
                                                              "escape",
                                                              "tab",
                                                              "delete",
                                                              "end",
                                                              "home",
                                                              "pageup",
                                                              "pagedown",
                                                              "space",
                                                              "enter",
                                                              "backspace",
                                                              "f1",
                                                              "f2",
                                                              "f3",
                                                              "f4",
                                                              "f5",
                                                              "f6",
                                                              "f7",
                                                              "f8",
                                                              "f9",
                                                              "f10",
                                                              "f11",
                                                              "f12",
                                                              "ctrl",
                                                              "alt",
                                                              "shift",
                                                              "cmd",
                                                              "play",
                                                              "next",
                                                              "prev",
                                                              "mute",
                                                              "volume_up",
                                                              "volume_down",
                                                              "brightness_up",
                                                              "brightness_down"};
  return kNames[static_cast<std::size_t>(key)];
}

}  // namespace actions
