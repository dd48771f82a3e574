// The JSON value that command arguments are decoded from (a view into the strict reader's parsed
// payload) and the decoding of argument types. Every type the reader can read — text, booleans,
// integers, lists, optionals and the records that specialise json::detail::Reader — works as is;
// failures are the reader's texts, e.g. "invalid type: null, expected a string".
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "json/decode.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace commands {

using ArgValue = json::Value;

// Parses a payload text with the strict reader; the error is the reader's text.
util::Result<json::Document> parse_arg_payload(std::string_view text);

inline bool arg_is_null(const ArgValue& v) { return v.is_null(); }

// A copy of any JSON value, for arguments taken as they are (free-form options, settings).
nlohmann::ordered_json to_owned_json(ArgValue v);

template <class T, class = void>
struct ArgCodec {
  static constexpr bool optional = false;
  static util::Result<T> decode(const ArgValue& v) {
    auto r = json::detail::Reader<T>::read(v, json::Source::argument);
    if (!r) return util::err<T>(r.error().text());
    return util::ok<T>(std::move(*r));
  }
};

template <class T>
struct ArgCodec<std::optional<T>> {
  static constexpr bool optional = true;
  static util::Result<std::optional<T>> decode(const ArgValue& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = ArgCodec<T>::decode(v);
    if (!r) return util::err<std::optional<T>>(r.error());
    return std::optional<T>(std::move(*r));
  }
};

template <>
struct ArgCodec<nlohmann::ordered_json> {
  static constexpr bool optional = false;
  static util::Result<nlohmann::ordered_json> decode(const ArgValue& v) { return util::ok(to_owned_json(v)); }
};

}  // namespace commands
