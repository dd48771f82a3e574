// The OBS connection state shared by the OBS commands, the `obs` action and phone sessions: the
// configuration and the connected client under one asynchronous mutex. No client exists until OBS
// control connects one, so a fresh state reads as configured-or-not and disconnected.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "link/async_lock.hpp"
#include "link/state.hpp"
#include "storage/obs_config.hpp"

namespace obs {

// The connected OBS WebSocket client; defined by OBS control.
class Client;

struct ObsStatus {
  bool configured = false;  // a configuration with a non-blank host and a non-zero port
  bool connected = false;   // a client is held
  friend bool operator==(const ObsStatus&, const ObsStatus&) = default;
};

class ObsState {
 public:
  phone_link::AsyncMutex lock;
  // Guarded by `lock`.
  std::optional<storage::ObsConfig> config;
  std::shared_ptr<Client> client;
};

// Keeps the client only when the old and new configuration are equal (or both absent).
boost::asio::awaitable<void> set_config(ObsState& state, std::optional<storage::ObsConfig> config);
boost::asio::awaitable<ObsStatus> obs_read_status(ObsState& state);

// What phone sessions read once a second: give it to WsServerState::set_obs_probe at set-up.
phone_link::ObsConnectedProbe connected_probe(std::shared_ptr<ObsState> state);

}  // namespace obs
