#include "link/pairing.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/i18n.hpp"
#include "base/log.hpp"
#include "json/writer.hpp"
#include "link/framing.hpp"
#include "link/ws_connection.hpp"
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

// Uniform over 000000..999999: no modulo bias.
std::string draw_pin(const PairingSource& src) { return fmt::format("{:06}", draw_uniform(src, 1000000)); }

// Under the slot's lock. `asked_by`: the phone's address, none for the window's PIN.
void place_pin(PairingSlot& slot, std::string pin, std::optional<std::string_view> asked_by,
               std::chrono::steady_clock::time_point now) {
  slot.pending = PendingPin{std::move(pin), now + kPinLifetime, 0, !asked_by, std::string(asked_by.value_or("")), {}};
}

std::chrono::milliseconds lockout_length(const PairingRules& rules, std::uint32_t nth) {
  auto length = rules.first_lockout;
  for (std::uint32_t i = 1; i < nth && length < rules.longest_lockout; ++i) length *= 2;
  return std::min(length, rules.longest_lockout);
}

// One more failure; the length of the lock-out it begins, if it begins one.
std::optional<std::chrono::milliseconds> strike(Strikes& s, const PairingRules& rules,
                                                std::chrono::steady_clock::time_point now) {
  if (++s.failures % rules.failures_per_lockout != 0) return std::nullopt;
  auto length = lockout_length(rules, ++s.lockouts);
  s.locked_until = now + length;
  return length;
}

// Called under the slot's lock for every proof checked against a PIN that failed.
void count_against_budget(PairingSlot& slot, std::chrono::steady_clock::time_point now) {
  auto length = strike(slot.budget.strikes, slot.rules, now);
  if (!length) return;
  slot.budget.unannounced = length;
  if (slot.pending && !slot.pending->from_window) slot.pending.reset();
}

// The table of addresses stays this small: past it, addresses that no longer matter are forgotten,
// else the quarter heard from least recently among those not locked out (a few at a time would make
// every new address walk the whole table). A locked-out address is never forgotten: forgetting it
// would end its lock-out.
constexpr std::size_t kMaxAddresses = 4096;

// Under the slot's lock.
void make_room(PairingSlot& slot, std::chrono::steady_clock::time_point now) {
  auto& table = slot.budget.by_address;
  std::erase_if(table, [&](const auto& e) {
    const auto& a = e.second;
    return !a.strikes.locked(now) && (!a.last_checked || now - *a.last_checked >= slot.rules.longest_lockout);
  });
  if (table.size() < kMaxAddresses) return;
  std::vector<std::map<std::string, AddressProofs, std::less<>>::iterator> open;
  for (auto it = table.begin(); it != table.end(); ++it)
    if (!it->second.strikes.locked(now)) open.push_back(it);
  if (open.empty()) return;
  auto quarter = open.begin() + static_cast<std::ptrdiff_t>((open.size() + 3) / 4);
  std::nth_element(open.begin(), quarter - 1, open.end(),
                   [](auto a, auto b) { return a->second.last_checked < b->second.last_checked; });
  for (auto it = open.begin(); it != quarter; ++it) table.erase(*it);
}

// Under the slot's lock. While every entry of the full table is locked out, newcomers share one
// entry, limited as one address is.
AddressProofs& proofs_of(PairingSlot& slot, std::string_view address, std::chrono::steady_clock::time_point now) {
  auto& table = slot.budget.by_address;
  if (auto it = table.find(address); it != table.end()) return it->second;
  if (table.size() >= kMaxAddresses) make_room(slot, now);
  if (table.size() >= kMaxAddresses) return slot.budget.newcomers;
  return table.emplace(std::string(address), AddressProofs{}).first->second;
}

// Under the slot's lock: a wrong proof against the window's PIN. Past the wrong proofs one PIN may
// have in all it is drawn anew; past the hourly number it goes, and the next waits for the user.
void count_window_failure(PairingSlot& slot, std::chrono::steady_clock::time_point now) {
  auto& b = slot.budget;
  while (!b.window_failures.empty() && now - b.window_failures.front() >= std::chrono::hours(1))
    b.window_failures.pop_front();
  b.window_failures.push_back(now);
  if (b.window_failures.size() >= slot.rules.window_failures_per_hour) {
    slot.pending.reset();
    b.window_paused = true;
    return;
  }
  if (++slot.pending->failed_in_all < slot.rules.window_pin_failures) return;
  place_pin(slot, draw_pin(slot.source), std::nullopt, now);
  slot.pending->replaces_guessed = true;
}

