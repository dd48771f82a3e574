// The one translation unit that instantiates Beast's WebSocket stream (slow to compile): the
// listener, the accept loop and the connection behind WsConnection.
#include "link/ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include "base/log.hpp"
#include "link/admission.hpp"
#include "link/origin.hpp"
#include "link/session.hpp"
#include "link/ws_connection.hpp"
#include "platform/tcp_progress.hpp"

namespace phone_link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = asio::steady_timer::clock_type;

constexpr auto kCloseTimeout = std::chrono::seconds(5);
// An accept error (descriptors exhausted, say) is retried after this pause rather than at once.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// Read room kept between messages: a press's envelope and more, not a layout's.
constexpr std::size_t kKeptReadRoom = 4 << 10;
// An upgrade request is a few hundred bytes; browsers stay far below this.
constexpr std::uint32_t kMaxUpgradeHeader = 8 << 10;

// An IPv4 peer that reached a dual-stack listener is written as IPv4.
std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// Until the Noise handshake is done a connection holds an admission ticket (which a newcomer may
// take from it), reads small messages only and lives under a deadline (accept to first message,
// then auth.ok to noise.init); after it, keep-alive pings decide how long a peer stays that proves
// no reading: a ping once it has answered none for the ping interval, the end when the ping is not
// answered within as long again. Only a pong carrying the ping's own random payload counts (a peer
// that stopped reading never sees it; unsolicited pongs and the peer's own pings prove nothing);
// while the ping waits behind data the peer is still taking (the kernel's count of bytes it
// acknowledged grows), its answer is not due yet. A write the peer takes no data of for the write
// time-out ends the connection (the write watch). Beast's own idle timer is not used: it is re-armed on every read, a
// system call per message; here one timer per connection looks at the time of the last proof.
class BeastConnection final : public WsConnection, public std::enable_shared_from_this<BeastConnection> {
 public:
  BeastConnection(tcp::socket socket, std::string peer, const WsServerState& state)
      : ws_(std::move(socket)),
        deadline_(ws_.get_executor()),
        write_watch_(ws_.get_executor()),
        peer_(std::move(peer)),
        state_(state) {
    // A message goes out as one frame, header and payload in one gather write; Beast's default
    // cuts it into 4 KB frames, a write each.
    ws_.auto_fragment(false);
  }

