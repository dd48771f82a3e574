// The one translation unit of the relay that instantiates Beast (slow to compile): the listener,
// one connection from its upgrade request to its end, and the pump between WebSocket and IPC.
#include "discord/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <mutex>

#include "base/async_lock.hpp"
#include "base/log.hpp"
#include "discord/peer_user.hpp"
#include "discord/upgrade.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace discord {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<beast::tcp_stream>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The team's rule for every listener: an accept error is retried after a short pause, not at once.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// What both directions of one connection share. Everything runs on the connection's strand. Each
// direction holds it: when the io_context is torn down, their frames are destroyed in any order.
struct Pump {
  Pump(WsStream w, IpcSocket i)
      : ws(std::move(w)), ipc(std::move(i)), done(ws.get_executor()), answer_deadline(ws.get_executor()) {}
  WsStream ws;
  IpcSocket ipc;
  base::AsyncMutex ipc_writer;         // one whole frame at a time: a PONG never splits a FRAME
  asio::steady_timer done;             // woken when both directions and the deadline watch have returned
  asio::steady_timer answer_deadline;  // Discord's first frame must arrive before it
  int running = 3;
  bool closed = false;

  // Stops both directions where they stand: a pending read, send or write completes with an error
  // once the sockets are closed.
  void close_both() {
    if (closed) return;
    closed = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close();
    ipc.close(ignored);
    answer_deadline.cancel();
  }
  void task_ended() {
    if (--running == 0) done.cancel();
  }

  asio::awaitable<bool> write_frame(Opcode op, std::string_view payload) {
    auto lock = ipc_writer.lock();
    auto guard = co_await std::move(lock);
    auto write = write_ipc_frame(ipc, static_cast<std::uint32_t>(op), payload);
    auto r = co_await std::move(write);
    co_return r.has_value();
  }
};

asio::awaitable<void> pipe_to_ws(std::shared_ptr<Pump> pump) {
  auto& p = *pump;
  for (;;) {
    auto read = read_ipc_frame(p.ipc);
    auto frame = co_await std::move(read);
    if (!frame) co_return;
    p.answer_deadline.cancel();
    switch (static_cast<Opcode>(frame->opcode)) {
      case Opcode::Frame: {
        auto text = util::lossy_utf8(frame->payload);
        p.ws.text(true);
        auto [ec, n] = co_await p.ws.async_write(asio::buffer(text), kTuple);
        if (ec) co_return;
        break;
      }
      case Opcode::Ping: {
        auto pong = p.write_frame(Opcode::Pong, frame->payload);
        if (!co_await std::move(pong)) co_return;
        break;
      }
      case Opcode::Close:
        co_return;
      default:
        break;  // HANDSHAKE, PONG and unknown opcodes are skipped
    }
  }
}

asio::awaitable<void> ws_to_pipe(std::shared_ptr<Pump> pump) {
  auto& p = *pump;
  for (;;) {
    beast::flat_buffer buf;
    // Pings and pongs are answered inside the codec; a close message ends the read with `closed`.
    auto [ec, n] = co_await p.ws.async_read(buf, kTuple);
    if (ec) co_return;
    auto data = beast::buffers_to_string(buf.data());
    auto write = p.write_frame(Opcode::Frame, data);
    if (!co_await std::move(write)) co_return;
  }
}

// A Discord that never answers the handshake would hold the client forever; once it has answered,
// a quiet Discord is only an idle one.
asio::awaitable<void> watch_answer(std::shared_ptr<Pump> pump) {
  auto& p = *pump;
  auto [ec] = co_await p.answer_deadline.async_wait(kTuple);
  if (!ec) p.close_both();
}

asio::awaitable<void> relay_pump(WsStream ws, IpcSocket ipc, std::chrono::milliseconds answer_timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<Pump>(std::move(ws), std::move(ipc));
  p->done.expires_at(asio::steady_timer::time_point::max());
  p->answer_deadline.expires_after(answer_timeout);
  // The first direction to end ends the other.
  auto direction_ended = [p](const std::exception_ptr&) {
    p->close_both();
    p->task_ended();
  };
  asio::co_spawn(ex, pipe_to_ws(p), direction_ended);
  asio::co_spawn(ex, ws_to_pipe(p), direction_ended);
  asio::co_spawn(ex, watch_answer(p), [p](const std::exception_ptr&) { p->task_ended(); });
  while (p->running > 0) {
    auto woken = co_await p->done.async_wait(kTuple);
    (void)woken;
  }
}

