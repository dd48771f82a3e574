#include "util/encoding.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace util {
namespace {

int sodium_variant(Base64 v) {
  return v == Base64::standard ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12 bits as their two symbols: two lookups per three bytes.
struct PairTable {
  char pairs[4096][2];
  constexpr PairTable() : pairs() {
    for (int i = 0; i < 4096; ++i) {
      pairs[i][0] = kAlphabet[i >> 6];
      pairs[i][1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

#if defined(__x86_64__)
// 24 bytes to 32 symbols a step, with AVX2 (the method of Muła and Lemire): about four times the
// table's speed, for the envelopes of a large push to every phone. Each step loads the 32 bytes
// from 4 before its 24 (the first shifts its load instead): the two 128-bit halves then each hold
// their 12 bytes where one shuffle spreads them. Returns the number of steps made; the rest is
// left to the table.
__attribute__((target("avx2"))) std::size_t base64_steps_avx2(const unsigned char* in, std::size_t n, char* out) {
  if (n < 32) return 0;
  const std::size_t steps = (n - 4) / 24;  // the last load ends within the input
  const __m256i spread = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                         14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5);
  // What to add to a six-bit value to get its symbol, by range: A-Z, a-z, 0-9, '+', '/'.
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  for (std::size_t k = 0; k < steps; ++k) {
    __m256i v;
    if (k == 0) {
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
      v = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
    } else {
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 24 * k - 4));
    }
    v = _mm256_shuffle_epi8(v, spread);
    // Each 32 bits hold three bytes; the two multiplies move their four six-bit values apart.
    const __m256i hi =
        _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
    const __m256i lo =
        _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
    v = _mm256_or_si256(hi, lo);
    __m256i range = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(v, _mm256_set1_epi8(25)));
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), v);
  }
  return steps;
}

std::size_t base64_steps(const unsigned char* in, std::size_t n, char* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? base64_steps_avx2(in, n, out) : 0;
}
#else
std::size_t base64_steps(const unsigned char*, std::size_t, char*) { return 0; }
#endif

}  // namespace

std::string to_hex(std::string_view bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes_of(bytes), bytes.size());
  out.pop_back();  // the terminating NUL
  return out;
}

Result<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return err<std::string>(fmt::format("odd number of digits: {}", hex.size()));
  std::string out(hex.size() / 2, '\0');
  std::size_t len = 0;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(), nullptr, &len,
                     nullptr) != 0 ||
      len != out.size()) {
    auto bad =
        std::find_if(hex.begin(), hex.end(), [](char c) { return !std::isxdigit(static_cast<unsigned char>(c)); });
    return err<std::string>(fmt::format("invalid character at index {}", bad - hex.begin()));
  }
  return ok(std::move(out));
}

std::string to_base64(std::string_view bytes, Base64 variant) {
  int v = sodium_variant(variant);
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes_of(bytes), bytes.size(), v);
  // The buffer is sized for padding and the terminating NUL; the unpadded variant leaves more.
  out.resize(out.find('\0'));
  return out;
}

void append_base64_public(std::string& out, std::string_view bytes) {
  const auto* in = bytes_of(bytes);
  const std::size_t n = bytes.size(), whole = n / 3 * 3;
  std::size_t at = out.size();
  out.resize(at + (n + 2) / 3 * 4);
  char* o = out.data() + at;
  const std::size_t steps = base64_steps(in, n, o);
  o += 32 * steps;
  for (std::size_t i = 24 * steps; i < whole; i += 3, o += 4) {
    std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
    std::memcpy(o, kPairs.pairs[v >> 12], 2);
    std::memcpy(o + 2, kPairs.pairs[v & 0xFFF], 2);
  }
  if (n > whole) {
    std::uint32_t v = std::uint32_t(in[whole]) << 16 | (n - whole == 2 ? std::uint32_t(in[whole + 1]) << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = n - whole == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

Result<std::vector<std::uint8_t>> from_base64(std::string_view text, Base64 variant, const char* ignore) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &len, &end,
                        sodium_variant(variant)) != 0 ||
      end != text.data() + text.size()) {
    std::size_t at = end ? static_cast<std::size_t>(end - text.data()) : 0;
    return fmt::format("invalid symbol, padding or trailing bits at offset {}", at);
  }
  out.resize(len);
  return out;
}

std::string new_uuid_v4() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  std::array<std::uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string h = to_hex({reinterpret_cast<const char*>(b.data()), b.size()});
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace util