// The tries an address has had of the PIN, if it may have one more: the window's PIN counts them
// by address, a phone's PIN in all.
std::uint32_t* tries_left(PendingPin& pin, std::string_view address) {
  if (!pin.from_window) return &pin.failed_proofs;
  auto it = pin.failed_by.find(std::string(address));
  if (it == pin.failed_by.end()) {
    if (pin.failed_by.size() >= kMaxAddresses) return nullptr;
    it = pin.failed_by.emplace(std::string(address), 0).first;
  }
  return it->second < kMaxFailedProofs ? &it->second : nullptr;
}

struct Checked {
  util::Result<PinSuccess, PinFailure> result;
  std::optional<std::chrono::milliseconds> address_lockout;  // begun by this proof
};

Checked check_proof(PairingSlot& slot, std::string_view address, std::string_view pubkey, std::string_view nonce,
                    std::string_view pin_hmac_hex) {
  std::lock_guard lock(slot.m);
  auto now = slot.source.now();
  auto& who = proofs_of(slot, address, now);
  if (who.strikes.locked(now)) return {PinFailure::NotChecked, {}};
  if (who.last_checked && now - *who.last_checked < slot.rules.proof_interval) return {PinFailure::NotChecked, {}};
  who.last_checked = now;
  // Also a proof that meets no PIN counts against its address: guesses sent while no PIN is shown
  // lock the address out before the user shows one.
  auto fail = [&](PinFailure f) -> Checked {
    auto locked_for = strike(who.strikes, slot.rules, now);
    // The PIN this address asked for is of no use to it now, and of none to anyone else.
    if (locked_for && slot.pending && slot.pending->asked_by == address) slot.pending.reset();
    return {f, locked_for};
  };
  if (slot.pending && !active(slot, now)) slot.pending.reset();
  if (!slot.pending) return fail(PinFailure::Expired);
  auto* tries = tries_left(*slot.pending, address);
  if (!tries) return fail(PinFailure::Expired);
  auto expected = pin_hmac(slot.pending->pin, nonce, pubkey);
  auto given = hex_decode(pin_hmac_hex);
  std::optional<PinFailure> kind;
  if (!given)
    kind = PinFailure::Malformed;
  else if (given->size() != expected.size() || sodium_memcmp(given->data(), expected.data(), expected.size()) != 0)
    kind = PinFailure::Mismatch;
  if (kind) {
    ++*tries;
    if (slot.pending->from_window)
      count_window_failure(slot, now);
    else if (*tries >= kMaxFailedProofs)
      slot.pending.reset();
    count_against_budget(slot, now);
    return fail(*kind);
  }
  slot.pending.reset();
  slot.budget.strikes = {};
  slot.budget.by_address.erase(std::string(address));
  return {PinSuccess{new_token(slot.source), std::string(pubkey)}, {}};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PinStatus& s) {
  j = nlohmann::ordered_json{{"pin", s.pin}, {"secondsRemaining", s.seconds_remaining}};
  if (s.wrong_pins_tried) j["wrongPinsTried"] = true;
}

std::string issue_pin(PairingSlot& slot) {
  auto pin = draw_pin(slot.source);
  std::lock_guard lock(slot.m);
  place_pin(slot, pin, std::nullopt, slot.source.now());
  return pin;
}

util::Result<std::string, PinRefusal> issue_phone_pin(PairingSlot& slot, std::string_view address) {
  auto pin = draw_pin(slot.source);
  std::lock_guard lock(slot.m);
  auto now = slot.source.now();
  auto& b = slot.budget;
  // Old entries go, so the map stays as small as the set of addresses asking right now.
  std::erase_if(b.last_pin_for, [&](const auto& e) { return now - e.second >= slot.rules.pin_interval; });
  if (b.last_pin_for.contains(std::string(address))) return PinRefusal::TooSoon;
  // A PIN is no use to an address whose proofs are not looked at.
  if (auto it = b.by_address.find(address); it != b.by_address.end() && it->second.strikes.locked(now))
    return PinRefusal::LockedOut;
  // The total rate, after the checks of the address: one address cannot use up the others' turns.
  const auto& rules = slot.rules;
  const auto due = std::max(b.requests_due.value_or(now), now);
  if (due - now > rules.request_interval * (std::max(rules.request_burst, 1u) - 1)) {
    ++b.folded_requests;
    return PinRefusal::OverRate;
  }
  b.requests_due = due + rules.request_interval;
  if (active(slot, now) && slot.pending->from_window) {
    b.last_pin_for.emplace(std::string(address), now);
    return PinRefusal::ShownInWindow;
  }
  if (b.strikes.locked(now)) return PinRefusal::LockedOut;
  b.last_pin_for.emplace(std::string(address), now);
  place_pin(slot, pin, address, now);
  return pin;
}