  // A place among the pending connections, or false when there is none for it.
  bool admit(Admission& admission) {
    // The admitting thread may be another connection's: the eviction runs on this one's executor.
    auto evict = [weak = weak_from_this(), ex = ws_.get_executor()] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->evicted();
      });
    };
    ticket_ = admission.admit(peer_address(peer_), std::move(evict));
    return ticket_.has_value();
  }

  // The upgrade, refused with 403 for a browser page's Origin. False when refused or failed.
  asio::awaitable<bool> accept() {
    arm(state_.limits().opening_deadline, "opening");
    ws_.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.read_message_max(state_.limits().max_opening_message);
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxUpgradeHeader);
    auto [rec, rn] = co_await http::async_read(ws_.next_layer(), buffer, parser, kTuple);
    if (rec) co_return false;  // gone, timed out or not HTTP: nothing worth a line per attempt
    auto& req = parser.get();
    std::optional<std::string_view> origin;
    if (auto it = req.find(http::field::origin); it != req.end()) origin = it->value();
    beast::error_code ec;
    auto local = ws_.next_layer().local_endpoint(ec);
    if (ec || !origin_allowed(origin, local.address().to_string(), local.port())) {
      state_.failures().warn("upgrade refused", peer_,
                             {vlog::field("peer", peer_), vlog::field("origin", origin.value_or(""))});
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.set(http::field::connection, "close");
      res.body() = "forbidden";
      res.prepare_payload();
      co_await http::async_write(ws_.next_layer(), res, kTuple);
      co_return false;
    }
    auto [aec] = co_await ws_.async_accept(req, kTuple);
    if (aec) co_return false;
    if (ticket_) ticket_->upgraded();
    co_return true;
  }

  asio::awaitable<WsIncoming> read() override {
    // One buffer for every read: a message's room is kept for the next one.
    beast::flat_buffer& buf = in_;
    buf.clear();
    auto [ec, n] = co_await ws_.async_read(buf, kTuple);
    if (ec == websocket::error::closed) co_return WsIncoming{WsIncoming::Kind::Close, {}, {}};
    if (ec == asio::error::eof || ec == beast::error::timeout || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      co_return WsIncoming{WsIncoming::Kind::End, {}, {}};
    }
    if (ec) co_return WsIncoming{WsIncoming::Kind::Error, {}, ec.message()};
    // The first message ends the opening deadline and keeps the place; the session decides what
    // comes next.
    if (phase_ == "opening") {
      disarm();
      if (ticket_) ticket_->heard();
    }
    WsIncoming in;
    in.kind = ws_.got_text() ? WsIncoming::Kind::Text : WsIncoming::Kind::Binary;
    in.data = beast::buffers_to_string(buf.data());
    // A large message's room is not kept while the phone idles.
    if (buf.capacity() > kKeptReadRoom) buf = beast::flat_buffer();
    co_return in;
  }

  asio::awaitable<WsResult<void>> write_text(std::string text) override {
    ws_.text(true);
    begin_write();
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    writing_ = false;
    if (ec) co_return WsError::websocket(ec.message());
    co_return WsResult<void>{};
  }

  void cut() override {
    asio::post(ws_.get_executor(), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      self->expired_ = true;
      self->shut();
    });
  }
  void when_blocked(std::function<bool()> give_up) override { give_up_ = std::move(give_up); }

  void enter_phase(LinkPhase phase) override {
    const auto& limits = state_.limits();
    if (phase == LinkPhase::Noise) {
      arm(limits.noise_deadline, "noise");
      return;
    }
    disarm();
    ticket_.reset();
    established_ = true;
    ws_.read_message_max(limits.max_message);
    // Beast answers the peer's pings itself; only the answer to our own ping proves the peer reads.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong && pinged_ &&
          std::string_view(payload.data(), payload.size()) == ping_payload_)
        last_heard_ = Clock::now();
    });
    last_heard_ = Clock::now();
    keep_alive(last_heard_ + limits.ping_interval);
  }

  asio::awaitable<void> close() override {
    if (closed_) co_return;
    closed_ = true;
    disarm();
    write_watch_.cancel();
    if (ws_.is_open() && !expired_) {
      ws_.set_option(websocket::stream_base::timeout{kCloseTimeout, websocket::stream_base::none(), false});
      co_await ws_.async_close(websocket::close_code::normal, kTuple);
    }
    shut();
  }

  const std::string& peer() const override { return peer_; }
  void no_delay() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);
  }
  asio::any_io_executor executor() const override { return const_cast<BeastConnection*>(this)->ws_.get_executor(); }

 private:
  // A deadline that passes closes the socket: whatever read is pending then ends the session.
  void arm(std::chrono::milliseconds after, std::string_view phase) {
    phase_ = phase;
    deadline_.expires_after(after);
    deadline_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->expired_ = true;
      self->state_.failures().warn("connection timed out", self->peer_,
                                   {vlog::field("peer", self->peer_), vlog::field("phase", self->phase_)});
      self->shut();
    });
  }
  void disarm() {
    phase_ = {};
    deadline_.cancel();
  }

  // Its place went to a newer connection; one that finished its handshake meanwhile stays.
  void evicted() {
    if (established_ || closed_) return;
    expired_ = true;
    state_.failures().warn("connection evicted", peer_,
                           {vlog::field("peer", peer_), vlog::field("reason", "room for a newer connection")});
    shut();
  }

  // The keep-alive's next look at the connection, at `when`.
  void keep_alive(Clock::time_point when) {
    deadline_.expires_at(when);
    deadline_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_) return;
      self->keep_alive_due();
    });
  }
  // The peer's reading as the kernel counts it; none when it cannot tell.
  std::optional<platform::TcpSendState> send_state() {
    return platform::tcp_send_state(ws_.next_layer().native_handle());
  }

  void keep_alive_due() {
    const auto interval = state_.limits().ping_interval;
    const auto now = Clock::now();
    if (pinged_ && last_heard_ < *pinged_) {  // no answer since the ping
      // A ping that has not reached the peer yet waits behind what was written before it: while the
      // peer takes that, its reading is proved and the answer is due an interval after the last
      // progress seen.
      auto sent = send_state();
      const bool unreached = ping_pending_ || (sent && ping_end_ && sent->acked < *ping_end_);
      if (unreached && sent && sent->acked != acked_seen_) {
        acked_seen_ = sent->acked;
        pinged_ = now;
      }
      if (now - *pinged_ < interval) return keep_alive(*pinged_ + interval);
      expired_ = true;  // gone quietly, as a peer that closed
      return shut();
    }
    pinged_.reset();
    if (now - last_heard_ < interval) return keep_alive(last_heard_ + interval);
    pinged_ = now;
    if (auto sent = send_state()) acked_seen_ = sent->acked;
    if (!ping_pending_) {  // Beast takes one ping at a time; one still queued behind a write will do
      ping_pending_ = true;
      ping_end_.reset();
      std::array<unsigned char, 8> nonce{};
      randombytes_buf(nonce.data(), nonce.size());
      ping_payload_.clear();
      for (auto b : nonce) ping_payload_ += fmt::format("{:02x}", b);
      ws_.async_ping(websocket::ping_data(ping_payload_.data(), ping_payload_.size()),
                     [weak = weak_from_this()](const beast::error_code& ec) {
                       auto self = weak.lock();
                       if (!self) return;
                       self->ping_pending_ = false;
                       // Where the ping ends in the stream: once the peer acknowledged that far, it has it.
                       if (auto sent = self->send_state(); sent && !ec) self->ping_end_ = sent->acked + sent->queued;
                     });
    }
    keep_alive(now + interval);
  }
  // The write watch: a look every stall time while a write is pending.
  void begin_write() {
    writing_ = true;
    write_progress_ = Clock::now();
    if (auto sent = send_state()) acked_ = sent->acked;
    if (!watching_ && established_) arm_write_watch();
  }
  void arm_write_watch() {
    watching_ = true;
    write_watch_.expires_after(state_.limits().write_stall);
    write_watch_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      self->watching_ = false;
      if (ec || self->closed_ || !self->writing_) return;
      self->write_watch_due();
    });
  }
  void write_watch_due() {
    const auto& limits = state_.limits();
    const auto now = Clock::now();
    if (auto sent = send_state(); sent && sent->acked != acked_) {
      acked_ = sent->acked;
      write_progress_ = now;
    }
    const auto idle = now - write_progress_;
    std::string_view why;
    if (idle >= limits.write_timeout)
      why = "the phone took no data";
    else if (idle >= limits.write_stall && give_up_ && give_up_())
      why = "held layouts past their bound";
    if (!why.empty()) {
      expired_ = true;
      state_.failures().warn(
          "connection ended while writing", peer_,
          {vlog::field("peer", peer_), vlog::field("reason", why),
           vlog::field("idle_ms", std::chrono::duration_cast<std::chrono::milliseconds>(idle).count())});
      return shut();
    }
    arm_write_watch();
  }

  void shut() {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer in_;
  asio::steady_timer deadline_;  // the opening and Noise deadlines, then the keep-alive
  asio::steady_timer write_watch_;
  Clock::time_point last_heard_{};           // of the last answer to our ping
  std::optional<Clock::time_point> pinged_;  // the unanswered ping's time
  std::string ping_payload_;                 // of the last ping sent
  std::optional<std::uint64_t> ping_end_;    // the stream's byte count up to the ping's end, once written
  std::uint64_t acked_seen_ = 0;             // the peer's acknowledged bytes at the keep-alive's last look
  bool ping_pending_ = false;
  bool writing_ = false;
  bool watching_ = false;
  std::uint64_t acked_ = 0;  // the peer's acknowledged bytes at the last look
  Clock::time_point write_progress_{};
  std::function<bool()> give_up_;
  std::string_view phase_;  // of the running deadline, empty when none
  std::string peer_;
  const WsServerState& state_;
  std::optional<Admission::Ticket> ticket_;
  bool closed_ = false;
  bool expired_ = false;
  bool established_ = false;
};

