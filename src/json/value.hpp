// The strict JSON reader: text (or bytes) to a compact document of values with their byte offsets.
// Failures carry the reader's fixed texts ("expected `,` or `]`", "trailing characters", ...) and,
// for syntax failures, the line and column where reading stopped. Nesting deeper than 127 fails.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace json {

// One failure. `line` is 0 when the failure belongs to no place in the text (a decoding failure).
struct Error {
  Error() = default;
  // Three arguments, so that a Result<std::string> never confuses a text value with an error.
  Error(std::string message, std::size_t line, std::size_t column)
      : message(std::move(message)), line(line), column(column) {}

  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The one-line text: the message, then " at line {} column {}" when placed.
  std::string text() const;

  static Error plain(std::string message) { return {std::move(message), 0, 0}; }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = util::Result<T, Error>;

// Integers without fraction or exponent are kept exact: non-negative ones as unsigned, negative ones
// as signed; a negative integer below the 64-bit range, "-0" and every fraction or exponent are floating.
enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

class Document;
struct Member;

// A view of one value inside a Document; cheap to copy, valid while its Document lives.
class Value {
 public:
  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }
  bool is_integer() const { return kind() == Kind::unsigned_integer || kind() == Kind::signed_integer; }
  bool is_number() const { return is_integer() || kind() == Kind::floating; }

  bool as_bool() const;
  std::uint64_t as_unsigned() const;   // Kind::unsigned_integer
  std::int64_t as_signed() const;      // Kind::signed_integer
  double as_double() const;            // any number, integers converted
  std::string_view as_string() const;  // unescaped UTF-8

  // Elements of an array or members of an object.
  std::size_t size() const;
  std::vector<Value> items() const;
  std::vector<Member> members() const;
  // Calls f(Value) for each element / f(std::string_view key, Value) for each member, in order; a
  // callback returning bool stops the walk when it returns false.
  template <class F>
  void for_each_item(F&& f) const;
  template <class F>
  void for_each_member(F&& f) const;
  // The last member with exactly this key (a later repeat of a key overrides an earlier one).
  std::optional<Value> find(std::string_view key) const;

  // Byte offset of the value's first character in the text.
  std::size_t offset() const;

  // How failure texts name the value: "null", "boolean `true`", "integer `-5`",
  // "floating point `2.5`", "string \"a\\tb\"", "sequence", "map".
  std::string describe() const;

 private:
  friend class Document;
  friend struct Member;
  Value(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  std::uint32_t next_index() const;
  const Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

struct Member {
  std::string_view key;
  Value value;
};

// A parsed text. Owns a copy of the text and every unescaped string.
class Document {
 public:
  Document() = default;
  Value root() const { return Value(this, 0); }
  // The value held by node `index` (for the reader's own callers).
  Value value_at(std::uint32_t index) const { return Value(this, index); }
  std::string_view text() const { return text_; }

  // Internal representation, filled by the parser.
  struct Node {
    Kind kind = Kind::null;
    bool in_arena = false;     // string: bytes live in the arena, not in the text
    std::uint32_t offset = 0;  // where the value starts in the text
    std::uint32_t a = 0;       // string: start; array/object: element/member count
    std::uint32_t b = 0;       // string: length; array/object: index just past the subtree
    union {
      bool boolean;
      std::uint64_t u;
      std::int64_t i;
      double d;
    } num{};
  };
  std::vector<Node> nodes;
  std::string arena;
  std::string text_;
};

// Reads the whole text as one JSON value; only whitespace may follow it ("trailing characters").
Result<Document> parse(std::string_view text);

// Line (from 1) and column (bytes from the start of the line) of byte `index` of `text`, as failure
// positions count them.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t index);

// ---- inline members ----

inline Kind Value::kind() const { return doc_->nodes[index_].kind; }

template <class F>
void Value::for_each_item(F&& f) const {
  const auto& n = doc_->nodes[index_];
  std::uint32_t i = index_ + 1;
  for (std::uint32_t k = 0; k < n.a; ++k) {
    Value v(doc_, i);
    i = v.next_index();
    if constexpr (std::is_same_v<decltype(f(v)), bool>) {
      if (!f(v)) return;
    } else {
      f(v);
    }
  }
}

template <class F>
void Value::for_each_member(F&& f) const {
  const auto& n = doc_->nodes[index_];
  std::uint32_t i = index_ + 1;
  for (std::uint32_t k = 0; k < n.a; ++k) {
    Value key(doc_, i);
    Value v(doc_, i + 1);
    i = v.next_index();
    if constexpr (std::is_same_v<decltype(f(key.as_string(), v)), bool>) {
      if (!f(key.as_string(), v)) return;
    } else {
      f(key.as_string(), v);
    }
  }
}

}  // namespace json
