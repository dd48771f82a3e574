#include "link/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <functional>
#include <random>

#include "base/async_lock.hpp"
#include "base/log.hpp"
#include "json/writer.hpp"
#include "link/framing.hpp"
#include "link/kinds.hpp"
#include "link/layout_cache.hpp"
#include "link/messages.hpp"
#include "link/pairing.hpp"
#include "link/requests.hpp"
#include "storage/devices.hpp"
#include "storage/identity.hpp"
#include "util/encoding.hpp"

namespace phone_link {
namespace {

namespace asio = boost::asio;
using Ok = WsResult<void>;
using base::Closed;
using base::Empty;
using base::Lagged;
using base::Receiver;
using base::Signal;

constexpr std::size_t kNoiseInitLen = 48;
// The reader stops reading ahead of a busy session after this many messages, or once the messages
// waiting hold this many bytes: a phone that sends its largest messages back to back holds one or
// two of them here, not sixteen.
constexpr std::size_t kReadAhead = 16;
constexpr std::size_t kReadAheadBytes = 4u << 20;
// Events handled in a row before the loop lets other tasks on its thread run.
constexpr int kYieldEvery = 32;

// What the phone told of itself, as storage keeps it.
storage::DeviceDetails details_of(const DeviceDescription& d) {
  std::optional<std::string> platform;
  if (d.platform) platform = std::string(platform_text(*d.platform));
  return {std::move(platform), d.model_name, d.os_version};
}

// A stored text exactly "ios" or "android"; anything else or none: none.
std::optional<Platform> stored_platform(const storage::DeviceOpening& opening) {
  if (!opening.platform) return std::nullopt;
  return platform_from_text(*opening.platform);
}

std::string name_or_device(const std::optional<std::string>& name) {
  auto t = trim_to_option(name);
  return t ? *t : std::string("device");
}

// Trims model name and OS version, as every record built from an opening message wants them.
DeviceDescription trimmed(DeviceDescription d) {
  d.model_name = trim_to_option(d.model_name);
  d.os_version = trim_to_option(d.os_version);
  return d;
}

asio::awaitable<Ok> send_auth_ok(WsConnection& conn, const WsServerState& state, std::string id, std::string token,
                                 storage::ServerIdentity ident) {
  // Messages are built into named locals: g++ 12 destroys a braced temporary inside a co_await
  // expression twice.
  ServerMessage ok = AuthOk{std::move(id), std::move(token), std::move(ident.server_id), std::move(ident.desktop_name),
                            state.public_key_hex()};
  co_return co_await send_ws_text(conn, std::move(ok));
}

// --- opening messages ----------------------------------------------------------------------

asio::awaitable<Authenticated> end_with(WsConnection& conn, ServerMessage last) {
  auto sent = co_await send_ws_text(conn, std::move(last));
  if (!sent) co_return sent.error();
  co_return std::nullopt;
}

// Requests folded past the total rate, told once the rate allows though no request comes then: as
// one request of no name standing for them all.
asio::awaitable<void> tell_folded(const WsServerState& state, std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  const auto folded = take_folded_for_telling(state.pairing());
  if (folded == 0) co_return;
  DeviceInfo info{.device_name = "device", .addr = "", .device = {}, .also_requested = folded - 1};
  emit_to_ui(state, "pair-requested", to_json(info));
}

asio::awaitable<Authenticated> serve_pair_request(WsConnection& conn, const WsServerState& state, PairRequest m) {
  // Locked out, asked again too soon or past the total rate: the phone still gets its ack, but no
  // new PIN exists. While the window shows the user's PIN, the user is told of the request and reads
  // that PIN out. Requests past the rate are told folded into the next one the window hears of.
  auto asked = issue_phone_pin(state.pairing(), peer_address(conn.peer()));
  if (asked || asked.error() == PinRefusal::ShownInWindow) {
    DeviceInfo info{.device_name = name_or_device(m.device_name),
                    .addr = conn.peer(),
                    .device = trimmed(std::move(m.device)),
                    .also_requested = take_folded_requests(state.pairing())};
    emit_to_ui(state, "pair-requested", to_json(info));
  } else if (asked.error() == PinRefusal::OverRate) {
    if (auto wait = folded_telling_due(state.pairing()))
      asio::co_spawn(conn.executor(), tell_folded(state, *wait), asio::detached);
  }
  ServerMessage ack = PairAck{std::move(m.id)};
  co_return co_await end_with(conn, std::move(ack));
}

asio::awaitable<Authenticated> serve_handshake(WsConnection& conn, const WsServerState& state, AuthHandshake m) {
  auto proof = verify_pin_proof(state.pairing(), peer_address(conn.peer()), m.pubkey, m.nonce, m.pin_hmac);
  // A proof that was not checked changed nothing the window shows.
  if (proof || proof.error() != PinFailure::NotChecked) announce_pin(state);
  if (!proof) {
    state.failures().warn("pin proof failed", conn.peer(),
                          {vlog::field("peer", conn.peer()), vlog::field("reason", pin_failure_reason(proof.error()))});
    announce_lockout(state, conn.peer());
    ServerMessage fail = AuthFail{m.id, std::string(pin_failure_reason(proof.error()))};
    co_return co_await end_with(conn, std::move(fail));
  }
  auto d = trimmed(std::move(m.device));
  const bool wants_platform = !d.platform;
  storage::NewDevice device{m.pubkey, name_or_device(m.device_name), unix_now(), details_of(d)};
  auto store = storage::pair_device(state.pool(), std::move(device), wants_platform);
  auto stored = co_await std::move(store);
  if (!stored) co_return WsError::storage(stored.error());
  auto sent = co_await send_auth_ok(conn, state, m.id, std::move(proof->session_token), std::move(stored->identity));
  if (!sent) co_return sent.error();
  if (wants_platform) d.platform = stored_platform(*stored);
  co_return AuthenticatedDevice{std::move(m.pubkey), std::move(d), false, std::move(stored->name)};
}

asio::awaitable<Authenticated> serve_reconnect(WsConnection& conn, const WsServerState& state, AuthReconnect m) {
  auto d = trimmed(std::move(m.device));
  const bool wants_platform = !d.platform;
  auto read = storage::open_paired_device(state.pool(), m.pubkey, wants_platform);
  auto opening = co_await std::move(read);
  // A failed lookup counts as "not paired".
  if (!opening || !opening->paired) {
    ServerMessage fail = AuthFail{m.id, "not paired"};
    co_return co_await end_with(conn, std::move(fail));
  }
  if (wants_platform) d.platform = stored_platform(*opening);
  auto sent = co_await send_auth_ok(conn, state, m.id, util::new_uuid_v4(), std::move(opening->identity));
  if (!sent) co_return sent.error();
  co_return AuthenticatedDevice{std::move(m.pubkey), std::move(d), true, std::move(opening->name)};
}

asio::awaitable<Authenticated> refuse_opening(WsConnection& conn, const WsServerState&, ClientMessage m) {
  co_return co_await end_with(
      conn, make_error(message_id(m), error_code::expected_handshake, std::string(error_text::expected_handshake)));
}

// --- connected phase -----------------------------------------------------------------------

using Step = bool;  // true: the loop goes on; false: it ends with success
using Handled = WsResult<Step>;
constexpr Step kContinue = true;
constexpr Step kEnd = false;

// What the reader coroutine shares with the session loop. Both run on the connection's executor, so
// only the signals need their own locking.
struct LoopShared {
  std::deque<WsIncoming> incoming;
  std::size_t incoming_bytes = 0;  // of the messages in `incoming`
  bool stopped = false;
  bool requesting = false;       // a frame of the phone is being handled, by the loop or beside the reader
  bool deferred = false;         // a source became ready while a frame was handled beside the reader
  std::optional<Handled> ended;  // how a frame the reader handled ended the loop
  // Handles one frame the way the loop would; empty once the loop is over.
  std::function<asio::awaitable<Handled>(WsIncoming)> handle;
  std::shared_ptr<Signal> wake;                                // raised for every source
  std::shared_ptr<Signal> space = std::make_shared<Signal>();  // raised when the loop takes a message
};

// A frame that found no other frame of the phone in hand, handled beside the reader: the socket is
// read on while a press waits (on a dialog, a macro's delays), so pings are answered and pongs heard,
// and a press is not held behind a push the loop is sending. Frames read meanwhile wait in the
// queue: one phone's requests still run one after another.
asio::awaitable<void> handle_beside(std::shared_ptr<LoopShared> sh, WsIncoming in) {
  // The loop waits for this frame before it ends, so the handler outlives this call.
  Handled r = co_await sh->handle(std::move(in));
  sh->requesting = false;
  if (!r || *r == kEnd) {
    sh->ended = std::move(r);
    sh->wake->raise();
    co_return;
  }
  if (std::exchange(sh->deferred, false) || !sh->incoming.empty()) sh->wake->raise();
}

// The one coroutine that reads the socket: its reads are never cancelled to wait on anything else.
// A frame that finds no other frame in hand is handled at once, without waking the loop, also while
// the loop sends a push; one that arrives while another is handled waits in the queue for the loop.
asio::awaitable<void> reader(std::shared_ptr<WsConnection> conn, std::shared_ptr<LoopShared> sh) {
  for (;;) {
    while ((sh->incoming.size() >= kReadAhead || sh->incoming_bytes >= kReadAheadBytes) && !sh->stopped)
      co_await sh->space->wait();
    if (sh->stopped || sh->ended) break;
    auto in = co_await conn->read();
    in.received = std::chrono::steady_clock::now();
    bool last =
        in.kind == WsIncoming::Kind::Close || in.kind == WsIncoming::Kind::End || in.kind == WsIncoming::Kind::Error;
    if (sh->handle && !sh->requesting && !sh->stopped && !sh->ended && sh->incoming.empty()) {
      sh->requesting = true;
      asio::co_spawn(conn->executor(), handle_beside(sh, std::move(in)), asio::detached);
    } else {
      sh->incoming_bytes += in.data.size();
      sh->incoming.push_back(std::move(in));
      sh->wake->raise();
    }
    if (last) break;
  }
}

std::uint32_t fast_random() {
  thread_local std::minstd_rand gen(std::random_device{}());
  return static_cast<std::uint32_t>(gen());
}

class ConnectedLoop {
 public:
  ConnectedLoop(std::shared_ptr<WsConnection> conn, const WsServerState& state, const AuthenticatedDevice& dev,
                NoiseTransport transport, Receiver<std::string> forgotten, std::shared_ptr<Signal> wake)
      : conn_(std::move(conn)),
        state_(state),
        dev_(dev),
        transport_(std::move(transport)),
        forgotten_(std::move(forgotten)),
        layout_(state.layout_changed_tx().subscribe(wake)),
        patch_(state.layout_patch_tx().subscribe(wake)),
        toast_(state.toast_tx().subscribe(wake)),
        popover_(state.popover_tx().subscribe(wake)),
        sh_(std::make_shared<LoopShared>()) {
    sh_->wake = std::move(wake);
  }