asio::awaitable<void> handle_connection(tcp::socket socket, std::shared_ptr<const WsServerState> state,
                                        std::shared_ptr<Admission> admission) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  std::string peer = ec ? std::string("unknown") : endpoint_text(ep);
  auto conn = std::make_shared<BeastConnection>(std::move(socket), peer, *state);
  if (!conn->admit(*admission)) {
    // Closed at once: a flood of connections costs a descriptor for a moment and one line a minute.
    state->failures().warn("connection refused", peer,
                           {vlog::field("peer", peer), vlog::field("reason", "too many pending connections")});
    co_return;
  }
  conn->no_delay();
  WsResult<void> result;
  if (co_await conn->accept()) result = co_await run_session(conn, state);
  co_await conn->close();
  if (!result) {
    state->failures().warn("connection ended with error", peer,
                           {vlog::field("peer", peer), vlog::field("error", result.error().text())});
  }
}

// Writes the counts of repeated peer failures once their interval is over.
asio::awaitable<void> flush_failures(std::shared_ptr<const WsServerState> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(state->limits().failure_log_interval);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
    state->failures().flush();
  }
}

}  // namespace

asio::awaitable<void> run_ws_server(std::shared_ptr<const WsServerState> state, util::IoPool& connections,
                                    ListenAddress address, ServerHooks hooks) {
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

  const auto& limits = state->limits();
  auto admission = std::make_shared<Admission>(limits.max_pending, limits.max_pending_per_address, limits.upgrade_grace,
                                               limits.message_grace);
  asio::co_spawn(ex, flush_failures(state), asio::detached);
  asio::steady_timer backoff(ex);
  for (;;) {
    // A connection lives on one thread of the pool: its reader and its session loop never run at
    // once, and a frame is read, handled and answered there without a hand-off.
    auto [aec, socket] = co_await acceptor.async_accept(connections.next(), kTuple);
    if (aec) {
      vlog::warn(vlog::kWsServer, "accept failed", {vlog::field("error", aec.message())});
      if (!acceptor.is_open()) co_return;
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(kTuple);
      continue;
    }
    auto sex = socket.get_executor();
    asio::co_spawn(sex, handle_connection(std::move(socket), state, admission), asio::detached);
  }
}

}  // namespace phone_link
