/*
 * Turns payload text into a document and copies values out of it into ordered JSON trees that own
 * their data.
 */
#include "commands/arg_value.hpp"

namespace commands {

util::Result<json::Document> parse_arg_payload(std::string_view text) {
  auto r = json::parse(text);
  if (!r) return util::err<json::Document>(r.error().text());
  return util::ok(std::move(*r));
}

// Recurses into arrays and objects, so the copy is as deep as the value. Unsigned and signed
// integers keep separate cases: 18446744073709551615 would not fit a signed one.
nlohmann::ordered_json to_owned_json(ArgValue v) {
  switch (v.kind()) {
    case json::Kind::null:
      return nullptr;
    case json::Kind::boolean:
      return v.as_bool();
    case json::Kind::unsigned_integer:
      return v.as_unsigned();
    case json::Kind::signed_integer:
      return v.as_signed();
    case json::Kind::floating:
      return v.as_double();
    case json::Kind::string:
      return std::string(v.as_string());
    case json::Kind::array: {
      auto out = nlohmann::ordered_json::array();
      v.for_each_item([&](json::Value item) { out.push_back(to_owned_json(item)); });
      return out;
    }
    case json::Kind::object: {
      auto out = nlohmann::ordered_json::object();
      // A key visited twice keeps its first place and takes the last value.
      v.for_each_member([&](std::string_view key, json::Value item) { out[std::string(key)] = to_owned_json(item); });
      return out;
    }
  }
  return nullptr;
}

}  // namespace commands
