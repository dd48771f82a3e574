// The local Discord relay: a WebSocket endpoint on 127.0.0.1 (first free port of 6450..6454) whose
// clients name their Discord application with the query key client_id; each client is relayed to its
// own connection to the Discord desktop client's IPC socket. Only this user's programs are served.
// Set-up calls start_discord_relay once.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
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
// A client has this long for its upgrade request, and Discord as long for its answer to the handshake.
inline constexpr std::chrono::milliseconds kRelayHandshakeTimeout{10'000};
// A client that sends nothing for this long, not even the answer to the ping sent half-way, is dropped.
inline constexpr std::chrono::milliseconds kRelayIdleTimeout{60'000};

struct RelayOptions {
  std::vector<std::uint16_t> ports{kRelayPorts.begin(), kRelayPorts.end()};  // tried in order
  std::vector<std::string> allowed_origins{std::string(kAppOrigin)};
  IpcDirs ipc_dirs = IpcDirs::from_environment();
  std::chrono::milliseconds handshake_timeout = kRelayHandshakeTimeout;
  std::chrono::milliseconds idle_timeout = kRelayIdleTimeout;
  std::function<void(std::uint16_t port)> on_listening;  // the bound port, once listening (tests)
};

// The relay task: binds the first free port, then accepts until the process ends, one task per
// connection. Returns only when no port could be bound (kNoPortError).
boost::asio::awaitable<util::Result<void>> run_discord_relay(RelayOptions options = {});

// Spawns run_discord_relay on `ex` without waiting; a failure is logged as "discord relay stopped".
void start_discord_relay(boost::asio::any_io_executor ex, RelayOptions options = {});

}  // namespace discord
