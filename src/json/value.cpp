/*
 * Parses JSON text into a flat array of nodes and gives typed access to them. The parser appends
 * nodes in document order, with a container before its contents and a member's key before its
 * value, and keeps its own stack of open containers instead of recursing. Strings without escapes
 * stay as ranges of the document's text, while those with escapes are decoded into one shared
 * arena. Value is a document pointer plus a node index, so it depends on the document staying in
 * place. The first failure ends the parse and carries a line and column.
 */
#include "json/value.hpp"

#include "util/utf8.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cstring>

#include "json/parser.hpp"
#include "json/writer.hpp"

namespace json {

std::string Error::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t index) {
  if (index > text.size()) index = text.size();
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < index; ++k) {
    if (text[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return {line, index - start_of_line};
}

// ---- Value ----

bool Value::as_bool() const { return doc_->nodes[index_].num.boolean; }
std::uint64_t Value::as_unsigned() const { return doc_->nodes[index_].num.u; }
std::int64_t Value::as_signed() const { return doc_->nodes[index_].num.i; }
// Integers live in other members of the union-like `num`, so the kind selects which one to
// convert. For a node that is not a number the result means nothing; callers check is_number
// first.
double Value::as_double() const {
  const auto& n = doc_->nodes[index_];
  switch (n.kind) {
    case Kind::unsigned_integer:
      return static_cast<double>(n.num.u);
    case Kind::signed_integer:
      return static_cast<double>(n.num.i);
    default:
      return n.num.d;
  }
}
std::string_view Value::as_string() const {
  const auto& n = doc_->nodes[index_];
  // `a` is an offset and not a pointer, because the arena can move as it grows during the parse.
  // The base is therefore chosen at each call, and the view returned points into the document.
  const char* base = n.in_arena ? doc_->arena.data() : doc_->text_.data();
  return {base + n.a, n.b};
}
std::size_t Value::size() const {
  const auto& n = doc_->nodes[index_];
  // In a container `a` is the count of items or members, but in a string it is a start offset, so
  // other kinds must answer 0.
  return (n.kind == Kind::array || n.kind == Kind::object) ? n.a : 0;
}
// The index just past this value's whole subtree, which lets a walk skip nested content in one
// step. In `[1,[2],3]` the nodes are 0 outer array, 1 one, 2 inner array, 3 two, 4 three; the
// inner array's `b` is 4, so the step from it lands on three.
std::uint32_t Value::next_index() const {
  const auto& n = doc_->nodes[index_];
  return (n.kind == Kind::array || n.kind == Kind::object) ? n.b : index_ + 1;
}
std::size_t Value::offset() const { return doc_->nodes[index_].offset; }

std::vector<Value> Value::items() const {
  std::vector<Value> out;
  if (!is_array()) return out;
  out.reserve(size());
  for_each_item([&](Value v) { out.push_back(v); });
  return out;
}

std::vector<Member> Value::members() const {
  std::vector<Member> out;
  if (!is_object()) return out;
  out.reserve(size());
  for_each_member([&](std::string_view k, Value v) { out.push_back(Member{k, v}); });
  return out;
}

std::optional<Value> Value::find(std::string_view key) const {
  std::optional<Value> found;
  if (!is_object()) return found;
  for_each_member([&](std::string_view k, Value v) {
    // The walk goes on after a match, so a repeated key yields its last value.
    if (k == key) found = v;
  });
  return found;
}

namespace {

void describe_string(std::string& out, std::string_view s) {
  out += "string \"";
  std::size_t k = 0;
  while (k < s.size()) {
    util::Utf8Char ch = util::next_utf8(s, k);
    std::uint32_t cp = ch.cp;
    std::size_t len = ch.size;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
        } else {
          out.append(s.substr(k, len));
        }
    }
    k += len;
  }
  out += '"';
}

}  // namespace

