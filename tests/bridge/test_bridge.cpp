/*
 * Serves the command dispatcher and page events to WebSocket clients from a thread of its own. A
 * connection is accepted, checked for the token, then read message by message; a message either
 * runs a script in a page or is dispatched as a command on the main thread. Replies and events can
 * come from other threads, so they are posted to the connection's queue, and one mutex guards the
 * list of sessions.
 */
#include "test_bridge.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "json/writer.hpp"
#include "platform/linux/window/web_host.hpp"

namespace testbridge {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

// Pending handlers hold a shared pointer to the session, so it outlives its last write even after
// the read loop has ended.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : ws_(std::move(s)) {}
  ws::stream<tcp::socket> ws_;

  // May be called from another thread: the queue is touched only on the socket's executor. A write
  // starts just when the queue was empty. Of three quick sends, the first makes the size 1 and
  // starts writing, and the other two wait their turn.
  void send(std::string text) {
    auto self = shared_from_this();
    asio::post(ws_.get_executor(), [self, text = std::move(text)]() mutable {
      self->out_.push_back(std::move(text));
      if (self->out_.size() == 1) self->write_next();
    });
  }

 private:
  void write_next() {
    auto self = shared_from_this();
    ws_.text(true);
    // The text stays at the front of the queue until the write is done, because the buffer points
    // into it. Beast allows one write at a time on a stream, hence the chain through write_next.
    ws_.async_write(asio::buffer(out_.front()), [self](beast::error_code ec, std::size_t) {
      self->out_.pop_front();
      if (!ec && !self->out_.empty()) self->write_next();
    });
  }
  std::deque<std::string> out_;
};

class BridgeImpl final : public Bridge {
 public:
  BridgeImpl(platform::linux_impl::WebHost& host, const commands::Catalogue& c, const commands::Catalogue& f,
             const commands::Context& ctx)
      : host_(host), commands_(c), framework_(f), ctx_(ctx), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // 24 bytes make 48 hex digits; the 49th char is the closing NUL.
    unsigned char raw[24];
    randombytes_buf(raw, sizeof raw);
    char hex[49];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    token_ = hex;
    // The acceptor was bound to port 0, so the system chose the port and it has to be read back.
    port_ = acceptor_.local_endpoint().port();
    host_.add_event_tap([this](std::string_view event, const std::string& payload) {
      Json ev;
      ev["event"] = std::string(event);
      ev["payload"] = Json::parse(payload, nullptr, false);
      std::string text = ev.dump();
      // Events may be emitted on another thread than the one that adds sessions.
      std::lock_guard l(m_);
      for (auto& s : sessions_)
        if (auto p = s.lock()) p->send(text);
    });
    // Spawned before the thread starts: io_.run() returns at once when it has no work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread uses the members, so it has to end before they are destroyed.
  ~BridgeImpl() override {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const override { return port_; }
  const std::string& token() const override { return token_; }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      // as_tuple hands errors over as values, so a failed accept ends the loop without an
      // exception.
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [ec, nread] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec || nread == 0) co_return;
    std::string target(req.target());
    // The token is looked for in the request target, as in "/?token=..."; a plain HTTP request or
    // a missing token gets a 403.
    if (!ws::is_upgrade(req) || target.find("token=" + token_) == std::string::npos) {
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.body() = "forbidden";
      res.prepare_payload();
      co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    auto session = std::make_shared<Session>(std::move(sock));
    auto [aec] = co_await session->ws_.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    {
      // Listed after the handshake, so no event is written to a stream that is not yet a
      // WebSocket.
      std::lock_guard l(m_);
      sessions_.push_back(session);
    }
    while (true) {
      beast::flat_buffer in;
      auto [rec, n] = co_await session->ws_.async_read(in, asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      (void)n;
      handle(session, beast::buffers_to_string(in.data()));
    }
  }

  void handle(const std::shared_ptr<Session>& s, const std::string& text) {
    Json m = Json::parse(text, nullptr, false);
    // Without an id a reply could not be matched, so the message is dropped. The id is echoed as
    // it came, be it a number or a string.
    if (!m.is_object() || !m.contains("id")) return;
    Json id = m["id"];
    // Held weakly, as an answer may come after the client has left; it is then dropped.
    std::weak_ptr<Session> weak = s;
    auto answer = [weak, id](bool ok, std::string json) {
      auto p = weak.lock();
      if (!p) return;
      p->send(Json{{"id", id}, {"ok", ok}, {"value", Json::parse(json, nullptr, false)}}.dump());
    };
    if (m.contains("eval") && m["eval"].is_string()) {
      std::string label = m.contains("window") && m["window"].is_string() ? m["window"].get<std::string>() : "main";
      host_.evaluate(label, m["eval"].get<std::string>(), answer);
      return;
    }
    // The inner quotes are needed: answer parses its text as JSON, and this gives a JSON string.
    if (!m.contains("cmd") || !m["cmd"].is_string()) return answer(false, "\"malformed message\"");
    commands::Invocation inv;
    inv.name = m["cmd"].get<std::string>();
    if (m.contains("payload") && m["payload"].is_string()) {
      inv.payload = m["payload"].get<std::string>();
    } else {
      // The dispatcher takes its arguments as JSON text, so an object in "args" is written out
      // again, and no arguments become "{}".
      inv.payload = m.contains("args") ? m["args"].dump() : std::string("{}");
    }
    inv.window = host_.window("main");
    // A browser has no window host: a value of bytes reaches it as the array of their numbers.
    inv.respond = [answer](commands::Reply r) { answer(r.ok, r.bytes ? json::byte_array(r.json) : std::move(r.json)); };
    // A name that begins with "plugin:" is looked up among the framework's commands, others among
    // the program's.
    const auto& table = inv.name.rfind("plugin:", 0) == 0 ? framework_ : commands_;
    // Commands arrive on the main thread, as the page's own calls do.
    host_.run_on_main([&] { commands::dispatch(table, ctx_, std::move(inv)); });
  }

  platform::linux_impl::WebHost& host_;
  const commands::Catalogue& commands_;
  const commands::Catalogue& framework_;
  commands::Context ctx_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string token_;
  unsigned short port_ = 0;
  std::mutex m_;
  // Weak, so that a session ends with its connection; the event tap skips those that are gone.
  std::vector<std::weak_ptr<Session>> sessions_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Bridge> start(platform::linux_impl::WebHost& host, const commands::Catalogue& commands,
                              const commands::Catalogue& framework, const commands::Context& ctx) {
  // A negative result is a failure; 1 just means that the library was already initialised.
  if (sodium_init() < 0) return nullptr;
  return std::make_unique<BridgeImpl>(host, commands, framework, ctx);
}

}  // namespace testbridge
