// The local Discord relay: a WebSocket endpoint on 127.0.0.1 (first free port of 6450..6454, else
// any free port) whose
// clients name their Discord application with the query key client_id; each client is relayed to its
// own connection to the Discord desktop client's IPC socket. Only this user's programs are served,
// and only those that present the key made at each start (query key "key"): another user may hold a
// port of the list first, so clients learn the port and the key from the program, never by trying.
// Set-up calls start_discord_relay once.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discord/ipc.hpp"
#include "util/result.hpp"

namespace discord {

inline constexpr std::array<std::uint16_t, 5> kRelayPorts{6450, 6451, 6452, 6453, 6454};
inline constexpr std::string_view kRelayHost = "127.0.0.1";
// The origin of the program's own web UI (its "app" URI scheme). Plug-ins running there send it;
// native clients send no Origin at all; any other web page is refused.
inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kNoPortError = "no discord relay port available";
inline constexpr std::string_view kOtherUserError = "relay client belongs to another user";
inline constexpr std::string_view kKeyError = "relay client without the relay's key";
inline constexpr std::string_view kKeyParam = "key";
// A client has this long for its upgrade request, and Discord as long for its answer to the handshake.
inline constexpr std::chrono::milliseconds kRelayHandshakeTimeout{10'000};
// A client that sends nothing for this long, not even the answer to the ping sent half-way, is dropped.
inline constexpr std::chrono::milliseconds kRelayIdleTimeout{60'000};
// Connections taken up a second, and connections held while they have not shown the key (the oldest
// is closed for a newcomer).
inline constexpr double kRelayAttemptsPerSecond = 1000;
inline constexpr std::size_t kRelayMaxPending = 128;

struct RelayOptions {
  std::vector<std::uint16_t> ports{kRelayPorts.begin(), kRelayPorts.end()};  // tried in order
  std::vector<std::string> allowed_origins{std::string(kAppOrigin)};
  std::string key;  // what clients must present; made anew when empty
  IpcDirs ipc_dirs = IpcDirs::from_environment();
  std::chrono::milliseconds handshake_timeout = kRelayHandshakeTimeout;
  std::chrono::milliseconds idle_timeout = kRelayIdleTimeout;
  double attempts_per_second = kRelayAttemptsPerSecond;
  std::size_t max_pending = kRelayMaxPending;
  bool any_port_last = true;  // when no port of the list is free, any free port
};

// Where the relay's clients connect and what they present there; port 0 while nothing listens.
struct RelayEndpoint {
  std::uint16_t port = 0;
  std::string key;
};

// Binds the first free port at once, then accepts on `ex` until the process ends, one task per
// connection. When no port can be bound, logs "discord relay stopped" (kNoPortError) and the
// endpoint's port is 0. A client is served once it has shown the key and belongs to this user.
RelayEndpoint start_discord_relay(boost::asio::any_io_executor ex, RelayOptions options = {});

}  // namespace discord