std::string Value::describe() const {
  const auto& n = doc_->nodes[index_];
  switch (n.kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return n.num.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
      return fmt::format("integer `{}`", n.num.u);
    case Kind::signed_integer:
      return fmt::format("integer `{}`", n.num.i);
    case Kind::floating:
      return fmt::format("floating point `{}`", display_double(n.num.d));
    case Kind::string: {
      std::string out;
      describe_string(out, as_string());
      return out;
    }
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "null";
}

// ---- parser ----

namespace detail {

std::string_view code_text(Code c) {
  switch (c) {
    case Code::eof_list:
      return "EOF while parsing a list";
    case Code::eof_object:
      return "EOF while parsing an object";
    case Code::eof_string:
      return "EOF while parsing a string";
    case Code::eof_value:
      return "EOF while parsing a value";
    case Code::expected_colon:
      return "expected `:`";
    case Code::expected_list_comma_or_end:
      return "expected `,` or `]`";
    case Code::expected_object_comma_or_end:
      return "expected `,` or `}`";
    case Code::expected_ident:
      return "expected ident";
    case Code::expected_value:
      return "expected value";
    case Code::invalid_escape:
      return "invalid escape";
    case Code::invalid_number:
      return "invalid number";
    case Code::number_out_of_range:
      return "number out of range";
    case Code::invalid_unicode_code_point:
      return "invalid unicode code point";
    case Code::control_character:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::key_must_be_a_string:
      return "key must be a string";
    case Code::lone_leading_surrogate:
      return "lone leading surrogate in hex escape";
    case Code::trailing_comma:
      return "trailing comma";
    case Code::trailing_characters:
      return "trailing characters";
    case Code::unexpected_end_of_hex_escape:
      return "unexpected end of hex escape";
    case Code::recursion_limit_exceeded:
      return "recursion limit exceeded";
  }
  return "";
}

namespace {

// Bytes a string run can skip without a closer look.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // Non-ASCII bytes are left false so that they reach the UTF-8 check in parse_string; 0x7F counts
  // as plain.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Keeps a raw pointer to the text and its length, so the document's text must be set before the
// parser is built and must not change while it runs.
Parser::Parser(Document& doc)
    : doc_(doc), s_(reinterpret_cast<const std::uint8_t*>(doc.text_.data())), n_(doc.text_.size()) {}

Error Parser::error_at(std::size_t index, std::string_view message) const {
  auto [line, column] = position_of(doc_.text_, index);
  return Error{std::string(message), line, column};
}

Error Parser::fix_position(Error e) const {
  if (e.line == 0) {
    auto [line, column] = position_of(doc_.text_, i_);
    e.line = line;
    e.column = column;
  }
  return e;
}

std::optional<std::uint8_t> Parser::skip_whitespace() {
  while (i_ < n_) {
    std::uint8_t c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++i_;
  }
  return std::nullopt;
}

// Records the current position as the node's offset, so it is called before the value's first byte
// is consumed, or the caller corrects the offset. It returns an index because a later push may
// reallocate the array and leave references dangling.
std::uint32_t Parser::push(Kind k) {
  auto& nodes = doc_.nodes;
  nodes.emplace_back();
  nodes.back().kind = k;
  nodes.back().offset = static_cast<std::uint32_t>(i_);
  return static_cast<std::uint32_t>(nodes.size() - 1);
}

Result<void> Parser::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ == n_) return error(Code::eof_value);
    // The byte is consumed before the comparison, so the reported column is that of the byte that
    // differs.
    std::uint8_t c = s_[i_++];
    if (c != static_cast<std::uint8_t>(expected)) return error(Code::expected_ident);
  }
  return {};
}

Result<std::uint16_t> Parser::hex_escape() {
  // With fewer than four bytes left the position jumps to the end, and the failure is an
  // unfinished string even if the bytes present are not hex digits.
  if (n_ - i_ < 4) {
    i_ = n_;
    return error(Code::eof_string);
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    // All four digits are consumed before a bad one is reported, which places the error after the
    // group. The value built from a bad digit is discarded.
    int h = hex_value(s_[i_ + k]);
    if (h < 0) ok = false;
    v = (v << 4) | (h & 0xF);
  }
  i_ += 4;
  if (!ok) return error(Code::invalid_escape);
  return static_cast<std::uint16_t>(v);
}

