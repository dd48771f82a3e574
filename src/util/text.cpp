/*
 * Maps the case of whole texts. to_lower and to_upper decode to code points, map each by itself
 * and encode again, while ascii_lower works on the bytes directly.
 */
#include "util/text.hpp"

#include <locale.h>
#include <wctype.h>

#include "util/utf8.hpp"

namespace util::text {

namespace {

// A UTF-8 character-type locale for towlower_l/towupper_l, made once; the C locale maps ASCII only.
locale_t utf8_locale() {
  // Made under the static's thread-safe initialisation and kept for the life of the process, so
  // callers must not free it.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

template <class F>
std::string map_chars(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  // One code point gives exactly one, but its encoded length may differ, so the reserve above is
  // only a first guess.
  for (char32_t c : util::decode_utf8(s)) util::append_utf8(out, f(c));
  return out;
}

}  // namespace

std::string to_lower(std::string_view s) {
  locale_t loc = utf8_locale();
  return map_chars(s, [loc](char32_t c) -> char32_t {
    // ASCII needs no locale call: 'A' is 65, and 65 + 32 is 97, 'a'.
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
  });
}

std::string to_upper(std::string_view s) {
  locale_t loc = utf8_locale();
  return map_chars(s, [loc](char32_t c) -> char32_t {
    if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
  });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace util::text
