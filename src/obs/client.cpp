// The only file that holds Beast for OBS: the WebSocket connection, the handshake and the
// request/response pump. Everything touching the stream runs on the client's strand.
#include "obs/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <unordered_map>

namespace obs {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
// Completions deliver their error code as part of a tuple instead of throwing, so each step can
// test it and map it to its own ClientError.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr int kRpcVersion = 1;
// Used for the error text; the test itself is the "5." prefix check in identify().
constexpr std::string_view kWebsocketRange = ">=5.0.0, <6.0.0";

// The message types this client sends or waits for. deliver() ignores any op other than
// kRequestResponse, while a handshake step fails on an op it did not expect.
enum Op : int { kHello = 0, kIdentify = 1, kIdentified = 2, kRequest = 6, kRequestResponse = 7 };

// Puts cause_text first and the deeper causes after it, so message() reads from the outside in:
// "failed to execute the handshake with obs-websocket: failed reading websocket message: <system
// text>".
ClientError handshake_error(HandshakeCause cause, std::string cause_text, std::vector<std::string> deeper = {}) {
  ClientError e = make_error(ClientErrorKind::Handshake, {std::move(cause_text)});
  e.handshake = cause;
  for (auto& d : deeper) e.causes.push_back(std::move(d));
  return e;
}

// A default close_reason has no code and no text and yields "no details provided" without a
// close_code. A close with code 4009 sets close_code to 4009, even when its reason text is empty.
ClientError closed_error(const websocket::close_reason& reason) {
  std::string why = reason.reason.empty() && reason.code == websocket::close_code::none
                        ? std::string("no details provided")
                        : std::string(reason.reason.data(), reason.reason.size());
  ClientError e = handshake_error(HandshakeCause::ConnectionClosed, "connection to obs-websocket was closed: " + why);
  if (reason.code != websocket::close_code::none) e.close_code = static_cast<std::uint16_t>(reason.code);
  return e;
}

// A host that cannot stand in "ws://{host}:{port}".
bool valid_uri_host(std::string_view host) {
  if (host.empty()) return false;
  // The bytes are read as unsigned so that those above 0x7f do not turn negative and fail the
  // control character test. A colon is allowed because IPv6 addresses arrive bare; open() adds the
  // brackets, so brackets in the input are refused.
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' || c == ']') return false;
  return true;
}

}  // namespace

// Connection state shared by the Client and the coroutines working on it. open() connects and then
// starts read_loop(). run_request() queues its text through send() for write_loop() and sleeps
// until deliver(), fail_all() or a failed write wakes it. The coroutines hold a shared_ptr, so
// this object can outlive its Client until they end. Apart from the atomic flag nothing is locked:
// the strand is what keeps accesses from overlapping.
struct Client::Impl {
  using Stream = websocket::stream<beast::tcp_stream>;

  // The stream is built from the strand, so `strand` must stay declared before `ws`; members are
  // initialised in declaration order.
  explicit Impl(asio::any_io_executor ex) : strand(asio::make_strand(ex)), ws(strand) {}

  // One waiting request. It lives in the frame of run_request(), and the map holds a bare pointer
  // to it, so the entry must be erased before that frame ends. Fill in response or error before
  // cancelling the signal.
  struct Pending {
    asio::steady_timer* signal = nullptr;
    std::optional<Json> response;
    std::optional<ClientError> error;
  };
  struct Outgoing {
    // Lets a failed write find the request it belonged to.
    std::string id;
    std::string text;
  };

  asio::strand<asio::any_io_executor> strand;
  Stream ws;
  beast::flat_buffer buffer;
  // Atomic because is_connected() reads it without going through the strand.
  std::atomic<bool> connected{false};
  // On the strand only.
  std::uint64_t next_id = 1;
  std::unordered_map<std::string, Pending*> pending;
  std::deque<Outgoing> outbox;
  // True from the moment a write_loop() is spawned until it has drained the outbox.
  bool writing = false;