// Answers an upgrade request the relay does not serve, before any WebSocket exists.
asio::awaitable<void> refuse(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                             std::string_view why) {
  http::response<http::string_body> res{http::status::forbidden, req.version()};
  res.set(http::field::content_type, "text/plain");
  res.keep_alive(false);
  res.body() = std::string(why) + "\n";
  res.prepare_payload();
  auto written = co_await http::async_write(stream, res, kTuple);
  (void)written;  // the client may already be gone
}

// Connections that have not yet shown the key, oldest first. When the table is full the oldest is
// closed: a flood of silent connections pushes out its own, while a client that sends its request at
// once (every client of the program does) is served before it could be the oldest.
class PendingTable {
 public:
  struct Entry {
    beast::tcp_stream stream;
    bool admitted = false;  // touched only on the connection's strand
    explicit Entry(tcp::socket s) : stream(std::move(s)) {}
  };

  explicit PendingTable(std::size_t cap) : cap_(cap) {}

  std::shared_ptr<Entry> add(tcp::socket socket) {
    auto ex = socket.get_executor();
    auto e = std::make_shared<Entry>(std::move(socket));
    std::weak_ptr<Entry> oldest;
    {
      std::lock_guard l(m_);
      order_.push_back({e, ex});
      if (order_.size() <= cap_) return e;
      oldest = order_.front().entry;
      auto oldest_ex = order_.front().ex;
      order_.pop_front();
      asio::post(oldest_ex, [oldest] {
        if (auto o = oldest.lock(); o && !o->admitted) o->stream.close();
      });
    }
    return e;
  }

  void remove(const std::shared_ptr<Entry>& e) {
    std::lock_guard l(m_);
    std::erase_if(order_, [&](const Held& h) { return h.entry.lock() == e || h.entry.expired(); });
  }

 private:
  struct Held {
    std::weak_ptr<Entry> entry;
    asio::any_io_executor ex;
  };
  std::mutex m_;
  std::deque<Held> order_;
  std::size_t cap_;
};

// Bounds the connections taken up a second: past the budget the listener waits, and the kernel's
// queue holds the rest.
class AttemptBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AttemptBudget(double per_second) : rate_(per_second), tokens_(per_second), last_(Clock::now()) {}
  // How long to wait before the next connection may be taken.
  Clock::duration take() {
    const auto now = Clock::now();
    tokens_ = std::min(rate_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
    if (tokens_ >= 1) {
      tokens_ -= 1;
      return Clock::duration::zero();
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((1 - tokens_) / rate_));
  }

 private:
  double rate_;
  double tokens_;
  Clock::time_point last_;
};

asio::awaitable<util::Result<void>> relay_discord_connection(std::shared_ptr<PendingTable::Entry> pending,
                                                             const RelayOptions& options,
                                                             const std::shared_ptr<PendingTable>& table) {
  beast::tcp_stream& stream = pending->stream;
  stream.expires_after(options.handshake_timeout);
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [rec, rn] = co_await http::async_read(stream, buf, req, kTuple);
  if (rec) co_return rec.message();
  // The key first: it costs one comparison, and nobody without it gets further.
  if (!key_presented(std::string_view(req.target()), options.key)) {
    auto answer = refuse(stream, req, "relay key required");
    co_await std::move(answer);
    co_return std::string(kKeyError);
  }
  pending->admitted = true;
  table->remove(pending);
  // Loopback is shared by every account on the machine: only this user's programs reach its Discord.
  if (auto uid = loopback_peer_uid(stream.socket()); !uid || *uid != ::geteuid())
    co_return std::string(kOtherUserError);
  beast::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);  // every message goes out at once

  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = std::string_view(it->value());
  if (!origin_allowed(origin, options.allowed_origins)) {
    auto answer = refuse(stream, req, "origin not allowed");
    co_await std::move(answer);
    co_return fmt::format("websocket origin not allowed: {}", *origin);
  }
  auto client_id = capture_client_id(std::string_view(req.target()));

  WsStream ws(std::move(pending->stream));
  beast::get_lowest_layer(ws).expires_never();  // the WebSocket keeps its own time-outs from here
  ws.set_option(websocket::stream_base::timeout{options.handshake_timeout, options.idle_timeout, true});
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec) co_return aec.message();
  if (!client_id) co_return std::string("missing client_id in relay URL");

  auto connect = connect_discord_ipc(options.ipc_dirs);
  auto ipc = co_await std::move(connect);
  if (!ipc) co_return ipc.error();

  const auto payload = handshake_payload(*client_id);
  auto hello = write_ipc_frame(*ipc, static_cast<std::uint32_t>(Opcode::Handshake), payload);
  auto sent = co_await std::move(hello);
  if (!sent) co_return sent.error();

  auto pump = relay_pump(std::move(ws), std::move(*ipc), options.handshake_timeout);
  co_await std::move(pump);
  co_return util::Result<void>{};
}

