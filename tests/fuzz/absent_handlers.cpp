// The message table names the session's and the requests' handlers; the reader under test never
// calls them, so the fuzz target links these stand-ins instead of the whole phone link.
#include <cstdlib>

#include "link/kinds.hpp"

namespace phone_link {

boost::asio::awaitable<Authenticated> open_pairing(WsConnection&, const WsServerState&, ClientMessage) { std::abort(); }
boost::asio::awaitable<Authenticated> open_handshake(WsConnection&, const WsServerState&, ClientMessage) {
  std::abort();
}
boost::asio::awaitable<Authenticated> open_reconnect(WsConnection&, const WsServerState&, ClientMessage) {
  std::abort();
}
boost::asio::awaitable<std::optional<ServerMessage>> on_metrics(ClientMessage, const WsServerState&, const Caller&) {
  std::abort();
}
boost::asio::awaitable<std::optional<ServerMessage>> on_fetch(ClientMessage, const WsServerState&, const Caller&) {
  std::abort();
}
boost::asio::awaitable<std::optional<ServerMessage>> on_press(ClientMessage, const WsServerState&, const Caller&) {
  std::abort();
}
boost::asio::awaitable<std::optional<ServerMessage>> on_upsert(ClientMessage, const WsServerState&, const Caller&) {
  std::abort();
}
boost::asio::awaitable<std::optional<ServerMessage>> on_delete(ClientMessage, const WsServerState&, const Caller&) {
  std::abort();
}

}  // namespace phone_link
