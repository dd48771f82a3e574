// Text helpers: lossy UTF-8, and Unicode and ASCII case mapping of whole texts.
#pragma once
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace util::text {

using util::is_valid_utf8;
using util::lossy_utf8;
// Per-character simple case mapping (lossy UTF-8 first).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// A-Z to a-z, every other byte as it is.
std::string ascii_lower(std::string_view s);

}  // namespace util::text
