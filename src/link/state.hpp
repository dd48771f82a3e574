// The phone link's shared state: what every phone session needs (database, executor, the desktop's
// static key, the application handle), the pairing slot, the five broadcast channels on which
// commands reach every session (commands never write to sockets), the connected-device map under
// an asynchronous read-write lock, and the notifications flag. Built once at set-up, then shared.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/executor.hpp"
#include "base/async_lock.hpp"
#include "base/broadcast.hpp"
#include "link/failure_log.hpp"
#include "link/obs_watch.hpp"
#include "link/records.hpp"
#include "platform/app_handle.hpp"
#include "storage/error.hpp"
#include "storage/pool.hpp"
#include "storage/records.hpp"

namespace phone_link {

// --- Errors of the phone link --------------------------------------------------------------

enum class WsErrorKind { Io, Websocket, Serialize, Storage, Noise };

struct WsError {
  WsErrorKind kind = WsErrorKind::Noise;
  std::string detail;  // the inner error's own text

  // "io: {0}", "websocket: {0}", "serialize: {0}", "storage: {0}" or "noise: {0}".
  std::string text() const;

  static WsError io(std::string d) { return {WsErrorKind::Io, std::move(d)}; }
  static WsError websocket(std::string d) { return {WsErrorKind::Websocket, std::move(d)}; }
  static WsError serialize(std::string d) { return {WsErrorKind::Serialize, std::move(d)}; }
  static WsError storage(const storage::StorageError& e) { return {WsErrorKind::Storage, e.text()}; }
  static WsError noise(std::string d) { return {WsErrorKind::Noise, std::move(d)}; }
  friend bool operator==(const WsError&, const WsError&) = default;
};

template <class T>
using WsResult = util::Result<T, WsError>;

[[noreturn]] void throw_exception_from_error(const WsError& e, const boost::source_location&);

// --- Broadcast items -----------------------------------------------------------------------

struct LayoutChanged {};

struct PluginToast {
  std::string message;
  std::optional<std::string> tone;
  std::optional<std::string> plugin_id;
};

struct PluginPopover {
  std::string button_id;
  std::vector<storage::PopoverRow> rows;
};

// --- Pairing slot --------------------------------------------------------------------------

struct PendingPin {
  std::string pin;  // exactly 6 decimal digits
  std::chrono::steady_clock::time_point expires_at;
  std::uint32_t failed_proofs = 0;  // a phone's PIN is used up after kMaxFailedProofs
  bool from_window = false;         // issued by the user, not asked for by a phone
  std::string asked_by;             // a phone's PIN: the IP address that asked for it
  // The window's PIN lasts until it expires, is cancelled, pairs or has had its wrong proofs in
  // all: each address gets kMaxFailedProofs tries of it, so that no address can use it up alone.
  std::map<std::string, std::uint32_t> failed_by;
  std::uint32_t failed_in_all = 0;  // the window's PIN: wrong proofs from every address
  bool replaces_guessed = false;    // the window's PIN drawn anew after wrong proofs used one up
};

// The slot's clock and random source, replaceable for deterministic tests.
struct PairingSource {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // A uniform number below `bound` from the operating system's cryptographic source.
  std::function<std::uint32_t(std::uint32_t bound)> uniform;  // default: randombytes_uniform
  // A new session token (UUID version 4 text).
  std::function<std::string()> token;  // default: util::new_uuid_v4
};

// How hard guessing is made for phones; shorter times only in tests.
struct PairingRules {
  std::uint32_t failures_per_lockout = 5;
  std::chrono::milliseconds first_lockout{std::chrono::seconds(30)};  // doubles with each further lock-out
  std::chrono::milliseconds longest_lockout{std::chrono::hours(1)};
  std::chrono::milliseconds pin_interval{std::chrono::seconds(5)};    // per address, for phone requests
  std::chrono::milliseconds proof_interval{std::chrono::seconds(2)};  // per address, between checked proofs
  // The window's PIN is drawn anew after this many wrong proofs in all; past the hourly number of
  // wrong proofs against window PINs, the next one waits for the user.
  std::uint32_t window_pin_failures = 20;
  std::uint32_t window_failures_per_hour = 60;
  std::chrono::milliseconds lockout_notice_interval{std::chrono::minutes(1)};
  // Pairing requests of every address together: at most request_burst in a row, then one per
  // request_interval; the window is told of those past it folded into the next one told.
  std::uint32_t request_burst = 5;
  std::chrono::milliseconds request_interval{std::chrono::seconds(1)};
};

// Failed proofs and the lock-outs they earned: every failures_per_lockout-th failure begins one.
struct Strikes {
  std::uint32_t failures = 0;
  std::uint32_t lockouts = 0;
  std::optional<std::chrono::steady_clock::time_point> locked_until;
  bool locked(std::chrono::steady_clock::time_point now) const { return locked_until && now < *locked_until; }
};

// What one address did with its proofs.
struct AddressProofs {
  Strikes strikes;  // its own lock-outs, whatever PIN it tried
  std::optional<std::chrono::steady_clock::time_point> last_checked;
};

// Failed proofs across every PIN and connection; only a successful pairing resets them.
struct PairingBudget {
  Strikes strikes;                                       // of every address together: a lock-out stops PINs for phones
  std::optional<std::chrono::milliseconds> unannounced;  // a lock-out the user has not been told of
  std::map<std::string, std::chrono::steady_clock::time_point> last_pin_for;  // by IP address
  std::map<std::string, AddressProofs, std::less<>> by_address;               // by peer address
  // Where newcomers are counted while every entry of the full table is locked out: one entry for
  // them all, so that no running lock-out is forgotten.
  AddressProofs newcomers;
  std::deque<std::chrono::steady_clock::time_point> window_failures;  // within the last hour
  bool window_paused = false;  // the hourly number was reached: the next window PIN waits for the user
  std::optional<std::chrono::steady_clock::time_point> last_notice;  // of a lock-out
  std::uint64_t unnoticed = 0;                                       // lock-outs since, told of with the next notice
  // The total rate of requests: when the next one is due at the steady rate (it may come early by
  // the burst), and how many came past it since the last one told.
  std::optional<std::chrono::steady_clock::time_point> requests_due;
  std::uint64_t folded_requests = 0;
  bool telling_scheduled = false;  // a telling of the folded requests is due
};

struct PairingSlot {
  std::mutex m;  // held only for short reads and writes, never across a wait
  std::optional<PendingPin> pending;
  PairingBudget budget;
  PairingRules rules;
  PairingSource source;
};

// --- Limits before and after authentication ------------------------------------------------

// What a peer may cost before it has authenticated, and the keep-alive after; shorter times in tests.
struct LinkLimits {
  std::chrono::milliseconds opening_deadline{std::chrono::seconds(10)};  // accept to the first message
  std::chrono::milliseconds noise_deadline{std::chrono::seconds(10)};    // auth.ok to noise.init
  // After the handshake a ping goes out this often; a peer that sends nothing for as long again is gone.
  std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
  std::size_t max_pending = 64;  // connections that have not finished the Noise handshake
  std::size_t max_pending_per_address = 8;
  // A pending connection that has not finished its upgrade after this long, or sent nothing this
  // long after it, may be evicted for a newer one (a phone on a slow network may take seconds to
  // upgrade, and sends its first message at once).
  std::chrono::milliseconds upgrade_grace{std::chrono::seconds(5)};
  std::chrono::milliseconds message_grace{std::chrono::seconds(2)};
  std::size_t max_opening_message = 64 << 10;
  // After the handshake: a noise.frame envelope of one 65535-byte Noise message is under 90 KB.
  std::size_t max_message = 1 << 20;
  // After the handshake: a write the phone takes no data of for write_timeout ends the session; one
  // that took none for write_stall is blocked, and is ended while it sends a layout that is no longer
  // current and such layouts held by sessions pass max_held_layouts in all.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds write_stall{std::chrono::seconds(5)};
  std::size_t max_held_layouts = 64u << 20;
  std::chrono::milliseconds failure_log_interval{std::chrono::minutes(1)};
};

// --- Shared state objects ------------------------------------------------------------------

// The last WebSocket bind error, shown by `server_info`.
class ServerDiagnostics {
 public:
  void store_bind_error(std::string text);
  std::optional<std::string> bind_error() const;

