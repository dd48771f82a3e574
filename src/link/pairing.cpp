#include "link/pairing.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "base/i18n.hpp"
#include "base/log.hpp"
#include "json/writer.hpp"
#include "link/framing.hpp"
#include "storage/identity.hpp"
#include "util/encoding.hpp"

namespace phone_link {
namespace {

std::uint32_t draw_uniform(const PairingSource& src, std::uint32_t bound) {
  return src.uniform ? src.uniform(bound) : randombytes_uniform(bound);
}

std::string new_token(const PairingSource& src) { return src.token ? src.token() : util::new_uuid_v4(); }

bool active(const PairingSlot& slot, std::chrono::steady_clock::time_point now) {
  return slot.pending && now < slot.pending->expires_at;
}

std::string place_pin(PairingSlot& slot, bool from_window, std::string_view address) {
  // Uniform over 000000..999999: no modulo bias.
  std::string pin = fmt::format("{:06}", draw_uniform(slot.source, 1000000));
  auto now = slot.source.now();
  std::lock_guard lock(slot.m);
  slot.pending = PendingPin{pin, now + kPinLifetime, 0, from_window};
  if (!from_window) slot.budget.last_pin_for.insert_or_assign(std::string(address), now);
  return pin;
}

std::chrono::milliseconds lockout_length(const PairingRules& rules, std::uint32_t nth) {
  auto length = rules.first_lockout;
  for (std::uint32_t i = 1; i < nth && length < rules.longest_lockout; ++i) length *= 2;
  return std::min(length, rules.longest_lockout);
}

// Called under the slot's lock for every failed proof.
void count_against_budget(PairingSlot& slot, std::chrono::steady_clock::time_point now) {
  auto& b = slot.budget;
  if (++b.failures % slot.rules.failures_per_lockout != 0) return;
  auto length = lockout_length(slot.rules, ++b.lockouts);
  b.locked_until = now + length;
  b.unannounced = length;
  if (slot.pending && !slot.pending->from_window) slot.pending.reset();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PinStatus& s) {
  j = nlohmann::ordered_json{{"pin", s.pin}, {"secondsRemaining", s.seconds_remaining}};
}

std::string issue_pin(PairingSlot& slot) { return place_pin(slot, true, {}); }

util::Result<std::string, PinRefusal> issue_phone_pin(PairingSlot& slot, std::string_view address) {
  {
    std::lock_guard lock(slot.m);
    auto now = slot.source.now();
    auto& b = slot.budget;
    if (b.locked_until && now < *b.locked_until) return PinRefusal::LockedOut;
    // Old entries go, so the map stays as small as the set of addresses asking right now.
    std::erase_if(b.last_pin_for, [&](const auto& e) { return now - e.second >= slot.rules.pin_interval; });
    if (b.last_pin_for.contains(std::string(address))) return PinRefusal::TooSoon;
  }
  return place_pin(slot, false, address);
}

std::optional<std::chrono::milliseconds> take_lockout_notice(PairingSlot& slot) {
  std::lock_guard lock(slot.m);
  return std::exchange(slot.budget.unannounced, std::nullopt);
}

void announce_lockout(const WsServerState& state, std::string_view peer) {
  auto length = take_lockout_notice(state.pairing());
  if (!length) return;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*length).count();
  vlog::warn(vlog::kWsServer, "pairing locked after failed proofs",
             {vlog::field("peer", peer), vlog::field("seconds", seconds)});
  auto title = i18n::t("notification.pairingLockedTitle");
  auto body = i18n::t("notification.pairingLockedBody", {{"seconds", std::to_string(seconds)}});
  // Shown whatever the notifications setting says: someone may be guessing PINs.
  try {
    state.app().notify(title, body);
  } catch (const std::exception& e) {
    vlog::warn(vlog::kWsServer, "notification failed", {vlog::field("error", e.what())});
  }
  std::string payload;
  json::Writer w(payload);
  w.begin_object()
      .member("seconds", static_cast<std::int64_t>(seconds))
      .member("title", title)
      .member("body", body)
      .end_object();
  emit_to_ui(state, "pairing-locked", std::move(payload));
}

void announce_pin(const WsServerState& state) {
  auto status = pin_status(state.pairing());
  emit_to_ui(state, "pairing-changed", status ? nlohmann::ordered_json(*status).dump() : "null");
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
  auto now = slot.source.now();
  if (!active(slot, now)) {
    slot.pending.reset();
    return PinFailure::Expired;
  }
  auto expected = pin_hmac(slot.pending->pin, nonce, pubkey);
  auto count_failure = [&](PinFailure f) {
    if (++slot.pending->failed_proofs >= kMaxFailedProofs) slot.pending.reset();
    count_against_budget(slot, now);
    return f;
  };
  auto given = hex_decode(pin_hmac_hex);
  if (!given) return count_failure(PinFailure::Malformed);
  if (given->size() != expected.size()) return count_failure(PinFailure::Mismatch);
  if (sodium_memcmp(given->data(), expected.data(), expected.size()) != 0) return count_failure(PinFailure::Mismatch);
  slot.pending.reset();
  slot.budget = PairingBudget{{}, {}, {}, {}, std::move(slot.budget.last_pin_for)};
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