Result<void> Parser::parse_escape(std::uint32_t& len, std::string& arena) {
  if (i_ == n_) return error(Code::eof_string);
  std::uint8_t c = s_[i_++];
  std::size_t before = arena.size();
  switch (c) {
    case '"':
      arena += '"';
      break;
    case '\\':
      arena += '\\';
      break;
    case '/':
      arena += '/';
      break;
    case 'b':
      arena += '\b';
      break;
    case 'f':
      arena += '\f';
      break;
    case 'n':
      arena += '\n';
      break;
    case 'r':
      arena += '\r';
      break;
    case 't':
      arena += '\t';
      break;
    case 'u': {
      auto first = hex_escape();
      if (!first) return first.error();
      std::uint32_t n = *first;
      if (n >= 0xDC00 && n <= 0xDFFF) return error(Code::lone_leading_surrogate);
      if (n < 0xD800 || n > 0xDBFF) {
        util::append_utf8(arena, n);
        break;
      }
      for (char want : {'\\', 'u'}) {
        if (i_ == n_) return error(Code::eof_string);
        if (s_[i_++] != static_cast<std::uint8_t>(want)) return error(Code::unexpected_end_of_hex_escape);
      }
      auto second = hex_escape();
      if (!second) return second.error();
      std::uint32_t n2 = *second;
      if (n2 < 0xDC00 || n2 > 0xDFFF) return error(Code::lone_leading_surrogate);
      util::append_utf8(arena, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
      break;
    }
    default:
      return error(Code::invalid_escape);
  }
  len += static_cast<std::uint32_t>(arena.size() - before);
  return {};
}

Result<void> Parser::parse_string() {
  std::uint32_t node = push(Kind::string);
  // The opening quote is already consumed, so the offset recorded by push is moved back onto it.
  doc_.nodes[node].offset = static_cast<std::uint32_t>(i_ - 1);
  std::size_t start = i_;
  bool bad_utf8 = false;
  bool escaped = false;
  std::uint32_t arena_start = 0, len = 0;
  std::string& arena = doc_.arena;
  for (;;) {
    // Eight bytes at a time while none is a quote, backslash, control or non-ASCII byte.
    while (n_ - i_ >= 8) {
      std::uint64_t x;
      std::memcpy(&x, s_ + i_, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
      // XOR turns a quote, or a backslash in the next line, into a zero byte; subtracting then
      // sets the top bit of a zero byte, and of a byte below 0x20 in the first term. A borrow can
      // raise false marks only in bytes above a real one, so the lowest mark is exact.
      std::uint64_t q = x ^ (ones * '"');
      std::uint64_t b = x ^ (ones * '\\');
      std::uint64_t m = ((x - ones * 0x20) | (q - ones) | (b - ones)) & ~x & high;
      m |= x & high;
      if (m) {
        // The mark is bit 7 of its byte, so a hit in byte 2 gives 23 / 8 = 2 bytes to skip. On a
        // big-endian machine the lowest bit is not the first byte, so the position stays and the
        // byte loop below finds the stop.
        if constexpr (std::endian::native == std::endian::little)
          i_ += static_cast<std::size_t>(std::countr_zero(m)) / 8;
        break;
      }
      i_ += 8;
    }
    while (i_ < n_ && kPlain[s_[i_]]) ++i_;
    if (i_ == n_) return error(Code::eof_string);
    std::uint8_t c = s_[i_];
    if (c == '"') {
      // Once the string lives in the arena, the run after its last escape must be copied there
      // too; without escapes nothing is copied at all.
      if (escaped) {
        arena.append(reinterpret_cast<const char*>(s_ + start), i_ - start);
        len += static_cast<std::uint32_t>(i_ - start);
      }
      ++i_;
      if (bad_utf8) return error(Code::invalid_unicode_code_point);
      auto& nd = doc_.nodes[node];
      if (escaped) {
        nd.in_arena = true;
        nd.a = arena_start;
        nd.b = len;
      } else {
        nd.a = static_cast<std::uint32_t>(start);
        nd.b = static_cast<std::uint32_t>(i_ - 1 - start);
      }
      return {};
    }
    if (c == '\\') {
      // The first escape moves the string to the arena, and the text before it is copied along.
      // Later escapes add just the run since the previous one, which is why `start` is reset after
      // each. `"a\nb"` ends as three arena bytes.
      if (!escaped) {
        escaped = true;
        arena_start = static_cast<std::uint32_t>(arena.size());
      }
      arena.append(reinterpret_cast<const char*>(s_ + start), i_ - start);
      len += static_cast<std::uint32_t>(i_ - start);
      ++i_;
      if (auto r = parse_escape(len, arena); !r) return r;
      start = i_;
      continue;
    }
    if (c < 0x20) {
      ++i_;
      return error(Code::control_character);
    }
    // Only bytes of 0x80 and above get here. A whole valid sequence is skipped at once; zero means
    // the bytes do not form one.
    if (std::size_t seq = util::utf8_sequence(s_ + i_, n_ - i_)) {
      i_ += seq;
    } else {
      // Reported when the string closes; a syntax failure before that comes first.
      bad_utf8 = true;
      ++i_;
    }
  }
}

Result<void> Parser::parse_number(bool positive, std::size_t start) {
  // i_ is just past the sign, if any.
  if (i_ == n_) return error(Code::eof_value);
  std::uint8_t c = s_[i_++];
  bool is_float = false;
  bool zero_significand = true;
  std::uint64_t significand = 0;
  bool overflow = false;
  if (c == '0') {
    // A leading zero must stand alone, so "01" is refused here.
    if (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') return peek_error(Code::invalid_number);
  } else if (c >= '1' && c <= '9') {
    significand = c - '0';
    zero_significand = false;
    while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') {
      std::uint64_t digit = s_[i_] - '0';
      // Tests before multiplying, so the significand never wraps. 18446744073709551615 still fits;
      // ending in 6 it sets the flag, and the number is read as floating point from its text. The
      // remaining digits are consumed either way.
      if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++i_;
    }
    if (overflow) is_float = true;
  } else {
    return error(Code::invalid_number);
  }
  if (i_ < n_ && s_[i_] == '.') {
    is_float = true;
    ++i_;
    std::size_t digits = 0;
    while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') {
      if (s_[i_] != '0') zero_significand = false;
      ++i_;
      ++digits;
    }
    if (digits == 0) return i_ < n_ ? peek_error(Code::invalid_number) : peek_error(Code::eof_value);
  }
  bool exponent_overflow = false;
  if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
    is_float = true;
    ++i_;
    bool positive_exp = true;
    if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) positive_exp = s_[i_++] == '+';
    if (i_ == n_) return error(Code::eof_value);
    std::uint8_t d = s_[i_++];
    if (d < '0' || d > '9') return error(Code::invalid_number);
    std::int64_t exp = d - '0';
    while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') {
      std::int64_t digit = s_[i_++] - '0';
      if (!exponent_overflow && exp * 10 + digit > INT32_MAX) {
        // An exponent beyond INT32_MAX is hopeless only for a nonzero number with a positive
        // exponent. With a zero significand, or a negative exponent, the result is zero and the
        // digits are just consumed.
        if (!zero_significand && positive_exp) return error(Code::number_out_of_range);
        exponent_overflow = true;
      }
      if (!exponent_overflow) exp = exp * 10 + digit;
    }
  }
  std::uint32_t node = push(Kind::floating);
  auto& nd = doc_.nodes[node];
  // The number has been read by now, so push recorded its end; the offset goes back to its first
  // byte, sign included.
  nd.offset = static_cast<std::uint32_t>(start);
  if (!is_float) {
    if (positive) {
      nd.kind = Kind::unsigned_integer;
      nd.num.u = significand;
    } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
      // "-0" and integers below the signed range read as floating point.
      nd.num.d = -static_cast<double>(significand);
    } else {
      nd.kind = Kind::signed_integer;
      // Negating in unsigned arithmetic lets 2^63 through, which becomes the lowest int64 without
      // a signed overflow.
      nd.num.i = static_cast<std::int64_t>(0 - significand);
    }
    return {};
  }
  if (exponent_overflow) {
    nd.num.d = positive ? 0.0 : -0.0;
    return {};
  }
  const char* first = reinterpret_cast<const char*>(s_ + start);
  const char* last = reinterpret_cast<const char*>(s_ + i_);
  double d = 0;
  auto r = std::from_chars(first, last, d);
  // from_chars reports overflow and underflow with the same code and leaves `d` unchanged, so the
  // case has to be worked out from the digits.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow fails; underflow reads as zero. Tell them apart by the decimal magnitude.
    const char* p = first + (positive ? 0 : 1);
    long magnitude = 0;
    bool seen_digit = false;
    long leading_zeros = 0;
    while (p < last && *p >= '0' && *p <= '9') {
      if (*p != '0' || seen_digit) {
        seen_digit = true;
        ++magnitude;
      }
      ++p;
    }
    if (p < last && *p == '.') {
      ++p;
      while (p < last && *p >= '0' && *p <= '9') {
        if (!seen_digit && *p == '0')
          ++leading_zeros;
        else
          seen_digit = true;
        ++p;
      }
    }
    long exp = 0;
    if (p < last && (*p == 'e' || *p == 'E')) {
      ++p;
      bool neg = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      std::from_chars(p, last, exp);
      if (neg) exp = -exp;
    }
    // Estimates where the first nonzero digit stands relative to the decimal point. 1e400 gives 1
    // + 400 = 401 and fails; 0.001e-400 gives -2 - 400 = -402 and reads as zero.
    long decimal = (magnitude > 0 ? magnitude : -leading_zeros) + exp;
    if (decimal > 0) return error(Code::number_out_of_range);
    d = positive ? 0.0 : -0.0;
  }
  doc_.nodes[node].num.d = d;
  return {};
}

