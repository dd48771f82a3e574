// The one translation unit that instantiates Beast's WebSocket stream (slow to compile): the
// listener, the accept loop and the connection behind WsConnection.
#include "link/ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include "app/log.hpp"
#include "link/session.hpp"
#include "link/ws_connection.hpp"

namespace phone_link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Largest WebSocket message accepted: a noise.frame envelope of one 65535-byte Noise message is
// under 90 KB; opening messages are small. Anything bigger ends the connection.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr auto kCloseTimeout = std::chrono::seconds(5);
// An accept error (descriptors exhausted, say) is retried after this pause rather than at once.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

class BeastConnection final : public WsConnection {
 public:
  BeastConnection(tcp::socket socket, std::string peer) : ws_(std::move(socket)), peer_(std::move(peer)) {}

  asio::awaitable<WsResult<void>> accept() {
    ws_.set_option(websocket::stream_base::timeout{
        websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.read_message_max(kMaxMessage);
    auto [ec] = co_await ws_.async_accept(kTuple);
    if (ec) co_return WsError::websocket(ec.message());
    co_return WsResult<void>{};
  }

  asio::awaitable<WsIncoming> read() override {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, kTuple);
    if (ec == websocket::error::closed) co_return WsIncoming{WsIncoming::Kind::Close, {}, {}};
    if (ec == asio::error::eof || ec == beast::error::timeout || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted) {
      co_return WsIncoming{WsIncoming::Kind::End, {}, {}};
    }
    if (ec) co_return WsIncoming{WsIncoming::Kind::Error, {}, ec.message()};
    WsIncoming in;
    in.kind = ws_.got_text() ? WsIncoming::Kind::Text : WsIncoming::Kind::Binary;
    in.data = beast::buffers_to_string(buf.data());
    co_return in;
  }

  asio::awaitable<WsResult<void>> write_text(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    if (ec) co_return WsError::websocket(ec.message());
    co_return WsResult<void>{};
  }

  asio::awaitable<void> close() override {
    if (closed_) co_return;
    closed_ = true;
    if (ws_.is_open()) {
      ws_.set_option(websocket::stream_base::timeout{kCloseTimeout, websocket::stream_base::none(), false});
      co_await ws_.async_close(websocket::close_code::normal, kTuple);
    }
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  const std::string& peer() const override { return peer_; }
  asio::any_io_executor executor() const override {
    return const_cast<BeastConnection*>(this)->ws_.get_executor();
  }

 private:
  websocket::stream<tcp::socket> ws_;
  std::string peer_;
  bool closed_ = false;
};

asio::awaitable<void> handle_connection(tcp::socket socket, std::shared_ptr<const WsServerState> state) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  std::string peer = ec ? std::string("unknown") : endpoint_text(ep);
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<BeastConnection>(std::move(socket), peer);
  WsResult<void> result = co_await conn->accept();
  if (result) result = co_await run_session(conn, state);
  co_await conn->close();
  if (!result) {
    vlog::warn(vlog::kWsServer, "connection ended with error",
               {vlog::field("peer", peer), vlog::field("error", result.error().text())});
  }
}

}  // namespace

asio::awaitable<void> run_ws_server(std::shared_ptr<const WsServerState> state, ListenAddress address,
                                    ServerHooks hooks) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  auto fail = [&](const beast::error_code& e) {
    auto err = WsError::io(e.message());
    vlog::error(vlog::kRoot, "ws server stopped with error", {vlog::field("error", err.text())});
    if (hooks.diagnostics) hooks.diagnostics->store_bind_error(err.text());
  };
  beast::error_code ec;
  auto addr = asio::ip::make_address(address.host, ec);
  if (ec) {
    fail(ec);
    co_return;
  }
  tcp::endpoint ep(addr, address.port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    fail(ec);
    co_return;
  }
  auto bound = acceptor.local_endpoint(ec);
  vlog::info(vlog::kWsServer, "websocket server listening", {vlog::field("addr", endpoint_text(bound))});
  if (hooks.on_listening) hooks.on_listening(bound.port());

  asio::steady_timer backoff(ex);
  for (;;) {
    // Each connection gets its own strand: its reader and its session loop never run at once.
    auto [aec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), kTuple);
    if (aec) {
      vlog::warn(vlog::kWsServer, "accept failed", {vlog::field("error", aec.message())});
      if (!acceptor.is_open()) co_return;
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(kTuple);
      continue;
    }
    auto sex = socket.get_executor();
    asio::co_spawn(sex, handle_connection(std::move(socket), state), asio::detached);
  }
}

}  // namespace phone_link
