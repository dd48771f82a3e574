// The reader's failure texts and positions, byte for byte, and the descriptions of values found.
#include <gtest/gtest.h>

#include <string>

#include "json/value.hpp"

namespace {

struct Case {
  std::string input;
  std::string expected;  // the failure text, or "" for success
};

// Success becomes the empty string, so accepted and refused inputs can share one table type and
// one test body.
std::string outcome(const std::string& input) {
  auto r = json::parse(input);
  return r ? std::string() : r.error().text();
}

// Holds no state; it exists so that the failing and the accepted inputs can be two suites of the
// same test.
class ReaderFailure : public testing::TestWithParam<Case> {};

TEST_P(ReaderFailure, GivesExactText) {
  const auto& c = GetParam();
  EXPECT_EQ(outcome(c.input), c.expected) << "input: " << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ReaderFailure,
    testing::Values(
        Case{"", "EOF while parsing a value at line 1 column 0"},
        Case{"   ", "EOF while parsing a value at line 1 column 3"},
        Case{"\n", "EOF while parsing a value at line 2 column 0"},
        Case{"[", "EOF while parsing a list at line 1 column 1"},
        Case{"[1", "EOF while parsing a list at line 1 column 2"},
        Case{"[1,", "EOF while parsing a value at line 1 column 3"},
        Case{"{", "EOF while parsing an object at line 1 column 1"},
        Case{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        Case{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        Case{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        Case{"\"abc", "EOF while parsing a string at line 1 column 4"},
        Case{"\"ab\\", "EOF while parsing a string at line 1 column 4"},
        Case{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        Case{"\"\\u12\"}]", "invalid escape at line 1 column 7"},
        Case{"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
        Case{"{\"a\" 1}", "expected `:` at line 1 column 6"}, Case{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        Case{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        Case{"tru", "EOF while parsing a value at line 1 column 3"}, Case{"trux", "expected ident at line 1 column 4"},
        Case{"nul", "EOF while parsing a value at line 1 column 3"},
        Case{"[nulL]", "expected ident at line 1 column 5"},
        Case{"fals", "EOF while parsing a value at line 1 column 4"}, Case{"+1", "expected value at line 1 column 1"},
        Case{".5", "expected value at line 1 column 1"}, Case{"[1,,2]", "expected value at line 1 column 4"},
        Case{"{\"a\":\n\n  x}", "expected value at line 3 column 3"},
        Case{"\"\\q\"", "invalid escape at line 1 column 3"}, Case{"\"\\u00zz\"", "invalid escape at line 1 column 7"},
        Case{"-", "EOF while parsing a value at line 1 column 1"}, Case{"-a", "invalid number at line 1 column 2"},
        Case{"00", "invalid number at line 1 column 2"}, Case{"-01", "invalid number at line 1 column 3"},
        Case{"1.", "EOF while parsing a value at line 1 column 2"}, Case{"1.a", "invalid number at line 1 column 3"},
        Case{"[1.]", "invalid number at line 1 column 4"}, Case{"1e", "EOF while parsing a value at line 1 column 2"},
        Case{"1e+", "EOF while parsing a value at line 1 column 3"}, Case{"1ea", "invalid number at line 1 column 3"},
        Case{"1e400", "number out of range at line 1 column 5"},
        Case{"-1.5e400", "number out of range at line 1 column 8"},
        Case{"[1e99999999999]", "number out of range at line 1 column 13"},
        Case{"\"\xC3\"", "invalid unicode code point at line 1 column 3"},
        Case{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        Case{"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
        Case{"\"\xFF\\q\"", "invalid escape at line 1 column 4"},
        Case{"\"\xFF", "EOF while parsing a string at line 1 column 2"},
        Case{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        Case{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        Case{std::string("\"a\0\"", 4),
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        Case{"{1:2}", "key must be a string at line 1 column 2"},
        Case{"{,}", "key must be a string at line 1 column 2"},
        Case{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        Case{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        Case{"[1,]", "trailing comma at line 1 column 4"}, Case{"[1,\n]", "trailing comma at line 2 column 1"},
        Case{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        Case{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        Case{"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        Case{"[] x", "trailing characters at line 1 column 4"}, Case{"1 2", "trailing characters at line 1 column 3"},
        Case{"{}\n\n}", "trailing characters at line 3 column 1"},
        Case{std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
        Case{"{\"a\":" + std::string(127, '['), "recursion limit exceeded at line 1 column 132"}));

// These sit just inside the limits refused above: 127 levels deep, and F4 8F BF BF, which is
// U+10FFFF, the highest code point. 1e-400 is too small for a double but is accepted, unlike
// 1e400, and a zero with a huge exponent is not out of range.
INSTANTIATE_TEST_SUITE_P(Accepted, ReaderFailure,
                         testing::Values(Case{"  {\"a\" :\t[1, -2.5e3, true, false, null, \"x\"]}\r\n", ""},
                                         Case{std::string(127, '[') + std::string(127, ']'), ""},
                                         Case{"\"\\ud83d\\ude00 \\/\\b\\f\"", ""}, Case{"1e-400", ""},
                                         Case{"0e999999999999", ""}, Case{"\"\xF4\x8F\xBF\xBF\"", ""}));

TEST(Reader, MillionOpeningBracketsFailCleanly) {
  // The reader gives up at level 128 however long the input is, so nesting in the text cannot
  // exhaust the stack.
  EXPECT_EQ(outcome(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
  // The second brace stands where a key must be, so this fails on syntax long before the depth
  // limit.
  EXPECT_EQ(outcome(std::string(1'000'000, '{')), "key must be a string at line 1 column 2");
  std::string mixed;
  // Each piece is 6 bytes and opens two levels, so level 128 is the bracket that ends piece 64, at
  // column 64 * 6 = 384.
  for (int k = 0; k < 500'000; ++k) mixed += "{\"a\":[";
  EXPECT_EQ(outcome(mixed), "recursion limit exceeded at line 1 column 384");
}

struct Described {
  std::string input;
  std::string description;
};

class Description : public testing::TestWithParam<Described> {};

TEST_P(Description, NamesTheValueFound) {
  auto doc = json::parse(GetParam().input);
  // Stops here on a parse failure, because the root below exists only for a parsed document.
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->root().describe(), GetParam().description);
}

// Integers outside the 64-bit ranges turn into doubles: one below the signed minimum prints as
// -9223372036854776000.0, the shortest digits padded with zeros. Doubles are written without an
// exponent and with at least one decimal, so 1e3 gives 1000.0. -0 is a double because an integer
// would lose the sign. In strings, control characters, including U+007F and U+0085, are escaped,
// while é and the slash are printed as they are.
INSTANTIATE_TEST_SUITE_P(
    Values, Description,
    testing::Values(Described{"null", "null"}, Described{"true", "boolean `true`"},
                    Described{"false", "boolean `false`"}, Described{"5", "integer `5`"},
                    Described{"-5", "integer `-5`"},
                    Described{"18446744073709551615", "integer `18446744073709551615`"},
                    Described{"-9223372036854775808", "integer `-9223372036854775808`"},
                    Described{"-9223372036854775809", "floating point `-9223372036854776000.0`"},
                    Described{"18446744073709551616", "floating point `18446744073709552000.0`"},
                    Described{"-0", "floating point `-0.0`"}, Described{"1.5", "floating point `1.5`"},
                    Described{"1.0", "floating point `1.0`"}, Described{"1e3", "floating point `1000.0`"},
                    Described{"1e21", "floating point `1000000000000000000000.0`"},
                    Described{"1.5e-7", "floating point `0.00000015`"}, Described{"0.1", "floating point `0.1`"},
                    Described{"\"a\\\"b\\\\c\\td\\r\\n\\u0001\\u0000\\u007f\\u0085/\xC3\xA9\"",
                              "string \"a\\\"b\\\\c\\td\\r\\n\\u{1}\\0\\u{7f}\\u{85}/\xC3\xA9\""},
                    Described{"[1]", "sequence"}, Described{"{}", "map"}));

TEST(Reader, KeepsMembersInOrderWithRepeatsAndOffsets) {
  auto doc = json::parse(" {\"b\":1,\"a\":[true,\"x\\n\"],\"b\":2.5}");
  ASSERT_TRUE(doc);
  auto root = doc->root();
  auto members = root.members();
  // Both b members are kept, because repeats are left for the caller to judge; the record decoder
  // relies on seeing them to report a duplicate field.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  // Offsets count bytes from zero, so the leading space puts the root at 1.
  EXPECT_EQ(root.offset(), 1u);
  // The later repeat is the one found.
  ASSERT_TRUE(root.find("b"));
  EXPECT_EQ(root.find("b")->as_double(), 2.5);
  // Lookup is case-sensitive, and a missing key gives an empty result.
  EXPECT_FALSE(root.find("B"));
  auto items = members[1].value.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].as_bool());
  EXPECT_EQ(items[1].as_string(), "x\n");
  // Byte 18 is the opening quote in the source text. Offsets refer to the input and not to the
  // unescaped value.
  EXPECT_EQ(items[1].offset(), 18u);
}

TEST(Reader, UnescapesAndKeepsNumbersExact) {
  auto doc =
      json::parse("[\"\\ud83d\\ude00\\u00e9\\/\", 18446744073709551615, -9223372036854775808, 0.30000000000000004]");
  ASSERT_TRUE(doc);
  auto items = doc->root().items();
  EXPECT_EQ(items[0].as_string(), "\xF0\x9F\x98\x80\xC3\xA9/");
  // 2^64 - 1 does not fit a signed integer, so the kind tells the caller which accessor holds the
  // exact value.
  EXPECT_EQ(items[1].kind(), json::Kind::unsigned_integer);
  EXPECT_EQ(items[1].as_unsigned(), 18446744073709551615ull);
  EXPECT_EQ(items[2].kind(), json::Kind::signed_integer);
  EXPECT_EQ(items[2].as_signed(), INT64_MIN);
  // Compared without a tolerance on purpose: 0.3 is the neighbouring double, and a conversion that
  // is slightly off could land on it.
  EXPECT_EQ(items[3].as_double(), 0.30000000000000004);
}

TEST(Reader, LongStringsSurviveTheFastPath) {
  std::string body(70000, 'A');
  // The opening quote is column 1, so body index i stands at column i + 2, here 12347. The bad
  // byte lies deep in a long plain run, so a scan that takes many bytes at a time must still stop
  // exactly on it.
  body[12345] = '\x01';
  EXPECT_EQ(outcome("\"" + body + "\""),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12347");
  // Repairs the bad byte first, so that the escape below is the one special thing left in the
  // body.
  body[12345] = 'B';
  // Two source bytes become one newline, so the value is one byte shorter than the body, 69999,
  // and the newline lands at index 40000. Text on both sides of the escape has to be joined
  // without loss.
  body[40000] = '\\';
  body[40001] = 'n';
  auto doc = json::parse("\"" + body + "\"");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().as_string().size(), body.size() - 1);
  EXPECT_EQ(doc->root().as_string()[40000], '\n');
}

}  // namespace

// The node array is allocated once from the text: never more than a few spare slots (strings that
// hold `,` `:` `[` `{` count as well), never grown while reading.
TEST(Reader, NodeArrayIsSizedFromTheText) {
  struct Case {
    std::string text;
    std::size_t nodes;
  };
  std::string big = "[";
  // The comma is left out before the first object, as a leading one would be a syntax error.
  for (int i = 0; i < 5000; ++i)
    big += std::string(i ? "," : "") + R"({"id":"b)" + std::to_string(i) + R"(","n":[1,2]})";
  big += "]";
  // Keys are nodes of their own. The second text has two objects, one array, two keys, two numbers
  // and a null, which makes 8. Each object in big has itself, two keys, a string, an array and two
  // numbers, so 7, and the outer array adds 1.
  const Case cases[] = {
      {"7", 1},
      {R"({"a":[1,2,{"b":null}]})", 8},
      {R"(["x,y:[z{", true])", 3},
      {big, 1 + 5000 * 7},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.text);
    ASSERT_TRUE(doc) << c.text.substr(0, 40);
    EXPECT_EQ(doc->nodes.size(), c.nodes) << c.text.substr(0, 40);
    EXPECT_GE(doc->nodes.capacity(), doc->nodes.size());
    // The string in the third text holds four of the counted characters inside its quotes, so up
    // to four slots may stay unused.
    EXPECT_LE(doc->nodes.capacity(), doc->nodes.size() + 4) << c.text.substr(0, 40);
  }
}
