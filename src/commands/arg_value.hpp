// The JSON value that command arguments are decoded from, and the decoders of the plain argument
// types (text, booleans, integers, lists, optionals). Type mismatches are described the way the
// JSON reader describes them: "invalid type: null, expected a string".
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace commands {

// A parsed argument payload.
using ArgValue = nlohmann::json;

// Parses a payload text; the error is the reader's message.
util::Result<ArgValue> parse_arg_payload(std::string_view text);

// Unambiguous Result builders (a text value and a text error look alike to Result's constructors).
template <class T>
util::Result<T> arg_ok(T v) {
  return util::Result<T>(boost::system::in_place_value, std::move(v));
}
template <class T>
util::Result<T> arg_err(std::string reason) {
  return util::Result<T>(boost::system::in_place_error, std::move(reason));
}

inline bool arg_is_null(const ArgValue& v) { return v.is_null(); }

// What was found, as mismatch texts name it: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe_found(const ArgValue& v);
// "invalid type: {found}, expected {wanted}"
std::string invalid_type(const ArgValue& v, std::string_view wanted);
// "invalid value: {found}, expected {wanted}"
std::string invalid_value(const ArgValue& v, std::string_view wanted);

template <class T, class = void>
struct ArgCodec;

template <>
struct ArgCodec<std::string> {
  static constexpr bool optional = false;
  static util::Result<std::string> decode(const ArgValue& v);
};
template <>
struct ArgCodec<bool> {
  static constexpr bool optional = false;
  static util::Result<bool> decode(const ArgValue& v);
};
template <>
struct ArgCodec<std::uint32_t> {
  static constexpr bool optional = false;
  static util::Result<std::uint32_t> decode(const ArgValue& v);
};
template <>
struct ArgCodec<std::int32_t> {
  static constexpr bool optional = false;
  static util::Result<std::int32_t> decode(const ArgValue& v);
};
template <>
struct ArgCodec<std::int64_t> {
  static constexpr bool optional = false;
  static util::Result<std::int64_t> decode(const ArgValue& v);
};
template <>
struct ArgCodec<std::uint64_t> {
  static constexpr bool optional = false;
  static util::Result<std::uint64_t> decode(const ArgValue& v);
};
template <>
struct ArgCodec<double> {
  static constexpr bool optional = false;
  static util::Result<double> decode(const ArgValue& v);
};
// Any JSON value, taken as it is.
template <>
struct ArgCodec<ArgValue> {
  static constexpr bool optional = false;
  static util::Result<ArgValue> decode(const ArgValue& v) { return arg_ok(v); }
};

template <class T>
struct ArgCodec<std::optional<T>> {
  static constexpr bool optional = true;
  static util::Result<std::optional<T>> decode(const ArgValue& v) {
    if (arg_is_null(v)) return std::optional<T>{};
    auto r = ArgCodec<T>::decode(v);
    if (!r) return util::Result<std::optional<T>>(boost::system::in_place_error, r.error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct ArgCodec<std::vector<T>> {
  static constexpr bool optional = false;
  static util::Result<std::vector<T>> decode(const ArgValue& v) {
    if (!v.is_array()) return util::Result<std::vector<T>>(boost::system::in_place_error, invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = ArgCodec<T>::decode(item);
      if (!r) return util::Result<std::vector<T>>(boost::system::in_place_error, r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

}  // namespace commands
