/*
 * Turns parsed JSON values into C++ scalars and string lists, and builds the failure texts for
 * values that do not fit. A reader checks the value's kind before it calls an accessor, so a
 * mismatch becomes an Error instead of a read of the wrong stored form. The integer readers share
 * one template, which tells a wrong kind from a number outside the target's range.
 */
#include "json/decode.hpp"

#include <fmt/format.h>

#include <limits>

namespace json {

Error invalid_type(Value found, std::string_view wanted) {
  return Error::plain(fmt::format("invalid type: {}, expected {}", found.describe(), wanted));
}
Error invalid_value(Value found, std::string_view wanted) {
  return Error::plain(fmt::format("invalid value: {}, expected {}", found.describe(), wanted));
}
Error invalid_length(std::size_t n, std::string_view wanted) {
  return Error::plain(fmt::format("invalid length {}, expected {}", n, wanted));
}
Error missing_field(std::string_view name) { return Error::plain(fmt::format("missing field `{}`", name)); }
Error duplicate_field(std::string_view name) { return Error::plain(fmt::format("duplicate field `{}`", name)); }

Error unknown_variant(std::string_view found, std::span<const std::string_view> expected) {
  std::string list;
  if (expected.empty()) {
    list = "there are no variants";
  } else if (expected.size() == 1) {
    list = fmt::format("expected `{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "expected one of ";
    for (std::size_t k = 0; k < expected.size(); ++k) {
      if (k) list += ", ";
      fmt::format_to(std::back_inserter(list), "`{}`", expected[k]);
    }
  }
  return Error::plain(fmt::format("unknown variant `{}`, {}", found, list));
}

namespace detail {
Error too_few(std::size_t got, std::string_view expecting, std::size_t fields) {
  return invalid_length(got, fmt::format("{} with {} element{}", expecting, fields, fields == 1 ? "" : "s"));
}
// Only the message form names the expected count; `fields` goes unused for an argument.
Error too_many(std::size_t got, std::size_t fields, Source src) {
  if (src == Source::argument) return invalid_length(got, "fewer elements in array");
  return invalid_length(got, fmt::format("{} element{} in sequence", fields, fields == 1 ? "" : "s"));
}
}  // namespace detail

Result<std::string> read_string(Value v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::string(v.as_string());
}

Result<bool> read_bool(Value v) {
  if (v.kind() != Kind::boolean) return invalid_type(v, "a boolean");
  return v.as_bool();
}

namespace {
template <class I>
Result<I> read_integer(Value v, std::string_view wanted) {
  if (v.kind() == Kind::unsigned_integer) {
    std::uint64_t u = v.as_unsigned();
    // The limit is widened to 64 bits so the comparison loses nothing: 70000 read as u16 exceeds
    // 65535 and gives "invalid value: integer `70000`, expected u16".
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return invalid_value(v, wanted);
    return static_cast<I>(u);
  }
  if (v.kind() == Kind::signed_integer) {
    std::int64_t i = v.as_signed();
    if constexpr (std::is_unsigned_v<I>) {
      // The parser stores an integer as signed only when it is below zero, so no unsigned target
      // can hold it. The same fact is why the signed branch checks just the lower limit.
      return invalid_value(v, wanted);
    } else {
      if (i < std::numeric_limits<I>::min()) return invalid_value(v, wanted);
      return static_cast<I>(i);
    }
  }
  return invalid_type(v, wanted);
}
}  // namespace

Result<std::int32_t> read_i32(Value v) { return read_integer<std::int32_t>(v, "i32"); }
Result<std::uint32_t> read_u32(Value v) { return read_integer<std::uint32_t>(v, "u32"); }
Result<std::uint16_t> read_u16(Value v) { return read_integer<std::uint16_t>(v, "u16"); }
Result<std::int64_t> read_i64(Value v) { return read_integer<std::int64_t>(v, "i64"); }
Result<std::uint64_t> read_u64(Value v) { return read_integer<std::uint64_t>(v, "u64"); }

Result<double> read_f64(Value v) {
  // Integers are accepted too and converted to double, so magnitudes above 2^53 may be rounded.
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.as_double();
}

Result<std::vector<std::string>> read_string_list(Value v) {
  return read_list<std::string>(v, [](Value x) { return read_string(x); });
}

}  // namespace json