  asio::awaitable<Ok> run() {
    auto ex = conn_->executor();
    sh_->handle = [this](WsIncoming in) { return on_frame(std::move(in)); };
    // A blocked write of a layout no longer current gives way once such layouts pass their bound.
    conn_->when_blocked([this] {
      return sending_ && state_.layout_cache().give_way(*sending_->hold, state_.limits().max_held_layouts);
    });
    asio::co_spawn(ex, reader(conn_, sh_), asio::detached);
    obs_watch_ = state_.obs_watch().watch(sh_->wake, ex);
    emit_to_ui(state_, "mobile-connected", "null");
    auto result = co_await loop();
    // A frame handled beside the reader (the loop may end on a failed push meanwhile) finishes first:
    // it uses this loop. The reader starts no other.
    sh_->stopped = true;
    while (sh_->requesting) {
      sh_->deferred = true;
      co_await sh_->wake->wait();
    }
    conn_->when_blocked(nullptr);
    // The reader finishes once the socket closes; it no longer hands frames to this loop.
    sh_->handle = nullptr;
    sh_->space->raise();
    obs_watch_.reset();
    co_return result;
  }

 private:
  asio::awaitable<Ok> loop() {
    int streak = 0;
    for (;;) {
      if (sh_->ended) {
        if (!*sh_->ended) co_return sh_->ended->error();
        co_return Ok{};
      }
      // A frame in hand holds the session: no other request and no push until it is done. Its handler
      // wakes the loop then.
      if (sh_->requesting) {
        sh_->deferred = true;
        co_await sh_->wake->wait();
        continue;
      }
      std::optional<Handled> handled;
      std::uint32_t start = fast_random() % 7;
      for (std::uint32_t k = 0; k < 7 && !handled; ++k) handled = co_await poll((start + k) % 7);
      if (!handled) {
        streak = 0;
        co_await sh_->wake->wait();
        continue;
      }
      if (!*handled) co_return handled->error();
      if (**handled == kEnd) co_return Ok{};
      if (++streak >= kYieldEvery) {
        streak = 0;
        co_await asio::post(conn_->executor(), asio::use_awaitable);
      }
    }
  }

