// The WebSocket server task: binds the listener (0.0.0.0:8765 in the program, any address in
// tests), accepts phones until the process ends and runs one session task per connection.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "link/state.hpp"
#include "util/io_pool.hpp"

namespace phone_link {

inline constexpr std::string_view kWsBindHost = "0.0.0.0";
inline constexpr std::uint16_t kWsListenPort = 8765;

struct ListenAddress {
  std::string host{kWsBindHost};
  std::uint16_t port = kWsListenPort;  // 0 picks a free port (tests)
};

struct ServerHooks {
  std::shared_ptr<ServerDiagnostics> diagnostics;        // may be null: the bind error is then only logged
  std::function<void(std::uint16_t port)> on_listening;  // the bound port, once listening
};

// Accepts on the caller's executor until the process ends and runs each connection on a thread of
// `connections` in turn; returns only after a bind failure (logged as "ws server stopped with error"
// and kept in the diagnostics).
boost::asio::awaitable<void> run_ws_server(std::shared_ptr<const WsServerState> state, util::IoPool& connections,
                                           ListenAddress address, ServerHooks hooks = {});

}  // namespace phone_link