std::uint64_t take_folded_requests(PairingSlot& slot) {
  std::lock_guard lock(slot.m);
  return std::exchange(slot.budget.folded_requests, 0);
}

std::optional<std::chrono::milliseconds> folded_telling_due(PairingSlot& slot) {
  std::lock_guard lock(slot.m);
  auto& b = slot.budget;
  if (b.folded_requests == 0 || b.telling_scheduled) return std::nullopt;
  b.telling_scheduled = true;
  const auto now = slot.source.now();
  const auto early = slot.rules.request_interval * (std::max(slot.rules.request_burst, 1u) - 1);
  const auto turn = b.requests_due.value_or(now) - early;  // when the rate lets the next one through
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(turn - now);
  return std::max(wait, std::chrono::milliseconds(0)) + std::chrono::milliseconds(1);
}

std::uint64_t take_folded_for_telling(PairingSlot& slot) {
  std::lock_guard lock(slot.m);
  auto& b = slot.budget;
  b.telling_scheduled = false;
  if (b.folded_requests == 0) return 0;
  const auto now = slot.source.now();
  b.requests_due = std::max(b.requests_due.value_or(now), now) + slot.rules.request_interval;
  return std::exchange(b.folded_requests, 0);
}

std::optional<std::chrono::milliseconds> take_lockout_notice(PairingSlot& slot) {
  std::lock_guard lock(slot.m);
  return std::exchange(slot.budget.unannounced, std::nullopt);
}

std::optional<std::uint64_t> lockout_notice_due(PairingSlot& slot) {
  std::lock_guard lock(slot.m);
  auto& b = slot.budget;
  auto now = slot.source.now();
  if (b.last_notice && now - *b.last_notice < slot.rules.lockout_notice_interval) {
    ++b.unnoticed;
    return std::nullopt;
  }
  b.last_notice = now;
  return std::exchange(b.unnoticed, 0);
}

void announce_lockout(const WsServerState& state, std::string_view peer) {
  auto length = take_lockout_notice(state.pairing());
  if (!length) return;
  auto unnoticed = lockout_notice_due(state.pairing());
  if (!unnoticed) return;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*length).count();
  vlog::warn(vlog::kWsServer, "pairing locked after failed proofs",
             {vlog::field("peer", peer_address(peer)), vlog::field("seconds", seconds),
              vlog::field("since_last_notice", *unnoticed)});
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
  return PinStatus{slot.pending->pin, static_cast<std::uint64_t>(left.count()), slot.pending->replaces_guessed};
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

util::Result<PinSuccess, PinFailure> verify_pin_proof(PairingSlot& slot, std::string_view address,
                                                      std::string_view pubkey, std::string_view nonce,
                                                      std::string_view pin_hmac_hex) {
  auto checked = check_proof(slot, address, pubkey, nonce, pin_hmac_hex);
  if (checked.address_lockout) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*checked.address_lockout).count();
    vlog::warn(vlog::kWsServer, "address locked out after failed proofs",
               {vlog::field("addr", address), vlog::field("seconds", seconds)});
  }
  return std::move(checked.result);
}

std::string_view pin_failure_reason(PinFailure failure) {
  return failure == PinFailure::Mismatch || failure == PinFailure::Malformed ? "pin_mismatch" : "pin_expired";
}

bool window_pin_waits(PairingSlot& slot, bool confirmed) {
  std::lock_guard lock(slot.m);
  auto& b = slot.budget;
  if (!b.window_paused) return false;
  if (!confirmed) return true;
  // The user's word gives one PIN's wrong proofs more this hour.
  b.window_paused = false;
  for (std::uint32_t i = 0; i < slot.rules.window_pin_failures && !b.window_failures.empty(); ++i)
    b.window_failures.pop_front();
  return false;
}

util::Result<std::optional<PinStatus>> issue_pairing_pin(const WsServerState& state, bool confirmed) {
  if (window_pin_waits(state.pairing(), confirmed)) return std::optional<PinStatus>();
  issue_pin(state.pairing());
  auto status = pin_status(state.pairing());
  if (!status) return {boost::system::in_place_error, "PIN evaporated immediately after issue"};
  return std::optional<PinStatus>(std::move(*status));
}

std::optional<PinStatus> pairing_status(const WsServerState& state) { return pin_status(state.pairing()); }

void cancel_pairing(const WsServerState& state) {
  std::lock_guard lock(state.pairing().m);
  state.pairing().pending.reset();
}

}  // namespace phone_link
