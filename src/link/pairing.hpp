// PIN pairing: the desktop issues a six-digit PIN valid for 60 seconds, shows it with its seconds
// left, and accepts one proof of it: HMAC-SHA256 keyed by the PIN over the phone's nonce text
// followed by its public-key text. A PIN is drawn uniformly and is used up after 5 failed proofs.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "link/state.hpp"
#include "util/result.hpp"

namespace phone_link {

inline constexpr std::chrono::seconds kPinLifetime{60};
inline constexpr std::uint32_t kMaxFailedProofs = 5;

struct PinStatus {
  std::string pin;
  std::uint64_t seconds_remaining = 0;
  friend bool operator==(const PinStatus&, const PinStatus&) = default;
};
// {"pin":..., "secondsRemaining":...}
void to_json(nlohmann::ordered_json& j, const PinStatus& s);

// Failure kinds in the order of their codes.
enum class PinFailure : int { Expired = 0, Mismatch = 1, Malformed = 2 };

struct PinSuccess {
  std::string session_token;
  std::string pubkey;
};

// Replaces whatever the slot held with a new PIN; returns its text.
std::string issue_pin(PairingSlot& slot);
// The active PIN with its whole seconds left; an expired one is removed.
std::optional<PinStatus> pin_status(PairingSlot& slot);
// Checks a proof under the slot's lock. Success uses the PIN up. Mismatch and Malformed count as
// failed proofs; the fifth one uses the PIN up as well.
util::Result<PinSuccess, PinFailure> verify_pin_proof(PairingSlot& slot, std::string_view pubkey,
                                                      std::string_view nonce, std::string_view pin_hmac_hex);
std::array<std::uint8_t, 32> pin_hmac(std::string_view key, std::string_view first, std::string_view second);
// "pin_expired" for Expired, "pin_mismatch" otherwise.
std::string_view pin_failure_reason(PinFailure failure);

// Command bodies.
util::Result<PinStatus> issue_pairing_pin(const WsServerState& state);  // "PIN evaporated immediately after issue"
std::optional<PinStatus> pairing_status(const WsServerState& state);
void cancel_pairing(const WsServerState& state);

}  // namespace phone_link
