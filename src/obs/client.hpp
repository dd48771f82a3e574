// A client of the OBS WebSocket protocol, version 5: connects and identifies (Hello, Identify with
// the SHA-256 challenge, Identified), then sends requests and matches their responses by id. One
// client may carry requests from many tasks at once; events are not subscribed to.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace obs {

// What went wrong, as the client tells its errors apart.
enum class ClientErrorKind {
  InvalidUri,           // "failed constructing a valid URI"
  Connect,              // "failed to connect to the obs-websocket plugin"
  ConnectTimeout,       // "timeout happened before the connection could be established"
  Handshake,            // "failed to execute the handshake with obs-websocket"
  SerializeMessage,     // "failed to serialize message"
  Send,                 // "failed to send message to the obs-websocket plugin"
  ReceiveMessage,       // "send side is closed"
  DeserializeResponse,  // "the response message could not be deserialized"
  SerializeCustomData,  // "failed to serialize custom data"
  InvalidCustomData,    // "custom data must serialize into a JSON object"
  Api,                  // "API error: {status name}"
  UnknownFlags,         // "value {} contains unknown flags"
  Disconnected,         // "currently not connected to obs-websocket"
  ObsStudioVersion,     // "obs studio version {} doesn't match required {}"
  ObsWebsocketVersion,  // "obs-websocket version {} doesn't match required {}"
  RpcVersion,           // "RPC version {}, but server negotiated version {}"
};

// Why the handshake failed.
enum class HandshakeCause {
  ConnectionClosed,  // "connection to obs-websocket was closed: {reason | no details provided}"
  ReadMessage,       // "failed reading websocket message"
  NotText,           // "websocket message not convertible to text"
  Deserialize,       // "failed deserializing message"
  Serialize,         // "failed serializing message"
  Send,              // "failed to send message to obs-websocket"
  NoHello,           // "didn't receive a `Hello` message after connecting"
  NoIdentified,      // "didn't receive a `Identified` message"
};

struct ClientError {
  ClientErrorKind kind = ClientErrorKind::Disconnected;
  std::string text;                         // the client's own text of the kind
  std::optional<HandshakeCause> handshake;  // for Handshake
  std::optional<std::uint16_t> close_code;  // for a handshake the server closed with a code
  std::vector<std::string> causes;          // deeper causes, outermost first

  // The text followed by ": cause" for each cause in turn.
  std::string message() const;
};

// Lets a client result's value() throw.
[[noreturn]] void throw_exception_from_error(const ClientError& e, const boost::source_location&);

ClientError make_error(ClientErrorKind kind, std::vector<std::string> causes = {});
// "API error: ResourceNotFound"; OBS's comment (when it sent one) only goes to the debug log.
ClientError api_error(int status_code, std::string_view comment);
// The protocol's name of a request status, e.g. 600 "ResourceNotFound"; unnamed: "UnknownStatus{n}".
std::string request_status_name(int code);

struct ConnectOptions {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> password;
};

// The client's own limit on opening a connection.
inline constexpr std::chrono::milliseconds kClientConnectLimit{30000};

class Client {
 public:
  using Json = nlohmann::json;

  // Opens the WebSocket on `executor` and identifies. Past `limit` the attempt stops with
  // ConnectTimeout.
  static boost::asio::awaitable<util::Result<std::shared_ptr<Client>, ClientError>> connect(
      boost::asio::any_io_executor executor, ConnectOptions options,
      std::chrono::milliseconds limit = kClientConnectLimit);

  // Sends one request and awaits its response's `responseData` (an empty object when OBS sends
  // none). Fails with Api for a status other than success, Disconnected once the connection is gone,
  // ReceiveMessage when it goes while the request waits. Cancellable (the request is forgotten).
  boost::asio::awaitable<util::Result<Json, ClientError>> request(std::string type, std::optional<Json> data = {});

  // False once the connection has ended (noticed by the reader; nothing polls).
  bool is_connected() const;

  // Closes the connection; requests still waiting fail.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// The Identify `authentication` string: base64(sha256(base64(sha256(password + salt)) + challenge)).
std::string auth_response(std::string_view password, std::string_view salt, std::string_view challenge);

}  // namespace obs
