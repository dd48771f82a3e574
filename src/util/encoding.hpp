// Hex and Base64 text of bytes, through libsodium (constant time, strict on input), one fast
// Base64 writer for bytes that are public anyway, and random UUIDs.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace util {

// A random UUID version 4 in lower-case text.
std::string new_uuid_v4();

// Lower-case, two digits per byte.
std::string to_hex(std::string_view bytes);
// Two digits per byte, either case. Errors: "odd number of digits: {n}", "invalid character at index {i}".
Result<std::string> from_hex(std::string_view hex);

enum class Base64 {
  standard,        // "+/" with "=" padding: data URLs, OBS, the phone link, signatures
  url_no_padding,  // "-_" without padding: OAuth
};

std::string to_base64(std::string_view bytes, Base64 variant = Base64::standard);
// Canonical input only: the padding the variant asks for and no stray low bits; characters in
// `ignore` may appear anywhere. Error: "invalid symbol, padding or trailing bits at offset {i}".
Result<std::vector<std::uint8_t>> from_base64(std::string_view text, Base64 variant = Base64::standard,
                                              const char* ignore = nullptr);

// Appends the standard padded Base64 of `bytes` to `out`, by table lookup: several times faster than
// the constant-time encoder, which made every large message to many phones slow. Only for bytes
// anyone may see (ciphertext on the wire); a key or secret goes through to_base64.
void append_base64_public(std::string& out, std::string_view bytes);

}  // namespace util
