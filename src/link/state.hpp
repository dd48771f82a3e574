// The phone link's shared state: what every phone session needs (database, executor, the desktop's
// static key, the application handle), the pairing slot, the five broadcast channels on which
// commands reach every session (commands never write to sockets), the connected-device map under
// an asynchronous read-write lock, and the notifications flag. Built once at set-up, then shared.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actions/executor.hpp"
#include "link/async_lock.hpp"
#include "link/broadcast.hpp"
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
  std::uint32_t failed_proofs = 0;  // the PIN is used up after kMaxFailedProofs
};

// The slot's clock and random source, replaceable for deterministic tests.
struct PairingSource {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // A uniform number below `bound` from the operating system's cryptographic source.
  std::function<std::uint32_t(std::uint32_t bound)> uniform;  // default: randombytes_uniform
  // A new session token (UUID version 4 text).
  std::function<std::string()> token;  // default: storage::new_uuid_v4
};

struct PairingSlot {
  std::mutex m;  // held only for short reads and writes, never across a wait
  std::optional<PendingPin> pending;
  PairingSource source;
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
  AsyncRwLock lock;  // readers shared, sessions exclusive for insert, update and remove
  std::map<std::string, ConnectedDevice> by_pubkey;
};

// Reads whether OBS is connected; the session asks once a second. Empty: reads as disconnected.
using ObsConnectedProbe = std::function<boost::asio::awaitable<bool>()>;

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

  const Sender<LayoutChanged>& layout_changed_tx() const { return layout_changed_tx_; }
  const Sender<std::vector<storage::ButtonDef>>& layout_patch_tx() const { return layout_patch_tx_; }
  const Sender<std::string>& device_forgotten_tx() const { return device_forgotten_tx_; }
  const Sender<PluginToast>& toast_tx() const { return toast_tx_; }
  const Sender<PluginPopover>& popover_tx() const { return popover_tx_; }

  // How sessions read the OBS connection state (set once at set-up, before the server starts).
  void set_obs_probe(ObsConnectedProbe probe) { obs_probe_ = std::move(probe); }
  const ObsConnectedProbe& obs_probe() const { return obs_probe_; }

 private:
  storage::Pool pool_;
  actions::Executor executor_;
  std::shared_ptr<platform::AppHandle> app_;
  std::shared_ptr<const std::vector<std::uint8_t>> static_private_;
  std::shared_ptr<const std::string> public_key_hex_;
  std::shared_ptr<PairingSlot> pairing_;
  std::shared_ptr<ConnectedDevices> connected_;
  std::shared_ptr<std::atomic<bool>> notifications_;
  Sender<LayoutChanged> layout_changed_tx_;
  Sender<std::vector<storage::ButtonDef>> layout_patch_tx_;
  Sender<std::string> device_forgotten_tx_;
  Sender<PluginToast> toast_tx_;
  Sender<PluginPopover> popover_tx_;
  ObsConnectedProbe obs_probe_;
};

// Sends the buttons on `layout_patch_tx`; an empty list sends nothing. No receiver is no error.
void broadcast_layout_patch(const WsServerState& state, std::vector<storage::ButtonDef> buttons);

// The connected devices, in key order (a shared read of the map).
boost::asio::awaitable<std::vector<ConnectedDevice>> connected_devices(const WsServerState& state);

}  // namespace phone_link
