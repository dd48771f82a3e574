// The OBS connection state shared by the OBS commands, the `obs` action and phone sessions: the
// configuration and at most one client under one fair asynchronous mutex. Connections open on
// demand (5 s), each request is bounded (5 s), and a failed request drops the client.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async_lock.hpp"
#include "link/state.hpp"
#include "obs/client.hpp"
#include "storage/obs_config.hpp"
#include "util/result.hpp"

namespace obs {

inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kRequestTimeout{5000};

using ClientPtr = std::shared_ptr<Client>;

struct ObsStatus {
  bool configured = false;  // a configuration with a non-blank host and a non-zero port
  bool connected = false;   // a client is held (not a test of a live socket)
  friend bool operator==(const ObsStatus&, const ObsStatus&) = default;
};

// Reads the OBS password kept in the secret store: none when there is none; an error text when the
// store cannot be read.
using PasswordSource = std::function<boost::asio::awaitable<util::Result<std::optional<std::string>>>()>;
// The secret store behind the database pool.
PasswordSource stored_password(storage::Pool pool);

class ObsState {
 public:
  base::AsyncMutex lock;
  // Guarded by `lock`.
  std::optional<storage::ObsConfig> config;
  std::shared_ptr<Client> client;
  // Held by obs_set_config across storing and applying, so overlapping calls apply in the order
  // they stored. Never taken while `lock` is held.
  base::AsyncMutex store_lock;

  // Where a configuration without a password takes one from. Set once at set-up, before use;
  // unset: no stored password.
  PasswordSource password_source;
  // How long a connection attempt and a request may take (tests shorten them).
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
};

// Keeps the client only when the old and new configuration are equal (or both absent).
boost::asio::awaitable<void> set_config(ObsState& state, std::optional<storage::ObsConfig> config);
boost::asio::awaitable<ObsStatus> obs_read_status(ObsState& state);

// The held client, else a new one from the held configuration (kept). Errors:
// "[not_configured] obs not configured", "[incomplete_config] obs config incomplete", connect errors.
boost::asio::awaitable<util::Result<ClientPtr>> obs_ensure_client(ObsState& state);
// Always opens a new connection and replaces the held client on success; a failure leaves the state
// as it was. Errors: "[not_configured] obs config missing", "[incomplete_config] obs config
// incomplete", connect errors.
boost::asio::awaitable<util::Result<void>> connect(ObsState& state);
// Opens (does not store) a client within the state's connect time-out. Errors: "[connect_timeout]
// obs connection timed out", or obs_error_code's text.
boost::asio::awaitable<util::Result<ClientPtr>> obs_connect_with_timeout(const ObsState& state,
                                                                         storage::ObsConfig config);
// "[code] message" for a client error, e.g. "[auth_failed] failed to execute the handshake ...".
std::string obs_error_code(const ClientError& error);
// Drops the held client (requests running on it keep their own reference); keeps the configuration.
boost::asio::awaitable<void> obs_reset_client(ObsState& state);

inline constexpr std::string_view kRequestTimedOut = "[request_timeout] obs request timed out";

namespace detail {
// Runs `work` to its end unless `limit` passes first (then `work` is cancelled); true when it ended.
boost::asio::awaitable<bool> within(boost::asio::awaitable<void> work, std::chrono::milliseconds limit);
template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<util::Result<T, ClientError>> op,
                                        std::optional<util::Result<T, ClientError>>& out) {
  auto r = co_await std::move(op);
  out.emplace(std::move(r));
}
}  // namespace detail

// Awaits a request bound to a client for at most the state's request time-out. A failure or a
// time-out drops the held client. Errors: "[request_timeout] obs request timed out", or the
// request's obs_error_code text.
template <class T>
boost::asio::awaitable<util::Result<T>> obs_request_with_timeout(
    ObsState& state, boost::asio::awaitable<util::Result<T, ClientError>> request) {
  std::optional<util::Result<T, ClientError>> out;
  auto work = detail::store_into<T>(std::move(request), out);
  auto race = detail::within(std::move(work), state.request_timeout);
  const bool finished = co_await std::move(race);
  if (finished && out && *out) {
    if constexpr (std::is_void_v<T>) {
      co_return util::Result<T>{};
    } else {
      co_return util::ok<T>(std::move(**out));
    }
  }
  auto reset = obs_reset_client(state);
  co_await std::move(reset);
  if (!finished || !out) co_return util::err<T>(std::string(kRequestTimedOut));
  co_return util::err<T>(obs_error_code(out->error()));
}

// What phone sessions read once a second: give it to WsServerState::set_obs_probe at set-up.
phone_link::ObsConnectedProbe connected_probe(std::shared_ptr<ObsState> state);

}  // namespace obs