Result<std::uint32_t> Parser::open_container(Kind kind) {
  // The counter starts at 128 and fails on reaching zero, so 127 nested containers are accepted
  // and the 128th is refused. This also keeps parse_value within its 130 frames.
  if (--remaining_depth_ == 0) return peek_error(Code::recursion_limit_exceeded);
  std::uint32_t node = push(kind);
  ++i_;
  return node;
}

void Parser::close_container(std::uint32_t node, std::uint32_t count) {
  auto& nd = doc_.nodes[node];
  nd.a = count;
  // Must run before the next sibling is pushed, since the current node count becomes the end of
  // the subtree. An empty container ends at its own index plus one.
  nd.b = static_cast<std::uint32_t>(doc_.nodes.size());
  ++remaining_depth_;
}

Result<void> Parser::parse_colon() {
  auto c = skip_whitespace();
  if (!c) return peek_error(Code::eof_object);
  if (*c != ':') return peek_error(Code::expected_colon);
  ++i_;
  return {};
}

Result<bool> Parser::next_member(Frame& f, std::optional<std::uint8_t>& p, std::uint8_t close, Code eof,
                                 Code no_comma) {
  if (!p) return peek_error(eof);
  if (*p == close) {
    ++i_;
    close_container(f.node, f.count);
    --depth_;
    return true;
  }
  // A comma counts as a separator only after a first member. In `[,1]` it is left unread, and
  // parse_value then reports "expected value" on it.
  if (*p == ',' && !f.first) {
    ++i_;
    p = skip_whitespace();
  } else if (f.first) {
    f.first = false;
  } else {
    return peek_error(no_comma);
  }
  return false;
}

