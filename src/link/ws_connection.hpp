// One phone's WebSocket connection as the session sees it: read one message, write one text frame,
// close. The Beast implementation lives in ws_server.cpp; tests use an in-process fake. A session
// runs every coroutine touching its connection on the connection's executor, which runs one handler
// at a time (in the program, one thread of the server's pool).
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "link/state.hpp"

namespace phone_link {

struct WsIncoming {
  enum class Kind { Text, Binary, Close, End, Error };
  Kind kind = Kind::End;
  std::string data;                                  // the message for Text and Binary
  std::string error;                                 // the WebSocket layer's text for Error
  std::chrono::steady_clock::time_point received{};  // when the session read it
};

// Where the session stands, for the connection's limits: the Noise handshake follows auth.ok under
// its own deadline; once it is done, the pre-authentication limits give way to keep-alive pings.
enum class LinkPhase { Noise, Established };

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // The next whole message. Ping and pong are answered below this layer. At most one read pending.
  virtual boost::asio::awaitable<WsIncoming> read() = 0;
  // Sends one text frame; "websocket: ..." on failure. At most one write pending.
  virtual boost::asio::awaitable<WsResult<void>> write_text(std::string text) = 0;
  // Ends the connection politely (bounded in time); a pending read then completes.
  virtual boost::asio::awaitable<void> close() = 0;
  virtual void enter_phase(LinkPhase) {}
  // Ends the connection at once, from any thread: a pending read sees the end, a pending write fails.
  virtual void cut() {}
  // Asked while a write has taken no data for the limits' stall time: true ends the connection.
  // Empty: only the write time-out ends it.
  virtual void when_blocked(std::function<bool()> give_up) { (void)give_up; }
  // The peer's address and port ("192.168.1.23:51734").
  virtual const std::string& peer() const = 0;
  virtual boost::asio::any_io_executor executor() const = 0;
};

// The address part of a peer text: "192.168.1.23" of "192.168.1.23:51734", "::1" of "[::1]:80".
inline std::string peer_ip(std::string_view peer) {
  auto colon = peer.rfind(':');
  auto host = colon == std::string_view::npos ? peer : peer.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// What a peer is counted by for pending places, proofs, lock-outs and log lines: its IPv4 address
// (also when it came IPv4-mapped), or the /64 of its IPv6 address, since one host on the network
// holds a whole /64 ("2001:db8:1:2::/64"). Text that is no address stays as it is.
std::string peer_address(std::string_view peer);

}  // namespace phone_link