  // Sources in their fixed order: socket, layout, patch, OBS state, forgotten, toast, popover.
  asio::awaitable<std::optional<Handled>> poll(std::uint32_t index) {
    switch (index) {
      case 0:
        if (sh_->incoming.empty() || sh_->requesting) co_return std::nullopt;
        co_return co_await on_incoming();
      case 1:
        co_return co_await on_layout_changes();
      case 2:
        co_return co_await on_channel(patch_, &ConnectedLoop::on_patch);
      case 3:
        co_return co_await on_obs();
      case 4:
        co_return co_await on_channel(forgotten_, &ConnectedLoop::on_forgotten);
      case 5:
        co_return co_await on_channel(toast_, &ConnectedLoop::on_toast);
      default:
        co_return co_await on_channel(popover_, &ConnectedLoop::on_popover);
    }
  }

  // Every change waiting (or missed) is in the one current snapshot: a phone that reads slowly while
  // another fills the layout gets the newest layout once, not a push per change.
  asio::awaitable<std::optional<Handled>> on_layout_changes() {
    bool changed = false;
    for (;;) {
      auto r = layout_.try_recv();
      if (std::holds_alternative<Empty>(r)) break;
      if (std::holds_alternative<Closed>(r)) {
        if (!changed) co_return Handled(kEnd);
        break;
      }
      changed = true;
    }
    if (!changed) co_return std::nullopt;
    co_return co_await on_layout();
  }

