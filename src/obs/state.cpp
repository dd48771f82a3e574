/*
 * Turns a stored configuration into a live OBS client and turns failures into texts that begin
 * with a bracketed code. obs_ensure_client and connect check the configuration under the lock,
 * then hand a copy to obs_connect_with_timeout, which neither takes the lock nor stores the
 * result; they store it themselves. The lock stays held for the whole attempt, so a second
 * obs_ensure_client waits and then finds the client the first one stored. Status reads, resets and
 * configuration changes wait in the same way.
 */
#include "obs/state.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "storage/settings.hpp"
#include "util/join.hpp"

namespace obs {

namespace asio = boost::asio;

namespace {

using ClientResultPtr = util::Result<ClientPtr>;

ClientResultPtr fail(std::string text) { return util::err<ClientPtr>(std::move(text)); }

// The host is only tested trimmed (Unicode white space); it is used as entered.
bool usable(const storage::ObsConfig& c) { return storage::trim_to_option(c.host).has_value() && c.port != 0; }

// A refused password shows up as a closed connection, so only the close code separates
// "auth_failed" from "connection_closed". A missing cause falls back to "handshake".
std::string_view handshake_code(const ClientError& e) {
  if (!e.handshake) return "handshake";
  if (*e.handshake == HandshakeCause::ConnectionClosed) {
    constexpr std::uint16_t kAuthenticationFailed = 4009;
    return e.close_code == kAuthenticationFailed ? "auth_failed" : "connection_closed";
  }
  return "handshake";
}

struct KindCode {
  ClientErrorKind kind;
  std::string_view code;
};

// Kinds that need no further look at the error. One that is neither listed here nor handled in
// obs_error_code comes out as "unknown".
constexpr std::array<KindCode, 3> kKindCodes{{
    {ClientErrorKind::Connect, "connect_failed"},
    {ClientErrorKind::ConnectTimeout, "connect_timeout"},
    {ClientErrorKind::Api, "api"},
}};

}  // namespace

boost::asio::awaitable<void> set_config(ObsState& state, std::optional<storage::ObsConfig> config) {
  auto guard = co_await state.lock.lock();
  // Compared before the assignment below overwrites the old value; a client opened with other
  // settings must not be handed out again.
  if (state.config != config) state.client.reset();
  state.config = std::move(config);
}

boost::asio::awaitable<ObsStatus> obs_read_status(ObsState& state) {
  auto guard = co_await state.lock.lock();
  ObsStatus s;
  s.configured = state.config && usable(*state.config);
  s.connected = state.client != nullptr;
  co_return s;
}

std::string obs_error_code(const ClientError& error) {
  std::string_view code = "unknown";
  if (error.kind == ClientErrorKind::Handshake) {
    code = handshake_code(error);
  } else if (error.kind == ClientErrorKind::Disconnected) {
    code = "disconnected";
  } else {
    for (const auto& k : kKindCodes)
      if (k.kind == error.kind) code = k.code;
  }
  return "[" + std::string(code) + "] " + error.message();
}

asio::awaitable<util::Result<ClientPtr>> obs_connect_with_timeout(const ObsState& state, storage::ObsConfig config) {
  // The deadline covers reading the stored password too.
  const auto deadline = std::chrono::steady_clock::now() + state.connect_timeout;
  ConnectOptions options{config.host, config.port, std::nullopt};
  // An empty password counts as none, so the stored one is asked for.
  if (config.password && !config.password->empty()) {
    options.password = config.password;
  } else if (state.password_source) {
    auto read = state.password_source();
    auto stored = co_await std::move(read);
    if (!stored) co_return fail("[unknown] the stored OBS password could not be read: " + stored.error());
    options.password = std::move(*stored);
  }
  // The read has used up part of the limit: 1200 ms of 5000 leave 3800 for the connection. The
  // cast drops fractions, so 0.6 ms left counts as zero and no attempt starts.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) co_return fail("[connect_timeout] obs connection timed out");
  auto ex = co_await asio::this_coro::executor;
  auto op = Client::connect(ex, std::move(options), left);
  auto r = co_await std::move(op);
  if (r) co_return std::move(*r);
  if (r.error().kind == ClientErrorKind::ConnectTimeout) co_return fail("[connect_timeout] obs connection timed out");
  co_return fail(obs_error_code(r.error()));
}

asio::awaitable<util::Result<ClientPtr>> obs_ensure_client(ObsState& state) {
  auto guard = co_await state.lock.lock();
  if (state.client) co_return state.client;
  if (!state.config) co_return fail("[not_configured] obs not configured");
  storage::ObsConfig copy = *state.config;
  if (!usable(copy)) co_return fail("[incomplete_config] obs config incomplete");
  auto op = obs_connect_with_timeout(state, std::move(copy));
  auto r = co_await std::move(op);
  // Nothing is stored on failure, so the next call tries again.
  if (!r) co_return r;
  state.client = *r;
  co_return r;
}

asio::awaitable<util::Result<void>> connect(ObsState& state) {
  auto guard = co_await state.lock.lock();
  if (!state.config) co_return util::err<void>("[not_configured] obs config missing");
  storage::ObsConfig copy = *state.config;
  if (!usable(copy)) co_return util::err<void>("[incomplete_config] obs config incomplete");
  auto op = obs_connect_with_timeout(state, std::move(copy));
  auto r = co_await std::move(op);
  if (!r) co_return util::err<void>(r.error());
  // The old client is held until this point, which is why a failed attempt leaves it in use.
  state.client = std::move(*r);
  co_return util::Result<void>{};
}

asio::awaitable<void> obs_reset_client(ObsState& state) {
  auto guard = co_await state.lock.lock();
  state.client.reset();
}

PasswordSource stored_password(storage::Pool pool) {
  // The pool lives in the function object, not in the coroutine, so the PasswordSource must
  // outlive the read it started.
  return [pool]() -> asio::awaitable<util::Result<std::optional<std::string>>> {
    auto op = storage::load_obs_password(pool);
    auto r = co_await std::move(op);
    if (!r) co_return util::err<std::optional<std::string>>(r.error().text());
    co_return std::move(*r);
  };
}

namespace detail {

asio::awaitable<bool> within(asio::awaitable<void> work, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto race = util::first_of(std::move(work), timer.async_wait(asio::use_awaitable));
  auto winner = co_await std::move(race);
  // Index 0 is the work because it is passed to first_of first; index 1 is the timer.
  co_return winner.index() == 0;
}

}  // namespace detail

phone_link::ObsConnectedProbe connected_probe(std::shared_ptr<ObsState> state) {
  // The captured pointer keeps the state alive as long as the probe. The answer can be delayed,
  // since obs_read_status waits for the lock during a connection attempt.
  return [state]() -> boost::asio::awaitable<bool> {
    auto status = co_await obs_read_status(*state);
    co_return status.connected;
  };
}

}  // namespace obs
