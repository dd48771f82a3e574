// The keyboard layouts GNOME is set to (org.gnome.desktop.input-sources) and which layout of the
// compositor's keymap the user types in: GNOME Shell builds the keymap from the input sources, three
// to a keymap with the UI language's layout added last, and locks the group of the current source.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/input/key_layout.hpp"
#include "util/result.hpp"

namespace platform::linux_impl {

struct InputSource {
  std::string type;  // "xkb" or "ibus"
  std::string id;    // "de", "de+nodeadkeys", or an input method engine
  bool operator==(const InputSource&) const = default;
};

struct InputSources {
  std::vector<InputSource> sources;
  std::vector<InputSource> recent;  // most recently used first
  std::string options;              // XKB options, comma-separated
};

// The desktop's settings; empty where GNOME's settings schema is not installed.
InputSources read_input_sources();

// The source the user types in: the most recently used one that is still a source, else the first.
std::optional<InputSource> current_source(const InputSources& s);

// The group of `keymap` the user types in: the only one, or the current source's place when the
// keymap's first layouts are the sources the Shell put in it. None when the keymap does not follow
// the settings (an input method's source, another compositor).
std::optional<std::uint32_t> active_layout(const KeyLayout& keymap, const InputSources& s);

// A keymap of the current source's layout alone (XKB's default layout without one), for a seat that
// has no keyboard to send the compositor's.
util::Result<KeyLayout> current_source_layout(const InputSources& s);

}  // namespace platform::linux_impl
