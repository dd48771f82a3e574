/*
 * Encodes, decodes, checks and trims UTF-8. next_utf8 is the step that decoding, repairing and
 * trimming repeat: it takes at least one byte each time, so their loops end, and it flags
 * ill-formed input instead of failing. is_valid_utf8 needs no code points, so it asks
 * utf8_sequence directly and stops at the first bad sequence.
 */
#include "util/utf8.hpp"

namespace util {

// The caller must pass a valid code point, as the range is not checked here. U+20AC falls in the
// three-byte case and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

Utf8Char next_utf8(std::string_view s, std::size_t i) {
  auto p = reinterpret_cast<const std::uint8_t*>(s.data()) + i;
  std::size_t avail = s.size() - i;
  std::uint8_t c = p[0];
  if (c < 0x80) return {c, 1, true};
  if (std::size_t len = utf8_sequence(p, avail)) {
    // The mask drops the lead byte's length bits: for E2 82 AC, 0x7F >> 3 is 0x0F and leaves 2;
    // the loop then makes 0x82 and 0x20AC.
    char32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
    return {cp, len, true};
  }
  // Ill-formed: count the continuation bytes that were still acceptable after the lead byte.
  std::size_t need = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
  std::uint8_t lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  std::uint8_t hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  std::size_t size = 1;
  // E2 82 41 takes two bytes, as 41 is no continuation. ED A0 80 takes only ED, because hi is 9F
  // there; the narrowed range holds for the second byte alone.
  while (size <= need && size < avail && p[size] >= lo && p[size] <= hi) {
    ++size;
    lo = 0x80, hi = 0xBF;
  }
  return {0xFFFD, size, false};
}

std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char ch = next_utf8(s, i);
    out.push_back(ch.cp);
    i += ch.size;
  }
  return out;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char ch = next_utf8(s, i);
    if (ch.valid)
      out.append(s.substr(i, ch.size));
    else
      out += "\xEF\xBF\xBD";
    i += ch.size;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  auto p = reinterpret_cast<const std::uint8_t*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    if (p[i] < 0x80) {
      ++i;
    } else if (std::size_t len = utf8_sequence(p + i, s.size() - i)) {
      i += len;
    } else {
      return false;
    }
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  // begin at s.size() means no text found yet. " a b " ends with begin 1 and end 4; an all-white
  // text keeps begin above end and gives an empty view. Ill-formed bytes count as text. The result
  // points into s.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char ch = next_utf8(s, i);
    if (!ch.valid || !is_white_space(ch.cp)) {
      if (begin == s.size()) begin = i;
      end = i + ch.size;
    }
    i += ch.size;
  }
  return begin >= end ? std::string_view() : s.substr(begin, end - begin);
}

}  // namespace util