  // The snapshot is shared by every session: only the push id and the encryption are this phone's,
  // and the shared text is sealed where it lies, not copied per phone.
  asio::awaitable<Handled> on_layout() {
    auto snap = co_await state_.layout_cache().current(state_);
    const std::string id = push_id();
    const std::string quoted = json::quote(id);
    std::vector<std::string_view> parts{snap->head, quoted, snap->tail};
    std::string failed;
    if (snap->failure) {
      failed = snap->text(id);
      parts = {failed};
    }
    auto take = sending_turn_.lock();
    auto turn = co_await std::move(take);
    Sending held(*this, snap, snap->head.size() + snap->tail.size());
    auto send = send_secure_parts(*conn_, transport_, std::move(parts));
    auto sent = co_await std::move(send);
    if (!sent) co_return sent.error();
    co_return kContinue;
  }
  asio::awaitable<Handled> on_patch(std::vector<ButtonDef> buttons) {
    ServerMessage m = LayoutPatch{push_id(), std::move(buttons)};
    co_return co_await push(std::move(m));
  }
  asio::awaitable<Handled> on_forgotten(std::string key) { co_return key == dev_.pubkey ? kEnd : kContinue; }
  asio::awaitable<Handled> on_toast(PluginToast t) {
    ServerMessage m = Toast{push_id(), std::move(t.message), std::move(t.tone), std::move(t.plugin_id)};
    co_return co_await push(std::move(m));
  }
  asio::awaitable<Handled> on_popover(PluginPopover p) {
    ServerMessage m = Popover{push_id(), std::move(p.button_id), std::move(p.rows)};
    co_return co_await push(std::move(m));
  }

  template <class T>
  asio::awaitable<std::optional<Handled>> on_channel(Receiver<T>& rx,
                                                     asio::awaitable<Handled> (ConnectedLoop::*handle)(T)) {
    auto r = rx.try_recv();
    if (std::holds_alternative<Empty>(r)) co_return std::nullopt;
    if (std::holds_alternative<Closed>(r)) co_return Handled(kEnd);
    if (auto* lag = std::get_if<Lagged>(&r)) {
      vlog::debug(vlog::kWsServer, "session skipped missed pushes", {vlog::field("missed", lag->missed)});
      co_return Handled(kContinue);
    }
    co_return co_await (this->*handle)(std::get<T>(std::move(r)));
  }

