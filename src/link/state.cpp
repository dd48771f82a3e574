/*
 * Builds the state that phone sessions share and carries commands to them and to the web UI. The
 * constructor puts most parts behind shared pointers. Layout patches go out on a broadcast
 * channel, UI events go through the application handle, and the device list is copied out under
 * its lock.
 */
#include "link/state.hpp"

#include <sodium.h>

#include <stdexcept>

#include "base/log.hpp"
#include "link/layout_cache.hpp"

namespace phone_link {

std::string WsError::text() const {
  // Indexed by the enum's value, so the order must match WsErrorKind: Storage is 3 and gives
  // "storage: ".
  static constexpr std::string_view kPrefix[] = {"io: ", "websocket: ", "serialize: ", "storage: ", "noise: "};
  return std::string(kPrefix[static_cast<int>(kind)]) + detail;
}

// Boost.System's result finds this by argument-dependent lookup when value() is called on an
// error.
void throw_exception_from_error(const WsError& e, const boost::source_location&) { throw std::runtime_error(e.text()); }

void ServerDiagnostics::store_bind_error(std::string text) {
  std::lock_guard lock(m_);
  bind_error_ = std::move(text);
}

std::optional<std::string> ServerDiagnostics::bind_error() const {
  std::lock_guard lock(m_);
  return bind_error_;
}

WsServerState::WsServerState(storage::Pool pool, actions::Executor executor, std::shared_ptr<platform::AppHandle> app,
                             std::vector<std::uint8_t> static_private_key, std::string public_key_hex)
    : pool_(std::move(pool)),
      executor_(std::move(executor)),
      app_(std::move(app)),
      static_private_(new std::vector<std::uint8_t>(std::move(static_private_key)),
                      [](const std::vector<std::uint8_t>* key) {
                        // Runs when the last owner lets go: the key bytes are zeroed before the
                        // memory is freed. The cast is legal because the vector was created
                        // non-const.
                        sodium_memzero(const_cast<std::uint8_t*>(key->data()), key->size());
                        delete key;
                      }),
      public_key_hex_(std::make_shared<const std::string>(std::move(public_key_hex))),
      pairing_(std::make_shared<PairingSlot>()),
      connected_(std::make_shared<ConnectedDevices>()),
      notifications_(std::make_shared<std::atomic<bool>>(true)),
      failures_(std::make_shared<FailureLog>(limits_.failure_log_interval)),
      obs_watch_(std::make_shared<ObsWatch>()),
      layout_cache_(std::make_shared<LayoutCache>()) {}

void WsServerState::set_limits(LinkLimits limits) {
  limits_ = limits;
  // The log takes its interval at construction, so new limits need a new log; references from
  // failures() taken earlier don't follow.
  failures_ = std::make_shared<FailureLog>(limits_.failure_log_interval);
}

void broadcast_layout_patch(const WsServerState& state, std::vector<storage::ButtonDef> buttons) {
  if (buttons.empty()) return;
  state.layout_patch_tx().send(std::move(buttons));
}

void emit_to_ui(const WsServerState& state, std::string_view event, std::string payload_json) {
  try {
    state.app().emit(event, std::move(payload_json));
  } catch (const std::exception& e) {
    vlog::warn(vlog::kWsServer, "emit " + std::string(event) + " failed", {vlog::field("error", e.what())});
  }
}

boost::asio::awaitable<std::vector<ConnectedDevice>> connected_devices(const WsServerState& state) {
  // The guard lives until the coroutine ends, so the copying below sees no insert or removal. The
  // state must outlive this wait.
  auto guard = co_await state.connected().lock.lock_shared();
  std::vector<ConnectedDevice> out;
  out.reserve(state.connected().by_pubkey.size());
  for (auto& [_, d] : state.connected().by_pubkey) out.push_back(d);
  co_return out;
}

}  // namespace phone_link
