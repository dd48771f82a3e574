// PIN pairing: the desktop issues a six-digit PIN valid for 60 seconds, shows it with its seconds
// left, and accepts one proof of it: HMAC-SHA256 keyed by the PIN over the phone's nonce text
// followed by its public-key text. A PIN is drawn uniformly. A phone's PIN is used up after 5 failed
// proofs; the PIN the user shows from the window lasts until it expires, is cancelled or pairs, and
// no phone's request replaces it: each address gets 5 tries of it, and after 20 wrong proofs in all
// it is drawn anew (the window says wrong PINs were tried). Past 60 wrong proofs against window PINs
// within an hour, the next window PIN waits until the user asks for it.
// Addresses are counted as peer_address() gives them (an IPv6 peer by its /64).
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
  bool wrong_pins_tried = false;  // drawn after wrong proofs used up the one before
  friend bool operator==(const PinStatus&, const PinStatus&) = default;
};
// {"pin":..., "secondsRemaining":...}, and "wrongPinsTried":true when it is so.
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
// OverRate: requests of every address together came faster than the rules' total rate.
enum class PinRefusal { LockedOut, TooSoon, ShownInWindow, OverRate };
// A phone's request from `address` (its IP text): replaces the slot's PIN with a new one, unless
// that address asked less than the rules' interval ago or is locked out, requests of all addresses
// passed the total rate (the request is counted, to be told folded into the next), the window shows
// the user's PIN, or the budget of every address is locked out.
util::Result<std::string, PinRefusal> issue_phone_pin(PairingSlot& slot, std::string_view address);
// The requests past the total rate since the last call: told with the next request shown.
std::uint64_t take_folded_requests(PairingSlot& slot);
// Folded requests are also told when no request comes once the rate lets one through again: the
// first caller since the last telling gets how long to wait for that, the others none.
std::optional<std::chrono::milliseconds> folded_telling_due(PairingSlot& slot);
// At that time: the requests folded since (0 when a request shown meanwhile told them); the
// telling takes a turn of the rate.
std::uint64_t take_folded_for_telling(PairingSlot& slot);
// A lock-out that began and was not taken yet: its length, once per lock-out.
std::optional<std::chrono::milliseconds> take_lockout_notice(PairingSlot& slot);
// Whether a lock-out may be told of now, at most once per the rules' interval: then the number of
// lock-outs left untold since the last notice; none, counting this one, otherwise.
std::optional<std::uint64_t> lockout_notice_due(PairingSlot& slot);
// Tells the user of a lock-out that just began (notification, `pairing-locked` event, log line),
// at most once a minute.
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

// True when the hourly number of wrong proofs against window PINs was reached and the user has
// not `confirmed` the next PIN; a confirmation gives one PIN's wrong proofs more.
bool window_pin_waits(PairingSlot& slot, bool confirmed);

// Command bodies. issue_pairing_pin: none when the next PIN waits for the user's `confirmed`; the
// error "PIN evaporated immediately after issue".
util::Result<std::optional<PinStatus>> issue_pairing_pin(const WsServerState& state, bool confirmed = false);
std::optional<PinStatus> pairing_status(const WsServerState& state);
void cancel_pairing(const WsServerState& state);

}  // namespace phone_link
