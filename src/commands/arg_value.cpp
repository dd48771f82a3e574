#include "commands/arg_value.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace commands {

util::Result<ArgValue> parse_arg_payload(std::string_view text) {
  try {
    return arg_ok(ArgValue::parse(text));
  } catch (const std::exception& e) {
    return util::Result<ArgValue>(boost::system::in_place_error, std::string(e.what()));
  }
}

namespace {

std::string float_text(double d) {
  // Shortest text that reads back as the same number, with a decimal point.
  std::string s = fmt::format("{}", d);
  if (std::isfinite(d) && s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

template <class T>
util::Result<T> err(std::string text) {
  return util::Result<T>(boost::system::in_place_error, std::move(text));
}

template <class I>
util::Result<I> integer(const ArgValue& v, std::string_view wanted) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return err<I>(invalid_value(v, wanted));
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (i < 0) return err<I>(invalid_value(v, wanted));
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<I>::max()) return err<I>(invalid_value(v, wanted));
    } else {
      if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max()) return err<I>(invalid_value(v, wanted));
    }
    return static_cast<I>(i);
  }
  return err<I>(invalid_type(v, wanted));
}

}  // namespace

std::string describe_found(const ArgValue& v) {
  switch (v.type()) {
    case ArgValue::value_t::null: return "null";
    case ArgValue::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case ArgValue::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case ArgValue::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case ArgValue::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case ArgValue::value_t::string: return "string " + v.dump();
    case ArgValue::value_t::array: return "sequence";
    case ArgValue::value_t::object: return "map";
    default: return "unknown";
  }
}

std::string invalid_type(const ArgValue& v, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", describe_found(v), wanted);
}
std::string invalid_value(const ArgValue& v, std::string_view wanted) {
  return fmt::format("invalid value: {}, expected {}", describe_found(v), wanted);
}

util::Result<std::string> ArgCodec<std::string>::decode(const ArgValue& v) {
  if (!v.is_string()) return err<std::string>(invalid_type(v, "a string"));
  return arg_ok(v.get<std::string>());
}
util::Result<bool> ArgCodec<bool>::decode(const ArgValue& v) {
  if (!v.is_boolean()) return err<bool>(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
util::Result<std::uint32_t> ArgCodec<std::uint32_t>::decode(const ArgValue& v) { return integer<std::uint32_t>(v, "u32"); }
util::Result<std::int32_t> ArgCodec<std::int32_t>::decode(const ArgValue& v) { return integer<std::int32_t>(v, "i32"); }
util::Result<std::int64_t> ArgCodec<std::int64_t>::decode(const ArgValue& v) { return integer<std::int64_t>(v, "i64"); }
util::Result<std::uint64_t> ArgCodec<std::uint64_t>::decode(const ArgValue& v) { return integer<std::uint64_t>(v, "u64"); }
util::Result<double> ArgCodec<double>::decode(const ArgValue& v) {
  if (!v.is_number()) return err<double>(invalid_type(v, "f64"));
  return v.get<double>();
}

}  // namespace commands