  // While a layout's text is sent, this session holds its snapshot.
  struct Sending {
    Sending(ConnectedLoop& loop, std::shared_ptr<const void> owner, std::size_t bytes)
        : loop(loop), hold(loop.state_.layout_cache().hold(std::move(owner), bytes)) {
      loop.sending_ = this;
    }
    ~Sending() { loop.sending_ = nullptr; }
    ConnectedLoop& loop;
    std::shared_ptr<LayoutCache::Hold> hold;
  };

  // Every message to the phone goes out whole, one after another: a reply to a frame handled beside
  // a push waits for the push's last piece.
  asio::awaitable<Handled> push(ServerMessage m) {
    auto take = sending_turn_.lock();
    auto turn = co_await std::move(take);
    std::optional<Sending> held;
    if (auto* shared = std::get_if<SharedLayout>(&m))
      held.emplace(*this, shared->owner, shared->head.size() + shared->tail.size());
    auto sent = co_await send_secure(*conn_, transport_, std::move(m));
    if (!sent) co_return sent.error();
    co_return kContinue;
  }

  // The shared watcher's reading: pushed the first time and whenever it differs from the last pushed.
  asio::awaitable<std::optional<Handled>> on_obs() {
    auto r = state_.obs_watch().reading();
    if (r.version == obs_seen_) co_return std::nullopt;
    obs_seen_ = r.version;
    if (last_obs_ && *last_obs_ == r.connected) co_return Handled(kContinue);
    last_obs_ = r.connected;
    ServerMessage m = ObsUpdate{push_id(), r.connected};
    co_return co_await push(std::move(m));
  }

  asio::awaitable<Handled> on_incoming() {
    auto in = std::move(sh_->incoming.front());
    sh_->incoming.pop_front();
    sh_->incoming_bytes -= in.data.size();
    sh_->space->raise();
    sh_->requesting = true;
    auto handled = co_await on_frame(std::move(in));
    sh_->requesting = false;
    co_return handled;
  }

  asio::awaitable<Handled> on_frame(WsIncoming in) {
    switch (in.kind) {
      case WsIncoming::Kind::Close:
      case WsIncoming::Kind::End:
        co_return kEnd;
      case WsIncoming::Kind::Error:
        co_return WsError::websocket(in.error);
      case WsIncoming::Kind::Binary:
        co_return kContinue;
      case WsIncoming::Kind::Text:
        break;
    }
    auto intake = decrypt_client_msg(transport_, in.data, reassembly_);
    if (std::holds_alternative<Incomplete>(intake)) co_return kContinue;
    if (auto* err = std::get_if<WsError>(&intake)) {
      state_.failures().warn("decrypt frame failed", conn_->peer(), {vlog::field("error", err->text())});
      co_await push(make_error("", error_code::bad_frame, err->text()));
      co_return kEnd;
    }
    const Caller from{dev_.pubkey, in.received};
    auto reply = co_await handle_authenticated(std::get<ClientMessage>(std::move(intake)), state_, from);
    if (!reply) co_return kContinue;
    co_return co_await push(std::move(*reply));
  }

