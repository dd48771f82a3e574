// One phone's WebSocket connection as the session sees it: read one message, write one text frame,
// close. The Beast implementation lives in ws_server.cpp; tests use an in-process fake. A session
// runs every coroutine touching its connection on the connection's executor (a strand).
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

#include "link/state.hpp"

namespace phone_link {

struct WsIncoming {
  enum class Kind { Text, Binary, Close, End, Error };
  Kind kind = Kind::End;
  std::string data;   // the message for Text and Binary
  std::string error;  // the WebSocket layer's text for Error
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // The next whole message. Ping and pong are answered below this layer. At most one read pending.
  virtual boost::asio::awaitable<WsIncoming> read() = 0;
  // Sends one text frame; "websocket: ..." on failure. At most one write pending.
  virtual boost::asio::awaitable<WsResult<void>> write_text(std::string text) = 0;
  // Ends the connection politely (bounded in time); a pending read then completes.
  virtual boost::asio::awaitable<void> close() = 0;
  // The peer's address and port ("192.168.1.23:51734").
  virtual const std::string& peer() const = 0;
  virtual boost::asio::any_io_executor executor() const = 0;
};

}  // namespace phone_link
