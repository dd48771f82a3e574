// Text helpers of the plug-in and file services: lossy UTF-8 and Unicode case mapping of whole texts.
#pragma once
#include <string>
#include <string_view>

namespace util::text {

// Every byte that does not start a well-formed sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Per-character simple case mapping (lossy UTF-8 first).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

}  // namespace util::text