  // Drops the TCP connection without a WebSocket closing handshake. Closing the socket makes a
  // pending read finish with an error, and it is through read_loop() that waiting requests then
  // learn of it.
  void shutdown() {
    connected = false;
    beast::error_code ignored;
    // The socket may not be open or connected yet, for instance when connecting failed, so the
    // error is ignored.
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

  void finish(Pending& p) {
    if (p.signal) p.signal->cancel();
  }

  // Called when the reader ends, since no response can arrive after that. Clearing `connected`
  // first makes later requests fail at once with Disconnected.
  void fail_all(const std::string& cause) {
    connected = false;
    for (auto& [id, p] : pending) {
      // This request already has its outcome and merely has not resumed to erase itself; its
      // result must not be overwritten.
      if (p->response || p->error) continue;
      p->error = make_error(ClientErrorKind::ReceiveMessage, {cause});
      finish(*p);
    }
    // Unsent texts belong to requests that have just failed. A running write_loop() then finds the
    // queue empty and stops.
    outbox.clear();
  }

  void deliver(const std::string& text) {
    // With exceptions turned off, malformed text gives a discarded value. It is dropped like any
    // other message that is not a response, and the connection stays up.
    Json msg = Json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) return;
    auto op = msg.find("op");
    if (op == msg.end() || !op->is_number_integer() || op->get<int>() != kRequestResponse) return;
    // value() returns a copy, which this reference keeps alive to the end of the function. It may
    // be called because msg is known to be an object.
    const Json& d = msg.value("d", Json::object());
    if (!d.is_object() || !d.contains("requestId") || !d["requestId"].is_string()) return;
    auto it = pending.find(d["requestId"].get<std::string>());
    if (it == pending.end()) return;  // answered after its request gave up
    Pending& p = *it->second;
    const Json status = d.value("requestStatus", Json());
    if (!status.is_object() || !status.contains("result") || !status["result"].is_boolean()) {
      p.error = make_error(ClientErrorKind::DeserializeResponse, {"missing field `requestStatus`"});
    } else if (status["result"].get<bool>()) {
      auto data = d.find("responseData");
      // Requests without result data still succeed, with an empty object, so callers can search
      // the result without a null check.
      p.response = (data == d.end() || data->is_null()) ? Json::object() : *data;
    } else {
      // A missing code counts as 0. For example, result false with code 600 becomes "API error:
      // ResourceNotFound", and without a code it becomes "API error: Unknown".
      const int code = status.contains("code") && status["code"].is_number_integer() ? status["code"].get<int>() : 0;
      std::string comment =
          status.contains("comment") && status["comment"].is_string() ? status["comment"].get<std::string>() : "";
      p.error = api_error(code, comment);
    }
    finish(p);
  }

