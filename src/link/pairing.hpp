// PIN pairing: the desktop issues a six-digit PIN valid for 60 seconds, shows it with its seconds
// left, and accepts one proof of it: HMAC-SHA256 keyed by the PIN over the phone's nonce text
// followed by its public-key text. A PIN is drawn uniformly. A phone's PIN is used up after 5 failed
// proofs; the PIN the user shows from the window lasts until it expires, is cancelled or pairs, and
// no phone's request replaces it: each address gets 5 tries of it.
// Failed proofs count against a budget that only a successful pairing resets: every 5 of them stop
// phones from getting PINs for a lock-out that doubles from 30 s up to an hour, and one address gets
// at most one PIN per 5 s. Each address also has a budget of its own, in which proofs that meet no PIN
// count too, with lock-outs of the same lengths (which also drop the phone's PIN it asked for), and
// gets at most one proof checked per 2 s.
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

// Failure kinds in the order of their codes. NotChecked: the address is locked out, or its last
// proof was checked less than the rules' interval ago; the phone hears what it hears when no PIN is there.
enum class PinFailure : int { Expired = 0, Mismatch = 1, Malformed = 2, NotChecked = 3 };

struct PinSuccess {
  std::string session_token;
  std::string pubkey;
};

// Replaces whatever the slot held with a new PIN the user asked for; returns its text.
std::string issue_pin(PairingSlot& slot);

// ShownInWindow: the user's own PIN stands; the request is shown to the user, who reads the PIN out.
enum class PinRefusal { LockedOut, TooSoon, ShownInWindow };
// A phone's request from `address` (its IP text): replaces the slot's PIN with a new one, unless
// that address asked less than the rules' interval ago or is locked out, the window shows the
// user's PIN, or the budget of every address is locked out.
util::Result<std::string, PinRefusal> issue_phone_pin(PairingSlot& slot, std::string_view address);
// A lock-out that began and was not taken yet: its length, once per lock-out.
std::optional<std::chrono::milliseconds> take_lockout_notice(PairingSlot& slot);
// Tells the user of a lock-out that just began (notification, `pairing-locked` event, log line).
void announce_lockout(const WsServerState& state, std::string_view peer);
// Tells the UI what the slot holds after a phone's proof: `pairing-changed` with the PinStatus or null.
// The UI's own issue and cancel are not announced: their answers carry the change.
void announce_pin(const WsServerState& state);
// The active PIN with its whole seconds left; an expired one is removed.
std::optional<PinStatus> pin_status(PairingSlot& slot);
// Checks a proof from `address` (its IP text) under the slot's lock. Success uses the PIN up and
// resets the budget and the address's. Mismatch and Malformed count as failed proofs in both; the
// fifth one on a phone's PIN uses it up, the fifth of one address on the window's PIN leaves it to
// the others, and every fifth one in the budget begins a lock-out that also drops a phone's PIN.
// Expired counts against the address only; NotChecked counts nowhere.
util::Result<PinSuccess, PinFailure> verify_pin_proof(PairingSlot& slot, std::string_view address,
                                                      std::string_view pubkey, std::string_view nonce,
                                                      std::string_view pin_hmac_hex);
std::array<std::uint8_t, 32> pin_hmac(std::string_view key, std::string_view first, std::string_view second);
// "pin_mismatch" for Mismatch and Malformed, "pin_expired" otherwise.
std::string_view pin_failure_reason(PinFailure failure);

// Command bodies.
util::Result<PinStatus> issue_pairing_pin(const WsServerState& state);  // "PIN evaporated immediately after issue"
std::optional<PinStatus> pairing_status(const WsServerState& state);
void cancel_pairing(const WsServerState& state);

}  // namespace phone_link
