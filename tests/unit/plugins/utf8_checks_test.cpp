// Every place that checks text takes the same bytes as UTF-8: overlongs, surrogates, code points above
// U+10FFFF, truncated sequences and stray continuation bytes are refused by all of them, and the edge
// code points of each length are taken by all of them.
#include <sqlite3.h>

#include <functional>

#include "claude_usage/common.hpp"
#include "json/value.hpp"
#include "plugins/io.hpp"
#include "plugins/text.hpp"
#include "unit/plugins/fixture.hpp"
#include "util/utf8.hpp"

namespace plugins_test {
namespace {

// The bytes are built from C literals, so a raw zero byte would end a sample early; NUL appears
// only in its overlong forms.
struct Sample {
  const char* what;
  std::string bytes;
};

// An overlong form spends more bytes than its code point needs: C0 AF carries 0 and 2F, which is
// the slash. F4 90 80 80 decodes to 110000 hex, one past the last code point. One literal is split
// before its b, a hex digit that the escape would otherwise swallow.
const Sample kIllFormed[] = {
    {"overlong NUL", "\xC0\x80"},
    {"overlong two-byte slash", "\xC0\xAF"},
    {"overlong three-byte NUL", "\xE0\x80\x80"},
    {"overlong four-byte", "\xF0\x80\x80\x80"},
    {"surrogate", "\xED\xA0\x80"},
    {"low surrogate", "\xED\xBF\xBF"},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
    {"lead byte F5", "\xF5\x80\x80\x80"},
    {"truncated two-byte", "a\xC3"},
    {"truncated three-byte",
     "\xE2\x82"
     "b"},
    {"truncated four-byte", "\xF0\x9F\x98"},
    {"lone continuation", "\x80"},
    {"byte FF", "\xFF"},
};

// Neighbours on both sides of each change of length, 7F and 80, 7FF and 800, FFFF and 10000, and
// of the surrogate gap, D7FF and E000.
const Sample kWellFormed[] = {
    {"U+007F", "\x7F"},         {"U+0080", "\xC2\x80"},          {"U+07FF", "\xDF\xBF"},
    {"U+0800", "\xE0\xA0\x80"}, {"U+D7FF", "\xED\x9F\xBF"},      {"U+E000", "\xEE\x80\x80"},
    {"U+FFFF", "\xEF\xBF\xBF"}, {"U+10000", "\xF0\x90\x80\x80"}, {"U+10FFFF", "\xF4\x8F\xBF\xBF"},
};

// Plain ASCII is escaped too, so a sample's a becomes %61. The loop reads unsigned char because a
// signed byte above 7F would shift to a negative index into the digits.
std::string percent_encoded(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) out += {'%', kHex[c >> 4], kHex[c & 0xF]};
  return out;
}

class Utf8Checks : public PluginsTest {
 protected:
  // Each check answers whether it took the bytes as text.
  std::vector<std::pair<std::string, std::function<bool(const std::string&)>>> checks() {
    // The JSON checks set the raw bytes between quotes, which works because no sample holds a
    // quote, a backslash or a control character below 20 hex.
    return {
        {"util::is_valid_utf8", [](const std::string& s) { return util::is_valid_utf8(s); }},
        {"plugins::text::is_valid_utf8", [](const std::string& s) { return plugins::text::is_valid_utf8(s); }},
        {"util::lossy_utf8 keeps it", [](const std::string& s) { return util::lossy_utf8(s) == s; }},
        {"JSON reader", [](const std::string& s) { return json::parse("\"" + s + "\"").has_value(); }},
        {"JSON reader, member name", [](const std::string& s) { return json::parse("{\"" + s + "\":1}").has_value(); }},
        {"percent-decoded text",
         [](const std::string& s) { return claude_usage::percent_decode_utf8(percent_encoded(s)).has_value(); }},
        {"plugins::io::read_utf8_file",
         [this](const std::string& s) {
           write_file(base_ / "sample.txt", s);
           return plugins::io::read_utf8_file(base_ / "sample.txt", 1u << 20).has_value();
         }},
        {"plugin_fs_read_text",
         [this](const std::string& s) {
           write_file(base_ / "sample.txt", s);
           return call("plugin_fs_read_text", R"({"path":)" + quoted((base_ / "sample.txt").string()) + "}").ok;
         }},
        {"plugin_sqlite_get_text", [this](const std::string& s) { return sqlite_takes(s); }},
    };
  }

  bool sqlite_takes(const std::string& value) {
    fs::path file = base_ / "sample.db";
    // Every sample uses the same file name. A database left from the one before would still hold
    // its row under k, and the look-up could answer with that older value.
    fs::remove(file);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE t (k TEXT, v TEXT)", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES ('k', ?)", -1, &st, nullptr);
    // SQLite stores bound text without checking its encoding, so ill-formed bytes reach the column
    // and the look-up itself has to refuse them.
    sqlite3_bind_text(st, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    // An unfinalized statement would make sqlite3_close fail with SQLITE_BUSY and leave the
    // connection open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    Answer a =
        call("plugin_sqlite_get_text",
             nlohmann::json({{"path", file.string()}, {"table", "t"}, {"keyCol", "k"}, {"valueCol", "v"}, {"key", "k"}})
                 .dump());
    return a.ok;
  }
};

TEST_F(Utf8Checks, IllFormedBytesAreRefusedEverywhere) {
  for (const auto& [name, takes] : checks())
    for (const Sample& s : kIllFormed) EXPECT_FALSE(takes(s.bytes)) << name << ": " << s.what;
}

TEST_F(Utf8Checks, EdgeCodePointsAreTakenEverywhere) {
  for (const auto& [name, takes] : checks())
    for (const Sample& s : kWellFormed) EXPECT_TRUE(takes(s.bytes)) << name << ": " << s.what;
}

}  // namespace
}  // namespace plugins_test
