// The one table of phone messages, `kKinds` in link/messages.cpp: per kind of ClientMessage, in the
// variant's order (checked when it compiles), its "type" text, its reader, the phase of the session
// it belongs to and its handler there. The session and the request handling look a message up in
// it; a kind outside its phase gets that phase's refusal.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "link/messages.hpp"
#include "link/state.hpp"
#include "link/ws_connection.hpp"

namespace phone_link {

enum class Phase : std::uint8_t {
  opening,    // a phone's first message: pairing or one of the two authentications (session.cpp)
  handshake,  // the Noise handshake's first message, once authenticated (session.cpp)
  envelope,   // a sealed frame carrying a request (framing.cpp)
  request,    // what an authenticated phone asks inside a sealed frame (requests.cpp)
};

// What the session keeps about its authenticated phone.
struct AuthenticatedDevice {
  std::string pubkey;
  DeviceDescription device;  // metrics, side, platform; model and OS version trimmed
  bool reconnect = false;
  std::string name;  // as paired ("device" for a phone that sent none)
};

// A device to continue with, none when the session ends here successfully (its last answer sent),
// or the error that ends it.
using Authenticated = WsResult<std::optional<AuthenticatedDevice>>;

using Opening = boost::asio::awaitable<Authenticated> (*)(WsConnection&, const WsServerState&, ClientMessage);
// Who sent a request (the phone's public key) and when its frame was read.
struct Caller {
  const std::string& pubkey;
  std::chrono::steady_clock::time_point received;
};

// The reply to send, if any.
using Request = boost::asio::awaitable<std::optional<ServerMessage>> (*)(ClientMessage, const WsServerState&,
                                                                         const Caller&);
// The handler of a kind in its phase: an opening's or a request's; none for the phases the session
// serves itself (the handshake and the envelope).
using KindHandler = std::variant<std::monostate, Opening, Request>;

struct KindRow {
  std::string_view type;
  json::Result<ClientMessage> (*read)(json::Value fields);
  Phase phase;
  KindHandler handle;
};

// The row of a message's kind.
const KindRow& kind_of(const ClientMessage& m);

// The handlers the table names (session.cpp, requests.cpp).
boost::asio::awaitable<Authenticated> open_pairing(WsConnection&, const WsServerState&, ClientMessage);
boost::asio::awaitable<Authenticated> open_handshake(WsConnection&, const WsServerState&, ClientMessage);
boost::asio::awaitable<Authenticated> open_reconnect(WsConnection&, const WsServerState&, ClientMessage);
boost::asio::awaitable<std::optional<ServerMessage>> on_metrics(ClientMessage, const WsServerState&, const Caller&);
boost::asio::awaitable<std::optional<ServerMessage>> on_fetch(ClientMessage, const WsServerState&, const Caller&);
boost::asio::awaitable<std::optional<ServerMessage>> on_press(ClientMessage, const WsServerState&, const Caller&);
boost::asio::awaitable<std::optional<ServerMessage>> on_upsert(ClientMessage, const WsServerState&, const Caller&);
boost::asio::awaitable<std::optional<ServerMessage>> on_delete(ClientMessage, const WsServerState&, const Caller&);

}  // namespace phone_link
