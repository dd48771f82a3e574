// Compact JSON output: no whitespace, members in the order written, strings with the standard
// escapes (quote, backslash, \b \f \n \r \t, other control characters as \u00xx), floating-point
// numbers in their shortest round-trip form ("390.0", "1e21", "1.5e-7"), non-finite ones as null.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& boolean(bool b);
  Writer& null();
  Writer& number(std::int64_t n);
  Writer& number(std::uint64_t n);
  Writer& number(std::int32_t n) { return number(static_cast<std::int64_t>(n)); }
  Writer& number(std::uint32_t n) { return number(static_cast<std::uint64_t>(n)); }
  Writer& number(double d);
  // Already-encoded JSON text, written as one value.
  Writer& raw(std::string_view json_text);

  // key(k) then the value; the optional forms write nothing when the value is absent.
  template <class V>
  Writer& member(std::string_view k, const V& v) {
    key(k);
    return value(v);
  }
  template <class V>
  Writer& member(std::string_view k, const std::optional<V>& v) {
    if (v) member(k, *v);
    return *this;
  }

  Writer& value(std::string_view s) { return string(s); }
  Writer& value(const std::string& s) { return string(s); }
  Writer& value(const char* s) { return string(s); }
  Writer& value(bool b) { return boolean(b); }
  Writer& value(std::int32_t n) { return number(n); }
  Writer& value(std::uint32_t n) { return number(n); }
  Writer& value(std::int64_t n) { return number(n); }
  Writer& value(std::uint64_t n) { return number(n); }
  Writer& value(double d) { return number(d); }

 private:
  void separate();
  std::string& out_;
  bool need_comma_ = false;
};

// The JSON text of a string value, quotes included.
std::string quote(std::string_view s);
// A finite number as JSON writes it: shortest round-trip digits, "390.0", "1e21", "1.5e-7".
std::string format_double(double d);
// The JSON array of numbers 0..255 of `bytes` ("[104,105]"), written in one pass.
std::string byte_array(std::string_view bytes);
// A number as failure texts show it: shortest round-trip digits in plain positional form with a
// decimal point ("390.0", "1000000000000000000000.0", "0.00000015").
std::string display_double(double d);

}  // namespace json
