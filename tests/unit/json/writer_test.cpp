// The compact writer: separators, escapes and number forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace {

TEST(Writer, SeparatesNestedValuesCompactly) {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("a", 1).key("b").begin_array().number(std::int64_t{-2}).boolean(true).null();
  // The third end_array closes the array under "b", opened on the line before; the empty {} and []
  // still count as elements, so each gets a comma before it.
  w.begin_object().end_object().begin_array().end_array().end_array();
  // An empty optional drops the whole member, key and comma included, so "d" follows "b" directly.
  w.member("c", std::optional<std::string>{}).member("d", std::optional<std::string>{"x"}).end_object();
  EXPECT_EQ(out, R"({"a":1,"b":[-2,true,null,{},[]],"d":"x"})");
}

TEST(Writer, EscapesOnlyWhatJsonNeeds) {
  // The slash, the two UTF-8 bytes and 0x7F pass through unchanged.
  EXPECT_EQ(json::quote("a\"b\\c/\xC3\xA9\x7F"), "\"a\\\"b\\\\c/\xC3\xA9\x7F\"");
  EXPECT_EQ(json::quote("\b\f\n\r\t\x01\x1F"), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\"");
  // The explicit length keeps the zero byte; a bare literal would end there and give an empty
  // string.
  EXPECT_EQ(json::quote(std::string("\0", 1)), "\"\\u0000\"");
}

TEST(Writer, DoublesInShortestRoundTripForm) {
  // Plain digits run from 0.00001 up to 1e15, and whole values keep ".0"; 1e16 and 1e-6 switch to
  // an exponent.
  const std::pair<double, const char*> rows[] = {
      {390.0, "390.0"},
      {390.5, "390.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {123456789012345680000.0, "1.2345678901234568e20"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  // Comparing text tells -0.0 from 0.0, which compare equal as doubles.
  for (auto [d, text] : rows) EXPECT_EQ(json::format_double(d), text) << d;
}

TEST(Writer, WrittenDoublesReadBackExactly) {
  for (double d : {0.1, 1.0 / 3, 2.0 / 3e-10, 1e300 / 7, 123.456, 5e-324, 4.35e-5}) {
    auto doc = json::parse(json::format_double(d));
    ASSERT_TRUE(doc);
    // Exact equality, since one lost digit could yield a neighbouring double.
    EXPECT_EQ(doc->root().as_double(), d);
  }
}

TEST(Writer, DisplayFormHasNoExponent) {
  EXPECT_EQ(json::display_double(1e21), "1000000000000000000000.0");
  EXPECT_EQ(json::display_double(1.5e-7), "0.00000015");
  EXPECT_EQ(json::display_double(-2.5), "-2.5");
  EXPECT_EQ(json::display_double(100.0), "100.0");
}

}  // namespace