asio::awaitable<void> connection_task(std::shared_ptr<PendingTable::Entry> pending,
                                      std::shared_ptr<const RelayOptions> options,
                                      std::shared_ptr<PendingTable> table) {
  util::Result<void> result;
  try {
    auto run = relay_discord_connection(pending, *options, table);
    result = co_await std::move(run);
  } catch (const std::exception& e) {
    result = std::string(e.what());
  }
  table->remove(pending);
  if (!result) vlog::debug(vlog::kDiscord, "discord relay connection ended", {vlog::field("error", result.error())});
}

// The accept loop of a bound listener: one task per connection, each on a strand of its own.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const RelayOptions> shared) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoff(ex);
  auto table = std::make_shared<PendingTable>(shared->max_pending);
  AttemptBudget budget(shared->attempts_per_second);
  for (;;) {
    if (auto wait = budget.take(); wait > wait.zero()) {
      backoff.expires_after(wait);
      auto waited = co_await backoff.async_wait(kTuple);
      (void)waited;
    }
    // A strand per connection: its two directions never run at once.
    auto strand = asio::make_strand(ex);
    auto accept = acceptor.async_accept(strand, kTuple);
    auto [aec, socket] = co_await std::move(accept);
    if (aec) {
      vlog::warn(vlog::kDiscord, "discord relay accept failed", {vlog::field("error", aec.message())});
      backoff.expires_after(kAcceptBackoff);
      auto waited = co_await backoff.async_wait(kTuple);
      (void)waited;
      continue;
    }
    auto sex = socket.get_executor();
    auto pending = table->add(std::move(socket));
    asio::co_spawn(sex, connection_task(std::move(pending), shared, table), asio::detached);
  }
}

std::string new_key() {
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return util::to_base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                         util::Base64::url_no_padding);
}

}  // namespace

RelayEndpoint start_discord_relay(asio::any_io_executor ex, RelayOptions options) {
  if (options.key.empty()) options.key = new_key();
  RelayEndpoint endpoint{0, options.key};
  tcp::acceptor acceptor(ex);
  const auto host = asio::ip::make_address_v4(kRelayHost);
  for (auto port : options.ports) {
    beast::error_code ec;
    tcp::endpoint ep(host, port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  // Another user may hold every port of the list: any free port serves as well, since clients learn
  // the port and key from the program.
  if (!acceptor.is_open() && options.any_port_last) {
    beast::error_code ec;
    tcp::endpoint ep(host, 0);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor.close(ignored);
    }
  }
  if (!acceptor.is_open()) {
    vlog::warn(vlog::kRoot, "discord relay stopped", {vlog::field("error", std::string(kNoPortError))});
    return endpoint;
  }
  beast::error_code ec;
  auto bound = acceptor.local_endpoint(ec);
  endpoint.port = bound.port();
  vlog::info(vlog::kDiscord, "discord relay listening",
             {vlog::field("addr", fmt::format("{}:{}", bound.address().to_string(), bound.port()))});
  auto shared = std::make_shared<const RelayOptions>(std::move(options));
  asio::co_spawn(ex, accept_loop(std::move(acceptor), std::move(shared)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      vlog::warn(vlog::kRoot, "discord relay stopped", {vlog::field("error", std::string(x.what()))});
    }
  });
  return endpoint;
}

}  // namespace discord
