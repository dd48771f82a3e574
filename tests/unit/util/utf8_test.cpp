// The shared UTF-8 decoder: code points at the edges of each length, the replacement of ill-formed
// bytes as WHATWG decoders do, and white space trimming.
#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace {

TEST(Utf8, DecodesEdgeCodePointsOfEachLength) {
  const std::pair<std::string, char32_t> cases[] = {
      {std::string("\x00", 1), 0x00},
      {"\x7F", 0x7F},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},
      {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& [in, cp] : cases) {
    util::Utf8Char c = util::next_utf8(in, 0);
    EXPECT_TRUE(c.valid) << ::testing::PrintToString(in);
    EXPECT_EQ(c.cp, cp) << ::testing::PrintToString(in);
    EXPECT_EQ(c.size, in.size()) << ::testing::PrintToString(in);
    std::string back;
    util::append_utf8(back, cp);
    EXPECT_EQ(back, in);
  }
}

TEST(Utf8, ReplacesEachMaximalIllFormedSubsequence) {
  // Expected values are what WHATWG decoders (and Python's "replace") produce.
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82"
       "A",
       R + "A"},                            // truncated sequence: one replacement
      {"\xE2\x82", R},                      // truncated at the end
      {"\xC0\xAF", R + R},                  // overlong lead byte
      {"\xC0\x80", R + R},                  // overlong NUL
      {"\xE0\x80\xAF", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80\x80", R + R},                  // stray continuation bytes
      {"\xF0\x9F\x98", R},
      {R, R},  // U+FFFD itself is text
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(util::lossy_utf8(in), out) << ::testing::PrintToString(in);
    EXPECT_EQ(util::is_valid_utf8(in), in == out) << ::testing::PrintToString(in);
    std::string again;
    for (char32_t cp : util::decode_utf8(in)) util::append_utf8(again, cp);
    EXPECT_EQ(again, out) << ::testing::PrintToString(in);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\xE3\x80\x80"
       "a\xC2\xA0"
       "b\xE2\x80\xA8",
       "a\xC2\xA0"
       "b"},  // U+3000, U+00A0, U+2028
      {"\t\n\r\x0B\x0C", ""},
      {"\xC2\x85"
       "x\xE1\x9A\x80",
       "x"},  // U+0085, U+1680
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // U+200B is not white space
      {"\xC0\xA0"
       "x",
       "\xC0\xA0"
       "x"},  // an overlong space is no space
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::trim_white_space(in), out) << ::testing::PrintToString(in);
}

}  // namespace
