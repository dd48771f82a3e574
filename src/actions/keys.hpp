// The vocabularies of the keyboard actions: hotkey parsing (modifiers, keys, function keys) and media
// key names, with their error texts. Parsing happens before any key goes down.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/keyboard.hpp"
#include "util/result.hpp"

namespace actions {

struct Hotkey {
  std::vector<platform::NamedKey> modifiers;  // in the order written
  platform::Key key;
};

// Errors (detail only, without the "hotkey: " prefix): "empty hotkey: {}", "unknown modifier: {}",
// "function key out of range: {}", "unknown key: {}".
util::Result<Hotkey> parse_hotkey(std::string_view value);
util::Result<platform::NamedKey> parse_modifier(std::string_view name);
// A media key, as a hotkey without modifiers. Error: "unknown media key: {value as given}".
util::Result<Hotkey> parse_media_key(std::string_view value);

// The hotkey name of a named key ("pageup", "f5", "ctrl"...), as the key capture writes it.
std::string_view key_name(platform::NamedKey key);

}  // namespace actions