 private:
  mutable std::mutex m_;
  std::optional<std::string> bind_error_;
};

// Phones with an authenticated session, keyed by public-key text.
struct ConnectedDevices {
  base::AsyncRwLock lock;  // readers shared, sessions exclusive for insert, update and remove
  std::map<std::string, ConnectedDevice> by_pubkey;
  // How to end the session that owns each entry: a newer session of the same phone ends the older.
  std::map<std::string, std::function<void()>> cut_by_pubkey;
};

class LayoutCache;

class WsServerState {
 public:
  WsServerState(storage::Pool pool, actions::Executor executor, std::shared_ptr<platform::AppHandle> app,
                std::vector<std::uint8_t> static_private_key, std::string public_key_hex);

  const storage::Pool& pool() const { return pool_; }
  const actions::Executor& executor() const { return executor_; }
  platform::AppHandle& app() const { return *app_; }
  const std::vector<std::uint8_t>& static_private_key() const { return *static_private_; }
  const std::string& public_key_hex() const { return *public_key_hex_; }

  PairingSlot& pairing() const { return *pairing_; }
  ConnectedDevices& connected() const { return *connected_; }
  std::atomic<bool>& notifications_enabled() const { return *notifications_; }

  const base::Sender<LayoutChanged>& layout_changed_tx() const { return layout_changed_tx_; }
  const base::Sender<std::vector<storage::ButtonDef>>& layout_patch_tx() const { return layout_patch_tx_; }
  const base::Sender<std::string>& device_forgotten_tx() const { return device_forgotten_tx_; }
  const base::Sender<PluginToast>& toast_tx() const { return toast_tx_; }
  const base::Sender<PluginPopover>& popover_tx() const { return popover_tx_; }

