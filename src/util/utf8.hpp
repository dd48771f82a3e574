// UTF-8 encoding and lenient decoding shared by the JSON reader, typed text and page scanning.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace util {

void append_utf8(std::string& out, char32_t cp);

// Decodes UTF-8; each byte that does not start a well-formed sequence becomes U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view s);

}  // namespace util
