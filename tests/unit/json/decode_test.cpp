// Typed decoding: what each scalar reader takes, and how records read from objects and arrays.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "json/decode.hpp"

namespace {

// A failure text, or "ok".
template <class R>
std::string outcome(const std::string& text, R (*read)(json::Value)) {
  // Parse failures get a prefix so that a row with malformed text cannot be mistaken for a
  // decoding failure. doc stays in scope while read works on its root.
  auto doc = json::parse(text);
  if (!doc) return "parse: " + doc.error().text();
  auto r = read(doc->root());
  return r ? "ok" : r.error().text();
}

TEST(Decode, ScalarReadersNameWhatTheyWant) {
  // std::function gives the differently typed lambdas below one type, so each row can name its own
  // reader.
  struct Row {
    std::string text;
    std::function<std::string(const std::string&)> read;
    std::string expected;
  };
  // The readers return different result types. R is deduced from the function pointer, and each
  // lambda reduces the outcome to text.
  auto s = [](const std::string& t) { return outcome(t, &json::read_string); };
  auto b = [](const std::string& t) { return outcome(t, &json::read_bool); };
  auto u32 = [](const std::string& t) { return outcome(t, &json::read_u32); };
  auto i32 = [](const std::string& t) { return outcome(t, &json::read_i32); };
  auto i64 = [](const std::string& t) { return outcome(t, &json::read_i64); };
  auto u64 = [](const std::string& t) { return outcome(t, &json::read_u64); };
  auto f64 = [](const std::string& t) { return outcome(t, &json::read_f64); };
  auto list = [](const std::string& t) { return outcome(t, &json::read_string_list); };
  // "invalid value" means the right type but out of range, as 4294967296 for u32. "invalid type"
  // means another kind of value: 2.0 and 1e2 are floating point because of how they are written,
  // though whole, and -0 is too, so u64 refuses it. f64 also takes integers. A bad list element is
  // reported in the words of the string reader.
  const Row rows[] = {
      {"\"x\"", s, "ok"},
      {"null", s, "invalid type: null, expected a string"},
      {"5", s, "invalid type: integer `5`, expected a string"},
      {"true", b, "ok"},
      {"null", b, "invalid type: null, expected a boolean"},
      {"\"true\"", b, "invalid type: string \"true\", expected a boolean"},
      {"4294967295", u32, "ok"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
      {"-1", u32, "invalid value: integer `-1`, expected u32"},
      {"2.5", u32, "invalid type: floating point `2.5`, expected u32"},
      {"2.0", u32, "invalid type: floating point `2.0`, expected u32"},
      {"1e2", u32, "invalid type: floating point `100.0`, expected u32"},
      {"-2147483648", i32, "ok"},
      {"2147483648", i32, "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", i32, "invalid value: integer `-2147483649`, expected i32"},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775808", i64, "ok"},
      {"18446744073709551615", u64, "ok"},
      {"-0", u64, "invalid type: floating point `-0.0`, expected u64"},
      {"1", f64, "ok"},
      {"-1", f64, "ok"},
      {"\"1\"", f64, "invalid type: string \"1\", expected f64"},
      {"[\"a\",\"b\"]", list, "ok"},
      {"[\"a\",1]", list, "invalid type: integer `1`, expected a string"},
      {"{}", list, "invalid type: map, expected a sequence"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read(r.text), r.expected) << r.text;
}

// A record with each kind of field.
struct Sample {
  std::string name;
  // Null and a missing member both leave this empty.
  std::optional<std::string> note;
  std::uint32_t count = 0;
  // May be left out and then keeps false, but an explicit null is refused.
  bool flag = false;
  // Stays empty when left out, which differs from an empty list.
  std::optional<std::vector<std::string>> tags;
};

// The order of this table is the order in which array elements are matched and members are
// written. An array may stop before the trailing fields, but note in the middle needs a
// placeholder: ["n",null,3] is complete. The text "struct Sample" is what failures quote as the
// expected type.
constexpr json::Shape<Sample, 5> kSample{"struct Sample",
                                         {{
                                             {"name", json::Need::required, &json::member<&Sample::name>},
                                             {"note", json::Need::optional, &json::member<&Sample::note>},
                                             {"count", json::Need::required, &json::member<&Sample::count>},
                                             {"flag", json::Need::trailing, &json::member<&Sample::flag>},
                                             {"tags", json::Need::trailing, &json::member<&Sample::tags>},
                                         }}};

// src picks the wording for an array that is too long; the last array cases show both forms.
std::string read_sample(const std::string& text, json::Source src = json::Source::argument) {
  auto doc = json::parse(text);
  if (!doc) return "parse: " + doc.error().text();
  auto r = json::read_record(doc->root(), kSample, src);
  if (!r) return r.error().text();
  // Joins the fields with '|', as in "n|-|2|F|-". Tags appear as a count, so "-" is absent and "0"
  // is an empty list.
  return r->name + "|" + r->note.value_or("-") + "|" + std::to_string(r->count) + "|" + (r->flag ? "T" : "F") + "|" +
         (r->tags ? std::to_string(r->tags->size()) : "-");
}

TEST(Decode, RecordFromObject) {
  EXPECT_EQ(read_sample(R"({"count":2,"name":"n"})"), "n|-|2|F|-");
  // Unknown members are skipped whatever they hold, even when repeated as x is. "Name" counts as
  // unknown because names are case-sensitive.
  EXPECT_EQ(read_sample(R"({"name":"n","note":null,"count":2,"Name":5,"x":[1,{}],"x":0})"), "n|-|2|F|-");
  EXPECT_EQ(read_sample(R"({"name":"n","note":"z","count":2,"flag":true,"tags":["a"]})"), "n|z|2|T|1");
  EXPECT_EQ(read_sample(R"({"name":"n"})"), "missing field `count`");
  // Both name and count are missing here; the first in table order is reported.
  EXPECT_EQ(read_sample(R"({})"), "missing field `name`");
  // A null still counts as an occurrence, so the second note is a repeat although the first left
  // the field empty.
  EXPECT_EQ(read_sample(R"({"name":"n","note":null,"note":"x","count":1})"), "duplicate field `note`");
  // Failures come in document order: the repeat is met before the bad count.
  EXPECT_EQ(read_sample(R"({"name":"n","name":1,"count":-1})"), "duplicate field `name`");
  // The same faults as above with the bad count first, so now the number is reported.
  EXPECT_EQ(read_sample(R"({"count":-1,"name":"n","name":1})"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_sample(R"({"name":"n","count":1,"flag":null})"), "invalid type: null, expected a boolean");
  EXPECT_EQ(read_sample(R"("x")"), "invalid type: string \"x\", expected struct Sample");
  EXPECT_EQ(read_sample(R"(null)"), "invalid type: null, expected struct Sample");
}

TEST(Decode, RecordFromArray) {
  EXPECT_EQ(read_sample(R"(["n",null,3])"), "n|-|3|F|-");
  EXPECT_EQ(read_sample(R"(["n","z",3,true,[]])"), "n|z|3|T|0");
  // The text gives the full 5 elements although 3 would do, since only the trailing two may be
  // left off.
  EXPECT_EQ(read_sample(R"(["n",null])"), "invalid length 2, expected struct Sample with 5 elements");
  EXPECT_EQ(read_sample(R"([])"), "invalid length 0, expected struct Sample with 5 elements");
  EXPECT_EQ(read_sample(R"(["n",null,3,true,[],0])"), "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(read_sample(R"(["n",null,3,true,[],0])", json::Source::message),
            "invalid length 6, expected 5 elements in sequence");
  // Three elements are enough, so the length passes and the third element's own type is what
  // fails.
  EXPECT_EQ(read_sample(R"(["n",null,"3"])"), "invalid type: string \"3\", expected u32");
}

// The same table writes the record back: its order, absent optional members left out.
TEST(Decode, RecordWrittenFromItsTable) {
  std::string out;
  json::Writer w(out);
  // The table is a template argument here, which is why kSample has to be constexpr.
  json::write_record<kSample>(w, Sample{"n", std::nullopt, 3, true, std::vector<std::string>{"a", "b\""}});
  EXPECT_EQ(out, R"({"name":"n","count":3,"flag":true,"tags":["a","b\""]})");
  // Reading the output back shows that the omitted note returns as absent and that the escaped
  // quote is valid JSON.
  EXPECT_EQ(read_sample(out), "n|-|3|T|2");
}

TEST(Decode, UnknownVariantListsTheNames) {
  // The wording depends on the number of names: one stands alone, two are joined by "or", and
  // three are listed after "one of".
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"ios", "android"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(json::unknown_variant("x", one).text(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(json::unknown_variant("x", two).text(), "unknown variant `x`, expected `ios` or `android`");
  EXPECT_EQ(json::unknown_variant("x", three).text(), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

}  // namespace
