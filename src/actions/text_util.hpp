// Small text and XDG helpers shared by the desktop lookups.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.hpp"

namespace actions {

std::string ascii_lower(std::string_view s);
using util::append_utf8;

// Full Unicode lower-case form (invalid UTF-8 bytes become U+FFFD).
std::string unicode_lower(std::string_view s);
// $XDG_DATA_HOME (else ~/.local/share), then $XDG_DATA_DIRS (else /usr/local/share:/usr/share).
std::vector<std::string> xdg_data_dirs();
std::string home_dir();

}  // namespace actions
