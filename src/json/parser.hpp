// The reader's machinery, shared by the plain document reader and the phone message envelope, which
// reads its outer object member by member so that the first failure in document order wins.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value.hpp"

namespace json::detail {

enum class Code : std::uint8_t {
  eof_list,
  eof_object,
  eof_string,
  eof_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character,
  key_must_be_a_string,
  lone_leading_surrogate,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit_exceeded,
};

std::string_view code_text(Code c);

class Parser {
 public:
  // Reads doc.text_; appends nodes to doc.nodes.
  explicit Parser(Document& doc);

  // Failures placed at the reading position (`error`) or at the byte looked at (`peek_error`).
  Error error(Code c) const { return error_at(i_, code_text(c)); }
  Error peek_error(Code c) const { return error_at(i_ + 1 < n_ ? i_ + 1 : n_, code_text(c)); }
  Error error_at(std::size_t index, std::string_view message) const;
  // Gives a failure without a place the current reading position.
  Error fix_position(Error e) const;

  // Skips whitespace; the next byte, or none at the end.
  std::optional<std::uint8_t> skip_whitespace();
  void eat() { ++i_; }
  std::size_t index() const { return i_; }

  // Reads one value of any kind (nested ones included, without recursion) as nodes.
  Result<void> parse_value();
  // After the opening quote: reads a string as a node.
  Result<void> parse_string();
  // Opens an array or object node at the current byte (the bracket is consumed); counts a level.
  Result<std::uint32_t> open_container(Kind kind);
  void close_container(std::uint32_t node, std::uint32_t count);
  // Expects `:` after a key.
  Result<void> parse_colon();
  // For a value that must be a string: the failure "invalid type: {found}, expected {wanted}" with
  // the value found at the current byte, or the syntax failure met while reading it.
  Error peek_invalid_type(std::string_view wanted);

  Document& doc() { return doc_; }

 private:
  struct Frame {
    std::uint32_t node;
    std::uint32_t count;
    bool object;
    bool first;
  };
  // At `p`, the first byte after a member of `f` (or after its opening): true past the closing
  // bracket `close`; false past the comma before the next member (then `p` is that member's first byte).
  Result<bool> next_member(Frame& f, std::optional<std::uint8_t>& p, std::uint8_t close, Code eof, Code no_comma);
  Result<void> parse_number(bool positive, std::size_t start);
  Result<void> parse_ident(std::string_view rest);
  Result<void> parse_escape(std::uint32_t& len, std::string& arena);
  Result<std::uint16_t> hex_escape();
  std::uint32_t push(Kind k);

  Document& doc_;
  const std::uint8_t* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  int remaining_depth_ = 128;
  std::array<Frame, 130> stack_{};
  std::size_t depth_ = 0;
};

}  // namespace json::detail
