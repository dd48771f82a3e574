// Hex and Base64 texts as peers and stored files expect them: RFC 4648 vectors for both alphabets,
// padding only where the variant has it, and strict decoding.
#include <gtest/gtest.h>

#include "util/encoding.hpp"

namespace {

std::string text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Encoding, Base64MatchesTheStandardVectors) {
  struct Case {
    std::string bytes, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},  // the two alphabets differ only in these two symbols
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::to_base64(c.bytes), c.standard) << c.bytes;
    EXPECT_EQ(util::to_base64(c.bytes, util::Base64::url_no_padding), c.url) << c.bytes;
    auto back = util::from_base64(c.standard);
    ASSERT_TRUE(back) << c.standard;
    EXPECT_EQ(text(*back), c.bytes);
    auto url_back = util::from_base64(c.url, util::Base64::url_no_padding);
    ASSERT_TRUE(url_back) << c.url;
    EXPECT_EQ(text(*url_back), c.bytes);
  }
}

// The fast writer must give exactly the constant-time encoder's text: every byte value, every
// remainder of three and every length around its 24-byte steps (a step reads 4 bytes before and
// after its own), and after what the string already holds.
TEST(Encoding, FastBase64WriterMatchesTheEncoder) {
  std::string bytes;
  for (int i = 0; i < 60000; ++i) bytes += static_cast<char>((i * 167 + i / 256) & 0xFF);
  std::vector<std::size_t> lengths{255, 256, 257, 770, 59999, 60000};
  for (std::size_t len = 0; len <= 3 * 24 + 8; ++len) lengths.push_back(len);
  for (std::size_t len : lengths) {
    auto piece = std::string_view(bytes).substr(0, len);
    std::string out = "head:";
    util::append_base64_public(out, piece);
    EXPECT_EQ(out, "head:" + util::to_base64(piece)) << len;
  }
}

TEST(Encoding, Base64DecodingIsStrict) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "invalid symbol, padding or trailing bits at offset 2"},    // padding missing
      {"Zh==", "invalid symbol, padding or trailing bits at offset 2"},  // stray low bits
      {"Zm9v!", "invalid symbol, padding or trailing bits at offset 4"},
      {"-_-_", "invalid symbol, padding or trailing bits at offset 0"},  // the URL alphabet
      {"Zm9v\nYg==", "invalid symbol, padding or trailing bits at offset 4"},
  };
  for (const auto& [in, err] : cases) {
    auto r = util::from_base64(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), err) << in;
  }
  // Characters the caller names are skipped.
  auto r = util::from_base64("Zm9v\r\nYg==", util::Base64::standard, "\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(text(*r), "foob");
}

TEST(Encoding, HexIsLowerCaseOutAndEitherCaseIn) {
  EXPECT_EQ(util::to_hex(std::string("\x00\x01\xAB\xFF", 4)), "0001abff");
  EXPECT_EQ(util::to_hex(""), "");
  const std::pair<std::string, std::string> good[] = {
      {"0001abff", std::string("\x00\x01\xAB\xFF", 4)}, {"ABff", "\xAB\xFF"}, {"", ""}};
  for (const auto& [in, out] : good) EXPECT_EQ(util::from_hex(in).value(), out) << in;
  const std::pair<std::string, std::string> bad[] = {
      {"abc", "odd number of digits: 3"},
      {"0g", "invalid character at index 1"},
      {"00 1", "invalid character at index 2"},
      {"zz00", "invalid character at index 0"},
  };
  for (const auto& [in, err] : bad) {
    auto r = util::from_hex(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), err) << in;
  }
}

}  // namespace