  std::shared_ptr<WsConnection> conn_;
  const WsServerState& state_;
  const AuthenticatedDevice& dev_;
  NoiseTransport transport_;
  Receiver<std::string> forgotten_;
  Receiver<LayoutChanged> layout_;
  Receiver<std::vector<ButtonDef>> patch_;
  Receiver<PluginToast> toast_;
  Receiver<PluginPopover> popover_;
  std::shared_ptr<LoopShared> sh_;
  std::shared_ptr<void> obs_watch_;
  std::vector<std::uint8_t> reassembly_;
  std::uint64_t obs_seen_ = 0;
  std::optional<bool> last_obs_;
  Sending* sending_ = nullptr;     // the snapshot whose text is being sent, if any
  base::AsyncMutex sending_turn_;  // held while a message goes out
};

asio::awaitable<Ok> connected_phase(std::shared_ptr<WsConnection> conn, const WsServerState& state,
                                    const AuthenticatedDevice& dev, NoiseTransport transport,
                                    Receiver<std::string> forgotten, std::shared_ptr<Signal> wake) {
  const std::string addr = conn->peer();
  // A newer session of the same phone takes the entry and ends the older one: a phone that
  // reconnects over a flaky network leaves no session behind holding what it was sent.
  std::function<void()> older;
  {
    ConnectedDevice entry{.pubkey = dev.pubkey, .addr = addr, .connected_at = unix_now(), .device = dev.device};
    auto guard = co_await state.connected().lock.lock();
    state.connected().by_pubkey.insert_or_assign(dev.pubkey, std::move(entry));
    older = std::exchange(state.connected().cut_by_pubkey[dev.pubkey], [weak = std::weak_ptr<WsConnection>(conn)] {
      if (auto c = weak.lock()) c->cut();
    });
  }
  if (older) {
    vlog::info(vlog::kWsServer, "older session replaced", {vlog::field("pubkey", dev.pubkey)});
    older();
  }
  notify_device_connection(state, "connected", addr, dev.name);

  ConnectedLoop loop(conn, state, dev, std::move(transport), std::move(forgotten), std::move(wake));
  Ok result = co_await loop.run();

  bool removed = false;
  {
    auto guard = co_await state.connected().lock.lock();
    auto& map = state.connected().by_pubkey;
    if (auto it = map.find(dev.pubkey); it != map.end() && it->second.addr == addr) {
      map.erase(it);
      state.connected().cut_by_pubkey.erase(dev.pubkey);
      removed = true;
    }
  }
  if (removed) {
    auto touch = storage::note_disconnected(state.pool(), dev.pubkey, unix_now());
    auto touched = co_await std::move(touch);
    if (!touched) {
      vlog::warn(vlog::kWsServer, "touch last_disconnected_at failed",
                 {vlog::field("error", touched.error().text()), vlog::field("pubkey", dev.pubkey)});
    }
    notify_device_connection(state, "disconnected", addr, dev.name);
    emit_to_ui(state, "mobile-disconnected", "null");
  }
  vlog::info(vlog::kWsServer, "client disconnected", {vlog::field("pubkey", dev.pubkey)});
  co_return result;
}

asio::awaitable<Ok> authenticated_session(std::shared_ptr<WsConnection> conn, const WsServerState& state,
                                          AuthenticatedDevice dev) {
  // Subscribed before the row is re-checked below: a phone forgotten at any moment from here on is
  // either missing from the table or announced on this receiver.
  auto wake = std::make_shared<Signal>();
  auto forgotten = state.device_forgotten_tx().subscribe(wake);
  conn->enter_phase(LinkPhase::Noise);
  auto transport = co_await phase2_noise(*conn, dev.pubkey, state);
  if (!transport) {
    state.failures().warn("noise handshake failed", conn->peer(),
                          {vlog::field("error", transport.error().text()), vlog::field("pubkey", dev.pubkey)});
    co_return Ok{};
  }
  conn->enter_phase(LinkPhase::Established);
  vlog::info(vlog::kWsServer, "client authenticated", {vlog::field("pubkey", dev.pubkey)});
  // The re-check and, after a reconnect, the refresh of the stored description: one trip.
  std::optional<storage::DeviceDetails> refresh;
  if (dev.reconnect) refresh = details_of(dev.device);
  auto check = storage::recheck_device(state.pool(), dev.pubkey, std::move(refresh));
  auto exists = co_await std::move(check);
  if (!exists || !*exists) {
    vlog::warn(vlog::kWsServer, "device forgotten before its session began", {vlog::field("pubkey", dev.pubkey)});
    co_return Ok{};
  }
  co_return co_await connected_phase(std::move(conn), state, dev, std::move(*transport), std::move(forgotten),
                                     std::move(wake));
}

}  // namespace

asio::awaitable<Authenticated> open_pairing(WsConnection& conn, const WsServerState& state, ClientMessage m) {
  co_return co_await serve_pair_request(conn, state, std::get<PairRequest>(std::move(m)));
}
asio::awaitable<Authenticated> open_handshake(WsConnection& conn, const WsServerState& state, ClientMessage m) {
  co_return co_await serve_handshake(conn, state, std::get<AuthHandshake>(std::move(m)));
}
asio::awaitable<Authenticated> open_reconnect(WsConnection& conn, const WsServerState& state, ClientMessage m) {
  co_return co_await serve_reconnect(conn, state, std::get<AuthReconnect>(std::move(m)));
}

asio::awaitable<WsResult<NoiseTransport>> phase2_noise(WsConnection& conn, const std::string& peer_pubkey,
                                                       const WsServerState& state) {
  auto remote = hex_decode(peer_pubkey);
  if (!remote) co_return WsError::noise("peer pubkey hex: " + remote.error());
  if (remote->size() != kNoiseKeyLen)
    co_return WsError::noise(fmt::format("peer pubkey wrong length: {}", remote->size()));
  auto hs = NoiseHandshake::make(NoiseRole::responder, state.static_private_key(), *remote);
  if (!hs) co_return WsError::noise(hs.error());

  NoiseInit init;
  for (;;) {
    auto in = co_await conn.read();
    if (in.kind == WsIncoming::Kind::End) co_return WsError::noise("peer closed before noise.init");
    if (in.kind == WsIncoming::Kind::Close) co_return WsError::noise("peer sent close instead of noise.init");
    if (in.kind == WsIncoming::Kind::Binary) co_return WsError::noise("binary frame before noise.init");
    if (in.kind == WsIncoming::Kind::Error) co_return WsError::websocket(in.error);
    auto parsed = parse_client_message(in.data);
    if (!parsed) co_return WsError::serialize(parsed.error());
    if (auto* ni = std::get_if<NoiseInit>(&*parsed)) {
      init = std::move(*ni);
      break;
    }
    auto sent = co_await send_ws_text(conn, make_error(message_id(*parsed), error_code::expected_noise_init,
                                                       std::string(error_text::expected_noise_init)));
    if (!sent) co_return sent.error();
    co_return WsError::noise("expected noise.init");
  }

  auto msg1 = base64_decode(init.data);
  if (!msg1) co_return WsError::noise("base64 noise.init: " + msg1.error());
  vlog::debug(vlog::kWsServer, "phase2_noise: parsed noise.init",
              {vlog::field("peer_pubkey", peer_pubkey), vlog::field("msg1_len", msg1->size()),
               vlog::field("data_b64_len", init.data.size())});
  if (msg1->size() != kNoiseInitLen) {
    co_return WsError::noise(fmt::format("noise.init wrong length: expected 48, got {}", msg1->size()));
  }
  std::array<std::uint8_t, 1024> payload{}, msg2{};
  if (auto r = hs->read_message(*msg1, payload); !r) {
    co_return WsError::noise(fmt::format("responder.read_message(msg1, len={}) failed: {}", msg1->size(), r.error()));
  }
  auto n2 = hs->write_message({}, msg2);
  if (!n2) co_return WsError::noise("responder.write_message(msg2) failed: " + n2.error());
  vlog::debug(vlog::kWsServer, "phase2_noise: built noise.resp", {vlog::field("msg2_len", *n2)});
  ServerMessage resp = NoiseResp{"", base64_encode(ByteView(msg2.data(), *n2))};
  auto sent = co_await send_ws_text(conn, std::move(resp));
  if (!sent) co_return sent.error();
  auto transport = hs->into_transport();
  if (!transport) co_return WsError::noise("into_transport_mode failed: " + transport.error());
  vlog::debug(vlog::kWsServer, "phase2_noise: transport established", {});
  co_return std::move(*transport);
}

asio::awaitable<WsResult<void>> run_session(std::shared_ptr<WsConnection> conn,
                                            std::shared_ptr<const WsServerState> state) {
  auto in = co_await conn->read();
  switch (in.kind) {
    case WsIncoming::Kind::Close:
    case WsIncoming::Kind::End:
      co_return Ok{};
    case WsIncoming::Kind::Error:
      co_return WsError::websocket(in.error);
    case WsIncoming::Kind::Binary:
      co_return co_await send_ws_text(*conn,
                                      make_error("", error_code::bad_frame, std::string(error_text::binary_frame)));
    case WsIncoming::Kind::Text:
      break;
  }
  auto parsed = parse_client_message(in.data);
  if (!parsed) {
    state->failures().warn("bad opening message", conn->peer(),
                           {vlog::field("peer", conn->peer()), vlog::field("error", parsed.error())});
    co_return co_await send_ws_text(*conn, make_error("", error_code::bad_json, parsed.error()));
  }

  // The first message's kind says how the session opens; any kind of another phase is refused.
  const KindRow& kind = kind_of(*parsed);
  const auto* open = std::get_if<Opening>(&kind.handle);
  Opening serve = kind.phase == Phase::opening && open ? *open : refuse_opening;
  auto auth = co_await serve(*conn, *state, std::move(*parsed));
  if (!auth) co_return auth.error();
  if (!*auth) co_return Ok{};
  co_return co_await authenticated_session(conn, *state, std::move(**auth));
}

}  // namespace phone_link
