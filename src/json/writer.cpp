/*
 * Builds compact JSON text by appending to a string the caller owns, with no tree in between. Each
 * value method first lets separate() place a pending comma, then appends its text and leaves
 * need_comma_ set; opening a container or writing a key clears it. That flag is the only state, so
 * nesting and key-before-value order are the caller's duty. Strings pass through append_quoted,
 * and both double formatters lay out the digits that shortest() extracts.
 */
#include "json/writer.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Copies unescaped stretches in one append: start marks the first byte not yet written, and each
// escape flushes up to itself and moves start past it. Bytes from 0x80 up pass unchanged, so UTF-8
// survives; the unsigned cast keeps them from comparing below 0x20 where char is signed.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, k - start);
    start = k + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

// Shortest round-trip digits of a finite, non-zero |d| and the decimal exponent of the first digit.
struct Digits {
  char buf[32];
  int len = 0;
  int exp10 = 0;
};

// Takes the scientific form apart: 390 prints as "3.9e+02", giving digits "39" and exp10 2.
Digits shortest(double d) {
  char tmp[64];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, std::fabs(d), std::chars_format::scientific);
  Digits out;
  const char* p = tmp;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') out.buf[out.len++] = *p;
  if (p < r.ptr) {
    ++p;
    bool neg = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    int e = 0;
    // from_chars rejects a leading plus, so the sign has been stepped over by hand.
    std::from_chars(p, r.ptr, e);
    out.exp10 = neg ? -e : e;
  }
  return out;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  std::string out;
  if (std::signbit(d)) out += '-';
  if (d == 0) return out + "0.0";
  Digits g = shortest(d);
  int length = g.len;
  int kk = g.exp10 + 1;  // 10^(kk-1) <= |d| < 10^kk
  int k = kk - length;   // exponent of the last digit
  std::string_view digits(g.buf, static_cast<std::size_t>(length));
  // Whole numbers below 10^16: 390 has length 2 and kk 3, so one zero is padded before ".0". 1e16
  // has kk 17 and falls through to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Never uses an exponent, so the result can run to hundreds of characters for extreme values. For
// 1.5e-7 point is -6, which puts six zeros between "0." and "15".
std::string display_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(d)) out += '-';
  if (d == 0) return out + "0.0";
  Digits g = shortest(d);
  std::string_view digits(g.buf, static_cast<std::size_t>(g.len));
  int point = g.exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= g.len) {
    out += digits;
    out.append(static_cast<std::size_t>(point - g.len), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

void Writer::separate() {
  if (need_comma_) out_ += ',';
}

Writer& Writer::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
  return *this;
}
Writer& Writer::end_object() {
  out_ += '}';
  // The closed container is itself a finished value, so whatever follows it needs a comma.
  need_comma_ = true;
  return *this;
}
Writer& Writer::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}
Writer& Writer::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}
Writer& Writer::key(std::string_view k) {
  separate();
  append_quoted(out_, k);
  out_ += ':';
  // The value comes straight after the colon, so its own separate() must add nothing.
  need_comma_ = false;
  return *this;
}
Writer& Writer::string(std::string_view s) {
  separate();
  append_quoted(out_, s);
  need_comma_ = true;
  return *this;
}
Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  need_comma_ = true;
  return *this;
}
Writer& Writer::null() {
  separate();
  out_ += "null";
  need_comma_ = true;
  return *this;
}
Writer& Writer::number(std::int64_t n) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  need_comma_ = true;
  return *this;
}
Writer& Writer::number(std::uint64_t n) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  need_comma_ = true;
  return *this;
}
Writer& Writer::number(double d) {
  separate();
  out_ += format_double(d);
  need_comma_ = true;
  return *this;
}
// The text is not checked: it must be one complete value, since an empty one would still leave a
// comma due.
Writer& Writer::raw(std::string_view json_text) {
  separate();
  out_ += json_text;
  need_comma_ = true;
  return *this;
}

std::string byte_array(std::string_view bytes) {
  // Each byte's digits and comma, four bytes per entry, laid out once.
  static const auto kDigits = [] {
    std::array<std::array<char, 4>, 256> t{};
    for (int b = 0; b < 256; ++b) {
      auto [end, ec] = std::to_chars(t[b].data(), t[b].data() + 3, b);
      *end = ',';
      (void)ec;
    }
    return t;
  }();
  // Worst case is three digits and a comma per byte, plus the brackets; this also leaves room for
  // the last entry's full four-byte copy.
  std::string out(bytes.size() * 4 + 2, '\0');
  char* w = out.data();
  *w++ = '[';
  for (unsigned char b : bytes) {
    const char* d = kDigits[b].data();
    const std::size_t n = b < 10 ? 2 : b < 100 ? 3 : 4;
    std::memcpy(w, d, 4);  // the spare bytes are overwritten by the next entry
    w += n;
  }
  // With no bytes, stepping back would overwrite the opening bracket.
  if (!bytes.empty()) --w;  // the last comma
  *w++ = ']';
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

}  // namespace json
