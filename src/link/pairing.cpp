#include "link/pairing.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "link/framing.hpp"
#include "storage/identity.hpp"

namespace phone_link {
namespace {

std::uint32_t draw_uniform(const PairingSource& src, std::uint32_t bound) {
  return src.uniform ? src.uniform(bound) : randombytes_uniform(bound);
}

std::string new_token(const PairingSource& src) { return src.token ? src.token() : storage::new_uuid_v4(); }

bool active(const PairingSlot& slot, std::chrono::steady_clock::time_point now) {
  return slot.pending && now < slot.pending->expires_at;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PinStatus& s) {
  j = nlohmann::ordered_json{{"pin", s.pin}, {"secondsRemaining", s.seconds_remaining}};
}

std::string issue_pin(PairingSlot& slot) {
  // Uniform over 000000..999999: no modulo bias.
  std::string pin = fmt::format("{:06}", draw_uniform(slot.source, 1000000));
  auto expires = slot.source.now() + kPinLifetime;
  std::lock_guard lock(slot.m);
  slot.pending = PendingPin{pin, expires, 0};
  return pin;
}

std::optional<PinStatus> pin_status(PairingSlot& slot) {
  std::lock_guard lock(slot.m);
  if (!slot.pending) return std::nullopt;
  auto now = slot.source.now();
  if (!active(slot, now)) {
    slot.pending.reset();
    return std::nullopt;
  }
  auto left = std::chrono::duration_cast<std::chrono::seconds>(slot.pending->expires_at - now);
  return PinStatus{slot.pending->pin, static_cast<std::uint64_t>(left.count())};
}

std::array<std::uint8_t, 32> pin_hmac(std::string_view key, std::string_view first, std::string_view second) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(first.data()), first.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(second.data()), second.size());
  std::array<std::uint8_t, 32> out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

util::Result<PinSuccess, PinFailure> verify_pin_proof(PairingSlot& slot, std::string_view pubkey,
                                                      std::string_view nonce, std::string_view pin_hmac_hex) {
  std::lock_guard lock(slot.m);
  if (!slot.pending) return PinFailure::Expired;
  if (!active(slot, slot.source.now())) {
    slot.pending.reset();
    return PinFailure::Expired;
  }
  auto expected = pin_hmac(slot.pending->pin, nonce, pubkey);
  auto count_failure = [&](PinFailure f) {
    if (++slot.pending->failed_proofs >= kMaxFailedProofs) slot.pending.reset();
    return f;
  };
  auto given = hex_decode(pin_hmac_hex);
  if (!given) return count_failure(PinFailure::Malformed);
  if (given->size() != expected.size()) return count_failure(PinFailure::Mismatch);
  if (sodium_memcmp(given->data(), expected.data(), expected.size()) != 0) return count_failure(PinFailure::Mismatch);
  slot.pending.reset();
  return PinSuccess{new_token(slot.source), std::string(pubkey)};
}

std::string_view pin_failure_reason(PinFailure failure) {
  return failure == PinFailure::Expired ? "pin_expired" : "pin_mismatch";
}

util::Result<PinStatus> issue_pairing_pin(const WsServerState& state) {
  issue_pin(state.pairing());
  auto status = pin_status(state.pairing());
  if (!status) return {boost::system::in_place_error, "PIN evaporated immediately after issue"};
  return *status;
}

std::optional<PinStatus> pairing_status(const WsServerState& state) { return pin_status(state.pairing()); }

void cancel_pairing(const WsServerState& state) {
  std::lock_guard lock(state.pairing().m);
  state.pairing().pending.reset();
}

}  // namespace phone_link
