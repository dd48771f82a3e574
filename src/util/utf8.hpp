// The one UTF-8 decoder: strict (no overlongs, surrogates or code points above U+10FFFF), used by the
// JSON reader and by every place that checks, decodes or repairs text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace util {

void append_utf8(std::string& out, char32_t cp);

// Length of the well-formed sequence at p (lead byte >= 0x80) within avail bytes, or 0.
// Inline: the JSON reader calls it for every non-ASCII byte of a document.
inline std::size_t utf8_sequence(const std::uint8_t* p, std::size_t avail) {
  std::uint8_t c = p[0];
  std::size_t len;
  // The first continuation byte's range rules out overlongs (E0, F0), surrogates (ED) and > U+10FFFF (F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (avail < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  return len;
}

struct Utf8Char {
  char32_t cp;       // U+FFFD when the bytes are ill-formed
  std::size_t size;  // bytes taken: the sequence, or the maximal ill-formed subpart (at least 1)
  bool valid;
};

// Decodes the character at s[i] (i < s.size()). Ill-formed bytes are taken as WHATWG decoders do:
// a lead byte with the continuation bytes that could still follow it, as one replacement.
Utf8Char next_utf8(std::string_view s, std::size_t i);

std::vector<char32_t> decode_utf8(std::string_view s);
// Each maximal ill-formed subpart becomes U+FFFD.
std::string lossy_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

// Unicode White_Space, and a text without it at both ends.
bool is_white_space(char32_t c);
std::string_view trim_white_space(std::string_view s);

}  // namespace util
