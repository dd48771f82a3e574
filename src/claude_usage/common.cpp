/*
 * Stateless helpers for times, text and small I/O, so they hold no lock and need no order of
 * calls. The time arithmetic clamps at the ends of the signed 64-bit range, because expiry values
 * come from outside and signed overflow is undefined in C++. The text helpers take views and build
 * new strings, except the URL fragment, which stays a view into its input. Failures come back as
 * an empty optional, an error result or a fallback text.
 */
#include "claude_usage/common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

namespace claude_usage {

// The clamp keeps a clock set before 1970 from giving callers a negative time.
std::int64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

namespace {

// Returns -1 for a character that is not a hex digit, so the caller can tell a malformed escape
// from the digit 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The builtin reports overflow instead of wrapping. Overflow can only go in the direction opposite
// to b's sign, so b alone picks the limit: 0 minus the minimum gives the maximum, and the minimum
// minus 1 stays the minimum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// A lifetime of 28800 s adds 28800000 ms; zero or a negative one falls back to the default
// lifetime.
std::int64_t token_expiry(std::int64_t now, std::int64_t expires_in_s) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t add = kDefaultTokenLifetimeMs;
  // The division tests the range before multiplying, so the product itself can't overflow.
  if (expires_in_s > 0) add = expires_in_s > kMax / 1000 ? kMax : expires_in_s * 1000;
  // Since add is always positive, kMax - add can't overflow, and comparing against it avoids
  // computing a sum that could.
  return now > kMax - add ? kMax : now + add;
}

// Walks whole UTF-8 sequences so the cut never falls inside a character. With "héllo" and n = 2, i
// goes 0, 1, 3 and the result is "hé…". The ellipsis comes on top of the n characters, and n = 0
// turns a non-empty text into the ellipsis alone.
std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    i += util::next_utf8(text, i).size;
    ++count;
  }
  // Reaching the end means nothing was cut, which includes a text of exactly n characters and an
  // empty one, so no ellipsis is added.
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
}

// Works on bytes, not characters: "é" is the two bytes C3 A9 and becomes "%C3%A9". A space becomes
// "%20", never "+".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three output bytes per input byte is the worst case, so the string doesn't reallocate while it
  // grows.
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // The unsigned copy matters for bytes from 0x80 up: where char is signed, they would be
    // negative and the shift below would index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Decodes in a single pass, so "%2541" gives "%41" and is not decoded a second time. A "+" is left
// alone.
std::optional<std::string> percent_decode_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text; a "%" or "%4" at the end fails this test and is copied
    // as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment steps over the "%".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  // Validity is judged on the finished bytes, because one character may be spread over several
  // escapes, as in "%C3%A9".
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The view points into the caller's URL and must not outlive it. A URL ending in "#" gives an
// empty view, which differs from none.
std::optional<std::string_view> url_fragment(std::string_view url) {
  auto p = url.find('#');
  if (p == std::string_view::npos) return std::nullopt;
  return url.substr(p + 1);
}

// Text and line feed go out in one write, so that they are not split across two calls. The length
// is passed explicitly, so a NUL byte inside the line doesn't end it.
void diag_line(std::string_view line) {
  std::string s(line);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// Searches the table from the front, so its order has no effect on the result. 404 gives "404 Not
// Found", while 299 isn't listed and gives "299 <unknown status code>".
std::string status_text(long code) {
  static const std::pair<long, const char*> kPhrases[] = {{100, "Continue"},
                                                          {101, "Switching Protocols"},
                                                          {102, "Processing"},
                                                          {200, "OK"},
                                                          {201, "Created"},
                                                          {202, "Accepted"},
                                                          {203, "Non Authoritative Information"},
                                                          {204, "No Content"},
                                                          {205, "Reset Content"},
                                                          {206, "Partial Content"},
                                                          {207, "Multi-Status"},
                                                          {208, "Already Reported"},
                                                          {226, "IM Used"},
                                                          {300, "Multiple Choices"},
                                                          {301, "Moved Permanently"},
                                                          {302, "Found"},
                                                          {303, "See Other"},
                                                          {304, "Not Modified"},
                                                          {305, "Use Proxy"},
                                                          {307, "Temporary Redirect"},
                                                          {308, "Permanent Redirect"},
                                                          {400, "Bad Request"},
                                                          {401, "Unauthorized"},
                                                          {402, "Payment Required"},
                                                          {403, "Forbidden"},
                                                          {404, "Not Found"},
                                                          {405, "Method Not Allowed"},
                                                          {406, "Not Acceptable"},
                                                          {407, "Proxy Authentication Required"},
                                                          {408, "Request Timeout"},
                                                          {409, "Conflict"},
                                                          {410, "Gone"},
                                                          {411, "Length Required"},
                                                          {412, "Precondition Failed"},
                                                          {413, "Payload Too Large"},
                                                          {414, "URI Too Long"},
                                                          {415, "Unsupported Media Type"},
                                                          {416, "Range Not Satisfiable"},
                                                          {417, "Expectation Failed"},
                                                          {418, "I'm a teapot"},
                                                          {421, "Misdirected Request"},
                                                          {422, "Unprocessable Entity"},
                                                          {423, "Locked"},
                                                          {424, "Failed Dependency"},
                                                          {426, "Upgrade Required"},
                                                          {428, "Precondition Required"},
                                                          {429, "Too Many Requests"},
                                                          {431, "Request Header Fields Too Large"},
                                                          {451, "Unavailable For Legal Reasons"},
                                                          {500, "Internal Server Error"},
                                                          {501, "Not Implemented"},
                                                          {502, "Bad Gateway"},
                                                          {503, "Service Unavailable"},
                                                          {504, "Gateway Timeout"},
                                                          {505, "HTTP Version Not Supported"},
                                                          {506, "Variant Also Negotiates"},
                                                          {507, "Insufficient Storage"},
                                                          {508, "Loop Detected"},
                                                          {510, "Not Extended"},
                                                          {511, "Network Authentication Required"}};
  for (const auto& [c, phrase] : kPhrases)
    if (c == code) return std::to_string(code) + " " + phrase;
  return std::to_string(code) + " <unknown status code>";
}

// Opens in binary mode so the bytes arrive unchanged; callers that need UTF-8 check it themselves.
util::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::err<std::string>("cannot open " + path.string());
  std::ostringstream ss;
  // Copying an empty file sets the fail bit on ss, not on in. That bit is not tested, so an empty
  // file yields an empty string and not an error.
  ss << in.rdbuf();
  if (in.bad()) return util::err<std::string>("cannot read " + path.string());
  return util::ok(ss.str());
}

}  // namespace claude_usage
