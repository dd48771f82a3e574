// Text helpers of the plug-in and file services: lossy UTF-8 and Unicode case mapping of whole texts.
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

}  // namespace util::text