  // Set before the server starts (tests shorten the times).
  void set_limits(LinkLimits limits);
  const LinkLimits& limits() const { return limits_; }
  // Peer failures, written at most once an interval per address and message.
  FailureLog& failures() const { return *failures_; }

  // How sessions read the OBS connection state (set once at set-up, before the server starts).
  // Empty: reads as disconnected.
  void set_obs_probe(ObsConnectedProbe probe) { obs_watch_->set_probe(std::move(probe)); }
  const ObsConnectedProbe& obs_probe() const { return obs_watch_->probe(); }
  // The one OBS reader every session watches.
  ObsWatch& obs_watch() const { return *obs_watch_; }

  // The current layout, shared by the sessions' pushes, replies and presses.
  LayoutCache& layout_cache() const { return *layout_cache_; }

 private:
  storage::Pool pool_;
  actions::Executor executor_;
  std::shared_ptr<platform::AppHandle> app_;
  std::shared_ptr<const std::vector<std::uint8_t>> static_private_;
  std::shared_ptr<const std::string> public_key_hex_;
  std::shared_ptr<PairingSlot> pairing_;
  std::shared_ptr<ConnectedDevices> connected_;
  std::shared_ptr<std::atomic<bool>> notifications_;
  base::Sender<LayoutChanged> layout_changed_tx_;
  base::Sender<std::vector<storage::ButtonDef>> layout_patch_tx_;
  base::Sender<std::string> device_forgotten_tx_;
  base::Sender<PluginToast> toast_tx_;
  base::Sender<PluginPopover> popover_tx_;
  LinkLimits limits_;
  std::shared_ptr<FailureLog> failures_;
  std::shared_ptr<ObsWatch> obs_watch_;
  std::shared_ptr<LayoutCache> layout_cache_;
};

// Sends the buttons on `layout_patch_tx`; an empty list sends nothing. No receiver is no error.
void broadcast_layout_patch(const WsServerState& state, std::vector<storage::ButtonDef> buttons);

// An event to the web UI. A failure to deliver changes nothing: it is logged as "emit <event> failed".
void emit_to_ui(const WsServerState& state, std::string_view event, std::string payload_json);

// The connected devices, in key order (a shared read of the map).
boost::asio::awaitable<std::vector<ConnectedDevice>> connected_devices(const WsServerState& state);

}  // namespace phone_link