Result<void> Parser::parse_value() {
  // Containers already open at entry belong to the caller; reading stops when the depth returns to
  // this level, so one call reads exactly one value.
  const std::size_t base = depth_;
  for (;;) {
    // One value, or the opening of a container.
    auto c = skip_whitespace();
    if (!c) return peek_error(Code::eof_value);
    bool opened = false;
    switch (*c) {
      case 'n': {
        push(Kind::null);
        ++i_;
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      }
      case 't':
      case 'f': {
        std::uint32_t node = push(Kind::boolean);
        doc_.nodes[node].num.boolean = *c == 't';
        ++i_;
        if (auto r = parse_ident(*c == 't' ? "rue" : "alse"); !r) return r;
        break;
      }
      case '-': {
        // The start includes the minus sign, because parse_number later hands the whole text from
        // there to from_chars.
        std::size_t start = i_++;
        if (auto r = parse_number(false, start); !r) return r;
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        if (auto r = parse_number(true, i_); !r) return r;
        break;
      }
      case '"': {
        ++i_;
        if (auto r = parse_string(); !r) return r;
        break;
      }
      case '[':
      case '{': {
        bool object = *c == '{';
        auto node = open_container(object ? Kind::object : Kind::array);
        if (!node) return node.error();
        // The frame keeps the node's index, not a reference, since its contents are pushed to the
        // same array before it closes.
        stack_[depth_++] = Frame{*node, 0, object, true};
        opened = true;
        break;
      }
      default:
        return peek_error(Code::expected_value);
    }
    (void)opened;
    // Continue the innermost open container until a value is due.
    for (;;) {
      // Reached after each finished value and each opening bracket. A scalar at the outermost
      // level returns here without looking at what follows it.
      if (depth_ == base) return {};
      Frame& f = stack_[depth_ - 1];
      auto p = skip_whitespace();
      auto closed = f.object ? next_member(f, p, '}', Code::eof_object, Code::expected_object_comma_or_end)
                             : next_member(f, p, ']', Code::eof_list, Code::expected_list_comma_or_end);
      if (!closed) return closed.error();
      // A closed container is itself a finished value, so its parent is continued next; this is
      // how `]]}` unwinds in one loop.
      if (*closed) continue;
      if (!f.object) {
        // An empty array was closed by next_member, so a bracket seen here can only follow a
        // comma. If the text ends instead, the outer loop reports the missing value.
        if (p && *p == ']') return peek_error(Code::trailing_comma);
        ++f.count;
        break;
      }
      if (!p) return peek_error(Code::eof_value);
      if (*p == '}') return peek_error(Code::trailing_comma);
      if (*p != '"') return peek_error(Code::key_must_be_a_string);
      ++i_;
      if (auto r = parse_string(); !r) return r;
      if (auto r = parse_colon(); !r) return r;
      // Counts members, not nodes: a member takes a key node and at least one value node.
      ++f.count;
      break;
    }
  }
}