  // The one reader after the handshake; Beast allows a single read at a time, so open() starts it
  // only once identify() has finished. It ends on the first read error and fails whatever is still
  // waiting.
  static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, n] = co_await self->ws.async_read(self->buffer, kTuple);
      if (ec) {
        std::string cause = ec == websocket::error::closed
                                ? "connection to obs-websocket was closed: " +
                                      std::string(self->ws.reason().reason.data(), self->ws.reason().reason.size())
                                : ec.message();
        self->fail_all(cause);
        co_return;
      }
      std::string text = beast::buffers_to_string(self->buffer.data());
      // Reads append to the buffer, so without this the next message would arrive glued to this
      // one.
      self->buffer.consume(self->buffer.size());
      self->deliver(text);
    }
  }

  // Sends the queued texts one after another, because Beast does not allow two writes on a stream
  // at once.
  static asio::awaitable<void> write_loop(std::shared_ptr<Impl> self) {
    while (!self->outbox.empty()) {
      // Moved out of the queue so that the text stays valid during the write, even if fail_all()
      // clears the outbox meanwhile.
      Outgoing item = std::move(self->outbox.front());
      self->outbox.pop_front();
      self->ws.text(true);
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(item.text), kTuple);
      if (ec) {
        // Looked up by id because the request may have given up during the write. The loop goes on
        // after an error, so each later text gets its own result.
        if (auto it = self->pending.find(item.id); it != self->pending.end() && !it->second->error) {
          it->second->error = make_error(ClientErrorKind::Send, {ec.message()});
          self->finish(*it->second);
        }
      }
    }
    // Nothing suspends between the empty check and this line, so a send() on the strand either has
    // its text taken by this loop or starts a new one.
    self->writing = false;
  }

  static void send(const std::shared_ptr<Impl>& self, std::string id, std::string text) {
    self->outbox.push_back({std::move(id), std::move(text)});
    if (self->writing) return;
    self->writing = true;
    asio::co_spawn(self->strand, write_loop(self), asio::detached);
  }

  // Must run on the strand, as it touches the id counter, the map and the outbox without a lock.
  // The id ties the response to this call: the first request is "1", the next "2", and answers may
  // come back in any order.
  static asio::awaitable<util::Result<Json, ClientError>> run_request(std::shared_ptr<Impl> self, std::string type,
                                                                      std::optional<Json> data) {
    using R = util::Result<Json, ClientError>;
    if (!self->connected) co_return R(boost::system::in_place_error, make_error(ClientErrorKind::Disconnected));
    std::string id = std::to_string(self->next_id++);
    Json d = {{"requestType", type}, {"requestId", id}};
    if (data) d["requestData"] = *data;
    std::string text;
    // dump() throws on strings that are not valid UTF-8, which a name passed in by a caller could
    // contain. Nothing is registered yet at this point, so returning needs no cleanup.
    try {
      text = Json{{"op", kRequest}, {"d", d}}.dump();
    } catch (const Json::exception& e) {
      co_return R(boost::system::in_place_error, make_error(ClientErrorKind::SerializeMessage, {e.what()}));
    }
    // A timer that never expires serves as the wake-up signal: finish() cancels it, which
    // completes the wait below.
    asio::steady_timer signal(self->strand, asio::steady_timer::time_point::max());
    Pending p;
    p.signal = &signal;
    // Registered before sending, so the response cannot arrive unknown. No suspension lies between
    // here and the start of the wait, so a wake-up cannot be missed.
    self->pending.emplace(id, &p);
    send(self, id, std::move(text));
    auto wait = signal.async_wait(kTuple);
    co_await std::move(wait);
    // Removes the pointer to the local `p` before the frame goes away; a late response then finds
    // no entry and is dropped.
    self->pending.erase(id);
    if (p.response) co_return R(boost::system::in_place_value, std::move(*p.response));
    if (p.error) co_return R(boost::system::in_place_error, std::move(*p.error));
    // Cancelled by the caller: nobody reads this.
    co_return R(boost::system::in_place_error, make_error(ClientErrorKind::ReceiveMessage, {"request cancelled"}));
  }

  // Reads one handshake message; `expected` is the op the step waits for.
  asio::awaitable<util::Result<Json, ClientError>> read_handshake(int expected, HandshakeCause missing,
                                                                  std::string_view missing_text) {
    using R = util::Result<Json, ClientError>;
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec == websocket::error::closed) co_return R(boost::system::in_place_error, closed_error(ws.reason()));
    // The peer dropped the connection without a close frame, so there is no reason to quote; an
    // empty one gives "no details provided".
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::error::connection_reset)
      co_return R(boost::system::in_place_error, closed_error(websocket::close_reason{}));
    if (ec)
      co_return R(boost::system::in_place_error,
                  handshake_error(HandshakeCause::ReadMessage, "failed reading websocket message", {ec.message()}));
    if (!ws.got_text()) {
      // Discarded here as well, since the buffer is shared with the later reads.
      buffer.consume(buffer.size());
      co_return R(boost::system::in_place_error,
                  handshake_error(HandshakeCause::NotText, "websocket message not convertible to text"));
    }
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    Json msg = Json::parse(text, nullptr, false);
    // Guarantees that `d` is an object, which identify() relies on when it searches the returned
    // value.
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("op") || !msg["op"].is_number_integer() ||
        !msg.contains("d") || !msg["d"].is_object())
      co_return R(boost::system::in_place_error,
                  handshake_error(HandshakeCause::Deserialize, "failed deserializing message"));
    // For example, op 5 while waiting for kIdentified (2) ends the handshake with NoIdentified;
    // messages are not skipped.
    if (msg["op"].get<int>() != expected)
      co_return R(boost::system::in_place_error, handshake_error(missing, std::string(missing_text)));
    co_return R(boost::system::in_place_value, std::move(msg["d"]));
  }

  // Runs the steps in protocol order: read Hello, send Identify, read Identified. It has no time
  // limit of its own; the deadline in open() closes the socket, and the pending step then fails.
  asio::awaitable<util::Result<void, ClientError>> identify(const ConnectOptions& options) {
    using R = util::Result<void, ClientError>;
    auto read_hello =
        read_handshake(kHello, HandshakeCause::NoHello, "didn't receive a `Hello` message after connecting");
    auto hello = co_await std::move(read_hello);
    if (!hello) co_return R(boost::system::in_place_error, hello.error());
    if (auto v = hello->find("obsWebSocketVersion"); v != hello->end() && v->is_string()) {
      const std::string version = v->get<std::string>();
      // A prefix test: "5.4.2" passes, "6.0.0" and "50.1" do not. A Hello without a version string
      // is let through.
      if (version.rfind("5.", 0) != 0) {
        ClientError e = make_error(ClientErrorKind::ObsWebsocketVersion);
        e.text = "obs-websocket version " + version + " doesn't match required " + std::string(kWebsocketRange);
        co_return R(boost::system::in_place_error, std::move(e));
      }
    }
    // Subscribing to no events keeps traffic down to responses; deliver() would drop events
    // anyway.
    Json d = {{"rpcVersion", kRpcVersion}, {"eventSubscriptions", 0}};
    // The server includes this object when it requires a password, so its absence means that none
    // is sent even if one is configured.
    if (auto auth = hello->find("authentication"); auth != hello->end() && auth->is_object()) {
      const std::string salt = auth->value("salt", "");
      const std::string challenge = auth->value("challenge", "");
      // Without a password OBS refuses the Identify with its own close code.
      if (options.password) d["authentication"] = auth_response(*options.password, salt, challenge);
    }
    std::string text;
    try {
      text = Json{{"op", kIdentify}, {"d", d}}.dump();
    } catch (const Json::exception& e) {
      co_return R(boost::system::in_place_error,
                  handshake_error(HandshakeCause::Serialize, "failed serializing message", {e.what()}));
    }
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
    if (ec)
      co_return R(boost::system::in_place_error,
                  handshake_error(HandshakeCause::Send, "failed to send message to obs-websocket", {ec.message()}));
    auto read_identified =
        read_handshake(kIdentified, HandshakeCause::NoIdentified, "didn't receive a `Identified` message");
    auto identified = co_await std::move(read_identified);
    if (!identified) co_return R(boost::system::in_place_error, identified.error());
    // A reply that leaves the version out counts as agreement.
    const int negotiated = identified->value("negotiatedRpcVersion", kRpcVersion);
    if (negotiated != kRpcVersion) {
      ClientError e = make_error(ClientErrorKind::RpcVersion);
      e.text = "RPC version " + std::to_string(kRpcVersion) + ", but server negotiated version " +
               std::to_string(negotiated);
      co_return R(boost::system::in_place_error, std::move(e));
    }
    co_return R{};
  }

  // Resolves, connects, upgrades to WebSocket and identifies, all under one deadline. After each
  // step both the error and `expired` are checked, because the deadline can pass just as a step
  // succeeds.
  static asio::awaitable<util::Result<std::shared_ptr<Client>, ClientError>> open(std::shared_ptr<Impl> self,
                                                                                  ConnectOptions options,
                                                                                  std::chrono::milliseconds limit) {
    using R = util::Result<std::shared_ptr<Client>, ClientError>;
    if (!valid_uri_host(options.host))
      co_return R(boost::system::in_place_error, make_error(ClientErrorKind::InvalidUri));

    // Past the limit the socket and resolver are closed, which ends whichever step is running.
    auto expired = std::make_shared<bool>(false);
    // Shared with the deadline handler, which may still run after this coroutine's frame is gone.
    auto resolver = std::make_shared<tcp::resolver>(self->strand);
    asio::steady_timer deadline(self->strand);
    deadline.expires_after(limit);
    deadline.async_wait([self, expired, resolver](beast::error_code ec) {
      // The timer was cancelled, which means the attempt has already ended.
      if (ec) return;
      *expired = true;
      resolver->cancel();
      self->shutdown();
    });
    // The one way out for a failure once the deadline is running. An expired deadline wins over
    // the step's own error, which would merely say that the operation was aborted.
    auto fail = [&](ClientError e) {
      deadline.cancel();
      self->shutdown();
      return R(boost::system::in_place_error, *expired ? make_error(ClientErrorKind::ConnectTimeout) : std::move(e));
    };

    const std::string port = std::to_string(options.port);
    auto [rec, results] = co_await resolver->async_resolve(options.host, port, kTuple);
    if (rec || *expired) co_return fail(make_error(ClientErrorKind::Connect, {rec.message()}));
    auto [cec, endpoint] = co_await beast::get_lowest_layer(self->ws).async_connect(results, kTuple);
    if (cec || *expired) co_return fail(make_error(ClientErrorKind::Connect, {cec.message()}));
    // Has to be set before the handshake, as it adds a header to the upgrade request. It asks for
    // the JSON text form of the protocol, the one read_handshake() and deliver() parse.
    self->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, "obswebsocket.json");
    }));
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 4455
    // becomes "[::1]:4455", while "localhost" becomes "localhost:4455".
    const std::string host_header =
        (options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host) + ":" + port;
    auto [hec] = co_await self->ws.async_handshake(host_header, "/", kTuple);
    if (hec || *expired) co_return fail(make_error(ClientErrorKind::Connect, {hec.message()}));
    auto step = self->identify(options);
    auto identified = co_await std::move(step);
    // The empty ClientError is a filler for the case where identify() succeeded but time ran out;
    // fail() replaces it with ConnectTimeout.
    if (!identified || *expired) co_return fail(identified ? ClientError{} : identified.error());
    deadline.cancel();
    // Set before the reader starts, so that a connection lost right away is not marked as
    // connected again.
    self->connected = true;
    asio::co_spawn(self->strand, read_loop(self), asio::detached);
    co_return std::make_shared<Client>(self);
  }
};

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  // Posted because the stream may be touched on the strand only. The captured pointer keeps the
  // Impl alive until the handler has run.
  asio::post(impl_->strand, [impl = impl_]() { impl->shutdown(); });
}

bool Client::is_connected() const { return impl_->connected; }

asio::awaitable<util::Result<std::shared_ptr<Client>, ClientError>> Client::connect(asio::any_io_executor executor,
                                                                                    ConnectOptions options,
                                                                                    std::chrono::milliseconds limit) {
  auto impl = std::make_shared<Impl>(executor);
  // Moves the whole attempt onto the new strand; the caller resumes on its own executor.
  auto op = asio::co_spawn(impl->strand, Impl::open(impl, std::move(options), limit), asio::use_awaitable);
  co_return co_await std::move(op);
}

// The body reads impl_ when the awaitable is first awaited, not when request() is called, so the
// Client must still exist then. Callers keep a shared_ptr to it in their own frame.
asio::awaitable<util::Result<Json, ClientError>> Client::request(std::string type, std::optional<Json> data) {
  auto op =
      asio::co_spawn(impl_->strand, Impl::run_request(impl_, std::move(type), std::move(data)), asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace obs