Error Parser::peek_invalid_type(std::string_view wanted) {
  std::uint8_t c = i_ < n_ ? s_[i_] : 0;
  std::string found;
  switch (c) {
    case 'n':
    case 't':
    case 'f':
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
    case '"': {
      // The value is parsed only to describe it, so its nodes are dropped again once the text is
      // built. A syntax failure inside it takes precedence over the type failure.
      std::size_t mark = doc_.nodes.size();
      if (auto r = parse_value(); !r) return r.error();
      found = doc_.value_at(static_cast<std::uint32_t>(mark)).describe();
      doc_.nodes.resize(mark);
      break;
    }
    case '[':
      // Arrays and objects are named from the bracket alone and not read, so the position stays at
      // the bracket, while for scalars it is after the value.
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      return peek_error(Code::expected_value);
  }
  return fix_position(Error::plain(fmt::format("invalid type: {}, expected {}", found, wanted)));
}

}  // namespace detail

namespace {

// Every node but the root starts right after one of `[ { , :` (an element or a key after an
// opening bracket or a comma, a member's value after its colon); counting those bytes bounds the
// node count from above (strings may add a few), so the node array is allocated once instead of
// doubling its way up through every size.
std::size_t node_bound(std::string_view text) {
  // The one is for the root. `{"a":[1,2]}` has four such bytes and exactly five nodes: object,
  // key, array and two numbers.
  std::size_t n = 1;
  for (unsigned char c : text) n += (c == ',') | (c == '[') | (c == '{') | (c == ':');
  return n;
}

}  // namespace

Result<Document> parse(std::string_view text) {
  Document doc;
  // The document keeps its own copy of the text, because unescaped strings refer to it for as long
  // as the document is used.
  doc.text_.assign(text);
  doc.nodes.reserve(node_bound(text));
  detail::Parser p(doc);
  if (auto r = p.parse_value(); !r) return r.error();
  // Only whitespace may follow the value, so `1 2` fails at the 2.
  if (p.skip_whitespace()) return p.peek_error(detail::Code::trailing_characters);
  return doc;
}

}  // namespace json
